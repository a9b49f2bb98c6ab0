"""The native quantile kernels refuse probabilities they cannot index with.

Each call runs in a child process: before the check a bad probability read
out of bounds or crashed the interpreter, which must fail the test, not end
the test run.
"""
import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora

# The package under test, installed or built in place: the child imports the same one.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
TESTS = os.path.dirname(os.path.abspath(__file__))

KERNELS = {
    "stats.quantile_codes": "stats.quantile_codes(x, p)",
    "stats.first_rank_quantile_codes": "stats.first_rank_quantile_codes(x, p, True)",
    "cross_section.quantile": "cross_section.quantile(x, p, True)",
}

# probabilities -> what the refusal says (None: accepted)
CASES = [
    ([0.0, 0.5, 1.0], None),
    ([0.0, 0.5, 0.5, 1.0], None),
    ([0.0, 0.25, 1.0 + 1e-12], "finite and within \\[0, 1\\], got 1.000000000001 at position 2"),
    ([-0.5, 0.5, 1.0], "finite and within \\[0, 1\\], got -0.5 at position 0"),
    ([0.0, 7.0, 1.0], "finite and within \\[0, 1\\], got 7.0 at position 1"),
    ([0.0, np.nan, 1.0], "finite and within \\[0, 1\\], got nan at position 1"),
    ([0.0, np.inf], "finite and within \\[0, 1\\], got inf at position 1"),
    ([0.0, 0.8, 0.4, 1.0], "ascending, got 0.4 after 0.8 at position 2"),
    ([1.0, 0.0], "ascending, got 0.0 after 1.0 at position 1"),
    ([0.5], "at least two probabilities"),
]


@pytest.mark.parametrize("kernel", list(KERNELS))
def test_bad_probabilities_are_refused_with_value_error(kernel):
    script = textwrap.dedent("""
        import json
        import numpy as np
        from velmora._core import cross_section, stats

        rng = np.random.default_rng(3)
        x = rng.standard_normal((4, 50))
        x[1, ::3] = np.nan
        x[2] = np.nan
        answers = []
        for probs in json.loads({cases!r}):
            p = np.array(probs, dtype=float)
            try:
                {call}
                answers.append(None)
            except ValueError as error:
                answers.append(str(error))
        print(json.dumps(answers))
    """).format(cases=json.dumps([probs for probs, _ in CASES], allow_nan=True), call=KERNELS[kernel])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          cwd=TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT))
    assert done.returncode == 0, "the child ended with {}: {}".format(done.returncode, done.stderr)
    answers = json.loads(done.stdout)
    for (probs, message), answer in zip(CASES, answers):
        if message is None:
            assert answer is None, (probs, answer)
        else:
            assert answer is not None, probs
            assert re.search(message, answer), (probs, answer)

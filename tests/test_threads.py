"""The native pool's size (the CPUs the process may use, or VELMORA_NUM_THREADS)
and its loops run from several Python threads at once."""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

import velmora
from velmora._core import cross_section, panel, rolling

# the child imports the package under test, not the checkout it runs from
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
_TESTS = os.path.dirname(os.path.abspath(__file__))

_PROBE = """
import json, os, sys, warnings
cpus = json.loads(sys.argv[1])
if cpus:
    os.sched_setaffinity(0, cpus)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import velmora._core as core
print(json.dumps({"threads": core.num_threads(),
                  "warnings": [[w.category.__name__, str(w.message)] for w in caught]}))
"""


def _probe(cpus=(), value=None):
    env = dict(os.environ, PYTHONPATH=_PACKAGE_ROOT)
    env.pop("VELMORA_NUM_THREADS", None)
    if value is not None:
        env["VELMORA_NUM_THREADS"] = value
    out = subprocess.run([sys.executable, "-c", _PROBE, json.dumps(list(cpus))], env=env, cwd=_TESTS, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


_MINE = sorted(os.sched_getaffinity(0))


@pytest.mark.parametrize("count", sorted({1, 2, len(_MINE)}))
def test_the_pool_takes_the_cpus_the_process_may_use(count):
    if count > len(_MINE):
        pytest.skip("this process may use fewer CPUs")
    got = _probe(_MINE[:count])
    assert got == {"threads": count, "warnings": []}


@pytest.mark.parametrize("value, threads", [("3", 3), (" 2 ", 2), ("1", 1), ("", None)])
def test_the_variable_overrides_the_cpus(value, threads):
    got = _probe(_MINE[:1], value)
    assert got == {"threads": threads or 1, "warnings": []}


@pytest.mark.parametrize("value", ["abc", "0", "-2", "1.5", "4 threads", "99999999999"])
def test_a_bad_value_is_reported_and_left_aside(value):
    got = _probe(_MINE[:1], value)
    assert got["threads"] == 1
    assert got["warnings"] == [[
        "RuntimeWarning",
        "VELMORA_NUM_THREADS='{}' is not a positive integer; the native pool uses the CPUs this process may use (1)"
        .format(value),
    ]]


def _work(seed):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((400, 300))
    values[rng.random(values.shape) < 0.1] = np.nan
    series = rng.standard_normal(60_000)
    starts = np.arange(0, 60_001, 600, dtype=np.int64)
    return values, series, starts


def _results(values, series, starts):
    return (cross_section.rank(values, "average", True, True),
            panel._test_arith("multiply", series, series[::-1].copy())[0],
            rolling.mean_segments(series, 9, starts)[0])


def test_loops_from_several_threads_at_once_give_what_one_thread_gives():
    inputs = [_work(seed) for seed in range(8)]
    want = [_results(*i) for i in inputs]
    rounds = [0] * len(inputs)
    failures = []
    start = threading.Barrier(len(inputs))

    def run(i):
        start.wait()
        try:
            for _ in range(20):
                for a, b in zip(_results(*inputs[i]), want[i]):
                    np.testing.assert_array_equal(a, b)
                rounds[i] += 1
        except BaseException as e:  # reported on the test's thread
            failures.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert rounds == [20] * len(inputs)


@pytest.mark.parametrize("rows, pause", [
    (33, 0.0),    # two long tiles and a short one: the caller ends first and waits for a worker's tile
    (33, 0.01),   # the same after the workers have gone to sleep
    (400, 0.01),  # many short tiles taken by workers just woken
])
def test_loops_after_a_pause_and_loops_waiting_on_a_worker_give_pandas_ranks(rows, pause):
    rng = np.random.default_rng(rows)
    values = rng.standard_normal((rows, 40_000 if rows < 100 else 300))
    values[rng.random(values.shape) < 0.1] = np.nan
    want = pd.DataFrame(values).rank(axis=1, pct=True).to_numpy()
    for _ in range(3):
        time.sleep(pause)
        np.testing.assert_array_equal(cross_section.rank(values, "average", True, True), want)

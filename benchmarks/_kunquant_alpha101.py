"""KunQuant's Alpha101 for bench_alphas.py, run as its child in KunQuant's own environment.

    benchmarks/.venv-kunquant/bin/python benchmarks/_kunquant_alpha101.py THREADS [BATCHES]

Compiles KunQuant's Alpha101 graph in float64 with a time x stocks layout (not
timed): as one module, or with BATCHES > 1 as that many modules, the alphas in
their order cut into runs of near equal size (a module keeps the intermediates
of all its outputs over the whole panel at once, so batches bound the memory
one run needs). Answers bench_alphas.py's commands on its standard input (see
_workers.py):

- "load": reads the panel the plan's process saved (every row from the
  plan's first cached day) and keeps exactly the rows the output needs plus
  the longest history any output needs (the most leading rows KunQuant
  reports unreliable for one of its outputs; the same rows for every batch).
  KunQuant wants the number of stocks to be a multiple of its blocking
  length: the panel is padded with copies of its first stocks. Each module
  first runs over the first PROBE stocks to measure the resident memory it
  needs per instrument-day; a panel whose largest module would not fit in
  what the machine has available is refused. One untimed run warms it up.
- "run": one timed run over those rows on THREADS threads (with one,
  KunQuant's single-thread executor): each module in turn on the same
  executor, a batch's outputs freed before the next; the time is their sum.
- "memory": peak resident memory (see _workers.py).
"""
import sys
import time

import numpy as np
from KunQuant.Driver import KunCompilerConfig
from KunQuant.jit import cfake
from KunQuant.Op import Builder, Input, Output
from KunQuant.Stage import Function
from KunQuant.predefined.Alpha101 import AllData, all_alpha
from KunQuant.runner import KunRunner as kr

import _workers

FIELDS = {"open": "open", "close": "close", "high": "high", "low": "low", "volume": "volume",
          "amount": "total_turnover"}
PROBE = 256       # stocks of the memory probe
HEADROOM = 0.8    # share of the available memory a run may plan to use


def _batches(items, k):
    """``items`` in their order, cut into ``k`` runs whose sizes differ by at most one."""
    n = len(items)
    return [items[i * n // k:(i + 1) * n // k] for i in range(k)]


def _compile(batches):
    config = KunCompilerConfig(dtype="double", input_layout="TS", output_layout="TS")
    functions = []
    for i, batch in enumerate(batches):
        builder = Builder()
        with builder:
            data = AllData(**{name: Input(name) for name in FIELDS})
            for alpha in batch:
                Output(alpha(data), alpha.__name__)
        name = "alpha101" if len(batches) == 1 else "alpha101_{}".format(i)
        functions.append((name, Function(builder.ops), config))
    lib = cfake.compileit(functions, "velmora_bench_alpha101", cfake.CppCompilerConfig())
    return [lib.getModule(name) for name, _, _ in functions]


def _available():
    with open("/proc/meminfo") as fh:
        for line in fh:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


def main():
    threads = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    channel = _workers.answers()
    batches = _batches(list(all_alpha), count)
    modules = _compile(batches)
    history = max(max(m.getOutputUnreliableCount().values()) for m in modules)
    blocking = modules[0].blocking_len
    executor = kr.createMultiThreadExecutor(threads) if threads > 1 else kr.createSingleThreadExecutor()
    state = {}

    def probe(inputs, stocks):
        """Bytes per instrument-day each module's run holds above what was resident before it."""
        part = {name: np.ascontiguousarray(x[:, :stocks]) for name, x in inputs.items()}
        rows = part["close"].shape[0]
        out = []
        for module in modules:
            peak = _workers.Peak()
            kr.runGraph(executor, module, part, 0, rows)
            extra = peak.report()["extra"]
            out.append(None if extra is None else extra * _workers.MIB / (stocks * rows))
        return out

    def load(panel, rows):
        panel = np.load(panel)
        available = panel["close"].shape[0]
        if available < rows + history:
            raise ValueError("the panel has {} rows; KunQuant needs {} + {}".format(available, rows, history))
        stocks = panel["close"].shape[1]
        padded = -(-stocks // blocking) * blocking
        inputs = {}
        for name, field in FIELDS.items():
            x = panel[field][available - rows - history:]
            if padded > stocks:
                x = np.concatenate([x, x[:, :padded - stocks]], axis=1)
            inputs[name] = np.array(x, dtype=np.float64)   # a copy: only these rows stay
        del panel
        probed = min(PROBE, padded)
        per_day = probe(inputs, probed)
        need = None if None in per_day else max(per_day) * padded * (rows + history)
        free = _available()
        if need is not None and free is not None and need > HEADROOM * free:
            raise _workers.Refused(
                "{} it would need about {:.1f} GB over {} rows x {} stocks ({:.2f} KB per instrument-day, "
                "measured over the first {} stocks), {:.1f} GB available: give --kunquant-batches a larger "
                "count".format("as one module" if len(modules) == 1 else
                               "in {} modules, the largest".format(len(modules)),
                               need / 1e9, rows + history, padded, max(per_day) / 1e3, probed, free / 1e9))
        state["inputs"] = inputs
        run()
        state["peak"] = _workers.Peak()
        return {"rows": rows + history, "stocks": padded, "bytes_per_day": per_day, "need": need,
                "probe": probed}

    def run():
        inputs = state["inputs"]
        t0 = time.perf_counter()
        for module in modules:
            kr.runGraph(executor, module, inputs, 0, inputs["close"].shape[0])
        return {"seconds": time.perf_counter() - t0}

    numbers = [int(a.__name__[len("alpha"):]) for a in all_alpha]
    _workers.serve(channel, {"numbers": numbers, "history": history, "threads": threads,
                             "batches": [len(b) for b in batches]},
                   {"load": load, "run": run, "memory": lambda: state["peak"].report()})


if __name__ == "__main__":
    main()

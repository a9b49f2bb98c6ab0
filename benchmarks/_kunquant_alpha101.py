"""KunQuant's Alpha101 for bench_alphas.py, run as its child in KunQuant's own environment.

    benchmarks/.venv-kunquant/bin/python benchmarks/_kunquant_alpha101.py THREADS

Compiles KunQuant's Alpha101 graph in float64 with a time x stocks layout (not
timed) and answers bench_alphas.py's commands on its standard input (see
_workers.py):

- "load": reads the panel the plan's process saved (every row from the
  plan's first cached day) and keeps exactly the rows the output needs plus
  the longest history any output needs (the most leading rows KunQuant
  reports unreliable for one of its outputs). KunQuant wants the number of
  stocks to be a multiple of its blocking length: the panel is padded with
  copies of its first stocks. One untimed run warms it up.
- "run": one timed run over those rows on THREADS threads (with one,
  KunQuant's single-thread executor).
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


def main():
    threads = int(sys.argv[1])
    channel = _workers.answers()
    builder = Builder()
    with builder:
        data = AllData(**{name: Input(name) for name in FIELDS})
        for alpha in all_alpha:
            Output(alpha(data), alpha.__name__)
    config = KunCompilerConfig(dtype="double", input_layout="TS", output_layout="TS")
    lib = cfake.compileit([("alpha101", Function(builder.ops), config)], "velmora_bench_alpha101",
                          cfake.CppCompilerConfig())
    module = lib.getModule("alpha101")
    history = max(module.getOutputUnreliableCount().values())
    executor = kr.createMultiThreadExecutor(threads) if threads > 1 else kr.createSingleThreadExecutor()
    state = {}

    def load(panel, rows):
        panel = np.load(panel)
        available = panel["close"].shape[0]
        if available < rows + history:
            raise ValueError("the panel has {} rows; KunQuant needs {} + {}".format(available, rows, history))
        stocks = panel["close"].shape[1]
        padded = -(-stocks // module.blocking_len) * module.blocking_len
        inputs = {}
        for name, field in FIELDS.items():
            x = panel[field][available - rows - history:]
            if padded > stocks:
                x = np.concatenate([x, x[:, :padded - stocks]], axis=1)
            inputs[name] = np.array(x, dtype=np.float64)   # a copy: only these rows stay
        state["inputs"] = inputs
        run()
        state["peak"] = _workers.Peak()
        return {"rows": rows + history, "stocks": padded}

    def run():
        inputs = state["inputs"]
        t0 = time.perf_counter()
        kr.runGraph(executor, module, inputs, 0, inputs["close"].shape[0])
        return {"seconds": time.perf_counter() - t0}

    numbers = [int(a.__name__[len("alpha"):]) for a in all_alpha]
    _workers.serve(channel, {"numbers": numbers, "history": history, "threads": threads},
                   {"load": load, "run": run, "memory": lambda: state["peak"].report()})


if __name__ == "__main__":
    main()

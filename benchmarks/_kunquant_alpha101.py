"""KunQuant's Alpha101 over a panel saved by bench_alphas.py; runs in KunQuant's own environment.

    benchmarks/.venv-kunquant/bin/python benchmarks/_kunquant_alpha101.py panel.npz

Builds KunQuant's Alpha101 graph in float64 with a time x stocks layout,
compiles it (not timed), runs it over the whole panel (history included) on 1
and on 8 threads, and prints one JSON line: the number of alphas, their
numbers, and the best of three runs per thread count. KunQuant wants the
number of stocks to be a multiple of its vector width: the panel is padded
with copies of its first stocks.
"""
import json
import sys
import time

import numpy as np
from KunQuant.Driver import KunCompilerConfig
from KunQuant.jit import cfake
from KunQuant.Op import Builder, Input, Output
from KunQuant.Stage import Function
from KunQuant.predefined.Alpha101 import AllData, all_alpha
from KunQuant.runner import KunRunner as kr


def main():
    panel = np.load(sys.argv[1])
    fields = {"open": "open", "close": "close", "high": "high", "low": "low", "volume": "volume",
              "amount": "total_turnover"}
    stocks = panel["close"].shape[1]
    padded = -(-stocks // 8) * 8
    inputs = {}
    for name, field in fields.items():
        x = panel[field]
        if padded > stocks:
            x = np.concatenate([x, x[:, :padded - stocks]], axis=1)
        inputs[name] = np.ascontiguousarray(x, dtype=np.float64)

    builder = Builder()
    with builder:
        data = AllData(open=Input("open"), close=Input("close"), high=Input("high"), low=Input("low"),
                       volume=Input("volume"), amount=Input("amount"))
        for alpha in all_alpha:
            Output(alpha(data), alpha.__name__)
    config = KunCompilerConfig(dtype="double", input_layout="TS", output_layout="TS")
    lib = cfake.compileit([("alpha101", Function(builder.ops), config)], "velmora_bench_alpha101",
                          cfake.CppCompilerConfig())
    module = lib.getModule("alpha101")
    length = inputs["close"].shape[0]

    seconds = {}
    for threads in (1, 8):
        executor = kr.createMultiThreadExecutor(threads) if threads > 1 else kr.createSingleThreadExecutor()
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            kr.runGraph(executor, module, inputs, 0, length)
            best = min(best, time.perf_counter() - t0)
        seconds[str(threads)] = best
    numbers = [int(a.__name__[len("alpha"):]) for a in all_alpha]
    print(json.dumps({"alphas": len(all_alpha), "common": numbers, "seconds": seconds, "stocks": padded}))


if __name__ == "__main__":
    main()

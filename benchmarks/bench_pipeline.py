"""The analysis pipeline on the demo market and on a large synthetic panel.

Workloads, each run in a fresh process so that its peak memory is its own:

- the whole pipeline (MAD winsorize, neutralize, IC with decay 20, quantile
  returns with periods 1, 5, 10, quantile style, factor returns) on the demo
  market's stocks over 3 years, and on a synthetic panel (3,000 instruments x
  2,500 days by default, style exposures and industries made up alike);
- the work alphalens does for the same factor and prices: the per-date IC and
  the quantile mean returns for the periods 1, 5, 10, by velmora's IC and
  quantile return steps and by alphalens' own functions.

alphalens is a peer, never a dependency: it runs from its own environment,
by default ./.bench-venv (python -m venv .bench-venv; .bench-venv/bin/pip
install alphalens-reloaded). Without it the peer rows are skipped.

    .venv/bin/python benchmarks/bench_pipeline.py [--instruments 3000] [--days 2500]
        [--peer-python .bench-venv/bin/python]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

HERE = os.path.dirname(os.path.abspath(__file__))
PERIODS = (1, 5, 10)
N_STYLE = 4
N_INDUSTRY = 10


# -- data ---------------------------------------------------------------------------------
def _synthetic(n_ids, n_days, seed=7):
    """Prices with a short-term reversal, a factor that sees it, exposures, industries."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=n_days + 1)
    ids = ["{:06d}.XSHE".format(i) for i in range(n_ids)]
    noise = rng.standard_normal((n_days + 1, n_ids)) * 0.02
    returns = noise.copy()
    returns[1:] -= 0.05 * noise[:-1]
    prices = 10 * np.exp(np.cumsum(returns, axis=0))
    prices[rng.random(prices.shape) < 0.01] = np.nan            # suspensions
    factor = -pd.DataFrame(returns).rolling(5, min_periods=1).sum().to_numpy()
    factor += rng.standard_normal(factor.shape) * 0.01
    factor[rng.random(factor.shape) < 0.02] = np.nan
    style = rng.standard_normal((N_STYLE, n_days + 1, n_ids))
    industry = rng.integers(0, N_INDUSTRY, n_ids)
    return {"dates": dates.values.astype("datetime64[ns]").astype("int64"), "ids": np.array(ids), "prices": prices,
            "factor": factor, "style": style, "industry": industry}


def _demo(years=3):
    import tessavo
    end = tessavo.get_latest_trading_date()
    start = end - pd.DateOffset(years=years)
    ids = list(tessavo.all_instruments("CS")["order_book_id"])
    close = tessavo.get_price(ids, start, end, fields="close", adjust_type="post",
                              expect_df=True)["close"].unstack(0)
    factor = -close.ffill().pct_change(5)                       # last week's loss
    return {"dates": close.index.values.astype("datetime64[ns]").astype("int64"), "ids": np.array([str(c) for c in close.columns]),
            "prices": close.to_numpy(), "factor": factor.to_numpy()}


def _frames(data):
    dates = pd.DatetimeIndex(data["dates"].astype("datetime64[ns]"))
    ids = list(data["ids"])
    prices = pd.DataFrame(data["prices"], index=dates, columns=ids)
    factor = pd.DataFrame(data["factor"], index=dates, columns=ids)
    return prices, factor


# -- workloads (each runs in its own process) ---------------------------------------------------
def _use_synthetic_client(data, dv):
    """Serve the synthetic panel's exposures and industries as the client would."""
    import tessavo
    dates = pd.DatetimeIndex(data["dates"].astype("datetime64[ns]"))
    ids = list(data["ids"])
    names = ["style{}".format(i) for i in range(N_STYLE)]
    long_index = pd.MultiIndex.from_product([ids, dates], names=["order_book_id", "date"])
    exposure = pd.DataFrame({n: data["style"][i].T.ravel() for i, n in enumerate(names)}, index=long_index)

    def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
        if pd.Timestamp(start_date) <= dates[0] and pd.Timestamp(end_date) >= dates[-1]:
            sub = exposure.copy()
        else:
            days = exposure.index.get_level_values("date")
            sub = exposure[(days >= pd.Timestamp(start_date)) & (days <= pd.Timestamp(end_date))]
        return sub if factors is None else sub[list(factors)]

    codes = pd.DataFrame([data["industry"]], index=dates[:1], columns=ids)
    tessavo.get_style_factor_exposure = get_style_factor_exposure
    dv.get_all_industry_category = lambda source="citics_2019": codes


def _pipeline(data, synthetic):
    from velmora.analysis import dorvash as dv
    if synthetic:
        _use_synthetic_client(data, dv)
    prices, factor = _frames(data)
    returns = prices.ffill().pct_change().iloc[1:]
    factor = factor.iloc[1:]
    engine = dv.FactorAnalysisEngine()
    engine.append(("winsorize", dv.Winzorization("mad")))
    engine.append(("neutralize", dv.Neutralization()))
    engine.append(("ic", dv.ICAnalysis(max_decay=20)))
    engine.append(("quantile", dv.QuantileReturnAnalysis()))
    engine.append(("style", dv.QuantileStyleAnalysis()))
    engine.append(("factor", dv.FactorReturnAnalysis()))
    timings = {}
    for name, step in engine.preprocess_pipelines:
        start = time.perf_counter()
        factor = step.process(factor)
        timings[name] = time.perf_counter() - start
    for name, step in engine.analysis_pipelines.items():
        start = time.perf_counter()
        step.analysis(factor, returns, list(PERIODS), ascending=False)
        timings[name] = time.perf_counter() - start
    return timings


def _velmora_ic_quantile(data):
    from velmora.analysis import dorvash as dv
    prices, factor = _frames(data)
    returns = prices.ffill().pct_change().iloc[1:]
    factor = factor.iloc[1:]
    factor.index.name = returns.index.name = "datetime"
    factor.columns.name = returns.columns.name = "order_book_id"
    start = time.perf_counter()
    ic = dv.ICAnalysis().analysis(factor, returns, list(PERIODS), ascending=False)
    dv.QuantileReturnAnalysis().analysis(factor, returns, list(PERIODS), ascending=False)
    return {"ic+quantile": time.perf_counter() - start, "ic_mean_P_1": float(ic.ic["P_1"].mean())}


def _alphalens_ic_quantile(data):
    import warnings
    warnings.simplefilter("ignore")
    import alphalens
    prices, factor = _frames(data)
    factor = factor.iloc[1:]
    long = factor.stack()
    long = long[long.notna()]
    long.index.names = ["date", "asset"]
    start = time.perf_counter()
    clean = alphalens.utils.get_clean_factor_and_forward_returns(
        long, prices.ffill(), quantiles=5, periods=PERIODS, max_loss=1.0)
    ic = alphalens.performance.factor_information_coefficient(clean)
    alphalens.performance.mean_return_by_quantile(clean, by_date=True)
    return {"ic+quantile": time.perf_counter() - start, "ic_mean_P_1": float(ic.iloc[:, 0].mean())}


WORKLOADS = {
    "pipeline-demo": lambda data: _pipeline(data, synthetic=False),
    "pipeline-synthetic": lambda data: _pipeline(data, synthetic=True),
    "velmora": _velmora_ic_quantile,
    "alphalens": _alphalens_ic_quantile,
}


def _peak_mb():
    """This process's peak resident memory (the high-water mark of its own image;
    getrusage would also count what the parent held before the exec)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _child(workload, path):
    with np.load(path, allow_pickle=False) as npz:
        data = {k: npz[k] for k in npz.files}
    result = WORKLOADS[workload](data)
    result["peak_mb"] = _peak_mb()
    print(json.dumps(result))


def _run(python, workload, path):
    proc = subprocess.run([python, os.path.abspath(__file__), "--child", workload, path],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("{} failed:\n{}".format(workload, proc.stderr[-3000:]))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--instruments", type=int, default=3000)
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--peer-python", default=os.path.join(os.path.dirname(HERE), ".bench-venv", "bin", "python"))
    parser.add_argument("--child", nargs=2, metavar=("WORKLOAD", "DATA"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _child(*args.child)
        return
    peer = args.peer_python if os.path.exists(args.peer_python) else None
    if peer is not None:
        check = subprocess.run([peer, "-c", "import alphalens"], capture_output=True)
        peer = peer if check.returncode == 0 else None
    with tempfile.TemporaryDirectory() as tmp:
        panels = {}
        panels["demo"] = os.path.join(tmp, "demo.npz")
        np.savez(panels["demo"], **_demo())
        panels["synthetic"] = os.path.join(tmp, "synthetic.npz")
        np.savez(panels["synthetic"], **_synthetic(args.instruments, args.days))
        print("whole pipeline (seconds per step, peak memory)")
        for name, path in panels.items():
            res = _run(sys.executable, "pipeline-" + name, path)
            peak = res.pop("peak_mb")
            steps = "  ".join("{} {:.2f}".format(k, v) for k, v in res.items())
            print("  {:<10} total {:7.2f}s  peak {:7.0f} MB  | {}".format(name, sum(res.values()), peak, steps))
        print()
        print("IC + quantile mean returns, periods {} (velmora vs alphalens)".format(PERIODS))
        print("  {:<10} {:>10} {:>10} {:>12} {:>12} {:>8}".format(
            "panel", "velmora s", "peer s", "velmora MB", "peer MB", "ratio"))
        for name, path in panels.items():
            ours = _run(sys.executable, "velmora", path)
            if peer is None:
                print("  {:<10} {:10.2f} {:>10} {:12.0f} {:>12} {:>8}".format(
                    name, ours["ic+quantile"], "-", ours["peak_mb"], "-", "-"))
                continue
            theirs = _run(peer, "alphalens", path)
            print("  {:<10} {:10.2f} {:10.2f} {:12.0f} {:12.0f} {:7.1f}x".format(
                name, ours["ic+quantile"], theirs["ic+quantile"], ours["peak_mb"], theirs["peak_mb"],
                theirs["ic+quantile"] / ours["ic+quantile"]))
        if peer is None:
            print("  (alphalens not found in {}: peer skipped)".format(args.peer_python))


if __name__ == "__main__":
    main()

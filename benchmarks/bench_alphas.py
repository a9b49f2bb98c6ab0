"""The 101 formulaic alphas through the whole-panel plan, against KunQuant's Alpha101.

Every stock of the demo market (or of the Parquet store given with --store,
such as one written by synthetic_store.py), the last --years years up to the
latest trading date with data ("max": from the first day the calendar leaves
room for the look-back), with the data cached in advance
(``CachedExecContext``), so that evaluation alone is timed. Like with like:

- each side runs in its own child process pinned to the same CPUs before it
  starts (as ``taskset`` does): one core, then every core this process may use
  (--cores). The native pool sizes itself from the CPUs the process may use
  (``VELMORA_NUM_THREADS`` overrides it); KunQuant gets one thread per core.
  The table shows the threads each side had;
- both are warm: the plan's process runs one untimed pass over the 101 alphas,
  KunQuant compiles its Alpha101 (float64, time x stocks, not timed) and runs
  once;
- KunQuant gets exactly the rows the output needs plus its longest history
  (the most leading rows any of its outputs leaves unreliable); the plan reads
  what each alpha's look-back asks for (its shift plus 126 trading days);
- the two alternate for --rounds rounds (at least three; the first of each
  round alternates too), a round being one pass over every alpha; min and
  median over the rounds.

KunQuant compiled as one module holds the intermediates of all its alphas over
the whole panel at once (about 3 KB per instrument-day on eight threads), more
than a 24 GB machine has at 3,000 stocks x 2,500 days. --kunquant-batches N
compiles it as N modules instead, its alphas in their order cut into runs of
near equal size, each run in turn over the same rows and stocks on the same
executor, a batch's outputs freed before the next; its time is their sum.
Batches compute again what they share, so they cost KunQuant time: several
counts (``--kunquant-batches 1,3``) alternate with the plan and the output
says how the batched time compares with one module's. Before its warm-up each
module runs over the first 256 stocks to measure the memory it needs per
instrument-day, and KunQuant is refused (and left out) a panel whose largest
module would not fit in 80 % of the memory available.

Printed per core count: the plan on the 82 alphas both define and on all 101,
KunQuant's 82, their ratios, the speed-up from one core to all, nanoseconds
per (instrument-day, alpha), the peak resident memory of each process (over
its life, and over the timed rounds above what was resident when they began)
and the memory per instrument-day KunQuant's largest module needs, the
slowest alphas; then the per-instrument walk against the plan, with the
data cached and end to end, one pass each on all cores (--no-walk skips it).

--warnings sets Python's warning filters in the plan's process: "ignore"
(RuntimeWarning ignored once everything is imported, the default),
"before-import" (the same filter set before anything is imported), "default"
(Python's own filters: the warnings are shown, once per location), or
"compare": those three alternate on all cores, the plan alone. The plan's
process imports ``velmora.analysis`` (and so scipy and statsmodels), as a
research session does.

KunQuant runs in its own environment, benchmarks/.venv-kunquant (``make
bench-env``); without it KunQuant is skipped with a note.

    .venv/bin/python benchmarks/bench_alphas.py [--years 3|max] [--instruments N] [--rounds 3]
        [--cores 1,all] [--warnings ignore|before-import|default|compare] [--no-walk]
        [--store PATH] [--kunquant-batches 1|N|1,N] [--kunquant-python benchmarks/.venv-kunquant/bin/python]

(after ``make install``: every process imports the installed package).
"""
import argparse
import contextlib
import io
import json
import os
import statistics
import sys
import tempfile
import textwrap
import time
import warnings

import _workers

HERE = os.path.dirname(os.path.abspath(__file__))
MODES = {"ignore": "RuntimeWarning ignored after import",
         "before-import": "RuntimeWarning ignored before import",
         "default": "Python's default filters (warnings shown)"}


# the plan's process -------------------------------------------------------------

def _setup(args, tessavo, alphas):
    """Instruments, output dates and the first cached day, the same for every process."""
    import pandas as pd
    from velmora.utils import use_zelvo

    if os.path.exists(args.setup):
        with open(args.setup) as fh:
            return json.load(fh)
    end = pd.Timestamp(tessavo.get_previous_trading_date(tessavo.get_latest_trading_date()))
    # what the engine reads before start_date for the deepest look-back
    history = max(f.shift + (252 if use_zelvo(f) else 126) for f in alphas.values() if f.shift > 0)
    if args.years == "max":
        first = pd.Timestamp(tessavo.get_trading_dates("1900-01-01", end)[0])
        start = pd.Timestamp(tessavo.trading_date_offset(first, history))
    else:
        start = end - pd.DateOffset(years=float(args.years))
        first = pd.Timestamp(tessavo.trading_date_offset(start, -history))
    ids = list(tessavo.all_instruments("CS", date=end).order_book_id)
    if args.instruments:
        ids = ids[:args.instruments]
    setup = {"ids": ids, "first": str(first.date()), "start": str(start.date()), "end": str(end.date()),
             "history": history}
    with open(args.setup + ".part", "w") as fh:
        json.dump(setup, fh)
    os.replace(args.setup + ".part", args.setup)
    return setup


def _save_panel(path, tessavo, ids, first, end):
    """The post-adjusted fields KunQuant reads, calendar days x instruments, from ``first``."""
    import numpy as np
    import pandas as pd

    fields = ["open", "close", "high", "low", "volume", "total_turnover"]
    px = tessavo.get_price(ids, first, end, frequency="1d", adjust_type="post_volume",
                           fields=fields, expect_df=True)
    dates = pd.to_datetime(tessavo.get_trading_dates(first, end))
    np.savez(path, **{f: px[f].unstack("order_book_id").reindex(index=dates, columns=ids)
                      .to_numpy(np.float64) for f in fields})


def _plan_worker(args):
    if args.warnings == "before-import":
        warnings.simplefilter("ignore", RuntimeWarning)
    channel = _workers.answers()
    import tessavo
    from velmora import analysis  # noqa: F401  scipy and statsmodels, as in a research session
    from velmora._core import num_threads
    from velmora.engine_v2 import CachedExecContext, _plan, execute_factor
    from velmora.engine_v2.sovrika import PRICING_FACTORS
    from velmora.utils import get_leaves
    with contextlib.redirect_stdout(io.StringIO()):   # the build-time neutralize lines
        from velmora import kirnesh
    if args.warnings == "ignore":
        warnings.simplefilter("ignore", RuntimeWarning)
    if args.store:
        tessavo.init(args.store)

    alphas = kirnesh.ALPHAS()
    setup = _setup(args, tessavo, alphas)
    ids, first, start, end = setup["ids"], setup["first"], setup["start"], setup["end"]
    # every field the alphas read, so that the cached runs fetch nothing
    names = sorted({leaf.name for f in alphas.values() for leaf in get_leaves(f)
                    if leaf not in PRICING_FACTORS})
    CachedExecContext.init(ids, first, end, leaves=names)
    if args.panel:
        _save_panel(args.panel, tessavo, ids, first, end)

    def run(**kwargs):
        times = {}
        for label, factor in alphas.items():
            t = time.perf_counter()
            execute_factor(factor, ids, start, end, **kwargs)
            times[label] = time.perf_counter() - t
        return times

    cached = dict(sovrika_class=CachedExecContext)
    run(**cached)   # warm-up
    peak = _workers.Peak()

    def walk():
        out = {}
        for label, kwargs in (("cached", cached), ("end to end", {})):
            _plan.ENABLED = False
            walked = sum(run(**kwargs).values())
            _plan.ENABLED = True
            out[label] = (walked, sum(run(**kwargs).values()))
        return out

    label_of = {id(f): label for label, f in alphas.items()}
    numbers = {label_of[id(kirnesh.ALPHA_(n))]: n for n in range(1, 102)
               if id(kirnesh.ALPHA_(n)) in label_of}
    ready = {"alphas": list(alphas), "numbers": numbers, "dates": len(tessavo.get_trading_dates(start, end)),
             "threads": num_threads(), **setup}
    _workers.serve(channel, ready, {"run": lambda: {"seconds": run(**cached)}, "walk": walk,
                                    "memory": peak.report})


# the parent ----------------------------------------------------------------------

def _cpu_sets(counts):
    mine = sorted(os.sched_getaffinity(0))
    sets = []
    for item in counts.split(","):
        item = item.strip()
        k = len(mine) if item == "all" else int(item) if item.isdigit() else 0
        if not 1 <= k <= len(mine):
            raise SystemExit("--cores: {!r} is not all or a count from 1 to the {} CPUs this process "
                             "may use".format(item, len(mine)))
        if mine[:k] not in sets:
            sets.append(mine[:k])
    return sets


def _plan_argv(args, mode, setup, panel=None):
    argv = [sys.executable, os.path.abspath(__file__), "--worker", "--warnings", mode, "--setup", setup,
            "--years", str(args.years), "--instruments", str(args.instruments)]
    if args.store:
        argv += ["--store", args.store]
    if panel:
        argv += ["--panel", panel]
    return argv


def _child_env():
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)   # the warning filters are what --warnings says
    return env


def _alternate(workers, rounds):
    """``rounds`` rounds over ``workers`` (name -> Worker), each round starting one further on."""
    names = list(workers)
    out = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            out[name].append(workers[name].ask("run")["seconds"])
    return out


def _stats(values):
    return min(values), statistics.median(values)


def _fmt(pair):
    return "{:.3f} / {:.3f}".format(*pair) if pair else "-"


def _compare_warnings(args, tmp):
    cpus = _cpu_sets("all")[0]
    setup = os.path.join(tmp, "setup.json")
    workers = {}
    try:
        for mode in MODES:
            workers[mode] = _workers.Worker("plan ({})".format(mode), _plan_argv(args, mode, setup), cpus,
                                            env=_child_env())
            ready = workers[mode].read()
        times = _alternate(workers, args.rounds)
        memory = {mode: w.ask("memory") for mode, w in workers.items()}
    finally:
        for w in workers.values():
            w.close()
    print("101 alphas, data cached: {} instruments x {} dates ({} to {}), {} cores, native threads: {}; "
          "{} rounds, alternating".format(len(ready["ids"]), ready["dates"], ready["start"], ready["end"],
                                           len(cpus), ready["threads"], args.rounds))
    print()
    total = {mode: _stats([sum(t.values()) for t in times[mode]]) for mode in MODES}
    print("{:<45} {:>16} {:>10} {:>14}".format("warning filters", "s, min / median", "vs ignore",
                                             "peak MiB"))
    for mode, text in MODES.items():
        print("{:<45} {:>16} {:>9.2f}x {:>14.0f}".format(text, _fmt(total[mode]),
                                                      total[mode][0] / total["ignore"][0],
                                                      memory[mode]["peak"]))


def _kq_label(count):
    return "one module" if count == 1 else "{} batches".format(count)


def _batches_note(label, sizes, configs):
    text = ("KunQuant in {}: its {} alphas in their order cut into {} modules of {}-{} alphas, each compiled "
            "as the one module is and run in turn over the same rows and stocks on the same executor, a "
            "batch's outputs freed before the next; its time is their sum. One module holds the "
            "intermediates of all its alphas over the whole panel at once, and KunQuant is refused a panel "
            "whose largest module would not fit in the memory available; batches bound that memory, but "
            "each computes again what it shares with the others: ").format(
                label, sum(sizes), len(sizes), min(sizes), max(sizes))
    if "one module" in configs:
        text += "the lines below the table measure what that costs here."
    else:
        text += ("`--kunquant-batches 1,{}` on a panel where one module fits (the demo market) measures what "
                 "that costs.".format(len(sizes)))
    return textwrap.fill(text, 100)


def _benchmark(args, tmp):
    kunquant = args.kunquant_python if os.path.exists(args.kunquant_python) else None
    kq_script = os.path.join(HERE, "_kunquant_alpha101.py")
    setup, panel = os.path.join(tmp, "setup.json"), os.path.join(tmp, "panel.npz")
    counts = args.kunquant_batches if kunquant else []
    results, kq_notes = [], []
    sets = _cpu_sets(args.cores)
    for cpus in sets:
        kqs = {_kq_label(k): _workers.Worker("KunQuant ({})".format(_kq_label(k)),
                                             [kunquant, kq_script, str(len(cpus)), str(k)], cpus)
               for k in counts}
        plan = _workers.Worker("plan", _plan_argv(args, args.warnings, setup,
                                                  panel if counts and not results else None),
                               cpus, env=_child_env())
        try:
            row = {"cpus": cpus, "ready": plan.read(), "kunquant": {}}
            workers = {"plan": plan}
            for label, kq in kqs.items():
                try:
                    info = kq.read()
                    info.update(kq.ask("load", panel=panel, rows=row["ready"]["dates"]))
                    row["kunquant"][label] = info
                    workers[label] = kq
                except _workers.WorkerFailed as error:
                    counts = [k for k in counts if _kq_label(k) != label]
                    kq_notes.append("left out of the comparison: {}".format(error))
            row["times"] = _alternate(workers, args.rounds)
            row["memory"] = {name: w.ask("memory") for name, w in workers.items()}
            if cpus is sets[-1] and not args.no_walk:
                row["walk"] = plan.ask("walk")
            results.append(row)
        finally:
            plan.close()
            for kq in kqs.values():
                kq.close()
    if kunquant is None:
        kq_notes.append("KunQuant: skipped, no benchmark environment at {} (make it with `make bench-env`)"
                        .format(args.kunquant_python))
    _report(args, results, kq_notes)


def _report(args, results, kq_notes):
    ready = results[0]["ready"]
    labels = ready["alphas"]
    rows = len(ready["ids"]) * ready["dates"]
    configs = list(dict.fromkeys(c for r in results for c in r["kunquant"]))
    kq = next((r["kunquant"][c] for r in results for c in r["kunquant"]), None)
    common = [label for label, n in ready["numbers"].items() if kq and n in kq["numbers"]]
    print("{} alphas, {} instruments x {} dates ({} to {}), data cached; {}".format(
        len(labels), len(ready["ids"]), ready["dates"], ready["start"], ready["end"], MODES[args.warnings]))
    line = "history: the plan reads up to {} trading days before the start".format(ready["history"])
    if kq:
        line += "; KunQuant gets {} rows ({} output + {}, its longest history) x {} stocks (padded)".format(
            kq["rows"], ready["dates"], kq["history"], kq["stocks"])
    print(line)
    print("{} rounds{}; seconds, min / median; threads: the native pool / KunQuant's executor".format(
        args.rounds, ", alternating" if kq else ""))
    for c in configs:
        sizes = next(r["kunquant"][c]["batches"] for r in results if c in r["kunquant"])
        if len(sizes) > 1:
            print(_batches_note(c, sizes, configs))
    print()
    form = "{:>5} {:>9} {:<18} {:>15} {:>15} {:>16}  {}"
    print(form.format("cores", "threads", "alphas", "plan", "KunQuant", "KunQuant / plan",
                      "KunQuant as" if configs else "").rstrip())
    summary = {}
    for r in results:
        plan_runs = r["times"]["plan"]
        plan = {"all": _stats([sum(t.values()) for t in plan_runs]),
                "common": _stats([sum(t[label] for label in common) for t in plan_runs]) if common else None}
        theirs = {c: _stats(r["times"][c]) for c in configs if c in r["times"]}
        summary[len(r["cpus"])] = plan, theirs
        threads = "{} / {}".format(r["ready"]["threads"],
                                   next(iter(r["kunquant"].values()))["threads"] if theirs else "-")
        cells = [len(r["cpus"]), threads]
        if plan["common"] and theirs:
            for i, (c, t) in enumerate(theirs.items()):
                lead = cells + ["{} both define".format(len(common)), _fmt(plan["common"])] if i == 0 else [""] * 4
                print(form.format(*lead, _fmt(t), "{:.2f}x / {:.2f}x".format(
                    t[0] / plan["common"][0], t[1] / plan["common"][1]), c))
            print(form.format("", "", "all {}".format(len(labels)), _fmt(plan["all"]), "", "", "").rstrip())
        else:
            print(form.format(*cells, "all {}".format(len(labels)), _fmt(plan["all"]), "-", "", "").rstrip())
        if r["ready"]["threads"] and r["ready"]["threads"] > len(r["cpus"]):
            print("      note: the native pool has {} threads on {} core(s)".format(
                r["ready"]["threads"], len(r["cpus"])))
    for n, (_, theirs) in summary.items():
        if "one module" in theirs:
            for c, t in theirs.items():
                if c != "one module":
                    print("KunQuant in {} on {} core(s) takes {:.2f}x its time as one module (min; median "
                          "{:.2f}x)".format(c, n, t[0] / theirs["one module"][0], t[1] / theirs["one module"][1]))
    lo, hi = min(summary), max(summary)
    if lo != hi:
        parts = ["plan {} alphas {:.2f}x".format(len(labels), summary[lo][0]["all"][0] / summary[hi][0]["all"][0])]
        if common:
            parts.append("plan {} alphas {:.2f}x".format(
                len(common), summary[lo][0]["common"][0] / summary[hi][0]["common"][0]))
        for c in configs:
            if c in summary[lo][1] and c in summary[hi][1]:
                parts.append("KunQuant ({}) {:.2f}x".format(c, summary[lo][1][c][0] / summary[hi][1][c][0]))
        print("speed-up from {} to {} cores (min): {}".format(lo, hi, ", ".join(parts)))
    plan, theirs = summary[hi]
    line = "ns per (instrument-day, alpha) on {} cores (min): plan {:.1f}".format(
        hi, plan["all"][0] * 1e9 / rows / len(labels))
    if theirs:
        line += " ({} alphas), {:.1f} ({}); ".format(len(labels), plan["common"][0] * 1e9 / rows / len(common),
                                                     len(common))
        line += ", ".join("KunQuant ({}) {:.1f}".format(c, t[0] * 1e9 / rows / len(common))
                          for c, t in theirs.items())
    print(line)

    print()
    print("peak resident memory, MiB: whole process / timed rounds above their start")
    names = ["plan"] + configs
    print(("{:>5}" + " {:>22}" * len(names)).format(
        "cores", *["KunQuant ({})".format(c) if c in configs else c for c in names]))
    for r in results:
        cells = []
        for name in names:
            m = r["memory"].get(name)
            cells.append("-" if m is None else "{:.0f} / {}".format(
                m["peak"], "?" if m["extra"] is None else "{:.0f}".format(m["extra"])))
        print(("{:>5}" + " {:>22}" * len(names)).format(len(r["cpus"]), *cells))
    for c in configs:
        r = next(r for r in reversed(results) if c in r["kunquant"])
        info = r["kunquant"][c]
        if None not in info["bytes_per_day"]:
            print("KunQuant ({}) on {} core(s): {} holds {:.2f} KB per instrument-day (from a run over the "
                  "first {} stocks), {:.1f} GB over this panel".format(
                      c, len(r["cpus"]), "its largest module" if len(info["bytes_per_day"]) > 1 else "the module",
                      max(info["bytes_per_day"]) / 1e3, info["probe"], info["need"] / 1e9))

    last = results[-1]
    print()
    print("slowest ten through the plan on {} cores (median of the rounds):".format(len(last["cpus"])))
    medians = {label: statistics.median(t[label] for t in last["times"]["plan"]) for label in labels}
    for label, seconds in sorted(medians.items(), key=lambda kv: -kv[1])[:10]:
        print("  {:<22} {:8.3f} s".format(label, seconds))
    if "walk" in last:
        print()
        print("per-instrument walk against the plan, one pass each on {} cores:".format(len(last["cpus"])))
        print("{:<12} {:>10} {:>10} {:>8}".format("101 alphas", "walk s", "plan s", "ratio"))
        for label, (walk, plan) in last["walk"].items():
            print("{:<12} {:>10.2f} {:>10.2f} {:>7.1f}x".format(label, walk, plan, walk / plan))
    for note in kq_notes:
        print()
        print(note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", default="3", help="years of output dates, or max")
    parser.add_argument("--instruments", type=int, default=0, help="first N instruments only (0: all)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", default="1,all", help="core counts, e.g. 1,4,all")
    parser.add_argument("--warnings", choices=list(MODES) + ["compare"], default="ignore")
    parser.add_argument("--no-walk", action="store_true")
    parser.add_argument("--store", help="a Parquet store directory (tessavo.init)")
    parser.add_argument("--kunquant-batches", default="1", metavar="N[,N...]",
                        help="KunQuant compiled as N modules of alphas run in turn (1: one module); "
                             "several counts alternate with the plan")
    parser.add_argument("--kunquant-python", default=os.path.join(HERE, ".venv-kunquant", "bin", "python"))
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--setup", help=argparse.SUPPRESS)
    parser.add_argument("--panel", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return _plan_worker(args)
    if args.years != "max":
        try:
            if float(args.years) <= 0:
                raise ValueError
        except ValueError:
            parser.error("--years must be a positive number of years or max, got {!r}".format(args.years))
    if args.rounds < 3:
        parser.error("--rounds must be at least 3 (min and median of alternating rounds)")
    try:
        args.kunquant_batches = list(dict.fromkeys(int(k) for k in args.kunquant_batches.split(",")))
        if min(args.kunquant_batches) < 1:
            raise ValueError
    except ValueError:
        parser.error("--kunquant-batches: counts of at least 1, comma-separated")
    if args.store and not os.path.isdir(args.store):
        parser.error("--store: no such directory: {}".format(args.store))
    args.store = args.store and os.path.abspath(args.store)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            if args.warnings == "compare":
                _compare_warnings(args, tmp)
            else:
                _benchmark(args, tmp)
    except _workers.WorkerFailed as error:
        raise SystemExit(str(error)) from None


if __name__ == "__main__":
    main()

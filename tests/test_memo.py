"""The one home of what velmora keeps between calls (velmora._memo): its two
rules, its register, its emptying at tessavo.init and its renewal in a forked
child; and tessavo's side of both."""
import gc
import json
import os
import subprocess
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

import tessavo
import velmora
from velmora._memo import Memo

_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(velmora.__file__)))
TESTS = os.path.dirname(os.path.abspath(__file__))


def _run(code, timeout=240):
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                              cwd=TESTS, env=dict(os.environ, PYTHONPATH=_PACKAGE_ROOT))
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not finish within {} seconds".format(timeout))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


class _Thing:
    pass


_LABELS = pd.Index(["a", "b", "c"])
_A, _B = _Thing(), _Thing()


@pytest.mark.parametrize("kept, asked, served", [
    (_A, _A, True),
    (_A, _B, False),
    (_LABELS, _LABELS, True),
    (_LABELS, _LABELS.view(), True),                    # a view of the same labels
    (_LABELS, pd.Index(["a", "b", "c"]), False),        # equal labels of another Index
    ([_A, _B], [_A, _B], True),                         # another list of the very objects
    ([_A, _B], [_B, _A], False),
    ([_A, _B], [_A], False),
    ([_A, _B], [_A, _Thing()], False),
    (np.arange(3.0), np.arange(3.0), False),
])
def test_held_serves_only_the_very_objects(kept, asked, served):
    memo = Memo(4)
    memo.hold("key", "value", kept)
    assert memo.held("key", asked) == ("value" if served else None)
    assert memo.held("other", kept) is None


def test_held_objects_live_with_their_entry():
    memo = Memo(1)
    thing, item = _Thing(), _Thing()
    alive = weakref.ref(thing), weakref.ref(item)
    codes = [item]
    memo.hold(id(thing), "value", thing, codes)
    codes[0] = _Thing()  # the caller's list changed in place: the entry kept its own copy
    assert memo.held(id(thing), thing, codes) is None
    assert memo.held(id(thing), thing, [item]) == "value"
    del thing, item, codes
    gc.collect()
    assert all(ref() is not None for ref in alive)
    memo.put("other", 1)  # the entry makes room
    gc.collect()
    assert all(ref() is None for ref in alive)


def test_fresh_serves_only_the_store_it_was_worked_out_from():
    memo = Memo(4)
    store, other = _Thing(), _Thing()
    memo.keep("key", "value", (store, 3))
    assert memo.fresh("key", (store, 3)) == "value"
    assert memo.fresh("key", (store, 4)) is None  # switched since
    assert memo.fresh("key", (other, 3)) is None  # rebuilt
    assert memo.fresh("other", (store, 3)) is None
    # a value that is falsy is still served
    memo.keep("none found", False, (store, 3))
    assert memo.fresh("none found", (store, 3)) is False


def test_the_store_stamp_follows_init(monkeypatch):
    from tessavo import _hooks
    from velmora._memo import store_stamp

    monkeypatch.setattr(_hooks, "_at_init", list(_hooks._at_init))  # the function below goes after the test
    before = store_stamp()
    store, generation = tessavo.get_store()
    calls = []
    tessavo.on_init(lambda: calls.append((tessavo.get_store(), store_stamp())))
    tessavo.init()
    assert calls == [(tessavo.get_store(), store_stamp())] and calls[0][0][1] == generation + 1
    assert store_stamp() != before and tessavo.get_store()[0] is not store


_FAKE_CLIENT = r"""
import json
import tessavo
from tessavo import _store
from test_engine_fakes import FakeMarket, CLIENT_CALLS
from velmora.engine_v2 import execute_factor
from velmora.leaf import Factor
from velmora.rolling import MA

market = FakeMarket(ndays=40)
for name in CLIENT_CALLS:
    setattr(tessavo, name, getattr(market, name))
values = execute_factor(MA(Factor("close"), 5), market.ids, market.dates[10], market.dates[-1])
print(json.dumps([bool(values.notna().any().any()), _store._current is None]))
"""


def test_a_replaced_client_builds_no_demo_market():
    # the memos' stamps and the look-back's calendar name the store without building it
    assert _run(_FAKE_CLIENT) == [True, True]


# Every module-level object of both packages that the workload changes (another
# object, or another length) is a store registered in the one home, or one of
# these, which are no memo: the register itself, the store and what stands for
# it, constants built on first use, and tessavo's own memos (checked below).
_NO_MEMO = {
    "velmora._memo._memos", "tessavo._hooks._at_init", "tessavo._hooks._in_child",
    "velmora.engine_v2._panel._NAMES", "velmora.leaf._factors",
    "tessavo._store._current", "tessavo._tables._stores", "tessavo._dates._calendar",
    "tessavo._calendar._answers", "tessavo._dates._stamps",
}

_WORKLOAD = r"""
import contextlib, io, json, sys, types, warnings

import tessavo
from velmora import _memo
with contextlib.redirect_stdout(io.StringIO()):  # the neutralize lines
    from velmora import kirnesh
    from velmora.manteru import INDUSTRY_NEUTRALIZE, QUANTILE, SCALE, RANK
from velmora.analysis import dorvash
from velmora.engine_v2 import CachedExecContext, execute_factor
from velmora.func import LOG
from velmora.leaf import Factor
from velmora.rolling import TS_ZSCORE
from tessavo import _calendar, _dates, decorators


def now():
    seen = {}
    for name, module in list(sys.modules.items()):
        if name.split(".")[0] not in ("velmora", "tessavo"):
            continue
        for attr, value in list(vars(module).items()):
            if attr.startswith("__") or isinstance(value, (types.ModuleType, types.FunctionType, type)):
                continue
            try:
                size = len(value)
            except TypeError:
                size = None
            seen[name + "." + attr] = (id(value), size, value)
    return seen


before = now()
close, volume = Factor("close"), Factor("volume")
latest = tessavo.get_latest_trading_date()
start = tessavo.trading_date_offset(latest, -30)
codes = sorted(tessavo.all_instruments("CS", date=start).order_book_id)[:40]
with contextlib.redirect_stdout(io.StringIO()):
    trees = [kirnesh.ALPHA_(1), LOG(close) + RANK(volume), SCALE(close) + QUANTILE(volume, 4),
             INDUSTRY_NEUTRALIZE(close), TS_ZSCORE(close * 0 + 1, 5)]
CachedExecContext.init(codes, tessavo.trading_date_offset(start, -400), latest, universes="000300.XSHG")
with warnings.catch_warnings():
    warnings.simplefilter("default")
    for context in (None, CachedExecContext):
        for tree in trees:
            execute_factor(tree, codes, start, latest, universe="000300.XSHG", sovrika_class=context)
dorvash.get_all_industry_category("citics_2019")
after = now()
registered = {id(store) for store in _memo.stores()}
changed = [key for key in after if key in before and after[key][:2] != before[key][:2]]
filled = [key for key in changed if after[key][0] in registered]
unregistered = [key for key in changed if after[key][0] not in registered]
tessavo.init()
print(json.dumps({
    "filled": filled,
    "unregistered": unregistered,
    "left": [repr(store)[:80] for store in _memo.stores() if len(store)],
    "tessavo left": [len(_calendar._answers), _dates._stamps[0] is not None,
                     sum(len(held.results) for held in decorators._every_held)],
}))
"""


def test_every_memo_store_is_registered_and_emptied_by_init():
    got = _run(_WORKLOAD)
    assert set(got["unregistered"]) <= _NO_MEMO, got["unregistered"]
    assert got["left"] == [] and got["tessavo left"] == [0, False, 0]
    # the workload reached the memos of every part that keeps some
    for part in ("sovrika._masks", "sovrika._drops", "sovrika._ranges", "sovrika._runs_seen", "bramtel._probes",
                 "bramtel._cuts", "manteru._codes_seen", "manteru._QUANTILE_PROVEN", "_request._shared",
                 "_request._last_positions", "_dispatch._loops", "_segmented._learnt", "_panel._filters_seen"):
        assert any(key.endswith(part) for key in got["filled"]), part


# Every lock of a memo store (and of tessavo's state and caches) is held by
# another thread at the fork: the child renews them, or it hangs.
_FORK = r"""
import json, os, threading, time

import tessavo
from velmora import _memo
from velmora.analysis import dorvash
from velmora.engine_v2 import execute_factor
from velmora.leaf import Factor
from tessavo import _dates, _store, decorators

latest = tessavo.get_latest_trading_date()
codes = sorted(tessavo.all_instruments("CS", date=latest).order_book_id)[:5]
start = tessavo.trading_date_offset(latest, -10)
execute_factor(Factor("close") * 2, codes, start, latest)
dorvash.get_all_industry_category("citics_2019")
locks = [store._lock for store in _memo.stores() if isinstance(store, _memo.Memo)]
locks += [store.lock for store in _memo.stores() if hasattr(store, "lock")]
locks += [_store._state_lock, _dates._lock, tessavo.get_store()[0]._lock]
locks += [held.lock for held in decorators._every_held]
taken, release = threading.Event(), threading.Event()


def hold():
    for lock in locks:
        lock.acquire()
    taken.set()
    release.wait()
    for lock in locks:
        lock.release()


threading.Thread(target=hold, daemon=True).start()
taken.wait()
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    empty = all(len(store) == 0 for store in _memo.stores() if hasattr(store, "_renew"))
    df = execute_factor(Factor("close") * 2, codes, start, latest)
    dorvash.get_all_industry_category.cache_clear()
    dorvash.get_all_industry_category("citics_2019")
    tessavo.init()
    os.write(write, json.dumps([empty, bool(df.notna().any().any())]).encode())
    os._exit(0)
os.close(write)
release.set()
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    status = None
answer = os.read(read, 1000).decode() or "null"
print(json.dumps([None if status is None else os.waitstatus_to_exitcode(status), json.loads(answer)]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_renews_every_store_and_lock():
    code, answer = _run(_FORK)
    assert code == 0, "the child hung or failed"
    assert answer == [True, True]

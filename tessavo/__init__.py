"""tessavo: the market-data client.

A deterministic demo A-share market serves every call by default (built on
first use); ``tessavo.init(path)`` switches to a directory of Parquet tables
and ``tessavo.init()`` back to the demo market.
"""
from tessavo import client, decorators, validators
from tessavo import _hooks, _store
from tessavo._api import (
    all_instruments,
    get_all_factor_names,
    get_factor,
    get_instrument_industry,
    get_price,
    get_style_factor_exposure,
    index_components,
    instruments,
)
from tessavo._calendar import (
    get_latest_trading_date,
    get_next_trading_date,
    get_previous_trading_date,
    get_trading_dates,
    trading_date_offset,
)
from tessavo._dates import EXCHANGE_TZ


def init(path=None):
    """Serve every call from the Parquet tables under ``path``; with no path,
    from the demo market again. What was kept of the store before is emptied,
    the caches of the functions given to ``on_init`` too. Refused inside a
    ``pin_store`` block that has not ended, which would go on reading the
    store it began with."""
    _store.refuse_under_pin("tessavo.init")
    if path is None:
        _store.use(None)
        return
    from tessavo._parquet import ParquetStore
    store = ParquetStore(path)
    _store.use(lambda: store)


def on_init(func):
    """Calls ``func()`` after every ``init``, once the new store serves: for a
    caller that keeps answers of the client. Returns ``func``. Refuses what is
    no function, which every later ``init`` would fail to call. When a
    function raises, the ones after it still run, and ``init`` then raises a
    RuntimeError, from that error, that says the store switched and names it."""
    if not callable(func):
        raise TypeError("func: expect a function to call after every init, got {!r} of type {}".format(
            func, type(func).__name__))
    return _hooks.at_init(func)


def get_store_stamp():
    """A value naming the store that serves, which changes with every ``init``
    and, on the demo market, with the day (it is built again for a new day);
    it builds no store. An answer kept with another stamp came from other data."""
    return _store.stamp()


def get_calendar():
    """Every trading day of the store that serves, ascending (``datetime64[D]``);
    the demo market's calendar needs no build of its data."""
    return _store.calendar()


def pin_store(pin=None):
    """A ``with`` block in which every call of the client made by the code
    running it (this thread, or this asyncio task) reads the store that serves
    as it begins, whatever ``init`` does meanwhile, and ``get_store`` and
    ``get_store_stamp`` name it; ``init`` inside it is refused. The pin ends
    when the block ends, wherever that is: a generator suspended inside a block
    keeps its caller pinned until the block ends, on whatever thread or task it
    is closed, and a task begun inside a block is pinned while the block runs.
    Inside a pinned block, the outer block's pin, kept until this block ends
    too; with ``pin`` (the value another thread's block gave), that one, for a
    thread that works for that block. A demo market is not built for the pin:
    the block builds it when it needs it.

    A generator whose body holds a block reads, in a step taken on another
    thread or task, the store of the code that steps it (Python carries no
    context into a resumed generator): step it where it began, or give it
    the pin and open ``pin_store(pin)`` around the work of each step."""
    return _store.pinned(pin)


def get_store():
    """``(store, generation)``: the store that serves every call, and a number
    that changes with every ``init``. An answer kept with another pair came
    from other data."""
    return _store.current(), _store.generation()

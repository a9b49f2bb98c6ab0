"""The data store behind every call, and the switch between stores."""
import datetime
import threading

import numpy as np

from tessavo import _hooks

STYLE_FACTORS = (
    "beta", "momentum", "size", "earnings_yield", "residual_volatility",
    "growth", "book_to_price", "leverage", "liquidity", "non_linear_size",
)
BAR_FIELDS = ("open", "close", "high", "low", "volume", "total_turnover", "num_trades")
INDUSTRY_SOURCES = ("sws", "citics", "citics_2019", "jy")


_state_lock = threading.Lock()
_current = None
_factory = None
# counts the switches of store: an answer kept from another count came from
# another store (a demo market rebuilt for a new day answers the past alike)
_generation = 0


def current():
    """The active store, building the demo market on first use (and again when
    the date has changed, so its data still ends the trading day before today)."""
    global _current
    store = _current
    if store is None or (_factory is None and store.today != _today()):
        with _state_lock:
            if _current is None or (_factory is None and _current.today != _today()):
                if _factory is None:
                    from tessavo._demo import DemoStore
                    _current = DemoStore()
                else:
                    _current = _factory()
            store = _current
    return store


def generation():
    """A number that changes whenever ``use`` switches stores."""
    return _generation


def stamp():
    """What names the store that serves, without building it: the count of
    switches, and for the demo market the day it is built for."""
    return _generation, (_today() if _factory is None else None)


def _today():
    return np.datetime64(datetime.date.today(), "D")


def calendar():
    """Trading days of the active store; the fixed calendar needs no demo build."""
    store = _current
    if store is None and _factory is None:
        from tessavo._dates import calendar as fixed
        return fixed()
    return current().calendar


def use(factory):
    """Make ``factory()`` the store; None goes back to the demo market. What
    was kept of the store before is emptied (see ``_hooks``)."""
    global _current, _factory, _generation
    with _state_lock:
        _factory = factory
        _current = None
        _generation += 1
        if factory is not None:
            _current = factory()
    _hooks.switched()


@_hooks.in_child
def _renew_lock():
    global _state_lock
    _state_lock = threading.Lock()

"""The data store behind every call, and the switch between stores."""
import contextlib
import contextvars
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
    the date has changed, so its data still ends the trading day before today);
    on a thread inside a run that pinned a store, that store."""
    pin = _pinned()
    if pin is not None:
        return pin.resolve()
    return _serving()


def _serving():
    store = _current
    if store is None or (_factory is None and store.today != _today()):
        with _state_lock:
            store = _serving_locked()
    return store


def _serving_locked():
    global _current
    if _current is None or (_factory is None and _current.today != _today()):
        if _factory is None:
            from tessavo._demo import DemoStore
            _current = DemoStore()
        else:
            _current = _factory()
    return _current


def generation():
    """A number that changes whenever ``use`` switches stores (the pinned
    store's inside a run that pinned one)."""
    pin = _pinned()
    return _generation if pin is None else pin.generation


def stamp():
    """What names the store that serves, without building it: the count of
    switches, and for the demo market the day it is built for."""
    pin = _pinned()
    if pin is not None:
        return pin.stamp()
    return _generation, (_today() if _factory is None else None)


def _today():
    return np.datetime64(datetime.date.today(), "D")


def calendar():
    """Trading days of the active store; the fixed calendar needs no demo build."""
    pin = _pinned()
    if pin is not None:
        store, demo = pin.store, pin.factory is None
    else:
        store, demo = _current, _factory is None
    if store is None and demo:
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


class Pin:
    """The store that served when a run began: every call of the run reads it,
    whatever ``use`` does meanwhile. It is taken without building the store:
    a demo market not built yet is built (or taken, while no switch came
    between) on the run's first call that needs it."""

    __slots__ = ("generation", "factory", "store")

    def __init__(self):
        with _state_lock:
            self.generation, self.factory = _generation, _factory
            store = _current
            if store is not None and _factory is None and store.today != _today():
                store = None  # built again on first use
            self.store = store

    def resolve(self):
        store = self.store
        if store is None:
            with _state_lock:
                store = self.store
                if store is None and self.generation == _generation:
                    store = self.store = _serving_locked()
            if store is None:
                # another store serves since the run began: its own copy of the pinned one
                if self.factory is None:
                    from tessavo._demo import DemoStore
                    built = DemoStore()
                else:
                    built = self.factory()
                with _state_lock:
                    if self.store is None:
                        self.store = built
                    store = self.store
        return store

    def stamp(self):
        if self.factory is not None:
            return self.generation, None
        store = self.store
        return self.generation, (_today() if store is None else store.today)


class _Held:
    """One block's hold on a pin: the hold before it in its context, and whether
    the block has ended."""

    __slots__ = ("pin", "outer", "ended")

    def __init__(self, pin, outer):
        self.pin, self.outer, self.ended = pin, outer, False


# the hold of the last block begun in the running code's context: a context
# variable, so each thread and each asyncio task keeps its own; holds of blocks
# that ended elsewhere (a generator closed on another thread or in another task)
# are passed over
_held = contextvars.ContextVar("tessavo_pin", default=None)


@contextlib.contextmanager
def pinned(given=None):
    """Every call of the code running the block reads ``given`` (a ``Pin``
    taken on another thread), or else the store that serves now, until the
    block ends, in whatever context it ends; a block inside a pinned one keeps
    the outer pin until it ends itself. Yields the pin, for the threads that
    work for the block."""
    outer = _live(_held.get())
    if outer is not None:
        pin = outer.pin
    else:
        pin = given if given is not None else Pin()
    held = _Held(pin, outer)
    try:
        # set inside: an interrupt right after it still reaches the finally
        _held.set(held)
        yield pin
    finally:
        # an ended hold left in another context keeps no store alive
        held.ended, held.pin = True, None
        # where a later block's hold is on top, or in a context that never held
        # this one, the ended hold stays and is passed over
        if _held.get() is held:
            _held.set(outer)


def _live(held):
    """The first hold from ``held`` outwards whose block has not ended, or None."""
    while held is not None and held.ended:
        held = held.outer
    return held


def _pinned():
    held = _live(_held.get())
    return None if held is None else held.pin


def refuse_under_pin(what):
    """Refuse ``what`` (a switch of store) where a pinned block runs: the block
    would go on reading the store it began with, the switch unseen."""
    if _pinned() is not None:
        raise RuntimeError(
            f"{what} inside a pinned block (tessavo.pin_store, or an evaluation or analysis "
            f"run): the block keeps reading the store it began with; switch stores "
            f"before the block or after it")


@_hooks.in_child
def _renew_lock():
    global _state_lock
    _state_lock = threading.Lock()

"""The data store behind every call, and the switch between stores."""
import datetime
import sys
import threading
import weakref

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

    __slots__ = ("generation", "factory", "store", "__weakref__")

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


# this thread's pins, outermost first: (the pin, held weakly; the id and the
# code of the frame that took it). A pin serves while that frame runs.
_pins = threading.local()


def pin(given=None, depth=1):
    """Pins ``given`` (a ``Pin`` taken on another thread), or else the store
    that serves now, on this thread for the rest of the run of the function
    ``depth`` frames up (1: the caller); inside a run that pinned a store
    already, that run's pin. Returns the pin, which the caller holds while its
    run lasts: the pin ends when that function returns or drops it."""
    frame = sys._getframe(depth)
    mine = (id(frame), frame.f_code)
    # an entry of this very frame is left from a run that returned (its frame
    # object's place taken by this one): a new run pins anew
    held = _pinned(mine)
    if held is not None:
        return held
    held = given if given is not None else Pin()
    entries = getattr(_pins, "entries", None) or []
    _pins.entries = entries + [(weakref.ref(held),) + mine]
    return held


def _pinned(mine=None):
    """The pin this thread reads through, or None; drops the entries that
    ended (and the one of the frame ``mine``)."""
    entries = getattr(_pins, "entries", None)
    if not entries:
        return None
    # the frames of the entries found on the stack (a run's frame is mostly a few up)
    wanted = {entry[1] for entry in entries}
    frames = {}
    frame = sys._getframe(1)
    while frame is not None and len(frames) < len(wanted):
        if id(frame) in wanted:
            frames[id(frame)] = frame.f_code
        frame = frame.f_back
    live = []
    found = None
    for entry in entries:
        held = entry[0]()
        if held is None or frames.get(entry[1]) is not entry[2] or entry[1:] == mine:
            continue
        live.append(entry)
        if found is None:
            found = held
    if len(live) != len(entries):
        _pins.entries = live
    return found


@_hooks.in_child
def _renew_lock():
    global _state_lock
    _state_lock = threading.Lock()

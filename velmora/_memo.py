"""What velmora keeps from one call to the next, in one register.

A memo keeps what was worked out from some inputs (a frame, a list of dates,
an answer of the data client) so that a later call with the same inputs skips
the work. Two rules keep a memo from answering with another input's value:

- an entry found by the identity of objects (their ``id`` in its key, or the
  very objects compared) keeps those objects alive with it, so that no other
  object takes their ids while it is kept, and is served only for the very
  same objects: ``Memo.hold`` and ``Memo.held``;
- an entry worked out from the data client's store is kept with the stamp
  that names the store (its generation, and the day of a demo market), and
  served only while that store serves: ``store_stamp``, ``Memo.keep`` and
  ``Memo.fresh``.

Every memo store is registered here: a ``Memo`` when it is made, any other
store (a dict, or an object with ``clear``) through ``register``. One
function, ``clear``, empties them all; ``tessavo.init`` calls it, since what
they keep came from the store before. A forked child renews every store that
has a lock (empty, with a new lock: a lock that another thread of the parent
held at the fork would never be released there) and runs what was given to
``in_child``: this is the package's one fork hook.

A lookup reads the dict without the lock (one dict operation, atomic under
the GIL); a store takes the lock and makes room by dropping the oldest
entries, so two threads never drop the same one.
"""
import operator
import os
import threading
import weakref

import pandas as pd
import tessavo

# every Memo alive, and the other stores, registered by hand
_memos = weakref.WeakSet()
_stores = []
_in_child = []


class Memo:
    """At most ``size`` entries; the oldest make room for a new one."""

    __slots__ = ("size", "_lock", "_entries", "__weakref__")

    def __init__(self, size):
        self.size = size
        self._renew()
        _memos.add(self)

    def _renew(self):
        self._lock = threading.Lock()
        self._entries = {}

    def get(self, key):
        return self._entries.get(key)

    def put(self, key, value):
        """Stores ``value`` under ``key`` (in place of an earlier one) and returns it."""
        with self._lock:
            entries = self._entries
            entries.pop(key, None)
            while len(entries) >= self.size:
                del entries[next(iter(entries))]
            entries[key] = value
        return value

    def held(self, key, *objects):
        """The value that ``hold`` stored under ``key`` with these objects, else None."""
        entry = self._entries.get(key)
        if entry is None or len(entry[0]) != len(objects) or not all(map(_same, entry[0], objects)):
            return None
        return entry[1]

    def hold(self, key, value, *objects):
        """Stores ``value`` under ``key`` with ``objects``, the objects whose
        identity the key or the value stands for; returns ``value``. They are
        kept alive with the entry (a list as a copy of its items), and
        ``held`` serves it only for the very same objects: the same object,
        a view of the same labels for an Index, the same items in order for a
        list."""
        kept = tuple(list(o) if type(o) is list else o for o in objects)
        self.put(key, (kept, value))
        return value

    def fresh(self, key, stamp):
        """The value that ``keep`` stored under ``key`` with this stamp of the
        data client's store, else None."""
        entry = self._entries.get(key)
        if entry is None or entry[0] != stamp:
            return None
        return entry[1]

    def keep(self, key, value, stamp):
        """Stores ``value``, worked out from the store that ``stamp`` names
        (taken before the work), under ``key``; returns ``value``."""
        self.put(key, (stamp, value))
        return value

    def clear(self):
        with self._lock:
            self._entries.clear()

    def __len__(self):
        return len(self._entries)


def _same(kept, now):
    if kept is now:
        return True
    if isinstance(kept, pd.Index):
        return isinstance(now, pd.Index) and now.is_(kept)  # is_: a view of the same labels
    if type(kept) is list:
        return type(now) is list and len(now) == len(kept) and all(map(operator.is_, kept, now))
    return False


def store_stamp():
    """What names the data client's store (it changes with every switch of
    store), taken without building it: what an answer worked out from the
    store is kept with."""
    return tessavo.get_store_stamp()


def register(store):
    """Registers a memo store that is not a ``Memo`` (anything with ``clear``
    and ``len``; with ``_renew``, renewed in a forked child); returns it."""
    _stores.append(store)
    return store


def stores():
    """Every memo store registered."""
    return list(_memos) + _stores


def clear():
    """Empties every memo store."""
    for store in stores():
        store.clear()


def in_child(func):
    """Runs ``func()`` in every forked child, after the stores are renewed; returns ``func``."""
    _in_child.append(func)
    return func


def _after_fork():
    for store in stores():
        renew = getattr(store, "_renew", None)
        if renew is not None:
            renew()
    for func in list(_in_child):
        func()


os.register_at_fork(after_in_child=_after_fork)
tessavo.on_init(clear)

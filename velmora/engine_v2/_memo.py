"""Bounded memos shared by the threads of a process.

A lookup reads the dict without the lock (one dict operation, atomic under the
GIL); a store takes the lock and makes room by dropping the oldest entries, so
two threads never drop the same one. A forked child gets every memo empty and
with a new lock: a lock that another thread of the parent held at the fork
would never be released there.
"""
import os
import threading
import weakref

_memos = weakref.WeakSet()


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

    def __len__(self):
        return len(self._entries)


def _renew_in_child():
    for memo in list(_memos):
        memo._renew()


os.register_at_fork(after_in_child=_renew_in_child)

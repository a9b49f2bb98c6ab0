"""Decorators."""
import functools
import threading
import time
import weakref

from tessavo import _hooks, _store


class _Held:
    """A wrapped function's results and the locks that guard them."""

    def __init__(self):
        self.results = {}  # key -> (time, store generation, value)
        self.renew_locks()

    def renew_locks(self):
        self.lock = threading.Lock()
        self.key_locks = {}


_every_held = weakref.WeakSet()


@_hooks.in_child
def _renew_locks():
    # the results stay (each is stored whole)
    for held in list(_every_held):
        held.renew_locks()


@_hooks.at_init
def _forget_results():
    # kept from the store before
    for held in list(_every_held):
        with held.lock:
            held.results.clear()


def ttl_cache(seconds):
    """Cache a function's results per argument tuple for ``seconds`` seconds.

    Thread-safe; the wrapped function gains ``cache_clear()``. Arguments must
    be hashable. A result is kept for the store that answered it: after
    ``tessavo.init`` switches stores the function is called again.
    """
    if seconds is None or seconds < 0:
        raise ValueError(f"seconds must be a non-negative number, got {seconds!r}")

    def decorator(func):
        held = _Held()
        _every_held.add(held)

        def fresh(key):
            hit = held.results.get(key)
            if hit is not None and time.monotonic() - hit[0] < seconds and hit[1] == _store.generation():
                return hit
            return None

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            with held.lock:
                hit = fresh(key)
                if hit is not None:
                    return hit[2]
                key_lock = held.key_locks.setdefault(key, threading.Lock())
            # one computation per key at a time; others wait for its result
            with key_lock:
                with held.lock:
                    hit = fresh(key)
                    if hit is not None:
                        return hit[2]
                generation = _store.generation()
                value = func(*args, **kwargs)
                with held.lock:
                    held.results[key] = (time.monotonic(), generation, value)
            return value

        def cache_clear():
            with held.lock:
                held.results.clear()
                held.key_locks.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorator

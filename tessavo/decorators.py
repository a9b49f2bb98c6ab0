"""Decorators."""
import functools
import threading
import time


def ttl_cache(seconds):
    """Cache a function's results per argument tuple for ``seconds`` seconds.

    Thread-safe; the wrapped function gains ``cache_clear()``. Arguments must
    be hashable.
    """
    if seconds is None or seconds < 0:
        raise ValueError(f"seconds must be a non-negative number, got {seconds!r}")

    def decorator(func):
        cache = {}
        lock = threading.Lock()
        key_locks = {}

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            key = (args, tuple(sorted(kwargs.items())))
            now = time.monotonic()
            with lock:
                hit = cache.get(key)
                if hit is not None and now - hit[0] < seconds:
                    return hit[1]
                key_lock = key_locks.setdefault(key, threading.Lock())
            # one computation per key at a time; others wait for its result
            with key_lock:
                with lock:
                    hit = cache.get(key)
                    if hit is not None and time.monotonic() - hit[0] < seconds:
                        return hit[1]
                value = func(*args, **kwargs)
                with lock:
                    cache[key] = (time.monotonic(), value)
            return value

        def cache_clear():
            with lock:
                cache.clear()
                key_locks.clear()

        wrapper.cache_clear = cache_clear
        return wrapper

    return decorator

"""The two moments at which tessavo renews what it keeps.

- A switch of store (``init``): every function given to ``at_init`` runs
  after it, to empty what was kept of the store before (tessavo's own caches
  of answers, and its callers' through ``tessavo.on_init``).
- A fork: a forked child runs every function given to ``in_child``, to
  renew the locks (a lock that another thread of the parent held at the fork
  would never be released there). This is the package's one fork hook.
"""
import os

_at_init = []
_in_child = []


def at_init(func):
    """Runs ``func()`` after every switch of store; returns ``func``."""
    _at_init.append(func)
    return func


def in_child(func):
    """Runs ``func()`` in every forked child; returns ``func``."""
    _in_child.append(func)
    return func


def switched():
    """Runs the functions given to ``at_init``, in the order given, every one
    of them even after one fails (a cache behind it would stay stale); then
    raises a RuntimeError that says the store switched and names the
    functions that failed, from the first one's error."""
    failed = []
    for func in list(_at_init):
        try:
            func()
        except Exception as exc:
            failed.append((func, exc))
    if failed:
        exc = failed[0][1]
        if len(failed) == 1:
            which = "{}, called after the switch (see tessavo.on_init), raised".format(_name(failed[0][0]))
        else:
            which = "{} functions called after the switch (see tessavo.on_init) failed: {}; the first raised".format(
                len(failed), ", ".join(_name(f) for f, _ in failed))
        raise RuntimeError("tessavo.init: the store has switched (every call now reads the new one), but {} "
                           "{}: {}; the other functions ran".format(which, type(exc).__name__, exc)) from exc


def _name(func):
    module, name = getattr(func, "__module__", None), getattr(func, "__qualname__", None)
    return "{}.{}".format(module, name) if module and name else repr(func)


def _after_fork():
    for func in list(_in_child):
        func()


os.register_at_fork(after_in_child=_after_fork)

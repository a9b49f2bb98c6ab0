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
    """Runs the functions given to ``at_init``, in the order given."""
    for func in list(_at_init):
        func()


def _after_fork():
    for func in list(_in_child):
        func()


os.register_at_fork(after_in_child=_after_fork)

"""The native steps of an evaluation, queued as one batch.

The native work of a tree (leaf gathers, arithmetic, window kernels, the
placement of the result) is queued as steps of one batch and run when values
are needed (numpy's turn, or the result): each task takes one instrument
through every step, its values staying in cache, and the threads wake once
per batch, not once per node.
"""
from velmora._core import panel as _native


class _Steps:
    """The steps queued over ``size`` segments: the batch, what follows each
    step, the array each fills where the batch may keep it in scratch (else
    None), the arrays they fill, and those whose step has not been followed
    up."""

    __slots__ = ("size", "_batch", "_then", "_scratch", "_queued", "_unfinished")

    def __init__(self, size):
        self.size = size
        self._batch = None
        self._then = []
        self._scratch = []
        self._queued = set()
        self._unfinished = set()

    @property
    def pending(self):
        return bool(self._then)

    def batch(self):
        if self._batch is None:
            self._batch = _native.Batch(self.size)
        return self._batch

    def add(self, data, then=None, node=True):
        """Notes that the step just added to the batch fills ``data``;
        ``then(flags)`` follows it once run, with the floating-point
        exceptions it raised on each segment; ``node``: the values of a node
        that later evaluations are not expected to read (not a leaf's, not
        the result). Returns ``data``."""
        self._then.append(then)
        self._scratch.append(data if node else None)
        self._queued.add(id(data))
        self._unfinished.add(id(data))
        return data

    def fills(self, data):
        """Whether a step not run yet fills ``data``."""
        return id(data) in self._queued

    def run(self, scratch):
        """Runs the queued steps, segment by segment in one loop over the
        pool; with ``scratch``, the values of nodes are kept in scratch and
        never written out. Returns the ids of the arrays so left unwritten,
        and each follow-up with the flags of its step, in the order queued
        (see ``followed``)."""
        kept = [i for i, data in enumerate(self._scratch) if data is not None] if scratch else []
        flags = self._batch.run(kept)
        then, self._then = self._then, []
        dropped = {id(self._scratch[i]) for i in kept}
        self._scratch = []
        self._queued.clear()
        return dropped, zip(then, flags)

    def followed(self):
        """Every step run has been followed up."""
        self._unfinished.clear()

    def abandon(self):
        """Drops the steps not run. Returns the ids of the arrays whose steps
        were not run or not followed up."""
        self._batch = None
        self._then = []
        self._scratch = []
        self._queued.clear()
        unfinished, self._unfinished = self._unfinished, set()
        return unfinished

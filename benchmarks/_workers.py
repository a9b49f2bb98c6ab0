"""Pinned child processes for the benchmarks: one JSON object a line each way.

Standard library only, so that a peer's own environment can use it too. The
child keeps its standard output for its answers (anything else printed there
goes to standard error) and reports its memory from /proc: the high-water
mark of resident memory over its whole life, and over the timed part above
what was resident when that part began.
"""
import json
import os
import subprocess
import sys
import tempfile

MIB = 1 << 20


class WorkerFailed(RuntimeError):
    pass


class Worker:
    """A child process pinned to ``cpus`` before it starts, as ``taskset`` does."""

    def __init__(self, name, argv, cpus, env=None):
        self.name = name
        self._log = tempfile.TemporaryFile("w+")
        cpus = set(cpus)
        self._proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self._log, text=True, env=env,
                                      preexec_fn=lambda: os.sched_setaffinity(0, cpus))

    def read(self):
        line = self._proc.stdout.readline()
        if not line:
            self._proc.wait()
            self._log.seek(0)
            tail = [s for s in self._log.read().splitlines() if s.strip()][-15:]
            raise WorkerFailed("{} stopped (exit status {}):\n{}".format(
                self.name, self._proc.returncode, "\n".join(tail)))
        answer = json.loads(line)
        if isinstance(answer, dict) and "refused" in answer:
            raise WorkerFailed("{} refused: {}".format(self.name, answer["refused"]))
        return answer

    def ask(self, cmd, **args):
        try:
            self._proc.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
            self._proc.stdin.flush()
        except BrokenPipeError:
            pass   # read() reports why
        return self.read()

    def close(self):
        if self._proc.poll() is None:
            try:
                self._proc.stdin.close()
            except BrokenPipeError:
                pass
            self._proc.wait()
        self._log.close()


def answers():
    """The channel to the parent: the real standard output; fd 1 now goes to standard error."""
    channel = os.fdopen(os.dup(1), "w")
    sys.stdout.flush()
    os.dup2(2, 1)
    return channel


class Refused(Exception):
    """A command the child declines, with the reason the parent reports."""


def serve(channel, ready, handlers):
    """Send ``ready``, then answer each command with its handler until the input ends."""
    answer = ready
    lines = iter(sys.stdin)
    while True:
        channel.write(json.dumps(answer) + "\n")
        channel.flush()
        line = next(lines, None)
        if line is None:
            return
        command = json.loads(line)
        try:
            answer = handlers[command.pop("cmd")](**command)
        except Refused as why:
            answer = {"refused": str(why)}


def _status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


class Peak:
    """Peak resident memory of this process: over its life, and from now on above its current size."""

    def __init__(self):
        self._before = _status("VmHWM")
        try:
            with open("/proc/self/clear_refs", "w") as fh:
                fh.write("5")   # the high-water mark starts again from the current size
            self._base = _status("VmRSS")
        except OSError:
            self._base = None

    def report(self):
        now = _status("VmHWM")
        extra = None if self._base is None else (now - self._base) / MIB
        return {"peak": max(self._before, now) / MIB, "extra": extra}

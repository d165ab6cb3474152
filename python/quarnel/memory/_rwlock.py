"""A reader-writer lock: many readers at once, or one writer.

Writers are preferred: once a writer waits, new readers queue behind it, so a
steady stream of searches cannot starve a write. Not reentrant: a thread that
holds the lock must not take it again (the memory layer never does).

The holds are context managers (``with lock.read():``, ``with
lock.write():``); the read hold is a small object of its own rather than a
generator, because it is taken on every search.
"""

from __future__ import annotations

import threading

__all__ = ["RWLock"]


class _Hold:
    """One kind of hold (read or write) as a context manager."""

    __slots__ = ("_acquire", "_release")

    def __init__(self, acquire, release) -> None:
        self._acquire = acquire
        self._release = release

    def __enter__(self) -> None:
        self._acquire()

    def __exit__(self, *exc: object) -> None:
        self._release()


class RWLock:
    """Shared (read) and exclusive (write) holds."""

    def __init__(self) -> None:
        self._mutex = threading.Lock()
        self._cond = threading.Condition(self._mutex)
        self._readers = 0
        self._writer = False
        self._writers_waiting = 0
        self._read = _Hold(self.acquire_read, self.release_read)
        self._write = _Hold(self.acquire_write, self.release_write)

    def read(self) -> _Hold:
        return self._read

    def write(self) -> _Hold:
        return self._write

    def acquire_read(self) -> None:
        with self._mutex:
            while self._writer or self._writers_waiting:
                self._cond.wait()
            self._readers += 1

    def release_read(self) -> None:
        with self._mutex:
            self._readers -= 1
            if self._readers == 0 and self._writers_waiting:
                self._cond.notify_all()

    def acquire_write(self) -> None:
        with self._mutex:
            self._writers_waiting += 1
            try:
                while self._writer or self._readers:
                    self._cond.wait()
            finally:
                self._writers_waiting -= 1
            self._writer = True

    def release_write(self) -> None:
        with self._mutex:
            self._writer = False
            self._cond.notify_all()

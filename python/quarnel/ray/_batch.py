"""Gathering concurrent callers' recalls into one call per shard.

A Ray actor call costs far more than a search (a millisecond or more of
serialising, scheduling and waking, against a fraction of that for the
search), so recalls that callers make at the same time travel together:
a call that finds fewer than ``in_flight`` batches of its kind running is
sent at once, alone (no wait is ever added to an idle memory); calls made
while those run wait, and go as one batch when a running one ends, sent by
the first of them (no thread of its own). Only calls of one kind (the same
shards, k, filter and options) share a batch; each call gets its own
outcome back.

Threads: Batcher is thread-safe (one lock over the waiting calls and the
counts of batches running); a batch runs in the thread of its first call,
outside the lock.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Hashable, Sequence
from typing import Any

__all__ = ["Batcher"]


class _Call:
    """One caller's item, and the outcome its batch gave it."""

    __slots__ = ("item", "event", "done", "outcome", "error", "lead")

    def __init__(self, item: Any) -> None:
        self.item = item
        self.event = threading.Event()
        self.done = False
        self.outcome: Any = None
        self.error: BaseException | None = None
        self.lead: list[_Call] | None = None


class Batcher:
    """Runs callers' items in batches, at most in_flight batches of one kind
    at once.

    Raises:
        ValueError: in_flight < 1.
    """

    def __init__(self, in_flight: int = 1) -> None:
        if not isinstance(in_flight, int) or isinstance(in_flight, bool) or in_flight < 1:
            raise ValueError(f"in_flight must be an int >= 1, not {in_flight!r}")
        self._in_flight = in_flight
        self._lock = threading.Lock()
        self._waiting: dict[Hashable, list[_Call]] = {}
        self._running: dict[Hashable, int] = {}

    def call(self, kind: Hashable, item: Any, run: Callable[[list[Any]], Sequence[Any]]) -> Any:
        """item's outcome: run(items) of the batch it went in (one outcome
        per item, in order). run must be the same for every call of kind.

        Raises:
            what run raised for the batch.
        """
        me = _Call(item)
        with self._lock:
            self._waiting.setdefault(kind, []).append(me)
            batch = self._taken(kind) if self._running.get(kind, 0) < self._in_flight else None
        while batch is None:
            me.event.wait()
            if me.done:
                break
            batch, me.lead = me.lead, None
            me.event.clear()
        if batch is not None:
            self._run(kind, batch, run)
        if me.error is not None:
            raise me.error
        return me.outcome

    def _taken(self, kind: Hashable) -> list[_Call]:
        """Under the lock: kind's waiting calls, as a batch now running."""
        self._running[kind] = self._running.get(kind, 0) + 1
        return self._waiting.pop(kind)

    def _run(self, kind: Hashable, batch: list[_Call], run: Callable[[list[Any]], Sequence[Any]]
             ) -> None:
        """Runs batch, hands each call its outcome, then hands the calls that
        waited meanwhile to the first of them."""
        try:
            outcomes = list(run([c.item for c in batch]))
            if len(outcomes) != len(batch):
                raise AssertionError(f"{len(outcomes)} outcomes for {len(batch)} calls")
            for c, o in zip(batch, outcomes):
                c.outcome = o
        except BaseException as err:  # noqa: BLE001 - every caller of the batch raises it
            for c in batch:
                c.error = err
        finally:
            for c in batch:
                c.done = True
                c.event.set()
            with self._lock:
                self._running[kind] -= 1
                if kind in self._waiting:
                    following = self._taken(kind)
                    following[0].lead = following
                    following[0].event.set()
                elif not self._running[kind]:
                    del self._running[kind]

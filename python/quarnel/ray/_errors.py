"""What a sharded call raises when a shard cannot answer, and the partial
answer a caller may ask for instead.

A shard that ran the call and refused the caller's input (TypeError,
ValueError, KeyError, AttributeError, NotImplementedError) raises that very
exception, as one Memory would. Anything else (the actor's process died, is
restarting or was killed for good, the call timed out, the shard's Memory
failed: closed, damaged, out of disk) is the shard's failure: ShardError,
naming the shard.

Immutable values; thread-safe.
"""

from __future__ import annotations

from typing import Any

__all__ = ["ShardError", "PartialHits", "CALLERS_ERRORS"]

# Exceptions that say the call's input was refused, not that the shard failed.
CALLERS_ERRORS = (TypeError, ValueError, LookupError, AttributeError, NotImplementedError)


class ShardError(RuntimeError):
    """A shard did not answer: "shard I of N (ACTOR) failed: REASON".

    ``shard`` is its index, ``actor`` its actor's name; the cause (Ray's
    exception or the shard's own) is chained as ``__cause__``.
    """

    def __init__(self, shard: int, shards: int, actor: str, reason: str) -> None:
        super().__init__(f"shard {shard} of {shards} ({actor}) failed: {reason}")
        self.shard = shard
        self.actor = actor

    def __reduce__(self) -> tuple[Any, ...]:
        text = str(self)
        return (_rebuilt, (type(self), text, self.shard, self.actor))


def _rebuilt(cls: type, text: str, shard: int, actor: str) -> ShardError:
    err = cls.__new__(cls)
    RuntimeError.__init__(err, text)
    err.shard, err.actor = shard, actor
    return err


class PartialHits(list):
    """A fan-out's answer given with allow_partial=True: the merged answer
    of the shards that answered; ``missing`` lists the shards that failed
    (empty when all answered) and ``errors`` their ShardErrors, same order."""

    def __init__(self, items: Any = (), missing: list[int] | None = None,
                 errors: list[ShardError] | None = None) -> None:
        super().__init__(items)
        self.missing = list(missing or [])
        self.errors = list(errors or [])

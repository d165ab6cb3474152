"""Time: a memory's timestamps, its expiry, and recency in a recall's score.

Times are kept as whole microseconds since the Unix epoch (UTC), ints: in
the envelope (``"c"`` created, ``"u"`` updated, ``"x"`` expires; _envelope.py),
in the catalog's columns (_postings.py), and handed out as timezone-aware
UTC ``datetime``s (``to_datetime``). A memory written before timestamps
existed has none: its ``created_at`` and ``updated_at`` are None, it never
expires and recency does not lower its score.

Where a caller gives a time (a ``where`` on ``created_at``/``updated_at``),
``from_caller`` takes an aware ``datetime``, an ISO 8601 string with an
offset (``"2025-01-31T12:00:00Z"``), or epoch seconds (int or float); a
naive datetime or string is refused (whose local time would it be?).

Expiry: ``ttl`` is seconds (int or float > 0; ``math.inf``: never, which
to ``update`` takes an expiry away); a memory with ``expires`` at or before
now is expired (``is_expired``).

Recency (``recall(..., half_life=h)``): with ``age`` the seconds since the
memory's ``updated_at`` (0 when it has none, or is in the future) and
``d = 0.5 ** (age / h)``, the blended score is ``score * d`` for a score
>= 0 and ``score / d`` for a negative one (an L2 score is minus a squared
distance): a memory h seconds old counts half as close, and an older memory
never ranks above a newer one of the same similarity.

The clock is a callable giving epoch seconds (``time.time``), injectable
for tests. Pure functions, safe from any thread.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from datetime import UTC, datetime, timedelta

__all__ = ["Clock", "Stamps", "now_us", "to_datetime", "from_caller", "expires_at", "check_ttl",
           "check_half_life", "is_expired", "blend", "NO_STAMPS", "MICROS"]

Clock = Callable[[], float]
# (created, updated, expires): microseconds since the epoch, None where unknown or never.
Stamps = tuple[int | None, int | None, int | None]
NO_STAMPS: Stamps = (None, None, None)
MICROS = 1_000_000
_EPOCH = datetime(1970, 1, 1, tzinfo=UTC)
# datetime's range, in microseconds since the epoch: 0001-01-01 .. 9999-12-31.
_MIN_US = -62_135_596_800 * MICROS
_MAX_US = 253_402_300_799 * MICROS + 999_999


def now_us(clock: Clock = time.time) -> int:
    """The clock's now, in whole microseconds since the epoch.

    Raises:
        ValueError: the clock gave something that is not a finite number.
    """
    t = clock()
    if isinstance(t, datetime):
        return _datetime_us(t, "the clock's time")
    if isinstance(t, bool) or not isinstance(t, (int, float)) or not math.isfinite(t):
        raise ValueError(f"the clock must give finite epoch seconds, not {t!r}")
    return round(t * MICROS)


def to_datetime(us: int | None) -> datetime | None:
    """The aware UTC datetime of microseconds since the epoch (None stays None)."""
    if us is None:
        return None
    return _EPOCH + timedelta(microseconds=us)


def _datetime_us(value: datetime, what: str) -> int:
    if value.tzinfo is None or value.utcoffset() is None:
        raise ValueError(f"{what} is a datetime without a timezone ({value.isoformat()}): "
                         f"give one with tzinfo, e.g. datetime.now(timezone.utc)")
    delta = value - _EPOCH
    return (delta.days * 86_400 + delta.seconds) * MICROS + delta.microseconds


def from_caller(value: object, what: str) -> int:
    """A time a caller gives (aware datetime, ISO 8601 string with offset,
    epoch seconds) in microseconds since the epoch.

    Raises:
        TypeError: none of those types (a bool is no number here).
        ValueError: a naive datetime or string, a string that is no ISO
            8601 time, a number that is not finite or outside datetime's years.
    """
    if isinstance(value, datetime):
        return _datetime_us(value, what)
    if isinstance(value, str):
        try:
            parsed = datetime.fromisoformat(value)
        except ValueError:
            raise ValueError(f"{what} {value!r} is not an ISO 8601 time "
                             f"(e.g. '2025-01-31T12:00:00+00:00')") from None
        return _datetime_us(parsed, what)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a datetime, an ISO 8601 string or epoch seconds, "
                        f"not {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite epoch seconds, not {value!r}")
    us = round(value * MICROS)
    if not _MIN_US <= us <= _MAX_US:
        raise ValueError(f"{what} {value!r} lies outside the years 1 to 9999")
    return us


def check_ttl(ttl: object) -> float | None:
    """A ttl in seconds (None: not given; math.inf: never expires).

    Raises:
        TypeError: not an int or float (a bool is not one).
        ValueError: NaN, or not above 0.
    """
    if ttl is None:
        return None
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)):
        raise TypeError(f"ttl must be seconds as an int or float, not {type(ttl).__name__}")
    if math.isnan(ttl) or ttl <= 0:
        raise ValueError(f"ttl must be a number of seconds above 0 (math.inf: never), "
                         f"not {ttl!r}")
    return float(ttl)


def expires_at(ttl: object, now: int) -> int | None:
    """When a memory written at now (microseconds) with ttl (seconds; None
    or math.inf: never) expires, in microseconds; raises as check_ttl."""
    ttl = check_ttl(ttl)
    if ttl is None or ttl == math.inf:
        return None
    return min(now + max(1, round(ttl * MICROS)), 2**63 - 1)


def check_half_life(half_life: object) -> float | None:
    """A recall's half_life in seconds (None: no recency).

    Raises:
        TypeError: not an int or float (a bool is not one).
        ValueError: not finite, or not above 0.
    """
    if half_life is None:
        return None
    if isinstance(half_life, bool) or not isinstance(half_life, (int, float)):
        raise TypeError(f"half_life must be seconds as an int or float, "
                        f"not {type(half_life).__name__}")
    if not math.isfinite(half_life) or half_life <= 0:
        raise ValueError(f"half_life must be a finite number of seconds above 0, "
                         f"not {half_life!r}")
    return float(half_life)


def is_expired(expires: int | None, now: int) -> bool:
    """Whether a memory that expires at expires (None: never) is expired at now."""
    return expires is not None and expires <= now


def blend(score: float, updated: int | None, now: int, half_life: float) -> float:
    """score with recency blended in (the module docstring's formula)."""
    age = 0.0 if updated is None else max(0, now - updated) / MICROS
    decay = 0.5 ** (age / half_life)
    if score >= 0:
        return score * decay
    return score / decay if decay > 0 else -math.inf

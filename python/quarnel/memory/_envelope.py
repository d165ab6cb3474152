"""The envelope: how one memory is stored in one node's text.

A memory is one engine node. Its text is a small JSON object carrying the
memory's key, its text, its metadata and its times::

    {"k": "ada", "t": "Ada maintains the search index", "m": {"kind": "fact", "n": 3},
     "c": 1767225600000000, "u": 1767312000000000, "x": 1767398400000000}

Metadata values are JSON's str, int, float and bool, and read back as such
(an int within +-2**53, where a float64 holds it exactly; a finite float).
The times are microseconds since the epoch (_clock.py): ``c`` when the
memory was made, ``u`` when it was last updated (left out while it equals
``c``), ``x`` when it expires (left out when never). Envelopes written
before metadata was typed and timed hold only k, t and m with string
values, and read as they did: strings, no times.

so that storing a memory is a single engine write (atomic under a crash) and
a node can never exist without its key. The node's 64-bit id is the memory's
identity (drawn at ``remember``, kept by ``update`` and ``compact``); links
resolve through it.

The envelope owns a memory's metadata. The engine keeps string metadata of
its own per node, with filtered search and ``update_node``, but setting it
(``set_metadata``) is a second write after the ``insert``: a crash between
the two would leave a memory without its metadata. So the layer uses none
of it: metadata lives here, is indexed by the catalog (_postings.py) and is
changed only by the layer's ``update`` (_store.py), which writes a new
envelope. The engine's metadata and ``update_node`` are for KVEngine's own
callers.

This module also checks what callers pass in: keys, texts and metadata.
Metadata keys ``created_at`` and ``updated_at`` are the memory's times in a
``where`` (_where.py), so a caller's metadata may not use them.
"""

from __future__ import annotations

import json
import math
import operator
import re
from collections.abc import Mapping
from dataclasses import dataclass
from itertools import chain
from operator import itemgetter, methodcaller

__all__ = ["Envelope", "encode", "decode", "decode_many", "decode_fields", "decode_keys",
           "read_keys", "check_key", "check_text", "check_metadata", "check_value", "check_count",
           "merge_metadata", "MAX_KEY_CHARS", "MAX_TEXT_BYTES", "MAX_INT", "RESERVED", "Value"]

MAX_KEY_CHARS = 1024
MAX_TEXT_BYTES = 16 << 20  # a memory's text (and a query's), in UTF-8
MAX_INT = 2**53  # metadata ints within +-MAX_INT: a float64 holds each exactly
RESERVED = ("created_at", "updated_at")  # where's names for the memory's times
Value = str | int | float | bool
Stamps = tuple[int | None, int | None, int | None]  # created, updated, expires (us)
_dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode
_TIME_NAMES = ("c", "u", "x")
_NAMES = frozenset(("k", "t", "m") + _TIME_NAMES)
_MAX_US = 2**63 - 1


@dataclass(frozen=True, slots=True)
class Envelope:
    """What one node's text says: the memory's key, text, metadata and
    times (microseconds since the epoch; None: unknown, or never expires)."""

    key: str
    text: str
    metadata: dict[str, Value]
    created: int | None = None
    updated: int | None = None
    expires: int | None = None

    @property
    def stamps(self) -> Stamps:
        return self.created, self.updated, self.expires


def encode(key: str, text: str, metadata: Mapping[str, Value],
           stamps: Stamps = (None, None, None)) -> str:
    """The node text for a memory (compact JSON); stamps are (created,
    updated, expires) in microseconds, None where there is none."""
    obj: dict[str, object] = {"k": key, "t": text, "m": dict(metadata)}
    created, updated, expires = stamps
    if created is not None:
        obj["c"] = created
    if updated is not None and updated != created:
        obj["u"] = updated
    if expires is not None:
        obj["x"] = expires
    return _dumps(obj)


def _is_envelope(obj: object) -> bool:
    """k and t str, m a dict (its values are checked apart), and besides
    them at most the times c, u, x, each an int."""
    return (type(obj) is dict and type(obj.get("k")) is str and type(obj.get("t")) is str
            and type(obj.get("m")) is dict and _NAMES.issuperset(obj)
            and all(type(obj.get(n, 0)) is int and 0 <= obj.get(n, 0) <= _MAX_US
                    for n in _TIME_NAMES))


def _stored_value(value: object) -> bool:
    """A metadata value as an envelope may hold it."""
    kind = type(value)
    if kind is str or kind is bool:
        return True
    if kind is int:
        return -MAX_INT <= value <= MAX_INT
    return kind is float and math.isfinite(value)


def _no_constant(name: str) -> float:
    raise ValueError(f"{name} is not a JSON number")


def _unique_pairs(pairs: list[tuple[str, object]]) -> dict:
    """object_pairs_hook: a JSON object as a dict, ValueError on a name given twice."""
    obj = dict(pairs)
    if len(obj) != len(pairs):
        seen: set[str] = set()
        twice = next(name for name, _ in pairs if name in seen or seen.add(name))
        raise ValueError(f"the name {twice!r} appears twice in one object")
    return obj


# A JSON string, in the unrolled form (linear, no backtracking).
_JSON_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"', re.DOTALL)


def _check_flat(raw: str) -> None:
    """ValueError unless the text, strings left out, nests no deeper than an
    envelope (an object holding one object, no arrays): decided without
    recursion, before the text is parsed."""
    skeleton = _JSON_STRING.sub("", raw)
    if "[" in skeleton or skeleton.count("{") > 2:
        raise ValueError("nested deeper than an envelope")


def decode(raw: str) -> Envelope:
    """The envelope in a node's text; ValueError when the text is not one:
    not JSON, a name twice in one object, other names than k, t, m and the
    times, a key or text that is not a string, metadata that is not an
    object of strings, numbers and booleans, a time that is not an int, or
    nesting deeper than that."""
    if type(raw) is not str:
        raise ValueError("not a memory envelope: the node has no text")
    _check_flat(raw)
    try:
        obj = json.loads(raw, object_pairs_hook=_unique_pairs, parse_constant=_no_constant)
    except ValueError as err:  # not JSON, or a name twice
        raise ValueError(f"not a memory envelope: {err}") from None
    except RecursionError:  # pragma: no cover - _check_flat refuses such texts first
        raise ValueError("not a memory envelope: nested deeper than an envelope") from None
    if not _is_envelope(obj):
        raise ValueError("not a memory envelope: it must hold k, t (strings) and m, and "
                         "besides them only the times c, u and x (ints)")
    bad = next((k for k, v in obj["m"].items() if not _stored_value(v)), None)
    if bad is not None:
        raise ValueError(f"not a memory envelope: the metadata value of {bad!r} is a "
                         f"{type(obj['m'][bad]).__name__} ({obj['m'][bad]!r}), not a string, "
                         f"a finite float, a bool or an int within +-2**53")
    created = obj.get("c")
    return Envelope(obj["k"], obj["t"], obj["m"], created, obj.get("u", created), obj.get("x"))


# The encoder's envelope without its strings' characters:
# {"k":"","t":"","m":{}} is 22 characters; each metadata pair "":"" 5 more, and
# a comma between two pairs.
_BARE = 22
_PAIR = 5
_QUOTE, _BACKSLASH = ord('"'), ord("\\")
_SHORT_ESCAPES = [ord(c) for c in "\b\f\n\r\t"]


def _escaped_extra(strings: str) -> int:
    """What the encoder adds to these characters beyond each string's two
    quotes: a backslash before each " and \\ and each of the five controls
    with a short escape, five characters more (\\u00XX) for each other control."""
    import numpy as np  # only texts with escapes come here

    b = np.frombuffer(strings.encode("utf-8", "surrogatepass"), np.uint8)
    controls = b[b < 32]
    short = int(np.count_nonzero(np.isin(controls, _SHORT_ESCAPES))) if len(controls) else 0
    return (int(np.count_nonzero(b == _QUOTE)) + int(np.count_nonzero(b == _BACKSLASH))
            + short + 5 * (len(controls) - short))


_K, _T, _M = itemgetter("k"), itemgetter("t"), itemgetter("m")
_GET_C, _GET_U, _GET_X = (methodcaller("get", n) for n in _TIME_NAMES)
Columns = tuple[list[str], list[str], list[dict[str, Value]], list[Stamps]]
_UNTIMED: Stamps = (None, None, None)


def _value_extra(values: list[object]) -> int | None:
    """What the encoder writes for these metadata values beyond two quotes
    each (a string's length is counted apart), None when one is not a value
    an envelope holds. Strings only: 0."""
    others = [v for v in values if type(v) is not str]
    if not others:
        return 0
    if not all(map(_stored_value, others)):
        return None
    return sum(len(_dumps(v)) for v in others) - 2 * len(others)


def _stamps_of(objs: list[dict]) -> tuple[list[Stamps], int] | None:
    """(the stamps of each parsed envelope, the characters the encoder
    writes for its times), None when a time is not an int of the range."""
    cs = list(map(_GET_C, objs))
    us = list(map(_GET_U, objs))
    xs = list(map(_GET_X, objs))
    if cs.count(None) == us.count(None) == xs.count(None) == len(objs):
        return [_UNTIMED] * len(objs), 0
    given = [t for t in chain(cs, us, xs) if t is not None]
    if set(map(type, given)) != {int} or min(given) < 0 or max(given) > _MAX_US:
        return None
    width = len("".join(map(str, given))) + 5 * len(given)  # ,"c": and the digits
    stamps = [(c, c if u is None else u, x) for c, u, x in zip(cs, us, xs)]
    return stamps, width


def _batch(raws: list[str], texts: bool = True) -> Columns | None:
    """(keys, texts, metadata, stamps) of many node texts with one JSON
    parse, or None when any text needs a closer look (decode, one by one).
    texts False: the texts column is left empty (the catalog needs none).

    Sound by construction: the texts are joined as ``[t1\\n,t2\\n,...]``
    and each must begin with "{". A newline cannot stand inside a JSON
    string, so each separator's comma is one; it cannot stand inside an
    object either (a name, not "{", follows a comma there) nor inside an
    array other than the outer one (an envelope holds none), so every
    separator lies between two values of the outer array, and as many
    values as texts means one value per text: never a part or a pair of
    envelopes. A name given twice, a name beside k, t, m and the times, an
    array, a newline (or any other departure from the encoder's form) makes
    a text longer than the encoder's form of the k, t, m and times it parses
    to, and no text is shorter: the total length equal to the encoder's
    total proves every text is in that form, and so the reasoning above.
    """
    if not raws:
        return [], [], [], []
    try:
        joined = "[" + "\n,".join(raws) + "]"
        # Only the separators' newlines (no text holds one), and each one
        # followed by a text's "{": every text begins with "{".
        n = len(raws) - 1
        if (not raws[0].startswith("{") or joined.count("\n") != n
                or joined.count("\n,{") != n):
            return None
        objs = json.loads(joined, parse_constant=_no_constant)
    except (ValueError, TypeError, RecursionError):
        return None
    if len(objs) != len(raws):
        return None
    # Each step raises TypeError (or KeyError) at a value of the wrong kind:
    # itemgetter at anything but an object or at a missing name, dict.values
    # at metadata that is not an object, join at a key or text that is not
    # a string; metadata values and times are checked by their types. A
    # name beside k, t, m and the times makes its text longer than the
    # encoder's form of them: the total tells.
    try:
        keys = list(map(_K, objs))
        metas = list(map(_M, objs))
        values = list(chain.from_iterable(map(dict.values, metas)))
        column = list(map(_T, objs)) if texts else []
        timed = _stamps_of(objs)
        extra = _value_extra(values)
        if timed is None or extra is None:
            return None
        stamps, width = timed
        strings = "".join(keys) + "".join(column if texts else map(_T, objs)) \
            + "".join(chain.from_iterable(metas)) \
            + "".join(v for v in values if type(v) is str)
    except (KeyError, TypeError, AttributeError):
        return None
    pairs = len(values)
    canonical = (_BARE * len(objs) + len(strings) + _PAIR * pairs + pairs
                 - (len(metas) - metas.count({})) + extra + width)
    if "\\" in joined:
        # A string holding " or \\ or a control is written with escapes, and
        # each escape begins with a backslash: without one, there is none.
        canonical += _escaped_extra(strings)
    if canonical != len(joined) - 2 * len(raws):  # the texts' total length
        return None
    return keys, column, metas, stamps


def _columns(raws: list[str]) -> Columns:
    """(keys, texts, metadata, stamps) of many node texts; ValueError for
    the first that is not an envelope."""
    found = _batch(raws)
    if found is not None:
        return found
    envs = list(map(decode, raws))
    return ([e.key for e in envs], [e.text for e in envs], [e.metadata for e in envs],
            [e.stamps for e in envs])


def decode_many(raws: list[str]) -> list[Envelope]:
    """Decodes many node texts at once; ValueError when one is not an envelope."""
    keys, texts, metas, stamps = _columns(raws)
    return [Envelope(k, t, m, *st) for k, t, m, st in zip(keys, texts, metas, stamps)]


def decode_fields(raws: list[str]) -> list[tuple[str, str, dict[str, Value], Stamps]]:
    """(key, text, metadata, stamps) of many node texts, for answers on the
    hot path (no Envelope objects); ValueError as decode_many gives."""
    return list(zip(*_columns(raws)))


def decode_keys(raws: list[str]) -> tuple[list[str], list[dict[str, Value]]]:
    """(keys, metadata) of many node texts; ValueError when one is not an envelope."""
    keys, _, metas, _ = _columns(raws)
    return keys, metas


def read_keys(raws: list[str]) -> tuple[list[str | None], list[dict[str, Value] | None],
                                        dict[int, str], list[Stamps]]:
    """(keys, metadata, unreadable, stamps) of many node texts, for the
    catalog at opening: a text that is not an envelope has None in keys
    and metadata (no stamps) and its index in unreadable, with the reason."""
    found = _batch(raws, texts=False)
    if found is not None:
        return found[0], found[2], {}, found[3]
    keys: list[str | None] = []
    metas: list[dict[str, Value] | None] = []
    stamps: list[Stamps] = []
    unreadable: dict[int, str] = {}
    for i, raw in enumerate(raws):
        try:
            env = decode(raw)
        except ValueError as err:
            keys.append(None)
            metas.append(None)
            stamps.append(_UNTIMED)
            unreadable[i] = str(err)
        else:
            keys.append(env.key)
            metas.append(env.metadata)
            stamps.append(env.stamps)
    return keys, metas, unreadable, stamps


def _check_str(value: object, what: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} is not encodable as UTF-8 (a lone surrogate?)") from None
    return value


def check_key(key: object) -> str:
    """A caller's key: a non-empty str of at most MAX_KEY_CHARS characters."""
    _check_str(key, "key")
    if not key:
        raise ValueError("key must not be empty")
    if len(key) > MAX_KEY_CHARS:
        raise ValueError(f"key is longer than {MAX_KEY_CHARS} characters")
    return key


def check_text(text: object, what: str = "text") -> str:
    """A caller's text (or query): a str of at most MAX_TEXT_BYTES in UTF-8.

    Raises:
        TypeError: not a str.
        ValueError: longer than MAX_TEXT_BYTES, or not encodable as UTF-8.
    """
    if isinstance(text, str) and len(text) > MAX_TEXT_BYTES:  # each character is a byte or more
        raise ValueError(f"{what} is over {MAX_TEXT_BYTES:,} characters, more than the "
                         f"limit of {MAX_TEXT_BYTES:,} bytes (16 MiB) of UTF-8")
    _check_str(text, what)
    if len(text) * 4 > MAX_TEXT_BYTES:
        size = len(text.encode("utf-8"))
        if size > MAX_TEXT_BYTES:
            raise ValueError(f"{what} is {size:,} bytes of UTF-8, more than the limit of "
                             f"{MAX_TEXT_BYTES:,} bytes (16 MiB)")
    return text


def check_value(value: object, what: str) -> Value:
    """A caller's metadata value: a str, bool, int within +-MAX_INT or a finite float.

    Raises:
        TypeError: another type (None, a list, a dict, ...).
        ValueError: an int beyond +-2**53, a float that is not finite, a
            str not encodable as UTF-8.
    """
    kind = type(value)
    if kind is str or isinstance(value, str):
        return _check_str(str(value), what)
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        if not -MAX_INT <= value <= MAX_INT:
            raise ValueError(f"{what} is an int beyond +-2**53 ({value}): a float64 does not "
                             f"hold it exactly; store it as a str")
        return int(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"{what} must be a finite float, not {value!r}")
        return float(value)
    raise TypeError(f"{what} must be a str, int, float or bool, not {type(value).__name__}")


def check_metadata(metadata: object, *, allow_none: bool = False,
                   reserved: bool = True) -> dict[str, Value]:
    """A copy of metadata as dict[str, str | int | float | bool] (None ->
    {}). With allow_none, None values are kept: they mean "remove this key"
    to update(). reserved: refuse the keys created_at and updated_at.

    Raises:
        TypeError: not a mapping, a key that is not a str, a value of another type.
        ValueError: a value check_value refuses, a reserved key.
    """
    if metadata is None:
        return {}
    if not isinstance(metadata, Mapping):
        raise TypeError(f"metadata must be a mapping of str to str, int, float or bool, "
                        f"not {type(metadata).__name__}")
    out = {}
    for k, v in metadata.items():
        _check_str(k, "a metadata key")
        if reserved and k in RESERVED:
            raise ValueError(f"the metadata key {k!r} is reserved: every memory carries "
                             f"created_at and updated_at (Hit.created_at, Hit.updated_at), "
                             f"and where={{{k!r}: ...}} filters on them")
        if v is None and allow_none:
            out[k] = None
            continue
        out[k] = check_value(v, f"metadata value of {k!r}")
    return out


def merge_metadata(old: Mapping[str, Value], new: Mapping[str, Value | None]
                   ) -> dict[str, Value]:
    """old with new's keys added or overwritten; a None value removes the key."""
    merged = dict(old)
    for k, v in new.items():
        if v is None:
            merged.pop(k, None)
        else:
            merged[k] = v
    return merged


def check_count(value: object, name: str, minimum: int | None = 0) -> int:
    """A count argument (k, limit, offset) as an int of at least minimum
    (None: any int).

    Raises:
        TypeError: not an int (a bool is not one either).
        ValueError: below minimum.
    """
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not a bool")
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if minimum is not None and n < minimum:
        raise ValueError(f"{name} must be an int >= {minimum}, not {n}")
    return n

"""The keyword side of recall: a tokeniser that keeps identifiers, an
incremental Okapi BM25 index over it, and the fusion of two rankings.

Terms. Text is NFKC-normalised and casefolded (no stemming, no stop words:
the ranking's idf already weighs common words down). A token is a run of
word characters (letters, digits, ``_``) that single joiners ``- . / : @``
may bind (``PRJ-4821``, ``os.path.join``, ``db-07.eu-west``,
``user@example.com``), and a comma between digit groups (``1,000``).
Each token gives its whole form (commas of numbers dropped: ``1000``); a
token with joiners or underscores also gives its pieces (``prj``, ``4821``;
``snake``, ``case``), where a dot between digits binds and does not split
(``3.14``, ``2.14.0``, ``v1.2.3`` stay whole); a piece with case changes
also gives its parts (``getUserName``: ``get``, ``user``, ``name``;
``HTTPServer``: ``http``, ``server``). A run of letters of a script written
without spaces (Chinese, Japanese) is one token.

Keys. A term is kept as a 64-bit hash of its characters, never as a string:
the corpus is tokenised in numpy passes over its code points (one join, one
normalisation, one encode), in runs of about 256 Ki characters whose arrays
stay in the processor's cache, more than twice as fast as one regular
expression's findall over the same text, before any term is even counted.
Two different terms share a key with a probability of about n^2 / 2^65 for
n distinct terms (1e-9 at 100,000); a shared key only merges two terms'
postings.

Scores. Okapi BM25 with ``K1 = 1.2`` (how fast a term's repeats saturate)
and ``B = 0.75`` (how much a long text is discounted against the mean
length), and the non-negative idf ``ln(1 + (N - df + 0.5) / (df + 0.5))``;
N, df and the mean length count the live texts only, so scores after any
run of additions and removals equal those of a fresh build of the same texts.
Ties rank by doc id.

Why an index of its own rather than bm25s or tantivy: the memory file is
the only truth, so the keyword index, like the metadata catalog, lives in
memory and is rebuilt from the texts at every opening, and each write of
any process must reach it as one small change. tantivy keeps a directory
of its own segments (a second truth beside the file, to keep in step across
processes and crashes); bm25s builds a static index (a change means a full
rebuild: 2.9 s for 100,000 short texts on the machine of
bench/results/retrieval_quality.md, against 0.37 s here, with queries of a
similar 1.2 ms and 1.7 ms median) and brings scipy. This one is a sorted
array of term keys with CSR postings (doc slots int32, term frequencies
uint16), a small per-term delta of additions since the last merge, and a
live flag per doc slot: a removal clears the flag, and a merge (once the
additions reach a sixteenth of the index, or the dead entries a quarter)
drops the dead entries and renumbers the slots. Doc ids find their slots
through the merged ids sorted (with their slots) and a dict of the slots
added since.

Fusion: see `fuse`.

Thread-safety: `KeywordIndex.search` reads only, so any number may run at
once while no write runs; `add`, `remove` and `build` need the caller's
exclusive lock (the memory layer's writer lock).
"""

from __future__ import annotations

import math
import operator
import re
import unicodedata
from array import array
from collections.abc import Iterable, Mapping, Sequence

import numpy as np

__all__ = ["K1", "B", "K_RRF", "tokenize", "term_keys", "KeywordIndex", "fuse"]

K1 = 1.2
B = 0.75
K_RRF = 60

# ---------------------------------------------------------------------------
# Tokeniser
# ---------------------------------------------------------------------------

_ALNUM, _UPPER, _LOWER, _DIGIT, _UNDER, _JOIN, _DOT, _COMMA = 1, 2, 4, 8, 16, 32, 64, 128
_WORD = _ALNUM | _UNDER
_JOINERS = "-./:@"
_MAX_TF = np.iinfo(np.uint16).max

# Characters whose casefold is longer than one character (ß -> ss): they are
# casefolded before the rest, so that the text and its casefold stay aligned
# character by character.
_EXPANDING: re.Pattern[str] | None = None


def _class_of(ch: str) -> int:
    bits = 0
    if ch.isalnum() or unicodedata.category(ch)[0] == "M":  # marks: Devanagari's vowel signs
        bits |= _ALNUM
        if ch.isupper():
            bits |= _UPPER
        elif ch.islower():
            bits |= _LOWER
        if ch.isdecimal():
            bits |= _DIGIT
    elif ch == "_":
        bits |= _UNDER
    elif ch in _JOINERS:
        bits |= _JOIN | (_DOT if ch == "." else 0)
    elif ch == ",":
        bits |= _COMMA
    return bits


_ASCII = np.array([_class_of(chr(c)) for c in range(128)], np.uint8)
_ASCII_TABLE = _ASCII.tobytes() + bytes(128)  # for bytes.translate


def _expanding() -> re.Pattern[str]:
    global _EXPANDING
    if _EXPANDING is None:
        chars = [chr(c) for c in range(0x80, 0x10000)
                 if not 0xD800 <= c < 0xE000 and len(chr(c).casefold()) != 1]
        _EXPANDING = re.compile("[" + "".join(re.escape(c) for c in chars) + "]")
    return _EXPANDING


def _code_points(text: str) -> tuple[np.ndarray, np.ndarray]:
    """(code points of the NFKC text, of its casefold), aligned."""
    if text.isascii():
        low = text.lower()
        return (np.frombuffer(text.encode("ascii"), np.uint8),
                np.frombuffer(low.encode("ascii"), np.uint8))
    text = unicodedata.normalize("NFKC", text)
    expanding = _expanding()
    if expanding.search(text):
        text = expanding.sub(lambda m: m.group().casefold(), text)
    low = text.casefold()
    if len(low) != len(text):  # pragma: no cover - a casefold the table missed
        text = "".join(c if len(c.casefold()) == 1 else c.casefold() for c in text)
        low = text.casefold()
    return (np.frombuffer(text.encode("utf-32-le"), np.uint32),
            np.frombuffer(low.encode("utf-32-le"), np.uint32))


def _distinct(a: np.ndarray) -> np.ndarray:
    """The sorted distinct values of a (np.unique's general path is many
    times slower than one value sort)."""
    a = np.sort(a)
    if len(a) > 1:
        a = a[np.append(True, a[1:] != a[:-1])]
    return a


def _classes(cp: np.ndarray) -> np.ndarray:
    if cp.dtype == np.uint8:
        return np.frombuffer(cp.tobytes().translate(_ASCII_TABLE), np.uint8)
    out = np.empty(len(cp), np.uint8)
    small = cp < 128
    out[small] = _ASCII[cp[small]]
    big = ~small
    if big.any():
        wide = cp[big]
        codes = _distinct(wide)
        table = np.fromiter((_class_of(chr(c)) for c in codes.tolist()), np.uint8, len(codes))
        out[big] = table[np.searchsorted(codes, wide)]
    return out


class _Spans:
    """The terms of a scan: for each, its text (doc index), its start and end
    in the kept characters, and the start of its token."""

    __slots__ = ("kept", "doc", "start", "end", "token_start", "tokens")

    def __init__(self, kept, doc, start, end, token_start, tokens):
        self.kept, self.doc, self.start, self.end = kept, doc, start, end
        self.token_start, self.tokens = token_start, tokens


def _scan(texts: Sequence[str]) -> _Spans:
    joined = "\x00".join(texts)
    if joined.count("\x00") != max(len(texts) - 1, 0):
        joined = "\x00".join(t.replace("\x00", " ") for t in texts)
    cp, low = _code_points(joined)
    c = _classes(cp)
    # Neighbours through a zero pad at both ends.
    pad = np.zeros(len(c) + 5, np.uint8)
    pad[1:len(c) + 1] = c
    in_token = (c & _WORD) != 0
    # Joiners and commas, the only classes at or above _JOIN, found in one pass.
    special = np.flatnonzero(c >= _JOIN)
    special_class = c[special]
    joiners = special[(special_class & _JOIN) != 0]
    commas = special[special_class == _COMMA]
    digit_dots = joiners[:0]
    if len(joiners):
        before, after = pad[joiners], pad[joiners + 2]
        bound = ((before & _WORD) != 0) & ((after & _WORD) != 0)
        in_token[joiners[bound]] = True
        dd = bound & ((c[joiners] & _DOT) != 0) & ((before & _DIGIT) != 0) & ((after & _DIGIT) != 0)
        digit_dots = joiners[dd]
    kept_mask = in_token
    if len(commas):
        # A comma binds between digit groups: a digit before, exactly three after.
        d = [(pad[commas + i] & _DIGIT) != 0 for i in range(5)]
        bound = d[0] & d[2] & d[3] & d[4] & ~((pad[commas + 5] & _DIGIT) != 0)
        in_token = in_token.copy()
        in_token[commas[bound]] = True
    kidx = np.flatnonzero(kept_mask)
    nk = len(kidx)
    prev_in = np.zeros(len(c), bool)
    prev_in[1:] = in_token[:-1]
    tok_start = (in_token & ~prev_in)[kidx]
    kc = c[kidx]
    piece = (kc & _ALNUM) != 0
    if len(digit_dots):
        piece[np.searchsorted(kidx, digit_dots)] = True

    # Tokens partition the kept characters.
    ts = np.flatnonzero(tok_start)
    te = np.append(ts[1:], nk) if len(ts) else ts
    if len(texts) > 1:
        seps = np.searchsorted(kidx, np.flatnonzero(cp == 0))
        # Text j holds the tokens from the first at or after its separator.
        first = np.searchsorted(ts, seps)
        token_doc = np.repeat(np.arange(len(seps) + 1, dtype=np.int32),
                              np.diff(first, prepend=0, append=len(ts)))
    else:
        token_doc = np.zeros(len(ts), np.int32)

    # Pieces: runs of piece characters inside a token; given for the tokens
    # that hold a joiner or an underscore.
    prev_piece = np.zeros(nk, bool)
    prev_piece[1:] = piece[:-1]
    piece_start = piece & (~prev_piece | tok_start)
    cont = piece & ~piece_start
    next_cont = np.zeros(nk, bool)
    next_cont[:-1] = cont[1:]
    ps = np.flatnonzero(piece_start)
    pe = np.flatnonzero(piece & ~next_cont) + 1
    # The token of each kept character (the first kept one starts a token).
    token_of = np.cumsum(tok_start, dtype=np.int32)
    token_of -= 1
    broken = np.zeros(len(ts), bool)
    broken[token_of[np.flatnonzero(~piece)]] = True
    piece_token = token_of[ps]
    keep_piece = broken[piece_token]

    # Parts: a piece split where the case changes (aB, 1B, ABc).
    upper = np.flatnonzero(cont & ((kc & _UPPER) != 0))
    prev_c, next_c = kc[upper - 1], kc[np.minimum(upper + 1, nk - 1)]
    camel = upper[((prev_c & (_LOWER | _DIGIT)) != 0)
                  | (((prev_c & _UPPER) != 0) & ((next_c & _LOWER) != 0) & next_cont[upper])]
    parts_s = parts_e = np.zeros(0, np.int64)
    if len(camel):
        camel_piece = np.zeros(len(ps), bool)
        camel_piece[np.searchsorted(ps, camel, "right") - 1] = True
        seg_s = np.sort(np.concatenate([ps[camel_piece], camel]))
        ends = np.concatenate([pe[camel_piece], camel])
        ends.sort()
        parts_s, parts_e = seg_s, ends
    part_token = token_of[parts_s]

    start = np.concatenate([ts, ps[keep_piece], parts_s])
    end = np.concatenate([te, pe[keep_piece], parts_e])
    tokens = np.concatenate([np.arange(len(ts)), piece_token[keep_piece], part_token])
    token_start = ts[tokens] if len(start) else start
    doc = token_doc[tokens] if len(start) else np.zeros(0, np.int32)
    return _Spans(low[kidx], doc, start, end, token_start, ts)


_P = np.uint64((0x100000001B3 * 0x9E3779B1 | 1) & 0xFFFFFFFFFFFFFFFF)
_powers = np.ones(1, np.uint64)
_inverse_powers = np.ones(1, np.uint64)


# A scan's characters index the power tables directly up to this many (the
# tables then hold 2 x 8 bytes per character); a longer scan (one long text)
# counts positions from each token's start instead.
_ABSOLUTE_MAX = 1 << 19


def _geometric(base: int, n: int) -> np.ndarray:
    """base^i mod 2^64 for i < n, by doubling the filled prefix."""
    out = np.ones(n, np.uint64)
    step, factor = 1, base
    while step < n:
        np.multiply(out[:min(step, n - step)], np.uint64(factor), out=out[step:2 * step])
        step, factor = 2 * step, factor * factor & 0xFFFFFFFFFFFFFFFF
    return out


def _power_tables(n: int) -> tuple[np.ndarray, np.ndarray]:
    """p^i and p^-i mod 2^64 for i < n (grown on demand, kept)."""
    global _powers, _inverse_powers
    if len(_powers) < n:
        size = max(n, 2 * len(_powers), 64)
        p = int(_P)
        _powers, _inverse_powers = _geometric(p, size), _geometric(pow(p, -1, 1 << 64), size)
    return _powers, _inverse_powers


def _hash(spans: _Spans) -> np.ndarray:
    """One 64-bit key per span: a polynomial hash of its characters,
    sum of (c_j + 1) p^(j - start) mod 2^64, mixed (splitmix64) with its
    length. Positions count from the scan's start, or from the token's
    start in a long scan: the sum is the same."""
    nk = len(spans.kept)
    if not len(spans.start):
        return np.zeros(0, np.uint64)
    if nk <= _ABSOLUTE_MAX:
        pw, ipw = _power_tables(nk)
        pos, origin = pw[:nk], spans.start
    else:
        ts = spans.tokens
        rel = np.arange(nk, dtype=np.int64) - np.repeat(ts, np.diff(np.append(ts, nk)))
        pw, ipw = _power_tables(int(rel.max()) + 1)
        pos, origin = pw[rel], spans.start - spans.token_start
    with np.errstate(over="ignore"):
        x = spans.kept.astype(np.uint64)
        x += np.uint64(1)
        x *= pos
        # Sums wrap modulo 2^64 alike in either sign; int64's cumsum is the fast one.
        csum = np.zeros(nk + 1, np.int64)
        np.cumsum(x.view(np.int64), out=csum[1:])
        csum = csum.view(np.uint64)
        h = (csum[spans.end] - csum[spans.start]) * ipw[origin]
        h ^= (spans.end - spans.start).astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        h ^= h >> np.uint64(30)
        h *= np.uint64(0xBF58476D1CE4E5B9)
        h ^= h >> np.uint64(27)
        h *= np.uint64(0x94D049BB133111EB)
        h ^= h >> np.uint64(31)
    return h


def tokenize(text: str) -> list[str]:
    """The terms of one text, in reading order (a token's whole form before
    its pieces and parts)."""
    spans = _scan([text])
    if not len(spans.start):
        return []
    kept = spans.kept.astype(np.uint32).tobytes().decode("utf-32-le")
    order = np.lexsort((-spans.end, spans.start))
    return [kept[s:e] for s, e in zip(spans.start[order].tolist(), spans.end[order].tolist())]


# Texts are scanned in runs of about this many characters, so that every
# pass over a run's arrays stays in the processor's cache.
_RUN_CHARS = 1 << 18


def _runs(texts: Sequence[str]) -> list[int]:
    """Where the runs of texts to scan together start and end."""
    n = len(texts)
    if n < 2:
        return [0, n]
    ends = np.cumsum(np.fromiter(map(len, texts), np.int64, n))
    ends += np.arange(1, n + 1)  # with the separators
    cuts = np.searchsorted(ends, np.arange(_RUN_CHARS, int(ends[-1]), _RUN_CHARS)) + 1
    return [0, *np.unique(cuts[cuts < n]).tolist(), n]


def term_keys(texts: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """(text index int32, term key uint64) for every term of the texts, text
    by text in runs (within a run, whole forms before pieces and parts)."""
    bounds = _runs(texts)
    if len(bounds) == 2:
        spans = _scan(texts)
        return spans.doc, _hash(spans)
    docs, keys = [], []
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        spans = _scan(texts[lo:hi])
        spans.doc += np.int32(lo)
        docs.append(spans.doc)
        keys.append(_hash(spans))
    return np.concatenate(docs), np.concatenate(keys)


# ---------------------------------------------------------------------------
# BM25 index
# ---------------------------------------------------------------------------

_EMPTY_I32 = np.zeros(0, np.int32)
_EMPTY_U64 = np.zeros(0, np.uint64)


def _group(keys: np.ndarray, docs: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Occurrences (key, doc) -> (sorted unique keys, CSR start per key, the
    docs of each key's postings in increasing order, their term frequencies)."""
    n = len(keys)
    if n == 0:
        return _EMPTY_U64, np.zeros(1, np.int64), _EMPTY_I32, np.zeros(0, np.uint16)
    unique_keys = _distinct(keys)
    # Two value sorts instead of an argsort: the key's high bits with the doc
    # in the low bits sort the postings, when no two keys share high bits.
    bits = max(1, int(docs.max()).bit_length())
    high = np.uint64(((1 << 64) - 1) ^ ((1 << bits) - 1))
    heads = unique_keys & high
    if len(heads) > 1 and not (heads[1:] != heads[:-1]).all():
        order = np.lexsort((docs, keys))
        sk, sd = keys[order], docs[order]
        new_pair = np.ones(n, bool)
        new_pair[1:] = (sk[1:] != sk[:-1]) | (sd[1:] != sd[:-1])
        pair_at = np.flatnonzero(new_pair)
        pk, pdoc = sk[pair_at], sd[pair_at]
    else:
        packed = keys & high
        packed |= docs.astype(np.uint64)
        packed.sort()
        new_pair = np.empty(n, bool)
        new_pair[0] = True
        np.not_equal(packed[1:], packed[:-1], out=new_pair[1:])
        pair_at = np.flatnonzero(new_pair)
        pp = packed[pair_at]
        tf = np.diff(pair_at, append=n)
        # Each key its own head: the runs of equal heads are the keys, in order.
        pdoc = pp & ~high
        pp &= high
        new_key = np.empty(len(pp), bool)
        new_key[0] = True
        np.not_equal(pp[1:], pp[:-1], out=new_key[1:])
        ptr = np.append(np.flatnonzero(new_key), len(pp)).astype(np.int64)
        return (unique_keys, ptr, pdoc.astype(np.int32),
                np.minimum(tf, _MAX_TF).astype(np.uint16))
    tf = np.diff(np.append(pair_at, n))
    new_key = np.ones(len(pk), bool)
    new_key[1:] = pk[1:] != pk[:-1]
    key_at = np.flatnonzero(new_key)
    ptr = np.append(key_at, len(pk)).astype(np.int64)
    return (pk[key_at], ptr, pdoc.astype(np.int32),
            np.minimum(tf, _MAX_TF).astype(np.uint16))


class KeywordIndex:
    """Okapi BM25 over texts identified by integer doc ids (int64 range).

    `add` an id at most once (an update is `remove` then `add`); `remove`
    of an unknown id raises KeyError. Searches see every write before them.
    """

    MERGE_SHARE = 16  # merge once the additions reach 1/16 of the index ...
    MERGE_MIN = 2048  # ... and at least this many texts
    DEAD_SHARE = 4  # or once a quarter of the postings are of removed texts

    def __init__(self, k1: float = K1, b: float = B) -> None:
        if not (k1 >= 0 and 0 <= b <= 1):
            raise ValueError(f"BM25 needs k1 >= 0 and 0 <= b <= 1, got k1={k1}, b={b}")
        self.k1, self.b = float(k1), float(b)
        self._clear()

    def _clear(self) -> None:
        self._live = 0  # live texts
        self._ids = np.zeros(0, np.int64)  # doc id of each slot
        # The merged slots by doc id (live or not), and the slots added since.
        self._by_id, self._sorted_ids = np.zeros(0, np.int64), np.zeros(0, np.int64)
        self._added: dict[int, int] = {}
        self._lengths = np.zeros(0, np.int32)  # terms of each slot's text
        self._nterms = np.zeros(0, np.int32)  # distinct terms of each slot's text
        self._alive = np.zeros(0, bool)
        self._slots = 0
        self._total_length = 0
        self._entries = 0  # postings, live and dead
        self._dead_entries = 0
        # The merged postings: sorted keys, CSR over (slot, tf).
        self._keys, self._ptr = _EMPTY_U64, np.zeros(1, np.int64)
        self._post_slot, self._post_tf = _EMPTY_I32, np.zeros(0, np.uint16)
        self._base_slots = 0
        # Additions since: key -> (slots, tfs), slots increasing.
        self._delta: dict[int, tuple[array, array]] = {}

    # -- sizes ------------------------------------------------------------
    def __len__(self) -> int:
        return self._live

    def __contains__(self, doc_id: object) -> bool:
        try:
            return self._slot(operator.index(doc_id)) >= 0  # type: ignore[arg-type]
        except TypeError:
            return False

    def _slot(self, doc_id: int) -> int:
        """The live slot of doc_id, or -1."""
        slot = self._added.get(doc_id)
        if slot is not None:
            return slot
        if not -(1 << 63) <= doc_id < 1 << 63:
            return -1
        at = int(np.searchsorted(self._sorted_ids, doc_id))
        if at < len(self._sorted_ids) and self._sorted_ids[at] == doc_id:
            slot = int(self._by_id[at])
            if self._alive[slot]:
                return slot
        return -1

    def _sort_ids(self, ids: np.ndarray) -> None:
        """Takes ids as the doc ids of the merged slots, in slot order."""
        self._ids = ids
        self._by_id = np.argsort(ids, kind="stable")
        self._sorted_ids = ids[self._by_id]
        self._added = {}

    @property
    def nbytes(self) -> int:
        """Bytes held by the arrays and tables (an estimate for the dicts)."""
        arrays = (self._ids, self._by_id, self._sorted_ids, self._lengths, self._nterms, self._alive,
                  self._keys, self._ptr, self._post_slot, self._post_tf)
        total = sum(a.nbytes for a in arrays)
        total += 104 * len(self._added)  # dict entry with its int key and value
        for slots, tfs in self._delta.values():
            total += 160 + slots.itemsize * len(slots) + tfs.itemsize * len(tfs)
        return total

    # -- writes -----------------------------------------------------------
    def build(self, pairs: Iterable[tuple[int, str]]) -> None:
        """Replaces the whole index with these (doc id, text) pairs.

        Raises:
            ValueError: a doc id appears twice (the index is left as it was).
        """
        pairs = list(pairs)
        id_list = [int(d) for d, _ in pairs]
        ids = np.array(id_list, np.int64)
        by_id = np.argsort(ids, kind="stable")
        sorted_ids = ids[by_id]
        if len(ids) > 1 and (sorted_ids[1:] == sorted_ids[:-1]).any():
            seen: set[int] = set()
            dup = next(d for d in id_list if d in seen or seen.add(d))
            raise ValueError(f"doc id {dup} appears twice")
        docs, keys = term_keys([t for _, t in pairs])
        self._clear()
        n = len(ids)
        self._live = n
        self._ids, self._by_id, self._sorted_ids = ids, by_id, sorted_ids
        self._lengths = np.bincount(docs, minlength=n).astype(np.int32)
        self._alive = np.ones(n, bool)
        self._slots = self._base_slots = n
        self._total_length = int(self._lengths.sum())
        self._keys, self._ptr, self._post_slot, self._post_tf = _group(keys, docs)
        self._nterms = np.bincount(self._post_slot, minlength=n).astype(np.int32)
        self._entries = len(self._post_slot)

    def add(self, doc_id: int, text: str) -> None:
        """Indexes one text.

        Raises:
            ValueError: doc_id is indexed already (remove it first).
        """
        doc_id = int(doc_id)
        if self._slot(doc_id) >= 0:
            raise ValueError(f"doc id {doc_id} is indexed already")
        _, keys = term_keys([text])
        keys.sort()
        first = np.append(True, keys[1:] != keys[:-1]) if len(keys) else np.zeros(0, bool)
        uniq = keys[first]
        tf = np.diff(np.append(np.flatnonzero(first), len(keys)))
        slot = self._slots
        if slot == len(self._alive):
            self._grow(max(64, 2 * slot))
        self._ids[slot] = doc_id
        self._lengths[slot] = len(keys)
        self._nterms[slot] = len(uniq)
        self._alive[slot] = True
        self._slots += 1
        self._added[doc_id] = slot
        self._live += 1
        self._total_length += len(keys)
        self._entries += len(uniq)
        delta = self._delta
        for key, count in zip(uniq.tolist(), np.minimum(tf, _MAX_TF).tolist()):
            lists = delta.get(key)
            if lists is None:
                lists = delta[key] = (array("i"), array("H"))
            lists[0].append(slot)
            lists[1].append(count)
        if self._slots - self._base_slots >= max(self.MERGE_MIN, self._live // self.MERGE_SHARE):
            self._merge()

    def remove(self, doc_id: int) -> None:
        """Drops one text.

        Raises:
            KeyError: doc_id is not indexed.
        """
        doc_id = int(doc_id)
        slot = self._slot(doc_id)
        if slot < 0:
            raise KeyError(doc_id)
        self._added.pop(doc_id, None)
        self._live -= 1
        self._alive[slot] = False
        self._total_length -= int(self._lengths[slot])
        self._dead_entries += int(self._nterms[slot])
        if self._dead_entries * self.DEAD_SHARE > self._entries:
            self._merge()

    def _grow(self, size: int) -> None:
        for name in ("_ids", "_lengths", "_nterms", "_alive"):
            old = getattr(self, name)
            new = np.zeros(size, old.dtype)
            new[:len(old)] = old
            setattr(self, name, new)

    def _merge(self) -> None:
        """Folds the additions into the postings, drops removed texts and
        renumbers the slots of the live ones in order."""
        n = self._slots
        alive = self._alive[:n]
        renumber = np.cumsum(alive, dtype=np.int64) - 1
        base_keys = np.repeat(self._keys, np.diff(self._ptr))
        parts_k, parts_s, parts_t = [base_keys], [self._post_slot], [self._post_tf]
        for key in sorted(self._delta):
            slots, tfs = self._delta[key]
            parts_k.append(np.full(len(slots), key, np.uint64))
            parts_s.append(np.frombuffer(slots, np.int32))
            parts_t.append(np.frombuffer(tfs, np.uint16))
        keys = np.concatenate(parts_k)
        slots = np.concatenate(parts_s)
        tfs = np.concatenate(parts_t)
        live = alive[slots]
        keys, slots, tfs = keys[live], renumber[slots[live]].astype(np.int32), tfs[live]
        # Two sorted runs (the merged postings, the additions by key): the
        # stable sort merges them, keeping slots increasing within a key.
        order = np.argsort(keys, kind="stable")
        keys, slots, tfs = keys[order], slots[order], tfs[order]
        new_key = np.ones(len(keys), bool)
        new_key[1:] = keys[1:] != keys[:-1]
        key_at = np.flatnonzero(new_key)
        self._keys = keys[key_at]
        self._ptr = np.append(key_at, len(keys)).astype(np.int64)
        self._post_slot, self._post_tf = slots, tfs
        live_slots = np.flatnonzero(alive)
        m = len(live_slots)
        self._sort_ids(self._ids[live_slots].copy())
        self._lengths = self._lengths[live_slots].copy()
        self._nterms = self._nterms[live_slots].copy()
        self._alive = np.ones(m, bool)
        self._slots = self._base_slots = m
        self._entries, self._dead_entries = len(slots), 0
        self._delta = {}

    # -- reads ------------------------------------------------------------
    def _postings(self, key: int, at: int) -> tuple[np.ndarray, np.ndarray] | None:
        parts = []
        if at >= 0:
            lo, hi = self._ptr[at], self._ptr[at + 1]
            parts.append((self._post_slot[lo:hi], self._post_tf[lo:hi]))
        lists = self._delta.get(key)
        if lists is not None:
            parts.append((np.frombuffer(lists[0], np.int32), np.frombuffer(lists[1], np.uint16)))
        if not parts:
            return None
        if len(parts) == 1:
            return parts[0]
        return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])

    def search(self, query: str, k: int, allowed: set[int] | np.ndarray | None = None
               ) -> list[tuple[int, float]]:
        """The k best (doc id, score) for query, best first, ties by doc id;
        with allowed (a set or array of doc ids), only among those. Texts
        that share no term with the query are never returned.

        Raises:
            ValueError: k < 0.
        """
        if k < 0:
            raise ValueError(f"k must be >= 0, got {k}")
        live = self._live
        if k == 0 or live == 0:
            return []
        _, qkeys = term_keys([query])
        qkeys = _distinct(qkeys)
        if not len(qkeys):
            return []
        at = np.searchsorted(self._keys, qkeys)
        at[at >= len(self._keys)] = 0
        found = self._keys[at] == qkeys if len(self._keys) else np.zeros(len(qkeys), bool)
        avgdl = self._total_length / live
        k1, b = self.k1, self.b
        alive, lengths = self._alive, self._lengths
        slot_parts, weight_parts = [], []
        for key, pos, hit in zip(qkeys.tolist(), at.tolist(), found.tolist()):
            post = self._postings(key, pos if hit else -1)
            if post is None:
                continue
            slots, tf = post
            df = int(np.count_nonzero(alive[slots]))
            if df == 0:
                continue
            idf = math.log(1.0 + (live - df + 0.5) / (df + 0.5))
            tf = tf.astype(np.float64)
            norm = lengths[slots] * (k1 * b / avgdl) + k1 * (1.0 - b)
            slot_parts.append(slots)
            weight_parts.append(tf * (idf * (k1 + 1.0)) / (tf + norm))
        if not slot_parts:
            return []
        # Every weight is > 0: the touched slots are those scoring above 0.
        # Sums run term by term in key order, in either path.
        touched = sum(len(p) for p in slot_parts)
        if touched * 32 < self._slots:
            slots = np.concatenate(slot_parts)
            weights = np.concatenate(weight_parts)
            order = np.argsort(slots, kind="stable")
            slots = slots[order]
            first = np.append(True, slots[1:] != slots[:-1])
            cand = slots[first]
            scores = np.add.reduceat(weights[order], np.flatnonzero(first))
        else:
            dense = np.zeros(self._slots)
            for slots, weights in zip(slot_parts, weight_parts):
                dense[slots] += weights
            cand = np.flatnonzero(dense)
            scores = dense[cand]
        keep = alive[cand]
        ids = self._ids[cand]
        if allowed is not None:
            if not isinstance(allowed, np.ndarray):
                allowed = np.fromiter(allowed, np.int64, len(allowed))
            keep &= np.isin(ids, allowed.astype(np.int64, copy=False))
        ids, scores = ids[keep], scores[keep]
        if len(ids) > k:
            # Everything scoring at least the k-th best, then exact order.
            kth = np.partition(scores, len(scores) - k)[len(scores) - k]
            top = scores >= kth
            ids, scores = ids[top], scores[top]
        order = np.lexsort((ids, -scores))[:k]
        return list(zip(ids[order].tolist(), scores[order].tolist()))


# ---------------------------------------------------------------------------
# Fusion
# ---------------------------------------------------------------------------

Ranking = Sequence[tuple[int, float]]


def fuse(vector_ranking: Ranking, keyword_ranking: Ranking, k: int, method: str = "rrf", *,
         k_rrf: int = K_RRF, weight: float = 0.5) -> list[tuple[int, float]]:
    """Merges two rankings of (doc id, score), each best first, into the k best.

    ``rrf`` (reciprocal-rank fusion): a doc's score is the sum over the
    rankings that hold it of ``1 / (k_rrf + rank)``, rank counted from 1;
    only ranks matter, so scores of different scales need no calibration.
    ``k_rrf = 60`` (the value of Cormack, Clarke and Buettcher, 2009) keeps
    the first ranks from dominating: rank 1 weighs 1/61 and rank 10 1/70.

    ``weighted``: ``weight * v + (1 - weight) * w``, where v and w are the
    doc's scores min-max normalised over each ranking (1 for its best, 0 for
    its worst; all 1 when every score is equal) and 0 in a ranking that
    lacks the doc. ``weight`` is the vector side's share. Vector scores must
    grow with similarity (cosine, not distance).

    Ties rank by doc id. Raises:
        ValueError: an unknown method, k < 0, k_rrf < 0, or weight outside [0, 1].
    """
    if k < 0:
        raise ValueError(f"k must be >= 0, got {k}")
    fused: dict[int, float] = {}
    if method == "rrf":
        if k_rrf < 0:
            raise ValueError(f"k_rrf must be >= 0, got {k_rrf}")
        for ranking in (vector_ranking, keyword_ranking):
            for rank, (doc, _) in enumerate(ranking, 1):
                fused[doc] = fused.get(doc, 0.0) + 1.0 / (k_rrf + rank)
    elif method == "weighted":
        if not 0.0 <= weight <= 1.0:
            raise ValueError(f"weight must be in [0, 1], got {weight}")
        for ranking, share in ((vector_ranking, weight), (keyword_ranking, 1.0 - weight)):
            for doc, norm in _normalised(ranking).items():
                fused[doc] = fused.get(doc, 0.0) + share * norm
    else:
        raise ValueError(f"unknown fusion method {method!r}: use 'rrf' or 'weighted'")
    return sorted(fused.items(), key=lambda item: (-item[1], item[0]))[:k]


def _normalised(ranking: Ranking) -> Mapping[int, float]:
    if not ranking:
        return {}
    scores = [s for _, s in ranking]
    lo, hi = min(scores), max(scores)
    if hi == lo:
        return {doc: 1.0 for doc, _ in ranking}
    return {doc: (s - lo) / (hi - lo) for doc, s in ranking}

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

Where the work runs. The tokeniser, the term keys, the postings and the
scoring are C++ in the extension module (``quarnel_core._KeywordIndex``,
``_term_keys``, ``_tokenize``; sources in src/text/), reading each str's
code points in place, without the interpreter lock. What C++ cannot do
cheaply stays here, for the texts that are not ASCII only: NFKC, the
casefold (passed beside the text, aligned code point by code point), and
the classes of non-ASCII code points (word character, case, decimal
digit: Unicode's categories), registered with the module once per code
point the first time a text holds it.

Keys. A term is kept as a 64-bit hash of its characters, never as a string:
sum of (c_j + 1) p^j mod 2^64 over its casefolded code points, mixed
(splitmix64) with its length. Two different terms share a key with a
probability of about n^2 / 2^65 for n distinct terms (1e-9 at 100,000); a
shared key only merges two terms' postings.

Scores. Okapi BM25 with ``K1 = 1.2`` (how fast a term's repeats saturate)
and ``B = 0.75`` (how much a long text is discounted against the mean
length), and the non-negative idf ``ln(1 + (N - df + 0.5) / (df + 0.5))``;
N, df and the mean length count the live texts only, and a text's terms add
up rarest first (by df, then key), so scores after any run of additions and
removals equal those of a fresh build of the same texts. Ties rank by doc
id. A search adds the common terms of a query only to the texts that can
still reach the k best once the rarer terms are counted (exact, not an
approximation).

Why an index of its own rather than bm25s or tantivy: the memory file is
the only truth, so the keyword index, like the metadata catalog, lives in
memory and is rebuilt from the texts at every opening, and each write of
any process must reach it as one small change. tantivy keeps a directory
of its own segments (a second truth beside the file, to keep in step across
processes and crashes); bm25s builds a static index (a change means a full
rebuild: 2.9 s for 100,000 short texts on the machine of
bench/results/retrieval_quality.md) and brings scipy. This one is a sorted
array of term keys with CSR postings (doc slots int32, term frequencies
uint16), a small per-term delta of additions since the last merge, and a
live flag per doc slot: a removal clears the flag, and a merge (once the
additions reach a sixteenth of the index, or the dead entries a quarter)
drops the dead entries and renumbers the slots. A build tokenises the
texts on every core, in runs of about ``_RUN_CHARS`` characters.

Fusion: see `fuse`.

Thread-safety: `KeywordIndex.search` reads only, so any number may run at
once while no write runs; `add`, `remove` and `build` need the caller's
exclusive lock (the memory layer's writer lock).
"""

from __future__ import annotations

import operator
import re
import unicodedata
from collections.abc import Callable, Iterable, Mapping, Sequence

import numpy as np

import quarnel_core

__all__ = ["K1", "B", "K_RRF", "tokenize", "term_keys", "KeywordIndex", "TextColumn", "fuse"]

K1 = 1.2
B = 0.75
K_RRF = 60

# ---------------------------------------------------------------------------
# Tokeniser: the Unicode work of the texts that are not ASCII
# ---------------------------------------------------------------------------

# The classes of the tokeniser (src/text/char_classes.h).
_ALNUM, _UPPER, _LOWER, _DIGIT, _UNDER, _JOIN, _DOT, _COMMA = 1, 2, 4, 8, 16, 32, 64, 128
_JOINERS = "-./:@"

# A build tokenises its texts in runs of about this many characters (a task
# of one thread), and on one thread only when they hold at most
# _ABSOLUTE_MAX characters in all.
_RUN_CHARS = 1 << 18
_ABSOLUTE_MAX = 1 << 19

_INT64 = (-(1 << 63), (1 << 63) - 1)

# Characters whose casefold is longer than one character (ß -> ss): they are
# casefolded before the rest, so that the text and its casefold stay aligned
# character by character.
_EXPANDING: re.Pattern[str] | None = None

# The characters whose classes the module has (ASCII's it knows).
_registered: set[str] = {chr(c) for c in range(128)}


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


def _expanding() -> re.Pattern[str]:
    global _EXPANDING
    if _EXPANDING is None:
        chars = [chr(c) for c in range(0x80, 0x10000)
                 if not 0xD800 <= c < 0xE000 and len(chr(c).casefold()) != 1]
        _EXPANDING = re.compile("[" + "".join(re.escape(c) for c in chars) + "]")
    return _EXPANDING


def _register(text: str) -> None:
    """Gives the module the classes of text's characters it lacks (set
    first, then marked, so that a character marked is always there)."""
    new = set(text).difference(_registered)
    if new:
        chars = sorted(new)
        quarnel_core._set_char_classes([ord(c) for c in chars], bytes(map(_class_of, chars)))
        _registered.update(chars)


def _folded(text: str) -> tuple[str, str]:
    """A text that is not ASCII as the tokeniser reads it: (its NFKC form,
    that form's casefold), aligned character by character."""
    text = unicodedata.normalize("NFKC", text)
    expanding = _expanding()
    if expanding.search(text):
        text = expanding.sub(lambda m: m.group().casefold(), text)
    low = text.casefold()
    if len(low) != len(text):  # pragma: no cover - a casefold the table missed
        text = "".join(c if len(c.casefold()) == 1 else c.casefold() for c in text)
        low = text.casefold()
    _register(text)
    return text, low


def _input(text: str) -> tuple[str, str | None]:
    """(text, fold) for the module: an ASCII text as it is (folded there)."""
    if text.isascii():
        return text, None
    return _folded(text)


def _inputs(texts: Sequence[str]) -> tuple[list[str], list[str]]:
    """(texts, folds) for the module: folds empty when every text is ASCII,
    else one per text ("" for an ASCII one)."""
    texts = texts if type(texts) is list else list(texts)
    if all(map(str.isascii, texts)):
        return texts, []
    texts = list(texts)
    folds = [""] * len(texts)
    for i, text in enumerate(texts):
        if not text.isascii():
            texts[i], folds[i] = _folded(text)
    return texts, folds


def tokenize(text: str) -> list[str]:
    """The terms of one text, in reading order (a token's whole form before
    its pieces and parts)."""
    return quarnel_core._tokenize(*_input(text))


def term_keys(texts: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """(text index int32, term key uint64) for every term of the texts, text
    by text in reading order."""
    return quarnel_core._term_keys(*_inputs(texts))


# ---------------------------------------------------------------------------
# BM25 index
# ---------------------------------------------------------------------------

class TextColumn(Sequence[str]):
    """Many texts held as one str: text i is joined[bounds[i]:bounds[i + 1]]
    (bounds int64, n + 1 of them; ascii[i] true when it is ASCII), unless
    ``given`` holds it (a text set apart, None: none). The opening reads
    the memories' texts so (_live_read.py), and a build reads them in place."""

    __slots__ = ("joined", "bounds", "ascii", "given")

    def __init__(self, joined: str, bounds: np.ndarray, ascii: np.ndarray) -> None:
        if len(bounds) != len(ascii) + 1:
            raise ValueError("bounds must hold one value more than ascii")
        self.joined, self.bounds, self.ascii = joined, bounds, ascii
        self.given: dict[int, str | None] = {}

    def __len__(self) -> int:
        return len(self.ascii)

    def __getitem__(self, i):  # type: ignore[override]
        if isinstance(i, slice):
            return [self[j] for j in range(*i.indices(len(self)))]
        i = operator.index(i)
        if i < 0:
            i += len(self)
        if not 0 <= i < len(self):
            raise IndexError("text index out of range")
        if i in self.given:
            return self.given[i]
        return self.joined[int(self.bounds[i]):int(self.bounds[i + 1])]


def _arrays_field(name: str, doc: str) -> property:
    return property(lambda self: self._core.arrays()[name], doc=doc)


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
        self._core = quarnel_core._KeywordIndex(self.k1, self.b)

    # -- sizes ------------------------------------------------------------
    def __len__(self) -> int:
        return len(self._core)

    def __contains__(self, doc_id: object) -> bool:
        try:
            doc_id = operator.index(doc_id)  # type: ignore[arg-type]
        except TypeError:
            return False
        return _INT64[0] <= doc_id <= _INT64[1] and self._core.contains(doc_id)

    @property
    def nbytes(self) -> int:
        """Bytes held by the arrays and tables (an estimate for the tables)."""
        return self._core.nbytes

    # The arrays, for inspection: by slot, and the CSR postings by sorted key.
    _ids = _arrays_field("ids", "doc id of each slot (int64)")
    _lengths = _arrays_field("lengths", "terms of each slot's text (int32)")
    _nterms = _arrays_field("nterms", "distinct terms of each slot's text (int32)")
    _keys = _arrays_field("keys", "the sorted term keys (uint64)")
    _ptr = _arrays_field("ptr", "where each key's postings start, and their end (int64)")
    _post_slot = _arrays_field("post_slot", "the postings' slots (int32)")
    _post_tf = _arrays_field("post_tf", "the postings' term frequencies (uint16)")

    def _merge(self) -> None:
        """Folds the additions into the postings, drops removed texts and
        renumbers the slots of the live ones in order."""
        self._core.merge()

    # -- writes -----------------------------------------------------------
    def build(self, pairs: Iterable[tuple[int, str]]) -> None:
        """Replaces the whole index with these (doc id, text) pairs.

        Raises:
            ValueError: a doc id appears twice (the index is left as it was).
            OverflowError: a doc id outside the int64 range.
        """
        pairs = pairs if type(pairs) is list else list(pairs)
        ids, texts = zip(*pairs) if pairs else ((), ())
        self.build_columns(ids, list(texts))

    def build_columns(self, ids: Sequence[int] | np.ndarray, texts: Sequence[str], *,
                      on_start: Callable[[], None] | None = None) -> None:
        """`build` from the doc ids and their texts as two columns (texts[i]
        is doc ids[i]'s); the tokenising runs without the interpreter lock.
        on_start() is called once the work in Python is done, right before
        the work in C++ (a thread that waits for it gets the lock back soon).

        Raises:
            ValueError: a doc id appears twice, or the columns differ in
                length (the index is left as it was).
            OverflowError: a doc id outside the int64 range.
        """
        if len(ids) != len(texts):
            raise ValueError(f"{len(ids)} doc ids and {len(texts)} texts: they must be as many")
        ids = np.ascontiguousarray(ids, np.int64) if isinstance(ids, np.ndarray) and \
            ids.dtype == np.int64 else np.array(ids, np.int64)
        if isinstance(texts, TextColumn):
            # The ASCII texts read in place; the others (and those given
            # apart) passed one by one, folded.
            rows = sorted(set(np.flatnonzero(texts.ascii == 0).tolist()).union(texts.given))
            given = [_input(texts[i]) for i in rows]
            if on_start is not None:
                on_start()
            self._core.build_joined(ids, texts.joined, texts.bounds, np.array(rows, np.int64),
                                    [t for t, _ in given], [f for _, f in given], _RUN_CHARS,
                                    _ABSOLUTE_MAX)
            return
        texts, folds = _inputs(texts)
        if on_start is not None:
            on_start()
        self._core.build(ids, texts, folds, _RUN_CHARS, _ABSOLUTE_MAX)

    def add(self, doc_id: int, text: str) -> None:
        """Indexes one text.

        Raises:
            ValueError: doc_id is indexed already (remove it first).
            OverflowError: doc_id outside the int64 range.
        """
        doc_id = int(doc_id)
        if not _INT64[0] <= doc_id <= _INT64[1]:
            raise OverflowError(f"doc id {doc_id} is outside the int64 range")
        self._core.add(doc_id, *_input(text), self.MERGE_MIN, self.MERGE_SHARE, self.DEAD_SHARE)

    def remove(self, doc_id: int) -> None:
        """Drops one text.

        Raises:
            KeyError: doc_id is not indexed.
        """
        doc_id = int(doc_id)
        if not (_INT64[0] <= doc_id <= _INT64[1]
                and self._core.remove(doc_id, self.MERGE_MIN, self.MERGE_SHARE, self.DEAD_SHARE)):
            raise KeyError(doc_id)

    # -- reads ------------------------------------------------------------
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
        live = len(self._core)
        if k == 0 or live == 0:
            return []
        if allowed is not None:
            if isinstance(allowed, np.ndarray):
                allowed = np.ascontiguousarray(allowed, np.int64)
            else:
                allowed = np.fromiter(allowed, np.int64, len(allowed))
        return self._core.search(*_input(query), min(k, live), allowed)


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

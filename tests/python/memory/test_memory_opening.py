"""The opening's bulk read: the C++ envelope reader against decode, the
live nodes read in one call, and the keyword index built in the background
answering as one built later."""

from __future__ import annotations

import json
import random

import numpy as np
import pytest
from memory_support import DIM, texts, unit_rows

import quarnel_core
from quarnel import Memory
from quarnel.memory import _lexical
from quarnel.memory._envelope import decode, encode

T = 1767225600000000


def read_many(raws: list[bytes]):
    """_read_envelopes over the raws laid out apart in one buffer (as in a
    file, with bytes between them); per raw, None when left, else (key,
    text, metadata, stamps)."""
    buf, starts, ends = bytearray(), [], []
    for raw in raws:
        buf += b"\xff{\x00"  # never part of an envelope
        starts.append(len(buf))
        buf += raw
        ends.append(len(buf))
    read, keys, joined, bounds, ascii_, metas, c, u, x = quarnel_core._read_envelopes(
        np.frombuffer(bytes(buf), np.uint8), np.array(starts, np.uint64),
        np.array(ends, np.uint64))
    out = []
    for i in range(len(raws)):
        text = joined[bounds[i]:bounds[i + 1]]
        assert bool(ascii_[i]) == text.isascii()
        if not read[i]:
            assert keys[i] is None and metas[i] is None and text == ""
            out.append(None)
            continue
        stamps = tuple(None if t < 0 else int(t) for t in (c[i], u[i], x[i]))
        out.append((keys[i], text, metas[i], stamps))
    return out


def decoded(raw: bytes):
    """What decode makes of a node's bytes, None when it refuses them."""
    try:
        env = decode(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return env.key, env.text, env.metadata, env.stamps


def typed(fields):
    """The fields with each metadata value's type beside it (1 == 1.0 == True)."""
    if fields is None:
        return None
    key, text, meta, stamps = fields
    return key, text, [(k, type(v).__name__, repr(v)) for k, v in meta.items()], stamps


def check_agrees(raws: list[bytes]) -> None:
    """The reader reads a text as decode does, or leaves it; it never reads
    one that decode refuses."""
    for raw, got in zip(raws, read_many(raws)):
        want = decoded(raw)
        if got is not None:
            assert typed(got) == typed(want), raw
    assert read_many([]) == []


CANONICAL = [
    encode("a", "b", {}),
    encode("", "", {}),
    encode("ada", "Ada keeps the index", {"kind": "fact", "n": 3, "w": 0.5, "ok": True,
                                           "no": False}, (T, T + 5, T + 9)),
    encode("k", "t", {"big": 2**53, "small": -(2**53), "zero": 0, "f": 1e-7, "g": -0.0,
                      "h": 1e300, "i": 123456789.125}, (T, None, None)),
    encode("k", "t", {}, (T, T, T + 1)),
    encode("k", "t", {}, (0, 0, 2**63 - 1)),
    encode('q"u\\o/te', 'line\nbreak\ttab\r\b\f \x01\x1f\x00 end', {'n"a\\me': 'v"a\\l\n'}),
    encode("ключ", "Straße ﬁle 中文 😀 \u2028 \u00e9", {"ü": "ö"}),
]

DEPARTURES = [
    b"",
    b"not json",
    b'{"k":"a","t":"b","m":{}',  # unterminated
    b'{"k":"a","t":"b","m":{}} ',  # trailing space
    b'{"k":"a","t":"b","m":{}}x',
    b'{"k": "a","t":"b","m":{}}',  # a space: JSON, not the encoder's form
    b'{"t":"b","k":"a","m":{}}',  # another order
    b'{"k":"a","t":"b","m":{},"x":5,"c":4}',
    b'{"k":"a\\/b","t":"\\u00e9\\u4e2d\\ud83d\\ude00","m":{}}',  # escapes the encoder never writes
    b'{"k":"a","t":"\\ud800","m":{}}',  # a lone surrogate
    b'{"k":"a","t":"\\x","m":{}}',  # not an escape
    b'{"k":"a","t":"b","m":{"a":"1","a":"2"}}',  # a name twice
    b'{"k":"a","k":"b","t":"b","m":{}}',
    b'{"k":"a","t":"b","m":{},"c":1,"c":2}',
    b'{"k":1,"t":"b","m":{}}',
    b'{"k":"a","t":"b","m":[]}',
    b'{"k":"a","t":"b","m":{"a":{"b":1}}}',
    b'{"k":"a","t":"b","m":{"a":[1]}}',
    b'{"k":"a","t":"b","m":{"a":null}}',
    b'{"k":"a","t":"b","m":{"a":NaN}}',
    b'{"k":"a","t":"b","m":{"a":Infinity}}',
    b'{"k":"a","t":"b","m":{"a":1e400}}',
    b'{"k":"a","t":"b","m":{"a":1e-400}}',  # JSON reads 0.0
    b'{"k":"a","t":"b","m":{"a":9007199254740993}}',
    b'{"k":"a","t":"b","m":{"a":-9007199254740993}}',
    b'{"k":"a","t":"b","m":{"a":01}}',
    b'{"k":"a","t":"b","m":{"a":1.}}',
    b'{"k":"a","t":"b","m":{"a":.5}}',
    b'{"k":"a","t":"b","m":{"a":-}}',
    b'{"k":"a","t":"b","m":{"a":tru}}',
    b'{"k":"a","t":"b","m":{},"c":-5}',
    b'{"k":"a","t":"b","m":{},"c":-0}',
    b'{"k":"a","t":"b","m":{},"c":9223372036854775808}',
    b'{"k":"a","t":"b","m":{},"c":1.5}',
    b'{"k":"a","t":"b","m":{},"c":true}',
    b'{"k":"a","t":"b","m":{},"c":007}',
    b'{"k":"a","t":"b","m":{},"z":1}',
    b'{"k":"a","t":"raw\nnewline","m":{}}',
    b'{"k":"a","t":"raw\x01control","m":{}}',
    b'{"k":"a","t":"overlong \xc0\x80","m":{}}',
    b'{"k":"a","t":"surrogate \xed\xa0\x80","m":{}}',
    b'{"k":"a","t":"beyond \xf4\x90\x80\x80","m":{}}',
    b'{"k":"a","t":"cut \xe4\xb8","m":{}}',
    b'{"k":"a","t":"stray \x80","m":{}}',
    b'{"k":"a","t":"b","m":{}}\xff',
]


# Not the encoder's own texts, but in its form.
IN_FORM = [b'{"k":"a","t":"b","m":{},"u":7}', b'{"k":"a","t":"b","m":{"a":-0,"b":1E+2}}',
           b'{"k":"a\\/b","t":"b","m":{"c":"\\u001f"}}']


@pytest.mark.parametrize("raw", [c.encode() for c in CANONICAL] + IN_FORM,
                         ids=range(len(CANONICAL) + len(IN_FORM)))
def test_the_encoders_envelopes_are_read_as_decode_reads_them(raw):
    got = read_many([raw])[0]
    assert got is not None and typed(got) == typed(decoded(raw))


@pytest.mark.parametrize("raw", DEPARTURES, ids=range(len(DEPARTURES)))
def test_other_texts_are_left_to_decode(raw):
    assert read_many([raw]) == [None]
    check_agrees([raw])


def test_many_names_are_left_to_decode():
    raw = encode("k", "t", {f"n{i}": i for i in range(200)}).encode()
    assert read_many([raw]) == [None]
    assert decoded(raw) is not None


def test_mutated_envelopes_are_read_as_decode_reads_them_or_left():
    rng = random.Random(7)
    alphabet = b'{}[]":,\\/ -+.0123456789eEtrufalsnbkmcux\x00\x1f\x7f\x80\xc3\xa9\xed\xf0'
    raws = []
    for i in range(3000):
        meta = {f"m{j}": rng.choice(["s", 'q"', 7, -2**53, 2.5, True, False, "é"])
                for j in range(rng.randrange(4))}
        stamps = (T + i, rng.choice([None, T + i + 1]), rng.choice([None, T + 2 * i]))
        raw = bytearray(encode(f"key{i}", rng.choice(texts(5) + ["a\\b", "x\ny", "中"]),
                               meta, stamps).encode())
        for _ in range(rng.randrange(1, 3)):
            at = rng.randrange(len(raw) + 1)
            kind = rng.randrange(3)
            if kind == 0:
                raw[at:at] = bytes([rng.choice(alphabet)])
            elif kind == 1 and at < len(raw):
                del raw[at]
            elif at < len(raw):
                raw[at] = rng.choice(alphabet)
        raws.append(bytes(raw))
    check_agrees(raws)


@pytest.mark.parametrize("odd_part", [0, 1, 3], ids=["first", "second", "last"])
def test_many_envelopes_read_on_several_threads_are_read_as_a_few_at_a_time(odd_part):
    """Enough texts to be read in parts (on threads of the reader's own),
    joined back: escaped metadata strings, non-ASCII texts and texts left
    to decode only in one part, the others plain."""
    rng = random.Random(11)
    n = 4 * 16384 + 5
    raws = [encode(f"k{i}", f"plain text {i}", {"n": i}, (T + i, None, None)).encode()
            for i in range(n)]
    odd = [c.encode() for c in CANONICAL] + IN_FORM + DEPARTURES
    part = range(n * odd_part // 4, n * (odd_part + 1) // 4)
    for i in rng.sample(part, 2000):
        raws[i] = rng.choice(odd)
    whole = [typed(got) for got in read_many(raws)]
    assert whole == [typed(got) for at in range(0, n, 5000)
                     for got in read_many(raws[at:at + 5000])]
    assert sum(got is None for got in whole) > 0


@pytest.mark.parametrize("starts, ends, message", [
    ([0], [0, 1], "starts and ends differ in length"),
    ([0], [11], "text 0 lies outside the bytes"),
    ([3, 5], [4, 2], "text 1 lies outside the bytes"),
])
def test_spans_outside_the_bytes_are_refused(starts, ends, message):
    with pytest.raises(ValueError, match=message):
        quarnel_core._read_envelopes(np.zeros(10, np.uint8), np.array(starts, np.uint64),
                                     np.array(ends, np.uint64))


# --- the opening -----------------------------------------------------------------------

WORDS = ["PRJ-4821 login fails", "Straße gesperrt", "ﬁle ﬂow", "中文 资料 PRJ-4821",
         "getUserName returns None", "Ünïcödé façade"]


def fill(path, n: int) -> None:
    """A store of n memories of ASCII and other texts."""
    rows = [f"{WORDS[i % len(WORDS)]} item {i}" for i in range(n)]
    with Memory(path, dim=DIM, embed=lambda t: unit_rows(len(t), seed=len(t))) as mem:
        mem.remember_many(rows, vectors=unit_rows(n), keys=[f"k{i}" for i in range(n)],
                          metadatas=[{"i": i} for i in range(n)])


QUERIES = ["PRJ-4821", "strasse", "file flow", "资料", "user name", "ÜNÏCÖDÉ façade", "item 7",
           "PRJ-9999"]


def keyword_answers(mem: Memory) -> list[list[tuple[str, float]]]:
    return [[(h.key, round(h.score, 9)) for h in mem.recall(q, k=8, mode="keyword")]
            for q in QUERIES]


def test_a_recall_right_after_opening_answers_as_one_after_a_lazy_build(tmp_path, monkeypatch):
    path = tmp_path / "m.qdb"
    fill(path, 600)
    monkeypatch.setattr(_lexical, "BACKGROUND_MIN", 10**9)  # built at the first search
    with Memory(path, embed=lambda t: unit_rows(len(t))) as mem:
        assert not mem._catalog.keywords.built
        later = keyword_answers(mem)
    monkeypatch.setattr(_lexical, "BACKGROUND_MIN", 1)  # built in the background at opening
    with Memory(path, embed=lambda t: unit_rows(len(t))) as mem:
        assert keyword_answers(mem) == later
    assert all(later[:-1])


@pytest.mark.parametrize("background_min", [1, 10**9], ids=["background", "lazy"])
def test_writes_right_after_opening_reach_the_index(tmp_path, monkeypatch, background_min):
    path = tmp_path / "m.qdb"
    fill(path, 300)
    monkeypatch.setattr(_lexical, "BACKGROUND_MIN", background_min)
    with Memory(path, embed=lambda t: unit_rows(len(t))) as mem:
        mem.remember("PRJ-9999 brand new", key="new", vector=unit_rows(1, seed=5)[0])
        mem.forget("k0")
        mem.update("k6", text="PRJ-9999 rewritten")
        answers = keyword_answers(mem)
    with Memory(path, embed=lambda t: unit_rows(len(t))) as mem:  # the same texts, reopened
        assert keyword_answers(mem) == answers
    assert sorted(key for key, _ in answers[-1][:2]) == ["k6", "new"]
    assert all("k0" not in [key for key, _ in hits] for hits in answers)


def test_an_envelope_in_another_json_form_opens_as_before(tmp_path, monkeypatch):
    path = tmp_path / "m.qdb"
    fill(path, 50)
    engine = quarnel_core.KVEngine(str(path), 1 << 20)
    other = json.dumps({"t": "PRJ-7777 written by hand", "m": {"n": 1.0}, "k": "hand"})
    engine.insert(123456789, unit_rows(1, seed=9)[0], other)
    engine.close()
    monkeypatch.setattr(_lexical, "BACKGROUND_MIN", 1)
    with Memory(path, embed=lambda t: unit_rows(len(t))) as mem:
        assert mem.recall("PRJ-7777", k=3, mode="keyword")[0].key == "hand"
        assert mem.get("hand").metadata == {"n": 1.0}
        assert len(mem) == 51

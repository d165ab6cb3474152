"""Files the memory layer must refuse, and how: damage is named, never hidden
or repaired away; every refused opening leaves the file byte for byte as it
was; reopening never resizes a file."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import struct

import numpy as np
import pytest
import quarnel_core as q

import quarnel._layout as L
from memory_support import DIM, texts, unit_rows
from quarnel import Memory
from quarnel.check import FileImage
from quarnel.memory import _envelope as envelope

V = unit_rows(20, seed=5)
GOOD = [envelope.encode(f"k{i}", f"memory {i}", {"n": str(i)}) for i in range(3)]
DEEP = 200_000


def engine_file(path, bodies, vectors=None, ids=None):
    """A file written through the engine directly, one node per text."""
    vectors = V[: len(bodies)] if vectors is None else vectors
    with q.KVEngine(path, 1 << 22) as e:
        for i, body in enumerate(bodies):
            e.insert(ids[i] if ids else 1000 + i, np.asarray(vectors[i], np.float32), body)
    return path


def refused(path, error, match, opener=None, **options):
    """Memory(path) (or opener(path)) raises error matching match and leaves
    the file unchanged."""
    before = open(path, "rb").read()
    options.setdefault("embed", lambda t: 1 / 0)
    with pytest.raises(error, match=match) as caught:
        if opener is None:
            Memory(path, **options)
        else:
            opener(path)
    assert open(path, "rb").read() == before
    return str(caught.value)


def open_memory(path):
    return Memory(path, dim=DIM, embed=lambda t: 1 / 0)


def open_langchain_store(path):
    pytest.importorskip("langchain_core")
    from langchain_core.embeddings import DeterministicFakeEmbedding
    from quarnel.langchain import QuarnelVectorStore
    return QuarnelVectorStore(DeterministicFakeEmbedding(size=DIM), path)


def open_langgraph_store(path):
    pytest.importorskip("langgraph")
    from quarnel.langgraph import QuarnelStore
    return QuarnelStore(path, index={"dims": DIM, "embed": lambda t: [[1.0] * DIM for _ in t]})


OPENERS = pytest.mark.parametrize("opener", [open_memory, open_langchain_store,
                                             open_langgraph_store],
                                  ids=["Memory", "LangChain store", "LangGraph store"])


# (name, node texts, vectors, ids, how many of them are damage)
DAMAGE = [
    ("a text that is not JSON", GOOD + ["plain words"], None, None, 1),
    ("a name twice in the envelope", GOOD + ['{"k":"a","k":"b","t":"x","m":{}}'], None, None, 1),
    ("a name twice in the metadata", GOOD + ['{"k":"a","t":"x","m":{"n":"1","n":"2"}}'],
     None, None, 1),
    ("two texts that parse only when joined with a comma",
     GOOD + ['{"k":"a","t":"x"', '"m":{}}'], None, None, 2),
    ("one text holding two envelopes, beside a split pair",
     [GOOD[0] + "," + GOOD[1], '{"k":"a","t":"x"', '"m":{}}', GOOD[2]], None, None, 3),
    ("a metadata value that is a list", GOOD + ['{"k":"a","t":"x","m":{"n":["1"]}}'],
     None, None, 1),
    ("a metadata value that is an object", GOOD + ['{"k":"a","t":"x","m":{"n":{"x":"1"}}}'],
     None, None, 1),
    ("a metadata value that is NaN", GOOD + ['{"k":"a","t":"x","m":{"n":NaN}}'],
     None, None, 1),
    ("a metadata int beyond 2**53", GOOD + ['{"k":"a","t":"x","m":{"n":9007199254740993}}'],
     None, None, 1),
    ("a time that is a float", GOOD + ['{"k":"a","t":"x","m":{},"c":1.5}'], None, None, 1),
    ("a time that is a bool", GOOD + ['{"k":"a","t":"x","m":{},"u":true}'], None, None, 1),
    ("a metadata value that is null", GOOD + ['{"k":"a","t":"x","m":{"n":null}}'],
     None, None, 1),
    ("a key that is not a string", GOOD + ['{"k":7,"t":"x","m":{}}'], None, None, 1),
    ("a name beside k, t and m", GOOD + ['{"k":"a","t":"x","m":{},"z":[]}'], None, None, 1),
    ("an array split between two texts beside a text of two envelopes",
     [GOOD[0] + "," + GOOD[1], '{"k":"a","t":"x","m":{},"z":[{}', '{}]}', GOOD[2]], None, None, 3),
    ("metadata nested 200,000 deep",
     GOOD + ['{"k":"a","t":"x","m":{"n":' + "[" * DEEP + "]" * DEEP + "}}"], None, None, 1),
    ("a text nested 200,000 deep", GOOD + ["[" * DEEP + "]" * DEEP], None, None, 1),
    ("vectors of mixed dimensions", GOOD + [envelope.encode("a", "x", {})],
     [*V[:3], np.ones(DIM // 2, np.float32)], None, 1),
    ("one key under two identities", GOOD + [envelope.encode("k1", "an impostor", {})],
     None, [1, 2, 3, 4], 2),
    ("one identity under two keys", GOOD + [envelope.encode("other", "x", {})],
     None, [1, 2, 3, 1], 2),
]


@pytest.mark.parametrize("bodies, vectors, ids, bad", [c[1:] for c in DAMAGE],
                         ids=[c[0] for c in DAMAGE])
def test_a_damaged_memory_file_is_refused_by_name_and_left_as_it_was(tmp_path, bodies,
                                                                       vectors, ids, bad):
    path = str(engine_file(tmp_path / "m.qdb", bodies, vectors, ids))
    message = refused(path, RuntimeError, "^Damaged memory file: ")
    assert path in message
    assert f"{bad} of {len(bodies)} memories could not be read" in message
    assert f"`quarnel-check --salvage {path} OUT`" in message


def test_an_intact_memory_is_never_replaced_by_an_impostor_of_its_key(tmp_path):
    """Regression: two nodes with one key and different identities were
    taken for an update cut short, and the opening tombstoned the real one."""
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM) as mem:
        a, b = mem.remember_many(["the real one", "other"], keys=["a", "b"], vectors=V[:2])
        mem.link(b, a, 0.5)
    with q.KVEngine(path, os.path.getsize(path)) as e:
        e.insert(77, V[2], envelope.encode("a", "an impostor", {"who": "impostor"}))
    refused(path, RuntimeError, "2 of 3 memories could not be read")
    with q.KVEngine(path, os.path.getsize(path)) as e:
        live = [envelope.decode(e.get_text(o)).text for o in e.get_all_node_offsets()]
    assert sorted(live) == ["an impostor", "other", "the real one"]


def test_a_file_none_of_whose_nodes_is_a_memory_is_not_a_memory_store(tmp_path):
    path = engine_file(tmp_path / "raw.db", ["plain text, no envelope", "more"])
    refused(path, ValueError, "not memories", dim=DIM)


@OPENERS
def test_a_text_file_opened_by_mistake_is_left_untouched(tmp_path, opener):
    """The engine's refusal, in its words (the layer had its own, in others)."""
    path = tmp_path / "notes.txt"
    words = re.escape(f"Not a database: {path} is not empty and does not start with the "
                      f"database magic; the file was not changed")
    path.write_text("my notes, not a database\n" * 10)
    refused(path, RuntimeError, f"^{words}$", opener)
    path.write_bytes(b"LN")  # shorter than the magic
    refused(path, RuntimeError, f"^{words}$", opener)


def test_a_file_of_zeros_left_by_a_killed_creation_becomes_a_new_store(tmp_path):
    """Regression: the layer took zeros (a creation killed between sizing the
    file and writing its header) for a file that is not a database, forever."""
    path = tmp_path / "m.qdb"
    path.write_bytes(bytes(1 << 16))
    with Memory(path, dim=DIM) as mem:
        mem.remember("kept", vector=V[0])
    with Memory(path, dim=DIM) as mem:
        assert [mem.get(k).text for k in mem] == ["kept"]


def test_a_truncated_database_is_refused_unchanged(tmp_path):
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM, size_bytes=1 << 16) as mem:
        mem.remember("x", vector=V[0])
    with open(path, "r+b") as f:
        f.truncate(1000)
    refused(path, RuntimeError, "^Damaged database: ")


def crashed_copy(src_options, path, n=3):
    """A copy of a store's file taken while it is open: the state a killed
    process leaves (not closed cleanly, so the engine would roll it back)."""
    with Memory(path.with_suffix(".live"), dim=DIM, **src_options) as mem:
        mem.remember_many(texts(n), vectors=V[:n])
        mem._file.engine.create_node(999, V[10], "written outside the write brackets")
        shutil.copyfile(mem.path, path)
    return path


@pytest.mark.parametrize("options, error, match", [
    ({"metric": "cosine"}, ValueError, "metric 'l2'"),
    ({"metric": "l2", "dim": DIM * 2}, ValueError, f"dimension {DIM}, not {DIM * 2}"),
])
def test_a_crashed_file_opened_with_the_wrong_options_is_not_rolled_back(tmp_path, options,
                                                                          error, match):
    path = crashed_copy({"metric": "l2"}, tmp_path / "crashed.qdb")
    refused(path, error, match, **options)


@pytest.mark.parametrize("options, match", [
    ({"metric": "l2", "dim": DIM}, "metric 'cosine'"),
    ({"dim": DIM + 1}, f"dimension {DIM}, not {DIM + 1}"),
])
def test_wrong_metric_or_dimension_is_refused_before_the_file_is_opened(tmp_path, options,
                                                                         match):
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM) as mem:
        mem.remember_many(texts(3), vectors=V[:3])
        mem.forget(list(mem)[-1])  # the newest node is a tombstone
    refused(path, ValueError, match, **options)


def test_reopening_keeps_the_file_size(tmp_path):
    """Regression: reopening resized a file to size_bytes's default (64 MiB)."""
    path = tmp_path / "m.qdb"
    with Memory(path, dim=DIM, size_bytes=1 << 17) as mem:
        mem.remember_many(texts(5), vectors=V[:5])
    assert os.path.getsize(path) == 1 << 17
    with Memory(path, dim=DIM) as mem:
        assert mem.stats()["file_size"] == 1 << 17
        mem.remember_many(texts(300), vectors=unit_rows(300, seed=9))  # still grows when full
        assert mem.stats()["growths"] >= 1
        grown = mem.stats()["file_size"]
        mem.compact()
        assert mem.stats()["file_size"] <= grown
    assert os.path.getsize(path) <= grown


def random_envelopes(n, seed=3):
    """Envelopes with every kind of character the encoder escapes, and others."""
    rng = np.random.default_rng(seed)
    alphabet = list('ab "\\\n\t\r\b\f\x00\x01\x1f\x7fé☕😀\u2028/{}[],:')
    def word():
        return "".join(rng.choice(alphabet, size=int(rng.integers(0, 12))))
    return [envelope.encode(word() or "k", word(),
                            {word(): word() for _ in range(int(rng.integers(0, 4)))})
            for _ in range(n)]


def random_typed_envelopes(n, seed=5):
    """Envelopes with values of every type and times present or not, old ones among them."""
    rng = np.random.default_rng(seed)
    values = ["", "a\"b", True, False, 0, -7, 2**53, -2**53, 0.5, -1e-300, 1e300, 3.0, "1"]
    def stamps():
        c = None if rng.random() < 0.3 else int(rng.integers(0, 2**62))
        u = c if c is None or rng.random() < 0.5 else c + int(rng.integers(1, 10**9))
        x = None if rng.random() < 0.5 else int(rng.integers(0, 2**62))
        return (c, u, x)
    return [envelope.encode(f"k{i}", f"text {i}",
                            {f"m{j}": values[int(rng.integers(len(values)))]
                             for j in range(int(rng.integers(0, 4)))}, stamps())
            for i in range(n)]


@pytest.mark.parametrize("make", [random_envelopes, random_typed_envelopes])
def test_the_one_parse_reading_agrees_with_reading_each_text(make):
    raws = make(300)
    fast = envelope._batch(raws)
    assert fast is not None  # texts in the encoder's form never need the slow way
    one_by_one = [envelope.decode(r) for r in raws]
    assert list(zip(*fast)) == [(e.key, e.text, e.metadata, e.stamps) for e in one_by_one]
    # Types survive: True is not 1, 3.0 stays a float.
    assert [{k: type(v) for k, v in m.items()} for m in fast[2]] == \
        [{k: type(v) for k, v in e.metadata.items()} for e in one_by_one]


@pytest.mark.parametrize("tamper", [
    lambda r: r[:-1] + ',"c":1.5}',
    lambda r: r[:-1] + ',"x":true}',
    lambda r: r[:-1] + ',"x":-1}',
    lambda r: r.replace('"m":{', '"m":{"z":1e5,', 1),
    lambda r: r.replace('"m":{', '"m":{"z":9007199254740993,', 1),
    lambda r: r.replace('"m":{', '"m":{"z":null,', 1),
], ids=["a float time", "a bool time", "a negative time", "an exponent", "an int beyond 2**53",
        "a null value"])
def test_a_typed_text_out_of_the_encoders_form_is_read_one_by_one(tamper):
    raws = random_typed_envelopes(50)
    raws[17] = tamper(raws[17].replace('"m":{}', '"m":{"a":"b"}', 1))
    assert envelope._batch(raws) is None


@pytest.mark.parametrize("tamper", [
    lambda r: r.replace('{"k":', '{"k":"x","k":', 1),
    lambda r: r[:-2] + ("" if r.endswith("{}}") else ",") + '"n":"1","n":"2"}}',
    lambda r: r + " ",
    lambda r: r.replace('"t":', '"t" :', 1),
    lambda r: r.replace(',"t":', '\n,"t":', 1),
    lambda r: " " + r,
    lambda r: r[:-1] + ',"z":"1"}',
    lambda r: r[:-1] + ',"z":[]}',
], ids=["a name twice", "a metadata name twice", "trailing space", "a space", "a newline",
        "a leading space", "a name beside k, t and m", "an array beside k, t and m"])
def test_a_text_out_of_the_encoders_form_is_read_one_by_one(tamper):
    raws = random_envelopes(50)
    raws[17] = tamper(raws[17])
    assert envelope._batch(raws) is None


# --- damage that the opening's own reads met before the engine's --------------------

def written_store(path, n=4, *, crashed=False):
    """n memories (keys k0.., texts "memory number i") written through
    Memory; crashed: the file as a killed process leaves it (copied while
    open: not closed cleanly, so the engine's opening would roll it back)."""
    live = path.with_suffix(".live") if crashed else path
    with Memory(live, dim=DIM, size_bytes=1 << 17) as mem:
        mem.remember_many(texts(n), keys=[f"k{i}" for i in range(n)], vectors=V[:n])
        if crashed:
            shutil.copyfile(live, path)
    return path


def spoil(path, old: bytes, new: bytes, at: int | None = None) -> None:
    """Writes new over the first occurrence of old (or at offset at)."""
    data = bytearray(path.read_bytes())
    where = data.index(old) if at is None else at
    data[where:where + len(new)] = new
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("crashed", [False, True], ids=["closed", "crashed"])
@pytest.mark.parametrize("metric", [3, 33571648, 0xFFFFFFFF])
@pytest.mark.parametrize("options", [{}, {"metric": "l2"}, {"dim": DIM + 1}],
                         ids=["as created", "another metric", "another dimension"])
def test_a_metric_none_of_the_three_is_refused_as_damage(tmp_path, crashed, metric, options):
    """Regression: the layer's header read said "was created with metric
    33571648, not 'cosine'" for a damaged metric word."""
    path = written_store(tmp_path / "m.qdb", crashed=crashed)
    spoil(path, b"", metric.to_bytes(4, "little"), at=L.HEADER_OFFSETS["metric"])
    message = refused(path, RuntimeError, f"^Damaged database: the header's metric is {metric} "
                      r"\(0 COSINE, 1 L2 or 2 INNER_PRODUCT expected\); the file was not changed",
                      **{"dim": DIM, **options})
    assert f"quarnel-check --salvage {path} OUT" in message


@OPENERS
@pytest.mark.parametrize("crashed", [False, True], ids=["closed", "crashed"])
def test_a_text_that_is_not_utf8_is_a_damaged_memory_file(tmp_path, opener, crashed):
    """Regression: the engine's strict decoding raised a bare UnicodeDecodeError
    out of the opening (and, for a crashed file, after the rollback wrote)."""
    path = written_store(tmp_path / "m.qdb", crashed=crashed)
    spoil(path, b"memory number 2", b"memory n\xffmber 2")
    message = refused(path, RuntimeError, "^Damaged memory file: ", opener)
    assert "1 of 4 memories could not be read" in message
    assert "the text is not UTF-8 (byte 23)" in message


def _node_count_off_by_one(path):
    at = L.HEADER_OFFSETS["node_count"]
    count = int.from_bytes(path.read_bytes()[at:at + 8], "little")
    spoil(path, b"", (count + 1).to_bytes(8, "little"), at=at)


def _last_node_not_a_node(path):
    spoil(path, b"", (L.HEADER_SIZE + 8).to_bytes(8, "little"), at=L.HEADER_OFFSETS["last_node"])


def _identity_of_k1_on_k3(path):
    data = path.read_bytes()
    image = FileImage(data)
    ids = {image.text_bytes(n): image.record_id(n) for n in image.chain()}
    node = next(n for n in image.chain() if b'"k3"' in image.text_bytes(n))
    k1 = next(i for t, i in ids.items() if b'"k1"' in t)
    spoil(path, b"", k1.to_bytes(8, "little"), at=node.offset + L.NODE_RECORD_OFFSETS["id"])


# (name, damage to memories, damage that makes the repair find the nodes by a
# scan instead of the chain, words of the refusal)
CRASHED_DAMAGE = [
    ("a text that is not UTF-8", lambda p: spoil(p, b"memory number 2", b"memory \xc3(umber 2"),
     None, "the text is not UTF-8"),
    ("a text that is not an envelope", lambda p: spoil(p, b'{"k":"k2"', b'["k":"k2"'),
     None, "texts that are not memory envelopes"),
    ("two keys under one identity", _identity_of_k1_on_k3, None, "sharing an identity"),
    ("a text that is not UTF-8, the chain broken at last_node",
     lambda p: spoil(p, b"memory number 2", b"memory \xc3(umber 2"), _last_node_not_a_node,
     "the text is not UTF-8"),
    ("a text that is not an envelope, node_count off by one",
     lambda p: spoil(p, b'{"k":"k0"', b'{"k":"k0}'), _node_count_off_by_one,
     "texts that are not memory envelopes"),
]


@pytest.mark.parametrize("texts_damage, chain_damage, reason", [c[1:] for c in CRASHED_DAMAGE],
                         ids=[c[0] for c in CRASHED_DAMAGE])
def test_a_crashed_file_with_damaged_memories_is_refused_before_the_rollback_writes(
        tmp_path, texts_damage, chain_damage, reason):
    """Regression: the layer found the damage only after the engine's
    rollback and repair had rewritten the file (header byte 52 first)."""
    path = written_store(tmp_path / "m.qdb", crashed=True)
    texts_damage(path)
    if chain_damage is not None:
        chain_damage(path)
    message = refused(path, RuntimeError, "^Damaged memory file: ", dim=DIM)
    assert reason in message


def test_a_crashed_file_is_checked_only_below_its_recovery_point(tmp_path):
    """Nodes that the rollback drops (written after the recovery point, as by
    a batch a kill cut short) are no memories of the store, however they read."""
    path = tmp_path / "m.qdb"
    fields = {"write_offset": "<Q", "entry_point": "<Q", "max_level": "<i"}
    with Memory(path.with_suffix(".live"), dim=DIM) as mem:
        mem.remember_many(texts(3), vectors=V[:3])
        head = pathlib.Path(mem.path).read_bytes()[:L.HEADER_SIZE]
        point = {name: struct.unpack_from(fmt, head, L.HEADER_OFFSETS[name])[0]
                 for name, fmt in fields.items()}
        mem._file.engine.insert(998, V[10], "not an envelope")
        mem._file.engine.insert(999, V[11], "memory number 9")
        shutil.copyfile(mem.path, path)
    # As a copy taken inside the batch that wrote the two reads: the recovery
    # point from before it, the write marked under way.
    for name, fmt in fields.items():
        spoil(path, b"", struct.pack(fmt, point[name]),
              at=L.HEADER_OFFSETS[f"checkpoint_{name}"])
    state_at = L.HEADER_OFFSETS["state_bits"]
    state = struct.unpack_from("<I", path.read_bytes(), state_at)[0]
    spoil(path, b"", struct.pack("<I", state | L.WRITE_IN_PROGRESS), at=state_at)
    spoil(path, b"memory number 9", b"memory \xc3(umber 9")
    with Memory(path, dim=DIM) as mem:
        assert sorted(mem.get(k).text for k in mem) == texts(3)

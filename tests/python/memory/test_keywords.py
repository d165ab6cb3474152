"""The keyword index: the terms its tokeniser keeps, BM25 scores against a
hand computation and a plain reference, the index kept equal to a fresh
build through additions, removals and replacements, filtering by an allowed
set, and the fusion of two rankings."""

from __future__ import annotations

import math
import random
from collections import Counter

import numpy as np
import pytest

from quarnel.memory import _keywords as keywords
from quarnel.memory._keywords import B, K1, KeywordIndex, TextColumn, fuse, term_keys, tokenize


@pytest.mark.parametrize("text, terms", [
    ("What is PRJ-4821 about?", ["what", "is", "prj-4821", "prj", "4821", "about"]),
    ("OPS-4821.", ["ops-4821", "ops", "4821"]),
    ("get_user_name", ["get_user_name", "get", "user", "name"]),
    ("__init__ _private", ["__init__", "init", "_private", "private"]),
    ("getUserName", ["getusername", "get", "user", "name"]),
    ("HTTPServer parseURL", ["httpserver", "http", "server", "parseurl", "parse", "url"]),
    ("utf8Decoder", ["utf8decoder", "utf8", "decoder"]),
    ("os.path.join(a, b)", ["os.path.join", "os", "path", "join", "a", "b"]),
    ("self.getUserName()", ["self.getusername", "self", "getusername", "get", "user", "name"]),
    ("db-07.eu-west.example.com", ["db-07.eu-west.example.com", "db", "07", "eu", "west", "example", "com"]),
    ("123 3.14 10.0.0.1", ["123", "3.14", "10.0.0.1"]),
    ("1,000 and 1,250.00", ["1000", "and", "1250.00"]),
    ("a,b 12,34 1,0000", ["a", "b", "12", "34", "1", "0000"]),
    ("v1.2.3 2.14.0-rc1", ["v1.2.3", "2.14.0-rc1", "2.14.0", "rc1"]),
    ("end. (x) -- y; z!", ["end", "x", "y", "z"]),
    ("a--b a-", ["a", "b", "a"]),
    ("Straße ＡＢＣ Ｆｏｏ", ["strasse", "abc", "foo"]),
    ("Ünïcödé naïve", ["ünïcödé", "naïve"]),
    ("हिन्दी भाषा", ["हिन्दी", "भाषा"]),
    ("", []),
    ("... !!!", []),
])
def test_tokenizer_keeps_identifiers_whole_and_in_parts(text, terms):
    assert tokenize(text) == terms


def test_bulk_keys_match_one_text_at_a_time():
    texts = ["PRJ-4821 moved", "", "ß and getUserName", "a\x00b", "1,000 os.path"]
    docs, keys = term_keys(texts)
    for i, text in enumerate(texts):
        alone = term_keys([text.replace("\x00", " ")])[1]
        assert sorted(keys[docs == i].tolist()) == sorted(alone.tolist())


def reference_scores(texts: dict[int, str], query: str) -> dict[int, float]:
    """Okapi BM25 computed plainly, doc by doc."""
    bags = {d: Counter(tokenize(t)) for d, t in texts.items()}
    n = len(bags)
    avgdl = sum(sum(b.values()) for b in bags.values()) / n
    scores: dict[int, float] = {}
    for term in set(tokenize(query)):
        df = sum(1 for b in bags.values() if term in b)
        if not df:
            continue
        idf = math.log(1 + (n - df + 0.5) / (df + 0.5))
        for d, bag in bags.items():
            tf = bag.get(term, 0)
            if tf:
                length = sum(bag.values())
                w = idf * tf * (K1 + 1) / (tf + K1 * (1 - B + B * length / avgdl))
                scores[d] = scores.get(d, 0.0) + w
    return scores


def test_score_equals_a_hand_computation():
    index = KeywordIndex()
    index.build([(1, "a b"), (2, "a c c")])
    # N = 2, avgdl = 2.5; "c": df 1, idf ln 2; doc 2: tf 2, length 3.
    norm = 1.2 * (1 - 0.75 + 0.75 * 3 / 2.5)
    assert index.search("c", 5) == [(2, pytest.approx(math.log(2) * 2 * 2.2 / (2 + norm)))]
    assert index.search("c", 5)[0][1] == pytest.approx(0.9023225)


CORPUS = {
    10: "Ticket PRJ-4821: the login page fails for SSO users",
    11: "Ticket PRJ-4822: billing export is slow",
    12: "OPS-4821 rotated the certificates on db-07.eu-west",
    13: "getUserName returns None when the session expired",
    14: "The deploy of v1.2.3 failed; roll back to v1.2.2",
    15: "Alice paid 1,250 dollars for the PRJ-1482 licence",
    16: "",
}


@pytest.mark.parametrize("query", ["PRJ-4821", "What is PRJ-4821 about?", "4821", "user name",
                                   "v1.2.3 deploy", "paid 1,250", "the the the", "nothing here"])
def test_scores_equal_a_plain_reference(query):
    index = KeywordIndex()
    index.build(CORPUS.items())
    expected = reference_scores(CORPUS, query)
    found = index.search(query, 10)
    assert [d for d, _ in found] == sorted(expected, key=lambda d: (-expected[d], d))
    for d, score in found:
        assert score == pytest.approx(expected[d], rel=1e-12)


def test_the_exact_identifier_ranks_first():
    index = KeywordIndex()
    index.build(CORPUS.items())
    assert index.search("PRJ-4821", 3)[0][0] == 10
    assert index.search("OPS-4821", 3)[0][0] == 12


WORDS = ["alpha", "beta", "gamma", "delta", "PRJ-4821", "PRJ-4822", "os.path.join", "getUserName",
         "1,000", "v2.0.1", "the", "a", "snake_case", "Ünïcödé", "ß"]


def random_text(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(0, 9)))


def test_random_additions_removals_and_replacements_equal_a_fresh_build():
    rng = random.Random(1234)
    index = KeywordIndex()
    index.MERGE_MIN, index.MERGE_SHARE = 7, 4  # merge often, at every kind of state
    live: dict[int, str] = {}
    queries = ["alpha", "PRJ-4821 the", "prj", "getUserName gamma", "ss", "v2.0.1 1000", "zeta"]
    for step in range(600):
        op = rng.random()
        if live and op < 0.3:
            d = rng.choice(sorted(live))
            index.remove(d)
            del live[d]
        elif live and op < 0.5:
            d = rng.choice(sorted(live))
            live[d] = random_text(rng)
            index.remove(d)
            index.add(d, live[d])
        else:
            d = rng.randrange(10**12)
            if d not in live:
                live[d] = random_text(rng)
                index.add(d, live[d])
        if step % 50 == 49:
            fresh = KeywordIndex()
            fresh.build(live.items())
            assert len(index) == len(fresh) == len(live)
            for q in queries:
                assert index.search(q, 20) == fresh.search(q, 20)
                expected = reference_scores(live, q) if live else {}
                got = dict(index.search(q, len(live) + 1))
                assert got.keys() == expected.keys()


SCRIPT = list("abcXYZ019_-.,/:@ ßüÅ中文ｆ\x00") + ["  ", "PRJ-12", "getHTTPName", "1,000", "3.14", "v1.2.3"]


def postings(index: KeywordIndex) -> dict[str, np.ndarray]:
    index._merge()
    return {name: getattr(index, name) for name in
            ("_ids", "_lengths", "_nterms", "_keys", "_ptr", "_post_slot", "_post_tf")}


@pytest.mark.parametrize("run_chars, absolute_max", [
    (1 << 18, 1 << 19),  # the whole corpus one run
    (64, 1 << 19),  # a run of a few texts, texts cut nowhere
    (64, 16),  # positions counted from each token's start
])
def test_a_bulk_build_equals_additions_one_by_one(monkeypatch, run_chars, absolute_max):
    rng = random.Random(99)
    texts = {rng.randrange(-10**15, 10**15): "".join(rng.choice(SCRIPT) for _ in range(rng.randint(0, 30)))
             for _ in range(400)}
    texts[7] = " ".join(texts.values())  # one text longer than a run
    one_by_one = KeywordIndex()
    one_by_one.MERGE_MIN = 10**9
    for d, t in texts.items():
        one_by_one.add(d, t)
    monkeypatch.setattr(keywords, "_RUN_CHARS", run_chars)
    monkeypatch.setattr(keywords, "_ABSOLUTE_MAX", absolute_max)
    bulk = KeywordIndex()
    bulk.build(texts.items())
    queries = ["PRJ-12 getHTTPName", "ß 中文", "1000 3.14", "http name", "v1.2.3 a"]
    assert [bulk.search(q, 50) for q in queries] == [one_by_one.search(q, 50) for q in queries]
    expected = postings(one_by_one)
    for name, array in postings(bulk).items():
        assert array.dtype == expected[name].dtype and np.array_equal(array, expected[name]), name


@pytest.mark.parametrize("ascii_only", [True, False])
def test_a_build_over_texts_joined_in_one_str_equals_one_over_strs(ascii_only):
    rng = random.Random(5)
    script = [c for c in SCRIPT if c.isascii()] if ascii_only else SCRIPT
    texts = ["".join(rng.choice(script) for _ in range(rng.randint(0, 40))) for _ in range(300)]
    given = {3: "PRJ-1 given apart", 10: "Straße getUserName"}
    column = TextColumn("".join(t if i not in given else "" for i, t in enumerate(texts)),
                        np.cumsum([0] + [0 if i in given else len(t) for i, t in enumerate(texts)]),
                        np.array([t.isascii() or i in given for i, t in enumerate(texts)]))
    column.given.update(given)
    texts = [given.get(i, t) for i, t in enumerate(texts)]
    assert list(column) == texts
    ids = np.arange(300, dtype=np.int64) * 64
    joined, plain = KeywordIndex(), KeywordIndex()
    joined.build_columns(ids, column)
    plain.build(zip(ids.tolist(), texts))
    expected = postings(plain)
    for name, array in postings(joined).items():
        assert np.array_equal(array, expected[name]), name
    assert joined.search("PRJ-1 strasse user", 5) == plain.search("PRJ-1 strasse user", 5)


@pytest.mark.parametrize("kind", [set, np.array])
def test_allowed_set_keeps_only_those_docs(kind):
    index = KeywordIndex()
    index.build(CORPUS.items())
    allowed = {11, 12, 15, 99}
    everything = index.search("PRJ-4821 ticket", 10)
    found = index.search("PRJ-4821 ticket", 10, kind(sorted(allowed)) if kind is np.array else allowed)
    assert found == [(d, s) for d, s in everything if d in allowed]
    assert index.search("PRJ-4821", 10, set()) == []


def test_a_removed_doc_is_never_returned_and_no_longer_counts():
    index = KeywordIndex()
    index.build(CORPUS.items())
    index.remove(10)
    assert 10 not in index
    assert [d for d, _ in index.search("PRJ-4821", 10)] == [12, 11, 15]
    fresh = KeywordIndex()
    fresh.build((d, t) for d, t in CORPUS.items() if d != 10)
    assert index.search("PRJ-4821 login", 10) == fresh.search("PRJ-4821 login", 10)


def test_membership_follows_removals_and_readditions_across_merges():
    index = KeywordIndex()
    index.MERGE_MIN = 10**9
    index.build([(1, "a"), (2, "b")])
    index.remove(1)
    assert 1 not in index and len(index) == 1
    index.add(1, "c")
    assert 1 in index and np.int64(1) in index and len(index) == 2
    with pytest.raises(ValueError, match="doc id 1 is indexed already"):
        index.add(1, "d")
    index.remove(1)
    with pytest.raises(KeyError):
        index.remove(1)
    index._merge()
    assert 1 not in index and 2 in index and len(index) == 1
    assert "2" not in index and 2 ** 70 not in index
    assert index.search("a c", 5) == [] and [d for d, _ in index.search("b", 5)] == [2]


def test_bad_writes_raise_and_leave_the_index_as_it_was():
    index = KeywordIndex()
    index.build(CORPUS.items())
    before = index.search("ticket", 10)
    with pytest.raises(ValueError, match="doc id 10 is indexed already"):
        index.add(10, "again")
    with pytest.raises(KeyError):
        index.remove(404)
    with pytest.raises(ValueError, match="doc id 3 appears twice"):
        index.build([(3, "x"), (4, "y"), (3, "z")])
    with pytest.raises(ValueError, match="k must be >= 0"):
        index.search("ticket", -1)
    assert index.search("ticket", 10) == before


V = [(1, 0.9), (2, 0.8), (3, 0.5)]
W = [(3, 12.0), (4, 6.0), (1, 3.0)]


@pytest.mark.parametrize("method, options, expected", [
    ("rrf", {}, [1, 3, 2, 4]),  # 1: 1/61+1/63, 3: 1/63+1/61 tie -> by id
    ("rrf", {"k_rrf": 0}, [1, 3, 2, 4]),
    ("weighted", {"weight": 1.0}, [1, 2, 3, 4]),
    ("weighted", {"weight": 0.0}, [3, 4, 1, 2]),
    ("weighted", {"weight": 0.5}, [1, 3, 2, 4]),  # 1: .5+0, 3: 0+.5, 2: .5*.75, 4: .5/3
])
def test_fusion_orders(method, options, expected):
    assert [d for d, _ in fuse(V, W, 10, method, **options)] == expected


def test_fusion_scores_and_limits():
    rrf = dict(fuse(V, W, 10))
    assert rrf[1] == pytest.approx(1 / 61 + 1 / 63)
    assert rrf[4] == pytest.approx(1 / 62)
    assert fuse(V, W, 2) == fuse(V, W, 10)[:2]
    assert fuse([], [], 5) == []
    assert dict(fuse([(7, 2.0), (8, 2.0)], [], 5, "weighted", weight=0.5)) == {7: 0.5, 8: 0.5}


@pytest.mark.parametrize("args, message", [
    (("vector",), "unknown fusion method 'vector'"),
    (("weighted",), None),
])
def test_fusion_refuses_bad_options(args, message):
    if message is None:
        with pytest.raises(ValueError, match="weight must be in"):
            fuse(V, W, 5, *args, weight=1.5)
    else:
        with pytest.raises(ValueError, match=message):
            fuse(V, W, 5, *args)

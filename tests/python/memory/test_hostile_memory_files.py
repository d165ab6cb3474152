"""Damaged memory files opened with quarnel.Memory: a store either opens with
every memory whose own bytes are intact, or is refused with a clear message
and left byte for byte as it was (and then quarnel.salvage copies every
intact memory out). A damaged file never opens as a smaller store that
looks healthy.

A sample of the hostile-file campaign (tests/crash/hostile_memory_campaign.py:
header fields, random bytes, bit flips in node records and cuts, over a
2,000-memory store, a 100-memory store and one left by a SIGKILLed writer),
then the reproductions that first showed such losses, each as one case.
"""

from __future__ import annotations

import json
from collections import Counter

import numpy as np
import pytest

import quarnel
import quarnel._layout as L
import quarnel_core as q
from quarnel import Memory

import hostile_memory_campaign as hc

REFUSAL_PREFIXES = ("Damaged database: ", "Damaged memory file: ", "Not a database: ",
                    "Not a usable database: ")


def test_a_sample_of_damaged_copies_loses_nothing_silently():
    campaign = hc.run_campaign(152, seed=11, workers=4)
    assert not campaign.failures, campaign.summary()
    by_kind = Counter((r["kind"], r["outcome"]) for r in campaign.results)
    for kind in hc.KINDS:
        assert sum(n for (k, _), n in by_kind.items() if k == kind) == 38
        assert by_kind[kind, "refused"] > 0, campaign.summary()
    assert sum(n for (_, o), n in by_kind.items() if o.startswith("opened")) > 0


# --- the reproductions ------------------------------------------------------------


@pytest.fixture(scope="module")
def stores(tmp_path_factory):
    """The 2,000-memory and the 100-memory store, cleanly closed, built once."""
    d = tmp_path_factory.mktemp("stores")
    refs = {}
    for name, build in (("big", hc.build_big), ("small", hc.build_small)):
        build(str(d / f"{name}.qdb"))
        refs[name] = hc.make_reference(name, str(d / f"{name}.qdb"), str(d / f"{name}.read.qdb"))
    assert len(refs["big"].memories) == 2000 and len(refs["small"].memories) == 100
    return refs


def damaged_case(stores, tmp_path, base: str, kind: str, **plan) -> dict:
    """One damaged copy of a store, opened and classified as in the campaign."""
    result = hc.run_case({"case": 0, "seed": 0, "base": base, "kind": kind, **plan},
                         stores[base], str(tmp_path))
    assert not result["failures"], json.dumps(result, indent=1, ensure_ascii=False)
    return result


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_random_bytes_over_last_node_never_give_an_empty_store_that_looks_healthy(
        stores, tmp_path, seed):
    result = damaged_case(stores, tmp_path, "big", "bytes", offset=L.HEADER_OFFSETS["last_node"],
                          size=8, bytes_seed=seed)
    assert result["outcome"] in ("refused", "opened whole")


def test_random_bytes_in_the_middle_are_refused_by_name_and_salvage_keeps_the_rest(
        stores, tmp_path):
    assert hasattr(quarnel, "salvage")
    result = damaged_case(stores, tmp_path, "big", "bytes", offset=1 << 20, size=4096,
                          bytes_seed=7)
    assert result["outcome"] == "refused"
    assert result["message"].split(": ", 1)[1].startswith(("Damaged database: ",
                                                            "Damaged memory file: "))
    assert 1900 < result["intact"] < 2000
    assert result["info"]["salvaged"] >= result["intact"]


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_random_bytes_over_the_counters_and_metric_are_refused_and_left_untouched(
        stores, tmp_path, seed):
    result = damaged_case(stores, tmp_path, "big", "bytes", offset=64, size=64, bytes_seed=seed)
    assert result["outcome"] == "refused"
    assert "created with metric" not in result["message"]
    assert result["message"].split(": ", 1)[1].startswith(REFUSAL_PREFIXES)


def _a_linked_node(ref: hc.Reference) -> int:
    linked = sorted(m.own[0][0] for m in ref.memories.values() if m.links)
    return linked[len(linked) // 2]


@pytest.mark.parametrize("bit", [0, 3, 6, 9, 17, 30, 41, 63])
def test_a_bit_flipped_in_a_node_edges_field_never_drops_the_other_memories(
        stores, tmp_path, bit):
    node = _a_linked_node(stores["small"])
    result = damaged_case(stores, tmp_path, "small", "bitflip", node=node, live=True,
                          field="edges", bit=bit,
                          offset=node + L.NODE_RECORD_OFFSETS["edges"] + bit // 8)
    assert result["intact"] == 99
    assert result["outcome"] in ("refused", "opened whole", "opened, damaged lost")


def test_two_memories_with_one_key_and_different_ids_are_refused_and_nothing_is_tombstoned(
        tmp_path):
    path = tmp_path / "dup.qdb"
    with Memory(path, embed=hc.tiny_embed, size_bytes=1 << 20) as mem:
        mem.remember_many([f"memory number {i}" for i in range(20)], keys=[f"k{i}" for i in range(20)])
        mem.link("k3", "k4")
    size = path.stat().st_size
    engine = q.KVEngine(str(path), size, q.DistanceMetric.COSINE)
    row = hc.tiny_embed(["another memory under k3"])[0]
    engine.insert(12345, row / np.linalg.norm(row),
                  json.dumps({"k": "k3", "t": "another memory under k3", "m": {}}))
    engine.close()
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="^Damaged memory file: "):
        Memory(path, embed=hc.tiny_embed)
    assert path.read_bytes() == before


@pytest.mark.parametrize("name", ["big", "small"])
def test_an_undamaged_copy_opens_whole(stores, tmp_path, name):
    ref = stores[name]
    result = damaged_case(stores, tmp_path, name, "cut", length=len(ref.image),
                          file_length=len(ref.image), write_offset=ref.write_offset)
    assert result["outcome"] == "opened whole" and result["intact"] == len(ref.memories)

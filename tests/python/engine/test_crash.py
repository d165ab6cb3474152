"""Kill-and-reopen runs of the crash harness (tests/crash/crash_harness.py),
short enough for every test run, and a check that its verification does see
damage: a file altered behind the model's back must be reported."""

import gc
import struct

import pytest

import quarnel._layout as L
import quarnel_core as q
import crash_harness as ch
from engine_support import read_field, write_field


def run_harness(tmp_path, *args):
    harness = ch.Harness(ch.parse_args(["--workdir", str(tmp_path), "--quiet", *args]))
    status = harness.run()
    return status, harness


@pytest.mark.slow
def test_short_run_every_operation_survives_kills(tmp_path):
    status, h = run_harness(tmp_path, "--rounds", "25", "--seed", "7", "--metric", "cosine",
                            "--big-batch-rate", "0.2", "--repair-kill-rate", "0")
    st = h.stats
    assert status == 0 and st.failures == 0
    assert st.kills == st.rounds == 25
    assert st.acked > 0 and st.verified >= st.acked
    assert st.searches > 0 and st.contexts > 0


@pytest.mark.slow
def test_kills_inside_large_batches(tmp_path):
    # Every round starts with a 2,000-row insert_batch and the kill is timed
    # to land inside it.
    status, h = run_harness(tmp_path, "--rounds", "6", "--seed", "3", "--metric", "ip",
                            "--big-batch-rate", "1", "--repair-kill-rate", "0")
    st = h.stats
    assert status == 0 and st.failures == 0
    assert st.big_rounds == 6
    assert st.big_killed_inside >= 1  # half-wired batches were rolled back and repaired


def expect_searchability(st, rounds, what):
    """Data and searchability failures both fail the test."""
    assert st.data_failures == 0
    assert st.index_failures == 0, f"{st.index_failures} of {rounds} rounds: {what}"
    assert st.failures == 0


@pytest.mark.slow
def test_kill_during_the_repair_is_repaired_again(tmp_path):
    """A reopening killed during its repair is repaired again by the next one:
    nothing acknowledged may be lost, the free space must stay free, and every
    node that an uninterrupted repair keeps reachable must stay reachable."""
    status, h = run_harness(tmp_path, "--rounds", "10", "--seed", "21", "--metric", "cosine",
                            "--big-batch-rate", "0.3", "--repair-kill-rate", "1",
                            "--keep-going", "--keep-failures", "2")
    st = h.stats
    assert st.repair_kill_rounds == 10
    expect_searchability(st, 10, "a repair killed part-way and run again left acknowledged "
                         "nodes unreachable that an uninterrupted repair keeps reachable")


@pytest.mark.slow
def test_l2_repair_keeps_acknowledged_nodes_searchable(tmp_path):
    """Kills inside large batches under L2. The repair's rewiring of nodes
    that lost index links must not push another acknowledged node's only
    level-0 in-link out of a list, so that searches no longer find it."""
    status, h = run_harness(tmp_path, "--rounds", "8", "--seed", "11", "--metric", "l2",
                            "--big-batch-rate", "1", "--repair-kill-rate", "0",
                            "--keep-going", "--keep-failures", "2")
    st = h.stats
    assert st.big_rounds == 8
    expect_searchability(st, 8, "the repair's rewiring left an acknowledged node unreachable "
                         "on level 0")


# --- The verification sees damage ------------------------------------------------


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A database after three kill rounds, closed cleanly, and its model."""
    tmp = tmp_path_factory.mktemp("crash")
    status, h = run_harness(tmp, "--rounds", "3", "--seed", "5", "--metric", "cosine",
                            "--big-batch-rate", "0", "--repair-kill-rate", "0", "--keep")
    assert status == 0
    return h


def verify(h, path, model):
    """What the harness's verification reports for the file at path (a
    refused reopening, as the harness reports it)."""
    try:
        engine = q.KVEngine(path, h.args.size, ch.METRICS[h.metric])
    except RuntimeError as err:
        return [f"the reopening raised RuntimeError: {err}"]
    v = ch.Verifier(engine, path, model, h.metric, h.dim, None, set(), ch.random.Random(1))
    try:
        v.run()
        return v.problems + v.index_problems
    finally:
        del engine, v
        gc.collect()


def damaged_copy(h, tmp_path):
    path = str(tmp_path / "copy.qdb")
    ch.copy_image(h.db, path)
    return path


def model_of(h):
    return ch.Model.from_history(h.model.history)


def test_undamaged_database_verifies(written, tmp_path):
    assert verify(written, damaged_copy(written, tmp_path), model_of(written)) == []


# Each case alters the file (or the model) behind the other's back and names
# what the verification must then report: for each group of texts, one
# problem that holds all of them ({node} is the node the case picked).
def _changed_vector(path, model):
    node = next(o for o, n in model.nodes.items() if n.indexed and not n.deleted)
    vector = read_field(path, node, "NODE_RECORD", "vector")
    with open(path, "r+b") as f:  # the first value
        f.seek(L.values_offset(vector))
        f.write(struct.pack("<f", 1234.5))
    return node, [("node {node}: get_vector differs",)]


def _lost_edge(path, model):
    node = next(o for o, lst in model.edges.items() if len(lst) >= 2)
    edges = read_field(path, node, "NODE_RECORD", "edges")
    write_field(path, edges, "EDGE_LIST_HEAD", "count",
                read_field(path, edges, "EDGE_LIST_HEAD", "count") - 1)
    return node, [("node {node}: edge list",)]


def _lost_tombstone(path, model):
    node = next(o for o, n in model.nodes.items() if n.deleted)
    write_field(path, node, "NODE_RECORD", "flags", 0)
    # The chain then disagrees with deleted_count: the opening refuses it.
    return node, [("the reopening raised", "tombstones but the header's deleted_count")]


def _lost_metadata_update(path, model):
    node = next(o for o, kv in model.meta.items() if kv)
    head = read_field(path, node, "NODE_RECORD", "metadata")
    write_field(path, node, "NODE_RECORD", "metadata", read_field(path, head, "METADATA_HEAD", "next"))
    return node, [("node {node}: metadata",)]


def _unacknowledged_node(path, model):
    extra = max(model.nodes)
    del model.nodes[extra]  # the file holds a node no operation made
    return extra, [("node {node} ", "no acknowledged operation")]


def _acknowledged_edge_missing_from_file(path, model):
    source = next(iter(model.nodes))
    model.apply({"op": "add_edge", "a": {"s": source, "t": source, "w": 0.5}, "r": None})
    return source, [("node {node}: edge list",)]


@pytest.mark.parametrize("damage", [
    _changed_vector, _lost_edge, _lost_tombstone, _lost_metadata_update, _unacknowledged_node,
    _acknowledged_edge_missing_from_file,
], ids=lambda f: f.__name__.strip("_"))
def test_damage_is_reported(written, tmp_path, damage):
    path = damaged_copy(written, tmp_path)
    model = model_of(written)
    node, expected = damage(path, model)
    problems = verify(written, path, model)
    for group in expected:
        texts = [t.format(node=node) for t in group]
        # A lost edge must be reported as lost, not as a prefix of the list.
        assert any(all(t in p for t in texts) and "they are a prefix of it" not in p
                   for p in problems), (texts, problems)

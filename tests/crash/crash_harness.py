#!/usr/bin/env python3
"""Kill-and-reopen harness for quarnel_core.

Each round, a writer child process opens the database and performs random
write operations of every kind until the parent kills it with SIGKILL at a
random instant. Before each call the child logs the operation ("B" line) and
after the call returns it logs the result ("E" line), one whole line per
os.write, so the parent knows which operations returned and which single one
was under way. The parent then reopens the database (the engine rolls the
header back to its recovery point and repairs the file), checks the file with
quarnel.check, and verifies that every acknowledged operation is present and
intact: nodes, tombstones, metadata, edge lists, counts, searches and
contexts. The operation under way may have taken effect or not; whichever it
did is taken into the model. The next round's child writes into the same
database, so damage left by a wrong repair accumulates and is found later.

Variants, chosen per round with fixed-seed randomness:
  * big batch: the child starts with one insert_batch of --big-rows rows and
    the kill is timed to land inside it, so half-wired batches are repaired;
    in --threaded-rate of those rounds the batch is linked on several threads
    (num_threads 0, 2 or 4), so the kill lands among threads linking rows;
    the small batches also draw a thread count (1, 2 or 4);
  * kill during repair: after the writer is killed, a second child reopens
    the database (which runs the repair) and is killed during the opening.

Usage:
  crash_harness.py --rounds 25                  short run
  crash_harness.py --rounds 3000                long run, figures at the end
  crash_harness.py --replay DIR                 verify a kept failure again
  crash_harness.py --child DB LOG SEED --state STATE   (writer child, internal)

A database lives for --segment rounds (or until it is half full); then a new
one starts, with the next metric when --metric is "all". On the first failure
the harness prints a diagnosis (round, seed, the operation under way, what
differed), keeps the database images, the round's log and the model's history
in a directory it names, and exits with status 1.
"""

from __future__ import annotations

import argparse
import base64
import gc
import itertools
import json
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from statistics import median
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np


def _import_modules():
    """Imports quarnel_core and quarnel.check as this interpreter finds them:
    the package installed in its environment (scripts/setup.sh installs this
    tree's into .venv), or a build put first on PYTHONPATH."""
    try:
        import quarnel.check
        import quarnel_core
    except ImportError as ex:
        sys.exit(f"{ex}: run the harness with the Python the package is installed in, "
                 "e.g. .venv/bin/python tests/crash/crash_harness.py (after scripts/setup.sh)")
    return quarnel_core, quarnel.check


q, qc = _import_modules()

METRICS = {"cosine": q.DistanceMetric.COSINE, "l2": q.DistanceMetric.L2,
           "ip": q.DistanceMetric.INNER_PRODUCT}
METRIC_CYCLE = ("cosine", "l2", "ip")

# Relative weights of the operations a writer child draws.
OP_WEIGHTS = {
    "create_node": 7,
    "create_node_list": 4,
    "insert": 10,
    "insert_batch": 8,
    "update_node": 5,
    "add_edge": 14,
    "set_metadata": 14,
    "delete_node": 5,
}
# Operations that build index links by hand; they can hide nodes from
# searches, so they are rare and only allowed late in a database's life.
HAND_MADE_WEIGHTS = {"init_hnsw": 0.4, "add_hnsw_link": 0.6}

METADATA_KEYS = ("k0", "k1", "k2", "k3", "clé")
TEXT_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789 -_.,:éλ中🙂"



# --- Shared encoding ----------------------------------------------------------


def encode_floats(values: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(values, dtype=np.float32).tobytes()).decode()


def decode_floats(text: str) -> np.ndarray:
    return np.frombuffer(base64.b64decode(text), dtype=np.float32).copy()


def random_vectors(rng: np.random.Generator, n: int, dim: int, unit: bool) -> np.ndarray:
    v = rng.standard_normal((n, dim)).astype(np.float32)
    if unit:
        v /= np.linalg.norm(v, axis=1, keepdims=True).astype(np.float32)
    return np.ascontiguousarray(v, dtype=np.float32)


def random_text(r: random.Random, empty: float = 0.3) -> str:
    x = r.random()
    if x < empty:
        return ""
    n = r.randint(1, 40) if x < 0.96 else r.randint(200, 700)
    return "".join(r.choice(TEXT_ALPHABET) for _ in range(n))


def round_seed(seed: int, rnd: int) -> int:
    return (seed * 1_000_003 + rnd * 7919) & 0x7FFFFFFF


# --- Writer child -------------------------------------------------------------


class _Pool:
    """A set with O(1) add, remove and uniform choice."""

    def __init__(self, items=()):
        self.items: list[int] = []
        self.where: dict[int, int] = {}
        for x in items:
            self.add(x)

    def add(self, x: int) -> None:
        if x not in self.where:
            self.where[x] = len(self.items)
            self.items.append(x)

    def discard(self, x: int) -> None:
        i = self.where.pop(x, None)
        if i is None:
            return
        last = self.items.pop()
        if i < len(self.items):
            self.items[i] = last
            self.where[last] = i

    def __len__(self) -> int:
        return len(self.items)

    def choice(self, r: random.Random) -> int:
        return self.items[r.randrange(len(self.items))]


class _Writer:
    def __init__(self, engine, state: dict, seed: int, out_fd: int):
        self.e = engine
        self.r = random.Random(seed)
        self.rng = np.random.default_rng(seed)
        self.dim = state["dim"]
        self.unit = state["metric"] != "l2"
        self.out = out_fd
        self.all = _Pool(n[0] for n in state["nodes"])
        self.live = _Pool(n[0] for n in state["nodes"] if not n[1])
        self.indexed = _Pool(n[0] for n in state["nodes"] if n[2])
        self.seq = 0
        weights = dict(OP_WEIGHTS)
        if state.get("hand_made"):
            weights.update(HAND_MADE_WEIGHTS)
        self.kinds = list(weights)
        self.weights = list(weights.values())
        self.big_rows = state.get("big_rows", 0)
        self.big_threads = state.get("big_threads", 1)

    def emit(self, obj: dict) -> None:
        data = (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()
        view = memoryview(data)
        while view:
            n = os.write(self.out, view)
            view = view[n:]

    def new_id(self) -> int:
        x = self.r.random()
        if x < 0.1:
            return self.r.getrandbits(64)
        return self.r.randrange(1, 1 << 40)

    def pick_node(self, live_bias: float = 0.9) -> int:
        if len(self.live) and (self.r.random() < live_bias or not len(self.all)):
            return self.live.choice(self.r)
        return self.all.choice(self.r)

    def draw(self) -> tuple[str, dict]:
        r = self.r
        if not len(self.all):
            kind = r.choice(("create_node", "insert", "insert_batch"))
        else:
            kind = r.choices(self.kinds, self.weights)[0]
            if kind in ("update_node", "delete_node") and not len(self.live):
                kind = "insert"
            if kind == "add_hnsw_link" and not len(self.indexed):
                kind = "init_hnsw"
        if kind in ("create_node", "create_node_list", "insert", "update_node"):
            v = random_vectors(self.rng, 1, self.dim, self.unit)[0]
            args = {"id": self.new_id(), "v": encode_floats(v), "text": random_text(r)}
            if kind == "update_node":
                args["old"] = self.live.choice(r)
            return kind, args
        if kind == "insert_batch":
            return kind, self.batch_args(r.randint(1, 20), r.choice((1, 1, 2, 4)))
        if kind == "add_edge":
            w = float(np.float32(r.uniform(0.05, 1.6)))
            return kind, {"s": self.pick_node(), "t": self.pick_node(), "w": w}
        if kind == "set_metadata":
            return kind, {"n": self.pick_node(), "k": r.choice(METADATA_KEYS),
                          "v": f"{self.seq}:" + random_text(r, empty=0.1)}
        if kind == "delete_node":
            return kind, {"n": self.pick_node(live_bias=0.95)}
        if kind == "init_hnsw":
            return kind, {"n": self.pick_node()}
        # add_hnsw_link
        return kind, {"n": self.indexed.choice(r), "level": r.choice((0, 0, 0, 1)),
                      "t": self.pick_node(), "d": float(np.float32(r.uniform(0.0, 2.0)))}

    def batch_args(self, n: int, threads: int = 1) -> dict:
        r = self.r
        data = random_vectors(self.rng, n, self.dim, self.unit)
        ids = [self.new_id() for _ in range(n)]
        mode = r.random()
        if mode < 0.3:
            texts = []
        elif mode < 0.6:
            texts = [random_text(r) for _ in range(r.randint(1, n))]
        else:
            texts = [random_text(r) for _ in range(n)]
        return {"ids": ids, "rows": n, "v": encode_floats(data), "texts": texts,
                "threads": threads}

    def call(self, kind: str, a: dict):
        e = self.e
        if kind == "create_node":
            return e.create_node(a["id"], decode_floats(a["v"]), a["text"])
        if kind == "create_node_list":
            return e.create_node_list(a["id"], decode_floats(a["v"]).tolist(), a["text"])
        if kind == "insert":
            return e.insert(a["id"], decode_floats(a["v"]), a["text"])
        if kind == "insert_batch":
            data = decode_floats(a["v"]).reshape(a["rows"], self.dim)
            return list(e.insert_batch(np.array(a["ids"], dtype=np.uint64), data, a["texts"],
                                       num_threads=a.get("threads", 1)))
        if kind == "update_node":
            return e.update_node(a["old"], a["id"], decode_floats(a["v"]), a["text"])
        if kind == "add_edge":
            return e.add_edge(a["s"], a["t"], a["w"])
        if kind == "set_metadata":
            return e.set_metadata(a["n"], a["k"], a["v"])
        if kind == "delete_node":
            return e.delete_node(a["n"])
        if kind == "init_hnsw":
            return e.init_hnsw(a["n"])
        if kind == "add_hnsw_link":
            return e.add_hnsw_link(a["n"], a["level"], a["t"], a["d"])
        raise ValueError(kind)

    def note(self, kind: str, a: dict, result) -> None:
        """Updates the child's own view of the nodes after a call returned."""
        made = []
        if kind in ("create_node", "create_node_list", "insert", "update_node"):
            made = [result]
        elif kind == "insert_batch":
            made = result
        for off in made:
            self.all.add(off)
            self.live.add(off)
            if kind != "create_node" and kind != "create_node_list":
                self.indexed.add(off)
        if kind == "update_node":
            self.live.discard(a["old"])
        elif kind == "delete_node":
            self.live.discard(a["n"])

    def run(self, deadline: float) -> None:
        self.emit({"t": "R"})
        first = self.big_rows > 0
        while time.monotonic() < deadline:
            self.seq += 1
            if first:
                kind, args = "insert_batch", self.batch_args(self.big_rows, self.big_threads)
                first = False
            else:
                kind, args = self.draw()
            self.emit({"t": "B", "s": self.seq, "op": kind, "a": args})
            t0 = time.perf_counter()
            try:
                result = self.call(kind, args)
            except Exception as err:  # reported to the parent as a failure
                self.emit({"t": "X", "s": self.seq, "err": f"{type(err).__name__}: {err}"})
                raise
            dt = time.perf_counter() - t0
            self.emit({"t": "E", "s": self.seq, "r": result, "dt": round(dt, 6)})
            self.note(kind, args, result)


def child_main(db: str, log: str, seed: int, state_path: str) -> int:
    with open(state_path, encoding="utf-8") as f:
        state = json.load(f)
    out = 1 if log == "-" else os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    engine = q.KVEngine(db, state["size"], METRICS[state["metric"]])
    # A child that is never killed stops by itself (and closes the database).
    _Writer(engine, state, seed, out).run(time.monotonic() + 60.0)
    return 0


def reopen_child_main(db: str, size: int, metric: str) -> int:
    """Opens the database (running the repair) so the parent can kill it there."""
    os.write(1, b'{"t":"O"}\n')
    t0 = time.perf_counter()
    engine = q.KVEngine(db, size, METRICS[metric])
    os.write(1, (json.dumps({"t": "P", "dt": time.perf_counter() - t0}) + "\n").encode())
    time.sleep(60)
    del engine
    return 0


# --- The model ------------------------------------------------------------------


@dataclass
class NodeM:
    id: int
    vec: bytes  # float32 values
    text: str
    indexed: bool  # wired by insert, insert_batch or update_node
    deleted: bool = False


@dataclass
class Model:
    """What the acknowledged operations (and the adopted effects of operations
    under way at a kill) have left in the database."""

    nodes: dict[int, NodeM] = field(default_factory=dict)
    meta: dict[int, dict[str, str]] = field(default_factory=dict)
    edges: dict[int, list[tuple[int, float]]] = field(default_factory=dict)
    hand_made: bool = False  # init_hnsw or add_hnsw_link has run (or may have)
    history: list[dict] = field(default_factory=list)

    def live(self) -> list[int]:
        return [o for o, n in self.nodes.items() if not n.deleted]

    def state_for_child(self) -> list[list]:
        return [[o, n.deleted, n.indexed] for o, n in self.nodes.items()]

    def _add(self, off, node: NodeM) -> None:
        if not isinstance(off, int) or off % 64 or off in self.nodes:
            raise HarnessError(f"the engine returned offset {off!r}, "
                               f"which is not a fresh node offset")
        self.nodes[off] = node

    def apply(self, ev: dict) -> None:
        """Applies one event {op, a, r} and records it in the history."""
        kind, a, r = ev["op"], ev.get("a", {}), ev.get("r")
        if kind in ("create_node", "create_node_list", "insert"):
            self._add(r, NodeM(a["id"], base64.b64decode(a["v"]), a["text"], kind == "insert"))
        elif kind == "insert_batch":
            vecs = decode_floats(a["v"]).reshape(a["rows"], -1)
            if not isinstance(r, list) or len(r) != a["rows"]:
                raise HarnessError(f"insert_batch of {a['rows']} rows returned {r!r}")
            for i, off in enumerate(r):
                text = a["texts"][i] if i < len(a["texts"]) else ""
                self._add(off, NodeM(a["ids"][i], vecs[i].tobytes(), text, True))
        elif kind == "update_node":
            self.nodes[a["old"]].deleted = True
            self._add(r, NodeM(a["id"], base64.b64decode(a["v"]), a["text"], True))
        elif kind == "delete_node":
            self.nodes[a["n"]].deleted = True
        elif kind == "add_edge":
            self.edges.setdefault(a["s"], []).append((a["t"], a["w"]))
        elif kind == "set_metadata":
            self.meta.setdefault(a["n"], {})[a["k"]] = a["v"]
        elif kind in ("init_hnsw", "add_hnsw_link", "hand_made"):
            self.hand_made = True
        else:
            raise HarnessError(f"unknown operation {kind!r}")
        self.history.append(ev)

    @classmethod
    def from_history(cls, events) -> "Model":
        m = cls()
        for ev in events:
            m.apply(ev)
        return m


class HarnessError(Exception):
    pass


# --- Reading the file ---------------------------------------------------------------


@dataclass
class FileNode:
    offset: int
    id: int
    deleted: bool
    links: int
    vec: bytes
    text: bytes
    edges: list[tuple[int, float]]


@dataclass
class FileView:
    header: "qc.Header"
    nodes: dict[int, FileNode]  # the node chain, by offset
    chain_problem: str | None
    data: bytes


def load_image(path: str) -> tuple[bytes, int]:
    """The file's bytes up to its write_offset, and the file's length."""
    image, length = qc.read_image(path)
    return bytes(image), length


def read_file(path: str) -> FileView:
    """Walks the node chain of the file with the checker's node rule and
    reads each node's id, tombstone, vector, text and edge list."""
    data, length = load_image(path)
    image = qc.FileImage(data, length)
    nodes: dict[int, FileNode] = {}
    problem = None
    chain, stop = image.chain_walk()
    for node in chain:
        edges = image.edges(node)
        if edges is None:
            problem = f"node {node.offset}: unsound edge list at {node.edges}"
            edges = []
        nodes[node.offset] = FileNode(node.offset, image.record_id(node),
                                      bool(node.flags & qc.TOMBSTONE), node.links,
                                      image.vector_bytes(node), image.text_bytes(node), edges)
    if stop:
        problem = f"the node chain reaches offset {stop}, which is not a node"
    return FileView(image.header, nodes, problem, data)


def level0_reachable(data: bytes, roots, dim: int, below: int | None = None,
                     counts: dict | None = None) -> set[int]:
    """Offsets reachable on level 0 from the roots, walking through nodes of
    the given dimension as a search does (tombstoned nodes included); with
    ``below``, only through nodes at smaller offsets."""
    image = qc.FileImage(data)
    limit = below if below is not None else len(data)
    seen = {r for r in roots if r and r < limit}
    todo = list(seen)
    while todo:
        node = image.node_at(todo.pop())
        if node is None or node.dimension != dim or not node.links:
            continue
        found = image.level_neighbours(node, 0)
        if counts is not None and found:
            counts["lists"] = counts.get("lists", 0) + 1
            counts["repeats"] = counts.get("repeats", 0) + (len(set(found)) != len(found))
        for n in found or ():
            if n not in seen and n < limit:
                seen.add(n)
                todo.append(n)
    return seen


def level0_in_links(data: bytes, target: int) -> list[int]:
    """Nodes of the chain whose level-0 list names target (for diagnoses)."""
    image = qc.FileImage(data)
    return [node.offset for node in image.chain()
            if node.links and target in (image.level_neighbours(node, 0) or ())]


def reach_at_kill(data: bytes, dim: int) -> set[int]:
    """Level-0 reachability in the image as the kill left it, from the entry
    point found there and from the recovery point's entry point, through
    the nodes below the recovery point only: the nodes the rollback removes
    (those of the operation under way) are no paths a repair must keep."""
    h = qc.FileImage(data).header
    roots = (h.entry_point, h.checkpoint_entry_point)
    return level0_reachable(data, roots, dim, below=h.checkpoint_write_offset)


# --- Verification ---------------------------------------------------------------------


def expected_self_distance(metric: str, v: np.ndarray) -> float:
    dot = float(np.dot(v.astype(np.float64), v.astype(np.float64)))
    return {"l2": 0.0, "cosine": 1.0 - dot, "ip": -dot}[metric]


def distance(metric: str, a: np.ndarray, b: np.ndarray) -> float:
    a64, b64 = a.astype(np.float64), b.astype(np.float64)
    if metric == "l2":
        return float(np.sum((a64 - b64) ** 2))
    dot = float(np.dot(a64, b64))
    return 1.0 - dot if metric == "cosine" else -dot


def expected_context(model: Model, start: int) -> list[int]:
    """The context manager's spreading activation, computed over the model:
    decay 0.8, threshold 0.1, depth 2, float32 arithmetic, best five."""
    f32 = np.float32
    decay, threshold = f32(0.8), f32(0.1)
    queue = [(start, f32(1.0), 0)]
    best = {start: f32(1.0)}
    candidates = []
    head = 0
    while head < len(queue):
        node, act, depth = queue[head]
        head += 1
        if depth >= 2 or threshold > act or node not in model.nodes:
            continue
        for target, weight in model.edges.get(node, ()):
            if target not in model.nodes:
                continue
            activation = f32(f32(act * f32(weight)) * decay)
            if target in best:
                if not activation > best[target]:
                    continue
            best[target] = activation
            queue.append((target, activation, depth + 1))
            candidates.append((target, activation))
    candidates.sort(key=lambda c: float(c[1]))  # stable, ascending
    candidates.reverse()
    return [c[0] for c in candidates[:5]]


class Failure(Exception):
    def __init__(self, problems: list[str]):
        super().__init__("\n".join(problems))
        self.problems = problems


@dataclass
class RoundLog:
    acked: list[dict]  # {op, a, r, dt}
    in_flight: dict | None  # {op, a} of the operation under way, if any
    errors: list[str]
    ready: bool
    lines: int


def parse_log(raw: bytes) -> RoundLog:
    """Whole lines only: a line the kill cut short is ignored."""
    pending: dict[int, dict] = {}
    acked, errors = [], []
    ready = False
    lines = raw.split(b"\n")
    complete = lines[:-1]
    last_b = None
    for line in complete:
        obj = json.loads(line)
        t = obj["t"]
        if t == "R":
            ready = True
        elif t == "B":
            pending[obj["s"]] = {"op": obj["op"], "a": obj["a"]}
            last_b = obj["s"]
        elif t == "E":
            op = pending.pop(obj["s"])
            acked.append({"op": op["op"], "a": op["a"], "r": obj["r"], "dt": obj["dt"]})
        elif t == "X":
            errors.append(f"operation {obj['s']} raised {obj['err']}")
    in_flight = pending.get(last_b) if last_b is not None else None
    if len(pending) > 1:
        errors.append(f"more than one operation without a result: {sorted(pending)}")
    return RoundLog(acked, in_flight, errors, ready, len(complete))


def describe_op(op: dict | None) -> str:
    if op is None:
        return "none (the kill fell between operations)"
    a = dict(op["a"])
    if "v" in a:
        a["v"] = f"<{len(base64.b64decode(a['v'])) // 4} floats>"
    if "texts" in a:
        a["texts"] = f"<{len(a['texts'])} texts>"
    if "ids" in a:
        a["ids"] = f"<{len(a['ids'])} ids>"
    if "text" in a and len(a["text"]) > 40:
        a["text"] = a["text"][:40] + "..."
    return f"{op['op']}({json.dumps(a, ensure_ascii=False)})"


@dataclass
class Verifier:
    """Verifies one reopened database against the model. ``engine`` is open on
    ``path``; the model already holds the round's acknowledged operations."""

    engine: object
    path: str
    model: Model
    metric: str
    dim: int
    in_flight: dict | None
    touched: set[int]
    rng: random.Random
    search_limit: int = 0  # 0: search every eligible node
    reach_before: set[int] | None = None  # level-0 reachability in the killed image
    killed_data: bytes | None = None
    strict_search: bool = False
    reach_single: set[int] | None = None  # after an uninterrupted repair of the killed image
    known_misses: set[int] = field(default_factory=set)  # missed in earlier rounds already
    problems: list[str] = field(default_factory=list)
    index_problems: list[str] = field(default_factory=list)
    list_counts: dict = field(default_factory=dict)  # level-0 lists walked, with repeats
    orphans: int = 0  # live inserted nodes unreachable before and after the kill
    misses: int = 0  # searches that did not return their node first (tolerated kinds)
    reachable_misses: int = 0
    missed: set[int] = field(default_factory=set)
    outcome: str = "none"
    searches: int = 0
    contexts: int = 0

    def fail(self, message: str) -> None:
        if len(self.problems) < 60:
            self.problems.append(message)

    def fail_index(self, message: str) -> None:
        """A loss of searchability only: the data and the model stay sound."""
        if len(self.index_problems) < 60:
            self.index_problems.append(message)

    def run(self) -> None:
        e = self.engine
        if not e.is_valid():
            self.fail("is_valid() is false right after the reopening")
        report = qc.check_file(self.path)
        if not report.ok:
            for v in report.violations[:20]:
                self.fail(f"quarnel_check: {v}")
        view = read_file(self.path)
        if view.chain_problem:
            self.fail(view.chain_problem)
        self.resolve_in_flight(view)
        self.check_nodes(view)
        self.check_metadata()
        self.check_edges(view)
        self.check_counts()
        reach_after = self.check_reachability(view)
        self.check_searches(view, reach_after)
        self.check_contexts()

    # -- the operation under way --

    def matches(self, fn: FileNode | None, node_id: int, vec: bytes, text: str) -> bool:
        return (fn is not None and fn.id == node_id and fn.vec == vec
                and fn.text == text.encode("utf-8"))

    def resolve_in_flight(self, view: FileView) -> None:
        m, op = self.model, self.in_flight
        extras = sorted(set(view.nodes) - set(m.nodes))
        kind = op["op"] if op else None
        a = op["a"] if op else {}
        adopted: list[dict] = []
        if kind in ("create_node", "create_node_list", "insert", "update_node"):
            old_deleted = False
            if kind == "update_node" and a["old"] in view.nodes:
                old_deleted = view.nodes[a["old"]].deleted
            if len(extras) == 1 and self.matches(view.nodes[extras[0]], a["id"],
                                                 base64.b64decode(a["v"]), a["text"]):
                if kind == "update_node" and not old_deleted:
                    self.fail(f"update_node's new node {extras[0]} exists but the old node "
                              f"{a['old']} is not deleted")
                adopted.append({"op": kind, "a": a, "r": extras[0]})
                extras = []
            elif kind == "update_node" and old_deleted and not m.nodes[a["old"]].deleted:
                adopted.append({"op": "delete_node", "a": {"n": a["old"]}, "r": None})
        elif kind == "insert_batch":
            rows = a["rows"]
            vecs = decode_floats(a["v"]).reshape(rows, -1)
            if len(extras) == rows and all(
                self.matches(view.nodes[x], a["ids"][i], vecs[i].tobytes(),
                             a["texts"][i] if i < len(a["texts"]) else "")
                for i, x in enumerate(extras)
            ):
                adopted.append({"op": kind, "a": a, "r": extras})
                extras = []
            elif extras:
                self.fail(f"insert_batch of {rows} rows under way: {len(extras)} new nodes "
                          f"on the chain (all or none expected)")
        elif kind == "delete_node":
            fn = view.nodes.get(a["n"])
            if fn is not None and fn.deleted and not m.nodes[a["n"]].deleted:
                adopted.append({"op": kind, "a": a, "r": None})
        elif kind == "set_metadata":
            if a["n"] in view.nodes:
                now = dict(self.engine.get_all_metadata(a["n"]))
                if a["k"] in now and now[a["k"]] == a["v"] and \
                        m.meta.get(a["n"], {}).get(a["k"]) != a["v"]:
                    adopted.append({"op": kind, "a": a, "r": None})
        elif kind == "add_edge":
            fn = view.nodes.get(a["s"])
            if fn is not None and fn.edges == m.edges.get(a["s"], []) + [(a["t"], a["w"])]:
                adopted.append({"op": kind, "a": a, "r": None})
        elif kind in ("init_hnsw", "add_hnsw_link"):
            adopted.append({"op": "hand_made", "a": {}, "r": None})
        for x in extras:
            fn = view.nodes[x]
            self.fail(f"node {x} (id {fn.id}) is on the chain but no acknowledged operation "
                      f"made it, nor the one under way ({describe_op(op)})")
            # Keep checking the rest: take it into the model as it is.
        for ev in adopted:
            m.apply(ev)
        self.outcome = "applied" if adopted else ("none" if op is None else "not applied")

    # -- the checks --

    def check_nodes(self, view: FileView) -> None:
        e, m = self.engine, self.model
        for off, n in m.nodes.items():
            fn = view.nodes.get(off)
            if fn is None:
                self.fail(f"node {off} (id {n.id}) is acknowledged but not on the node chain")
                continue
            if fn.id != n.id:
                self.fail(f"node {off}: id {fn.id} in the file, {n.id} acknowledged")
            if fn.vec != n.vec:
                self.fail(f"node {off}: the vector in the file differs from the acknowledged one")
            if fn.text != n.text.encode("utf-8"):
                self.fail(f"node {off}: the text in the file differs from the acknowledged one")
            if fn.deleted != n.deleted:
                self.fail(f"node {off}: tombstone {fn.deleted} in the file, {n.deleted} expected")
            if not m.hand_made and n.indexed != (fn.links != 0):
                self.fail(f"node {off}: links field {fn.links}, indexed={n.indexed} expected")
            try:
                vec = e.get_vector(off).tobytes()
            except RuntimeError as err:
                self.fail(f"node {off}: get_vector raised {err}")
                continue
            if vec != n.vec:
                self.fail(f"node {off}: get_vector differs from the acknowledged vector")
            text = e.get_text(off)
            if text != n.text:
                self.fail(f"node {off}: get_text {text[:40]!r} differs from {n.text[:40]!r}")
            if e.is_deleted(off) != n.deleted:
                self.fail(f"node {off}: is_deleted() is {not n.deleted}, {n.deleted} expected")

    def check_metadata(self) -> None:
        e, m = self.engine, self.model
        for off in m.nodes:
            want = m.meta.get(off, {})
            got_list = e.get_all_metadata(off)
            got = dict(got_list)
            if len(got) != len(got_list):
                self.fail(f"node {off}: get_all_metadata repeats a key: {got_list}")
            if got != want:
                self.fail(f"node {off}: metadata {got} differs from the acknowledged {want}")
                continue
            for k, v in want.items():
                if e.get_metadata(off, k) != v:
                    self.fail(f"node {off}: get_metadata({k!r}) differs from {v!r}")

    def check_edges(self, view: FileView) -> None:
        m = self.model
        for off, fn in view.nodes.items():
            if off not in m.nodes:
                continue
            want = m.edges.get(off, [])
            if fn.edges == want:
                continue
            prefix = fn.edges[: len(want)] == want
            more, less = "..." if len(fn.edges) > 8 else "", "..." if len(want) > 8 else ""
            self.fail(f"node {off}: edge list in the file {fn.edges[:8]}{more} "
                      f"({len(fn.edges)} edges) but the acknowledged edges are "
                      f"{want[:8]}{less} ({len(want)} edges)"
                      + ("; they are a prefix of it" if prefix else "; not a prefix"))

    def check_counts(self) -> None:
        e, m = self.engine, self.model
        live = set(m.live())
        if e.total_count() != len(m.nodes):
            self.fail(f"total_count() {e.total_count()}, model {len(m.nodes)}")
        if e.count() != len(live):
            self.fail(f"count() {e.count()}, model {len(live)}")
        got = e.get_all_node_offsets()
        if len(got) != len(set(got)) or set(got) != live:
            self.fail(f"get_all_node_offsets(): {len(set(got) - live)} unexpected, "
                      f"{len(live - set(got))} missing live nodes")

    def check_reachability(self, view: FileView) -> set[int] | None:
        """No live inserted node that a search could reach at the kill may be
        unreachable after the repair (level 0, from the entry point)."""
        m = self.model
        if m.hand_made:
            return None
        reach = level0_reachable(view.data, (view.header.entry_point,), self.dim,
                                 counts=self.list_counts)
        if self.reach_before is None:
            return reach
        for off, n in m.nodes.items():
            if not n.indexed or n.deleted or off in reach:
                continue
            if off in self.reach_before:
                before = level0_in_links(self.killed_data, off) if self.killed_data else "?"
                self.fail_index(
                    f"node {off} (acknowledged, live, inserted) was reachable on level 0 at the "
                    f"kill but is not after the repair; level-0 in-links at the kill: {before}, "
                    f"after the repair: {level0_in_links(view.data, off)}")
            elif self.reach_single is not None and off in self.reach_single:
                self.fail_index(
                    f"node {off} (acknowledged, live, inserted) is reachable on level 0 after an "
                    f"uninterrupted repair of the killed image, but not after the repair that "
                    f"was killed and run again")
            else:
                self.orphans += 1
        return reach

    def check_searches(self, view: FileView, reach: set[int] | None) -> None:
        e, m = self.engine, self.model
        eligible = [o for o, n in m.nodes.items() if n.indexed and not n.deleted]
        if self.search_limit and len(eligible) > self.search_limit:
            recent = [o for o in eligible if o in self.touched]
            rest = [o for o in eligible if o not in self.touched]
            eligible = recent + self.rng.sample(rest, max(0, self.search_limit - len(recent)))
        live = {o for o, n in m.nodes.items() if not n.deleted}
        searched = 0
        for off in eligible:
            v = np.frombuffer(m.nodes[off].vec, dtype=np.float32).copy()
            hits = e.search_knn(v, 3, 200)
            self.searches += 1
            searched += 1
            for rank, (node, d) in enumerate(hits):
                if node not in live:
                    self.fail(f"search for node {off}: result {rank} is {node}, not a live node")
                    continue
                want = distance(self.metric, v, np.frombuffer(m.nodes[node].vec, dtype=np.float32))
                if abs(d - want) > 1e-4 * max(1.0, abs(want)):
                    self.fail(f"search for node {off}: distance {d} to {node}, {want} computed")
            if [d for _, d in hits] != sorted(d for _, d in hits):
                self.fail(f"search for node {off}: results not in ascending order {hits}")
            if m.hand_made:
                continue  # hand-made links may hide nodes legitimately
            selfd = expected_self_distance(self.metric, v)
            if hits and hits[0][0] == off and abs(hits[0][1] - selfd) <= 1e-4:
                continue
            reachable = reach is not None and off in reach
            message = (f"search_knn(own vector of node {off}, k=3, ef=200) returned {hits}; "
                       f"expected ({off}, {selfd:.3g}) first; the node is "
                       f"{'reachable' if reachable else 'NOT reachable'} on level 0 from entry "
                       f"point {view.header.entry_point}")
            if self.strict_search:
                self.fail_index(message)
                continue
            # Ordinary writes also leave a few nodes without in-links, or hard
            # to reach: such misses are counted; a node that the repair made
            # unreachable is a failure of check_reachability.
            self.misses += 1
            self.reachable_misses += reachable
            self.missed.add(off)
        new = len(self.missed - self.known_misses)
        if searched and new > max(5, 0.02 * searched):
            self.fail_index(f"search_knn missed {new} more of {searched} live inserted nodes than "
                            f"in earlier rounds, far above the rate of ordinary writes")

    def check_contexts(self) -> None:
        e, m = self.engine, self.model
        sources = [o for o, lst in m.edges.items() if lst]
        recent = [o for o in sources if o in self.touched]
        rest = [o for o in sources if o not in self.touched]
        chosen = recent[:50] + self.rng.sample(rest, min(len(rest), 50))
        cm = q.ContextManager(e)
        for off in chosen:
            cm.observe(off)
            got = cm.get_context()
            self.contexts += 1
            want = expected_context(m, off)
            if any(x not in m.nodes for x in got):
                self.fail(f"context of node {off}: members {got} are not all nodes")
            elif got != want:
                self.fail(f"context of node {off}: {got}, computed from the edges {want}")
        del cm


# --- The parent -------------------------------------------------------------------------


@dataclass
class Stats:
    rounds: int = 0
    kills: int = 0
    acked: int = 0
    verified: int = 0
    in_flight: dict = field(default_factory=dict)  # kind -> [applied, not applied]
    big_rounds: int = 0
    big_killed_inside: int = 0
    threaded_killed_inside: int = 0  # kills inside a batch linked on several threads
    threaded_big_rounds: int = 0
    repair_kill_rounds: int = 0
    repair_killed_inside: int = 0
    rolled_back: int = 0  # kills after which the rollback discarded bytes
    nodes_cut_rounds: int = 0
    nodes_cut: int = 0
    repair_wrote: int = 0  # reopenings whose repair allocated (salvage or rewiring)
    repair_seconds: list = field(default_factory=list)  # reopenings after a rollback with work
    searches: int = 0
    contexts: int = 0
    search_misses: int = 0
    reachable_misses: int = 0
    orphans_max: int = 0
    repeat_share_max: float = 0.0  # level-0 lists naming a node twice, after a reopening
    databases: int = 0
    failures: int = 0
    data_failures: int = 0
    index_failures: int = 0
    kinds: dict = field(default_factory=dict)  # failure kind -> rounds
    seconds: float = 0.0

    def lines(self) -> list[str]:
        inflight = ", ".join(f"{k} {v[0]}/{v[0] + v[1]}"
                             for k, v in sorted(self.in_flight.items()))
        return [
            f"kills survived:            {self.kills - self.failures} of {self.kills} "
            f"({self.databases} databases, {self.seconds:.0f} s)",
            f"operations acknowledged:   {self.acked}",
            f"operations verified:       {self.verified}",
            f"under way at the kill:     {inflight or '-'} (taken effect/all)",
            f"big batches killed inside: {self.big_killed_inside} of {self.big_rounds} "
            f"big-batch rounds",
            f"threaded batches killed:   {self.threaded_killed_inside} kills inside a batch "
            f"linked on several threads ({self.threaded_big_rounds} threaded big-batch rounds)",
            f"kills during the repair:   {self.repair_killed_inside} inside the opening, "
            f"of {self.repair_kill_rounds} tried",
            f"repairs with work:         rollback discarded bytes after {self.rolled_back} kills; "
            f"nodes cut after {self.nodes_cut_rounds} kills ({self.nodes_cut} nodes); "
            f"repair allocated after {self.repair_wrote} kills",
            "reopening after a rollback: " + (
                f"median {1000 * median(self.repair_seconds):.1f} ms, "
                f"max {1000 * max(self.repair_seconds):.1f} ms"
                if self.repair_seconds else "-"),
            f"searches verified:         {self.searches}; contexts verified: {self.contexts}",
            f"ordinary index misses:     {self.search_misses} searches missed their node "
            f"({self.reachable_misses} of them reachable); at most {self.orphans_max} live "
            f"inserted nodes without level-0 path before and after a kill; up to "
            f"{100 * self.repeat_share_max:.1f}% of reachable level-0 lists name a node twice",
            f"failures:                  {self.failures}"
            + (f" ({self.data_failures} of data, {self.index_failures} of searchability only)"
               if self.failures else ""),
            *(f"  {n:5d} x {kind}" for kind, n in sorted(self.kinds.items(), key=lambda x: -x[1])),
        ]


FAILURE_KINDS = (
    ("bytes of free space", "the repair took the database's free space"),
    ("is acknowledged but not on the node chain", "acknowledged nodes lost from the chain"),
    ("was reachable on level 0 at the kill", "acknowledged node made unreachable by the repair"),
    ("killed and run again", "node lost by a repair that was killed and run again"),
    ("missed", "search misses far above the ordinary rate"),
    ("quarnel_check", "quarnel_check violation"),
    ("edge list", "edge list differs"),
    ("metadata", "metadata differs"),
    ("tombstone", "tombstone differs"),
    ("vector", "vector differs"),
    ("text", "text differs"),
    ("ended by itself", "a child ended by itself"),
    ("reopening raised", "the reopening refused the database"),
    ("raised", "an operation or check raised"),
)


def failure_kind(message: str) -> str:
    for needle, kind in FAILURE_KINDS:
        if needle in message:
            return kind
    return message[:70]


def default_workdir() -> str:
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return shm
    return tempfile.gettempdir()


def copy_image(src: str, dst: str) -> None:
    """Copies the file's allocated prefix and keeps its length (sparse tail)."""
    data, length = load_image(src)
    with open(dst, "wb") as f:
        f.write(data)
        f.truncate(length)


def nodes_above(data: bytes) -> int:
    """Nodes at the head of the image's chain at or above the recovery
    point: those the rollback will cut (the chain runs from the newest node
    down)."""
    image = qc.FileImage(data)
    return sum(1 for _ in itertools.takewhile(
        lambda node: node.offset >= image.header.checkpoint_write_offset, image.chain()))


def header_of(path: str) -> qc.FileImage:
    """The file's header alone, as a FileImage (``.header``, ``.checksum_valid()``)."""
    with open(path, "rb") as f:
        return qc.FileImage(f.read(qc.HEADER_SIZE))


def child_env() -> dict:
    env = dict(os.environ)
    paths = [str(Path(q.__file__).resolve().parent), str(Path(qc.__file__).resolve().parent.parent)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


class Harness:
    def __init__(self, args):
        self.args = args
        self.r = random.Random(args.seed)
        self.stats = Stats()
        self.env = child_env()
        base = args.workdir or default_workdir()
        self.workdir = tempfile.mkdtemp(prefix=f"quarnel-crash-{args.seed}-", dir=base)
        # Seconds a big batch takes, by thread count; learnt as the run goes.
        self.big_estimate: dict[int, float] = {}
        self.big_threads = 1
        self.open_estimate = 0.005  # seconds a reopening with repair takes
        self.repair_killed = False  # this round's reopening was killed inside its repair
        self.out = sys.stdout
        self.new_database()

    def say(self, text: str) -> None:
        if not self.args.quiet:
            print(text, file=self.out, flush=True)

    def new_database(self) -> None:
        a = self.args
        self.stats.databases += 1
        n = self.stats.databases
        self.metric = a.metric if a.metric != "all" else METRIC_CYCLE[(n - 1) % 3]
        self.dim = a.dim or self.r.randint(8, 16)
        self.db = os.path.join(self.workdir, f"db{n}.qdb")
        if os.path.exists(self.db):
            os.remove(self.db)
        self.model = Model()
        self.segment_round = 0
        self.start_over = False
        self.known_misses: set[int] = set()
        self.segment_rounds = a.segment or a.rounds
        self.say(f"database {n}: {self.db} metric {self.metric} dim {self.dim}")

    # -- one round --

    def run_round(self, rnd: int) -> None:
        a, st = self.args, self.stats
        if self.start_over or self.segment_round >= self.segment_rounds or (
            os.path.exists(self.db) and header_of(self.db).header.write_offset > a.size // 2
        ):
            self.new_database()
        hand_start = int(self.segment_rounds * 0.8)
        big = self.r.random() < a.big_batch_rate
        self.big_threads = self.r.choice((0, 2, 4)) if self.r.random() < a.threaded_rate else 1
        hand_made = self.segment_round >= hand_start and self.r.random() < 0.5
        seed = round_seed(a.seed, rnd)
        state = {"size": a.size, "metric": self.metric, "dim": self.dim,
                 "hand_made": hand_made, "big_rows": a.big_rows if big else 0,
                 "big_threads": self.big_threads,
                 "nodes": self.model.state_for_child()}
        state_path = os.path.join(self.workdir, "state.json")
        with open(state_path, "w", encoding="utf-8") as f:
            f.write(json.dumps(state, separators=(",", ":")))
        history_mark = len(self.model.history)

        raw, err_path, died = self.run_writer(rnd, seed, state_path, big)
        log_path = os.path.join(self.workdir, "round.log")
        with open(log_path, "wb") as f:
            f.write(raw)
        log = parse_log(raw)
        st.kills += 1
        problems = list(log.errors)
        if died:
            problems.append(died)
        elif not log.ready:
            problems.append("the writer child did not get to open the database")
        if big:
            st.big_rounds += 1
            st.threaded_big_rounds += self.big_threads != 1
            if log.in_flight and log.in_flight["op"] == "insert_batch" and \
                    log.in_flight["a"]["rows"] == a.big_rows:
                st.big_killed_inside += 1
        if log.in_flight and log.in_flight["op"] == "insert_batch" and \
                log.in_flight["a"].get("threads", 1) != 1:
            st.threaded_killed_inside += 1
        for ev in log.acked:
            if ev["op"] == "insert_batch" and ev["a"]["rows"] == a.big_rows and big:
                self.big_estimate[self.big_threads] = ev["dt"]

        # The killed image, kept for a failure report.
        killed_path = os.path.join(self.workdir, "killed.qdb")
        if not os.path.exists(self.db):
            problems.append("the writer child did not create the database")
            self.report_failure(rnd, seed, log, problems, [], err_path, None, history_mark)
            raise Failure(problems)
        copy_image(self.db, killed_path)
        killed_image, _ = load_image(killed_path)
        before = qc.FileImage(killed_image).header
        reach_before, killed_data = (None, None) if self.model.hand_made else \
            (reach_at_kill(killed_image, self.dim), killed_image)
        if before.write_offset > before.checkpoint_write_offset:
            st.rolled_back += 1
        cut = nodes_above(killed_image)
        if cut:
            st.nodes_cut_rounds += 1
            st.nodes_cut += cut

        repair_kill = self.r.random() < a.repair_kill_rate * (2 if big else 1)
        reach_single = None
        self.repair_killed = False
        if repair_kill and not problems:
            st.repair_kill_rounds += 1
            if not self.model.hand_made:
                reach_single = self.reach_after_one_repair(killed_path)
            inside, trouble = self.kill_during_reopen()
            st.repair_killed_inside += inside
            self.repair_killed = inside
            if trouble:
                problems.append(trouble)

        in_flight = log.in_flight
        if in_flight:
            cell = st.in_flight.setdefault(in_flight["op"], [0, 0])
        try:
            for ev in log.acked:
                self.model.apply({"op": ev["op"], "a": ev["a"], "r": ev["r"]})
        except HarnessError as err:
            problems.append(str(err))
        touched = self.touched(log)

        verifier = engine = None
        index_problems: list[str] = []
        if not problems:
            t0 = time.perf_counter()
            try:
                engine = q.KVEngine(self.db, a.size, METRICS[self.metric])
            except Exception as err:
                problems.append(f"the reopening raised {type(err).__name__}: {err}")
                engine = None
        if engine is not None:
            opened = time.perf_counter() - t0
            if before.write_offset > before.checkpoint_write_offset:
                self.open_estimate = 0.8 * self.open_estimate + 0.2 * opened
                st.repair_seconds.append(opened)
            after = header_of(self.db).header
            if after.write_offset > before.checkpoint_write_offset and \
                    after.write_offset > before.write_offset:
                st.repair_wrote += 1
            # The repair may allocate (salvaged lists, new link blocks), but
            # never on the scale of the database itself.
            allowance = max(16 << 20, before.write_offset - qc.HEADER_SIZE)
            if after.write_offset > before.write_offset + allowance:
                problems.append(
                    f"the reopening left write_offset at {after.write_offset} (file_size "
                    f"{after.file_size}); the kill left it at {before.write_offset}: the repair "
                    f"took {after.write_offset - before.write_offset} bytes of free space")
            verifier = Verifier(engine, self.db, self.model, self.metric, self.dim, in_flight,
                                touched, random.Random(seed), a.search_limit,
                                reach_before, killed_data, a.strict_search, reach_single,
                                self.known_misses)
            try:
                verifier.run()
            except Exception:  # a crash of the checks is a failure too
                verifier.fail("verification raised:\n" + traceback.format_exc(limit=6))
            problems += verifier.problems
            index_problems = verifier.index_problems
            st.searches += verifier.searches
            st.contexts += verifier.contexts
            st.search_misses += verifier.misses
            self.known_misses |= verifier.missed
            st.reachable_misses += verifier.reachable_misses
            st.orphans_max = max(st.orphans_max, verifier.orphans)
            lc = verifier.list_counts
            if lc.get("lists"):
                st.repeat_share_max = max(st.repeat_share_max, lc["repeats"] / lc["lists"])
            del engine, verifier.engine
            gc.collect()
            closed = header_of(self.db)
            h, valid = closed.header, closed.checksum_valid()
            if h.state_bits != qc.CLEAN_SHUTDOWN or not valid:
                problems.append(f"after closing: state bits {h.state_bits}, checksum "
                                f"{'valid' if valid else 'stale'}")
        if in_flight and verifier is not None:
            cell[0 if verifier.outcome == "applied" else 1] += 1

        if problems or index_problems:
            self.report_failure(rnd, seed, log, problems, index_problems, err_path, killed_path,
                                history_mark)
            if problems:
                st.data_failures += 1
            else:
                st.index_failures += 1
            if not a.keep_going:
                raise Failure(problems + index_problems)
            if problems:
                self.start_over = True  # the model no longer describes the file
        st.acked += len(log.acked)
        if not problems:
            st.verified += len(log.acked) + (1 if in_flight else 0)
        st.rounds += 1
        self.segment_round += 1

    @staticmethod
    def touched(log: RoundLog) -> set[int]:
        out: set[int] = set()
        for ev in log.acked:
            r = ev["r"]
            if isinstance(r, list):
                out.update(r)
            elif isinstance(r, int):
                out.add(r)
            for k in ("s", "n", "old"):
                if k in ev["a"]:
                    out.add(ev["a"][k])
        return out

    def run_writer(self, rnd: int, seed: int, state_path: str, big: bool):
        """Runs the writer child and kills it; returns its output, the path of
        its stderr, and a problem when it ended otherwise than by the kill."""
        err_path = os.path.join(self.workdir, "child.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, str(Path(__file__).resolve()), "--child", self.db, "-",
                 str(seed), "--state", state_path],
                stdout=subprocess.PIPE, stderr=err, env=self.env)
        fd = proc.stdout.fileno()
        buf = bytearray()
        deadline = None
        startup_limit = time.monotonic() + 60
        kill_delay = self.r.uniform(0.005, 0.2)
        big_delay = self.r.uniform(0.0, 1.25 * self.big_estimate.get(self.big_threads, 0.15))
        killed = stuck = False
        try:
            while True:
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    os.kill(proc.pid, signal.SIGKILL)
                    killed = True
                    break
                timeout = (deadline if deadline is not None else startup_limit) - now
                if timeout <= 0:  # never got ready
                    os.kill(proc.pid, signal.SIGKILL)
                    stuck = True
                    break
                ready, _, _ = select.select([fd], [], [], timeout)
                if not ready:
                    continue
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break  # the child ended by itself
                buf += chunk
                if deadline is None:
                    lines = bytes(buf).split(b"\n")
                    if big:
                        if len(lines) >= 3:  # R, then the whole B line of the big batch
                            deadline = time.monotonic() + big_delay
                    elif len(lines) >= 2:  # the whole R line
                        deadline = time.monotonic() + kill_delay
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    break
                buf += chunk
        finally:
            if proc.poll() is None and not killed:
                os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        died = None
        if stuck:
            died = "the writer child did not get ready within 60 s"
        elif not killed or proc.returncode != -signal.SIGKILL:
            with open(err_path, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            died = (f"the writer child ended by itself (status {proc.returncode}) "
                    f"before the kill:\n{tail}")
        return bytes(buf), err_path, died

    def reach_after_one_repair(self, killed_path: str) -> set[int]:
        """Level-0 reachability after an uninterrupted repair of a copy of the
        killed image: what a repair that is killed and run again must match."""
        copy = os.path.join(self.workdir, "single.qdb")
        copy_image(killed_path, copy)
        engine = q.KVEngine(copy, self.args.size, METRICS[self.metric])
        del engine
        gc.collect()
        data, _ = load_image(copy)
        h = qc.FileImage(data).header
        os.remove(copy)
        return level0_reachable(data, (h.entry_point,), self.dim)

    def kill_during_reopen(self) -> tuple[bool, str | None]:
        """Reopens in a child and kills it while it opens. Returns whether the
        kill landed before the opening (and its repair) had finished, and a
        problem when the child failed by itself."""
        err_path = os.path.join(self.workdir, "reopen.err")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, str(Path(__file__).resolve()), "--reopen-child", self.db,
                 str(self.args.size), self.metric],
                stdout=subprocess.PIPE, stderr=err, env=self.env)
        fd = proc.stdout.fileno()
        buf = bytearray()
        delay = self.r.uniform(0.0, 1.3 * self.open_estimate)
        try:
            while b"\n" not in buf:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                buf += chunk
            if b"\n" in buf:
                time.sleep(delay)
            os.kill(proc.pid, signal.SIGKILL)
            while True:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                buf += chunk
        finally:
            proc.wait()
            proc.stdout.close()
        if proc.returncode != -signal.SIGKILL:
            with open(err_path, "rb") as f:
                tail = f.read()[-2000:].decode(errors="replace")
            return False, (f"the reopening child ended by itself (status {proc.returncode}) "
                           f"before the kill:\n{tail}")
        return b'"P"' not in buf, None

    # -- failures --

    def report_failure(self, rnd, seed, log, problems, index_problems, err_path, killed_path,
                       history_mark):
        st = self.stats
        st.failures += 1
        for kind in {failure_kind(p) for p in problems + index_problems}:
            st.kinds[kind] = st.kinds.get(kind, 0) + 1
        if st.failures > self.args.keep_failures:
            print(f"FAILURE in round {rnd}: {(problems + index_problems)[0][:300]} (not kept)",
                  file=self.out, flush=True)
            return
        keep = os.path.join(self.workdir, f"failure-round{rnd}")
        os.makedirs(keep, exist_ok=True)
        if killed_path:
            shutil.copy(killed_path, os.path.join(keep, "killed.qdb"))
        if os.path.exists(self.db):
            copy_image(self.db, os.path.join(keep, "reopened.qdb"))
        shutil.copy(os.path.join(self.workdir, "round.log"), os.path.join(keep, "round.log"))
        if os.path.exists(err_path):
            shutil.copy(err_path, os.path.join(keep, "child.err"))
        with open(os.path.join(keep, "history.jsonl"), "w", encoding="utf-8") as f:
            for ev in self.model.history[:history_mark]:
                f.write(json.dumps(ev, ensure_ascii=False) + "\n")
        meta = {"seed": self.args.seed, "round": rnd, "child_seed": seed, "metric": self.metric,
                "dim": self.dim, "size": self.args.size, "database": self.stats.databases,
                "segment_round": self.segment_round, "strict_search": self.args.strict_search,
                "repair_killed": self.repair_killed}
        with open(os.path.join(keep, "meta.json"), "w", encoding="utf-8") as f:
            json.dump(meta, f, indent=1)
        print("\n".join([
            "",
            f"FAILURE in round {rnd} (seed {self.args.seed}, child seed {seed}, database "
            f"{self.stats.databases}, its round {self.segment_round}, metric {self.metric}, "
            f"dim {self.dim})",
            f"  operations acknowledged this round: {len(log.acked)}",
            f"  operation under way at the kill: {describe_op(log.in_flight)}",
            "  what differed:",
            *(f"    - {p}" for p in problems[:30]),
            *(f"    - [searchability] {p}" for p in index_problems[:30]),
            *(["  the reopening was killed during its repair before the harness reopened"]
              if self.repair_killed else []),
            f"  kept in {keep}: killed.qdb (the file as the kill left it), reopened.qdb, "
            f"round.log, history.jsonl (the model before the round), meta.json",
            f"  verify again: {sys.executable} {Path(__file__).resolve()} --replay {keep}",
        ]), file=self.out, flush=True)

    def run(self) -> int:
        t0 = time.monotonic()
        status = 0
        try:
            for rnd in range(self.args.rounds):
                self.run_round(rnd)
                if self.args.progress and (rnd + 1) % self.args.progress == 0:
                    self.stats.seconds = time.monotonic() - t0
                    self.say(f"round {rnd + 1}: " + "; ".join(
                        s.split(":", 1)[0] + ":" + s.split(":", 1)[1].strip()[:60]
                        for s in self.stats.lines()[:3] + self.stats.lines()[5:6]))
        except Failure:
            pass
        status = 1 if self.stats.failures else 0
        self.stats.seconds = time.monotonic() - t0
        for line in self.stats.lines():
            print(line, file=self.out, flush=True)
        if status == 0 and not self.args.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        else:
            print(f"work directory kept: {self.workdir}", file=self.out, flush=True)
        return status


def replay(keep: str) -> int:
    """Verifies a kept failure again: the killed image is reopened (on a copy)
    and checked against the model rebuilt from the history and the round's log."""
    with open(os.path.join(keep, "meta.json"), encoding="utf-8") as f:
        meta = json.load(f)
    with open(os.path.join(keep, "history.jsonl"), encoding="utf-8") as f:
        model = Model.from_history(json.loads(line) for line in f if line.strip())
    with open(os.path.join(keep, "round.log"), "rb") as f:
        log = parse_log(f.read())
    for ev in log.acked:
        model.apply({"op": ev["op"], "a": ev["a"], "r": ev["r"]})
    work = tempfile.mkdtemp(prefix="quarnel-replay-", dir=default_workdir())
    path = os.path.join(work, "replay.qdb")
    copy_image(os.path.join(keep, "killed.qdb"), path)
    engine = q.KVEngine(path, meta["size"], METRICS[meta["metric"]])
    killed_data, _ = load_image(os.path.join(keep, "killed.qdb"))
    reach_before = reach_at_kill(killed_data, meta["dim"])
    v = Verifier(engine, path, model, meta["metric"], meta["dim"], log.in_flight,
                 Harness.touched(log), random.Random(meta["child_seed"]), 0,
                 reach_before, killed_data, meta.get("strict_search", False))
    v.run()
    print(f"round {meta['round']} (seed {meta['seed']}): operation under way "
          f"{describe_op(log.in_flight)}; {len(log.acked)} acknowledged this round")
    if meta.get("repair_killed"):
        print("  note: in the run, a reopening was killed during its repair first; this replay "
              "repairs once, without that kill")
    found = log.errors + v.problems + [f"[searchability] {p}" for p in v.index_problems]
    for p in found:
        print(f"  - {p}")
    print("verified: no difference" if not found else
          f"{len(found)} difference(s); replayed file {path}")
    return 1 if found else 0


def control(args) -> int:
    """The writer's operations without any kill, for the ordinary miss rate."""
    metric = args.metric if args.metric != "all" else "l2"
    dim = args.dim or 16
    base = args.workdir or default_workdir()
    work = tempfile.mkdtemp(prefix="quarnel-control-", dir=base)
    path = os.path.join(work, "control.qdb")
    engine = q.KVEngine(path, args.size, METRICS[metric])
    state = {"dim": dim, "metric": metric, "nodes": [], "hand_made": False, "big_rows": 0}
    null = os.open(os.devnull, os.O_WRONLY)
    writer = _Writer(engine, state, args.seed, null)
    for _ in range(args.control):
        kind, a = writer.draw()
        writer.note(kind, a, writer.call(kind, a))
    os.close(null)
    data, _ = load_image(path)
    h = qc.FileImage(data).header
    reach = level0_reachable(data, (h.entry_point,), dim)
    live = [o for o in writer.indexed.items if o in writer.live.where]
    missed = [o for o in live
              if engine.search_knn(engine.get_vector(o).copy(), 1, 200)[0][0] != o]
    orphans = [o for o in live if o not in reach]
    print(f"control (no kills): metric {metric}, dim {dim}, seed {args.seed}, "
          f"{args.control} operations: {len(live)} live inserted nodes, "
          f"{len(orphans)} without a level-0 path from the entry point, "
          f"{len(missed)} missed by search_knn(own vector, k=1, ef=200)")
    for o in missed[:5]:
        print(f"  missed node {o}: level-0 in-links {level0_in_links(data, o)}, "
              f"{'reachable' if o in reach else 'unreachable'}")
    del writer, engine
    gc.collect()
    shutil.rmtree(work, ignore_errors=True)
    return 1 if missed else 0


def parse_args(argv=None):
    p = argparse.ArgumentParser(description="Kill writer processes at random instants and "
                                "verify every acknowledged operation after the reopening.")
    p.add_argument("--rounds", type=int, default=25, help="kills (default 25)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--metric", choices=(*METRICS, "all"), default="all",
                   help="metric of the databases; 'all' cycles through them per database")
    p.add_argument("--size", type=int, default=256 << 20, help="database file size in bytes")
    p.add_argument("--dim", type=int, default=0, help="vector dimension (default: 8-16, random)")
    p.add_argument("--segment", type=int, default=100,
                   help="rounds per database before a new one starts (0: one database)")
    p.add_argument("--big-batch-rate", type=float, default=0.2,
                   help="share of rounds whose kill lands during a large insert_batch")
    p.add_argument("--big-rows", type=int, default=2000)
    p.add_argument("--threaded-rate", type=float, default=0.75,
                   help="share of big batches linked on several threads")
    p.add_argument("--repair-kill-rate", type=float, default=0.1,
                   help="share of rounds that also kill a reopening during its repair")
    p.add_argument("--search-limit", type=int, default=2000,
                   help="searches per round at most (nodes touched in the round first, "
                   "then a random sample); 0 searches every live inserted node")
    p.add_argument("--strict-search", action="store_true",
                   help="fail on every search that misses its node, also when ordinary "
                   "writes (not the crash) left the node unreachable")
    p.add_argument("--control", type=int, metavar="OPS", default=0,
                   help="no kills: run OPS writer operations in this process, then count "
                   "live inserted nodes that search_knn misses (the ordinary rate)")
    p.add_argument("--keep-going", action="store_true",
                   help="count failures instead of stopping at the first: after a failure of "
                   "searchability only the database goes on, after any other a new one starts")
    p.add_argument("--keep-failures", type=int, default=20,
                   help="failures whose files are kept (default 20)")
    p.add_argument("--workdir", default=None, help="where databases go (default /dev/shm)")
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--progress", type=int, default=0, help="print figures every N rounds")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--replay", metavar="DIR", help="verify a kept failure again")
    p.add_argument("--child", nargs=3, metavar=("DB", "LOG", "SEED"), help=argparse.SUPPRESS)
    p.add_argument("--state", help=argparse.SUPPRESS)
    p.add_argument("--reopen-child", nargs=3, metavar=("DB", "SIZE", "METRIC"),
                   help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None) -> int:
    args = parse_args(argv)
    if args.child:
        db, log, seed = args.child
        return child_main(db, log, int(seed), args.state)
    if args.reopen_child:
        db, size, metric = args.reopen_child
        return reopen_child_main(db, int(size), metric)
    if args.replay:
        return replay(args.replay)
    if args.control:
        return control(args)
    return Harness(args).run()


if __name__ == "__main__":
    sys.exit(main())

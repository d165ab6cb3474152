"""A tour of quarnel_core.

1. An agent's memory: memories as nodes with text and metadata, links
   between related ones, a filtered search, and the active context that the
   context manager predicts.
2. Closing and reopening the database: everything is still there.
3. Vector search at scale: a few thousand vectors, plain and filtered
   queries, recall against an exact numpy search, and the time taken.
"""

import hashlib
import os
import re
import tempfile
import time

import numpy as np

import quarnel_core as q

DIM = 64


def embed(text: str) -> np.ndarray:
    """A toy embedding: hashed words, unit length (texts sharing words are close)."""
    v = np.zeros(DIM, np.float32)
    for word in re.findall(r"[a-z]+", text.lower()):
        h = int.from_bytes(hashlib.blake2b(word.encode(), digest_size=8).digest(), "little")
        v[h % DIM] += 1.0 if (h >> 32) & 1 else -1.0
    return v / (np.linalg.norm(v) or 1.0)


MEMORIES = [
    ("pref-dark", "preference", "the user prefers dark mode in every editor"),
    ("pref-tea", "preference", "the user drinks green tea in the morning"),
    ("meet-ada", "event", "meeting with Ada on Tuesday about the search index"),
    ("meet-bob", "event", "lunch with Bob on Friday"),
    ("task-index", "task", "finish the search index benchmark before Tuesday"),
    ("task-milk", "task", "buy oat milk and green tea"),
    ("task-editor", "task", "switch the editor theme to dark mode"),
    ("fact-ada", "fact", "Ada maintains the search index library"),
]
LINKS = [
    ("meet-ada", "task-index", 0.9), ("meet-ada", "fact-ada", 0.7),
    ("task-index", "fact-ada", 0.5), ("pref-dark", "task-editor", 0.8),
    ("pref-tea", "task-milk", 0.6), ("fact-ada", "meet-ada", 0.4),
]


def agent_memory(path: str) -> dict:
    print("== 1. An agent's memory")
    db = q.KVEngine(path, 64 << 20, q.DistanceMetric.COSINE)
    node = {}
    for i, (name, kind, text) in enumerate(MEMORIES):
        node[name] = db.insert(i, embed(text), text)
        db.set_metadata(node[name], "kind", kind)
        db.set_metadata(node[name], "name", name)
    for a, b, w in LINKS:
        db.add_edge(node[a], node[b], w)
    print(f"stored {db.count()} memories and {len(LINKS)} links in {path}")

    question = "what is planned about the search index on Tuesday"
    print(f"\nquery: {question!r}")
    for off, dist in db.search_knn(embed(question), 3):
        print(f"  {1 - dist:+.2f}  [{db.get_metadata(off, 'kind')}] {db.get_text(off)}")
    print("only tasks:")
    for off, dist in db.search_knn_filtered(embed(question), 2, filters=[("kind", "task")]):
        print(f"  {1 - dist:+.2f}  {db.get_text(off)}")

    focus = node["meet-ada"]
    manager = q.ContextManager(db)
    manager.observe(focus)
    print(f"\nthe agent looks at: {db.get_text(focus)!r}")
    print("predicted active context:")
    for off in manager.get_context():
        print(f"  - {db.get_text(off)}")

    db.delete_node(node["meet-bob"])
    print(f"\nforgot one memory: {db.count()} live of {db.total_count()}")
    return node


def reopen(path: str, node: dict) -> None:
    print("\n== 2. Reopening")
    db = q.KVEngine(path, 64 << 20)
    print(f"metric {db.get_metric()} (cosine), header checksum valid: {db.is_valid()}")
    print(f"{db.count()} live memories, newest first:")
    for off in db.get_all_node_offsets()[:4]:
        print(f"  @{off}: {dict(db.get_all_metadata(off))['name']}: {db.get_text(off)}")
    manager = q.ContextManager(db)
    manager.observe(node["pref-dark"])
    print("context of 'pref-dark' after reopening:", [db.get_metadata(o, "name") for o in manager.get_context()])


def search_at_scale(path: str, n: int = 5000, dim: int = 64) -> None:
    print(f"\n== 3. Vector search over {n} vectors of dimension {dim}")
    rng = np.random.default_rng(42)
    centres = rng.normal(0, 3, (50, dim))
    data = (centres[rng.integers(0, 50, n + 200)] + rng.normal(0, 1, (n + 200, dim))).astype(np.float32)
    queries, data = data[:200], data[200:]
    db = q.KVEngine(path, 256 << 20, q.DistanceMetric.L2)
    t = time.perf_counter()
    offsets = db.insert_batch(np.arange(n, dtype=np.uint64), data, [])
    print(f"insert_batch: {n / (time.perf_counter() - t):,.0f} vectors/s")
    row = {o: i for i, o in enumerate(offsets)}
    for i in range(0, n, 4):
        db.set_metadata(offsets[i], "shard", "a")

    d2 = (queries ** 2).sum(1)[:, None] - 2 * queries @ data.T + (data ** 2).sum(1)[None, :]
    truth = np.argsort(d2, axis=1)[:, :10]
    in_a = np.arange(n) % 4 == 0
    for qv in queries:  # warm the mapping and the caches before timing
        db.search_knn(qv, 10, 100)
    truth_a = np.argsort(np.where(in_a[None, :], d2, np.inf), axis=1)[:, :10]
    for ef in (20, 50, 100):
        t = time.perf_counter()
        found = [[row[o] for o, _ in db.search_knn(qv, 10, ef)] for qv in queries]
        elapsed = time.perf_counter() - t
        recall = np.mean([len(set(f) & set(tr)) / 10 for f, tr in zip(found, truth)])
        print(f"  ef {ef:3d}: recall@10 {recall:.3f}, {len(queries) / elapsed:,.0f} queries/s")
    t = time.perf_counter()
    found = [[row[o] for o, _ in db.search_knn_filtered(qv, 10, 100, [("shard", "a")])] for qv in queries]
    elapsed = time.perf_counter() - t
    recall = np.mean([len(set(f) & set(tr)) / 10 for f, tr in zip(found, truth_a)])
    print(f"  filtered (a quarter of the nodes match), ef 100: recall@10 {recall:.3f}, "
          f"{len(queries) / elapsed:,.0f} queries/s")


def main() -> None:
    folder = tempfile.mkdtemp(prefix="quarnel-demo-")
    memory = os.path.join(folder, "memory.db")
    node = agent_memory(memory)
    reopen(memory, node)
    search_at_scale(os.path.join(folder, "vectors.db"))


if __name__ == "__main__":
    main()

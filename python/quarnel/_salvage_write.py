"""Writing what a scan of a damaged file found into a new file.

Two ways, by the kind of file: a memory file is rewritten through
``quarnel.Memory`` (keys, texts, metadata, stored vectors, then the links),
an engine file through ``quarnel_core.KVEngine`` (ids, vectors, texts,
metadata, edges). Both write to the path given, which the caller renames
into place when the writing is complete; both count what they could not
write as unreadable.

Memory rules, as the memory layer's own opening applies them: two live nodes
with the same key and id are an update cut short (the newer one is the
memory; the older one's links are added to it), the same key with another id
is damage (the newer one is kept, the other counted as unreadable). A link is
resolved through its target node's id to the memory that holds that id now.

Not thread-safe: one salvage per output file.
"""

from __future__ import annotations

import math
from collections import Counter
from dataclasses import dataclass, field

import numpy as np

from quarnel._layout import TOMBSTONE, values_offset
from quarnel._salvage_scan import Scan
from quarnel.check import Node

__all__ = ["Written", "memory_texts", "write_memory", "write_engine", "METRIC_NAMES"]

METRIC_NAMES = {0: "cosine", 1: "l2", 2: "ip"}  # the header's metric -> Memory's name
BATCH = 4096  # memories per remember_many / nodes per insert_batch
DEFAULT_MAX_LINKS, DEFAULT_EF_CONSTRUCTION = 16, 100


@dataclass
class Written:
    """What a writer wrote and what it could not."""

    saved: int = 0
    unreadable: int = 0
    links: int = 0
    superseded: int = 0
    incomplete: int = 0  # saved without their edges (links) or metadata, which did not read
    dim: int | None = None
    notes: list[str] = field(default_factory=list)


def memory_texts(scan: Scan) -> tuple[list[Node], list[str | None], list[object | None]]:
    """(live nodes, their texts or None, their envelopes or None)."""
    from quarnel.memory._envelope import decode

    live = [n for n in scan.nodes if not n.flags & TOMBSTONE]
    texts = [scan.image.text_str(n) for n in live]
    envelopes: list[object | None] = []
    for text in texts:
        try:
            envelopes.append(None if text is None else decode(text))
        except ValueError:
            envelopes.append(None)
    return live, texts, envelopes


def _vectors(scan: Scan, nodes: list[Node], dim: int) -> np.ndarray:
    """The stored values of nodes of dimension dim, as a float32 (n, dim) array."""
    data = scan.image.data
    f32 = np.frombuffer(data, dtype="<f4", count=len(data) // 4)
    if not nodes:
        return np.zeros((0, dim), np.float32)
    starts = np.fromiter((values_offset(n.vector) // 4 for n in nodes), np.int64, len(nodes))
    return f32[starts[:, None] + np.arange(dim)].astype(np.float32)


def _valid_memory(env) -> bool:
    """The envelope's key, text and metadata are what Memory accepts."""
    from quarnel.memory._envelope import check_key, check_metadata, check_text

    try:
        check_key(env.key)
        check_text(env.text)
        check_metadata(env.metadata)
    except (TypeError, ValueError):
        return False
    return True


def _settings(scan: Scan) -> tuple[int, int, int, list[str]]:
    """(metric, max_links, ef_construction): the metric the scan found, the
    header's options, defaults for values out of range."""
    h, notes = scan.image.header, []
    max_links = h.max_links if 2 <= h.max_links <= 128 else DEFAULT_MAX_LINKS
    if max_links != h.max_links:
        notes.append(f"the header's max_links {h.max_links} is out of range: {max_links} taken")
    ef = h.ef_construction if 1 <= h.ef_construction <= 4096 else DEFAULT_EF_CONSTRUCTION
    if ef != h.ef_construction:
        notes.append(f"the header's ef_construction {h.ef_construction} is out of range: {ef} taken")
    return scan.metric, max_links, ef, notes


def _count_lost_parts(scan: Scan, nodes, parts: dict[str, str], done: Written, what: str) -> None:
    """Counts in done.incomplete the saved nodes that lost one of parts
    (their edge list or metadata did not read: {part: its name in the note})."""
    lost: set[str] = set()
    for node in nodes:
        gone = [p for p in scan.lost_parts(node) if p in parts]
        done.incomplete += bool(gone)
        lost.update(gone)
    if lost:
        names = " and ".join(name for p, name in parts.items() if p in lost)
        done.notes.append(f"{done.incomplete} {what} were saved without their {names}: "
                          f"their edge list or metadata lies outside the file or does not read")


def _no_embedder(texts: list[str]):
    raise RuntimeError("salvage stores the vectors it read: nothing is embedded")


# --- memory files -----------------------------------------------------------------


def write_memory(scan: Scan, path: str, size_bytes: int, found: tuple) -> Written:
    """Writes the memories of scan into a new Memory store at path; found is
    memory_texts(scan)."""
    from quarnel import Memory

    metric, max_links, _, notes = _settings(scan)
    done = Written(notes=notes)
    live, _, envelopes = found
    candidates = [(n, e) for n, e in zip(live, envelopes) if e is not None and _valid_memory(e)]
    done.unreadable += len(live) - len(candidates)
    dims = Counter(n.dimension for n, _ in candidates)
    dim = dims.most_common(1)[0][0] if dims else None
    kept = [(n, e) for n, e in candidates if n.dimension == dim]
    done.unreadable += len(candidates) - len(kept)
    rows = _vectors(scan, [n for n, _ in kept], dim or 1)
    usable = np.isfinite(rows).all(axis=1)
    if metric == 0:
        with np.errstate(over="ignore"):  # a damaged vector's huge values norm to inf, not 0
            usable &= np.linalg.norm(rows, axis=1) > 0
    done.unreadable += int((~usable).sum())
    kept = [item for item, ok in zip(kept, usable.tolist()) if ok]
    rows = rows[usable]

    # One memory per key: the newest node (kept is in ascending offsets).
    ids = scan.ids
    newest: dict[str, int] = {}
    older: dict[str, list[Node]] = {}
    for i, (node, env) in enumerate(kept):
        before = newest.get(env.key)
        if before is not None:
            old = kept[before][0]
            if ids[old.offset] == ids[node.offset]:
                older.setdefault(env.key, []).append(old)
                done.superseded += 1
            else:  # another memory's identity under this key: damage
                gone = older.pop(env.key, [])
                done.superseded -= len(gone)
                done.unreadable += 1 + len(gone)
        newest[env.key] = i
    order = sorted(newest.values())
    current = {ids[kept[i][0].offset]: kept[i][1].key for i in order}  # id -> key

    mem = Memory(path, embed=_no_embedder, dim=dim, metric=METRIC_NAMES[metric],
                 size_bytes=size_bytes, max_links=max_links)
    try:
        saved = _remember_all(mem, [kept[i][1] for i in order], rows[order] if order else rows, done)
        for i in order:
            node, env = kept[i]
            if env.key not in saved:
                continue
            links = _resolved_links(scan, node, current)
            for old in older.get(env.key, ()):
                for target, weight in _resolved_links(scan, old, current).items():
                    if links.get(target) != weight:
                        links[target] = weight
            for target, weight in links.items():
                if target in saved and math.isfinite(weight):
                    mem.link(env.key, target, weight)
                    done.links += 1
    finally:
        mem.close()
    done.saved = len(saved)
    done.dim = dim
    _count_lost_parts(scan, [kept[i][0] for i in order if kept[i][1].key in saved],
                      {"edges": "links"}, done, "memories")
    return done


def _remember_all(mem, envs: list, rows: np.ndarray, done: Written) -> set[str]:
    """Remembers envs with their rows in batches; a batch that is refused is
    remembered one by one, and what is refused then counts as unreadable.
    Returns the keys saved."""
    saved: set[str] = set()
    for start in range(0, len(envs), BATCH):
        chunk, block = envs[start : start + BATCH], rows[start : start + BATCH]
        try:
            mem.remember_many([e.text for e in chunk], keys=[e.key for e in chunk],
                              metadatas=[e.metadata for e in chunk], vectors=block)
            saved.update(e.key for e in chunk)
            continue
        except ValueError:
            pass
        for env, row in zip(chunk, block):
            try:
                mem.remember(env.text, key=env.key, metadata=env.metadata, vector=row)
                saved.add(env.key)
            except ValueError:
                done.unreadable += 1
    return saved


def _resolved_links(scan: Scan, node: Node, current: dict[int, str]) -> dict[str, float]:
    """The node's links as {target key: weight}: one per target memory, the
    latest weight, in the order first linked; edges to nodes whose id no
    memory holds left out."""
    edges = scan.image.edges(node)
    out: dict[str, float] = {}
    for target, weight in edges or ():
        ident = scan.ids.get(target)
        if ident is None:
            scan.add_suspect(target)
            continue
        key = current.get(ident)
        if key is not None:
            out[key] = weight
    return out


# --- engine files -----------------------------------------------------------------


def write_engine(scan: Scan, path: str, size_bytes: int) -> Written:
    """Writes the live nodes of scan into a new engine file at path: ids,
    vectors, texts (insert for nodes that were in the index, create_node
    for the others), metadata and the edges between saved nodes. RuntimeError
    "Disk Full: ..." when size_bytes is too small (the caller retries larger)."""
    import quarnel_core as q

    metric, max_links, ef, notes = _settings(scan)
    done = Written(notes=notes)
    image = scan.image
    live = [n for n in scan.nodes if not n.flags & TOMBSTONE]
    texts = [image.text_str(n) for n in live]
    nodes = [(n, t) for n, t in zip(live, texts) if t is not None]
    done.unreadable += len(live) - len(nodes)
    indexed = Counter(n.dimension for n, _ in nodes if n.links)
    dim = indexed.most_common(1)[0][0] if indexed else None
    done.dim = dim

    engine = q.KVEngine(path, size_bytes, q.DistanceMetric(metric), max_links=max_links,
                        ef_construction=ef)
    try:
        moved = _write_nodes(engine, image, nodes, dim, done)
        for node, _ in nodes:
            for key, value in reversed(image.metadata(node)):
                engine.set_metadata(moved[node.offset], key, value)
        for node, _ in nodes:
            for target, weight in image.edges(node) or ():
                if target in moved:
                    engine.add_edge(moved[node.offset], moved[target], weight)
                    done.links += 1
                elif target not in scan.ids:
                    scan.add_suspect(target)
    finally:
        engine.close()
    done.saved = len(moved)
    _count_lost_parts(scan, [n for n, _ in nodes if n.offset in moved],
                      {"edges": "edges", "metadata": "metadata"}, done, "nodes")
    return done


def _write_nodes(engine, image, nodes: list[tuple[Node, str]], dim: int | None,
                 done: Written) -> dict[int, int]:
    """Creates the nodes in their order (oldest first); indexed nodes of the
    index's dimension go in batches. Returns old offset -> new offset."""
    moved: dict[int, int] = {}
    batch: list[tuple[Node, str]] = []

    def flush() -> None:
        if not batch:
            return
        ids = np.array([image.record_id(n) for n, _ in batch], np.uint64)
        rows = np.stack([_vector(image, n) for n, _ in batch])
        for (n, _), new in zip(batch, engine.insert_batch(ids, rows, [t for _, t in batch])):
            moved[n.offset] = new
        batch.clear()

    for node, text in nodes:
        if node.links and node.dimension == dim:
            batch.append((node, text))
            if len(batch) == BATCH:
                flush()
            continue
        flush()
        ident, row = image.record_id(node), _vector(image, node)
        if node.links:  # indexed, of another dimension than the index's
            try:
                moved[node.offset] = engine.insert(ident, row, text)
                continue
            except (ValueError, RuntimeError) as err:
                if "Disk Full" in str(err):
                    raise
                done.notes.append(f"node {node.offset} could not be indexed again ({err}): "
                                  f"created outside the index")
        moved[node.offset] = engine.create_node(ident, row, text)
    flush()
    return moved


def _vector(image, node: Node) -> np.ndarray:
    start = values_offset(node.vector)
    return np.frombuffer(image.data, dtype="<f4", count=node.dimension, offset=start).copy()

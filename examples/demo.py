"""A tour of quarnel_core: create a database, store nodes, reopen it and
print what it finds."""

import os
import tempfile

import numpy as np

import quarnel_core as q


def main() -> None:
    path = os.path.join(tempfile.mkdtemp(prefix="quarnel-demo-"), "memory.db")
    rng = np.random.default_rng(7)

    print(f"Creating {path}")
    engine = q.KVEngine(path, 64 << 20, q.DistanceMetric.COSINE)
    notes = ["the user prefers dark mode", "meeting with Ada on Tuesday", "buy oat milk"]
    offsets = []
    for i, note in enumerate(notes):
        v = rng.standard_normal(8).astype(np.float32)
        offsets.append(engine.create_node(i, v / np.linalg.norm(v), note))
    engine.delete_node(offsets[2])
    print(f"stored {engine.total_count()} nodes, {engine.count()} live; checksum valid: {engine.is_valid()}")
    del engine  # closing flushes the file and marks a clean shutdown

    engine = q.KVEngine(path, 64 << 20)
    print(f"Reopened: metric {engine.get_metric()}, checksum valid: {engine.is_valid()}")
    for offset in engine.get_all_node_offsets():
        print(f"  node @{offset}: {engine.get_text(offset)!r}, vector[:3] = {engine.get_vector(offset)[:3]}")
    print(f"  deleted: @{offsets[2]} {engine.get_text(offsets[2])!r}")


if __name__ == "__main__":
    main()

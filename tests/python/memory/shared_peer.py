"""A Memory in a process of its own, driven through its stdin and stdout: one
JSON command a line in, one JSON answer a line out (the answer comes after
the call returned, so a test orders its steps by the pipe, never by time).

    python shared_peer.py DB           (dim 8, vectors only, shared)

Commands: {"op": NAME, ...} with NAME one of remember, many, update, forget,
link, len, keys, get, links, recall, compact, stats, close. An answer is
{"ok": RESULT} or {"error": TYPE, "message": TEXT}.
"""

from __future__ import annotations

import json
import sys

import numpy as np

from quarnel import Memory

DIM = 8


def vector(seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def refuse(_texts):
    raise AssertionError("the peer passes vectors")


def run(mem: Memory, c: dict):
    op = c["op"]
    if op == "remember":
        return mem.remember(c["text"], key=c.get("key"), metadata=c.get("meta"),
                            vector=vector(c["vs"]))
    if op == "many":
        return mem.remember_many(c["texts"], keys=c.get("keys"),
                                 vectors=np.stack([vector(s) for s in c["vs"]]))
    if op == "update":
        mem.update(c["key"], text=c.get("text"), metadata=c.get("meta"),
                   vector=None if c.get("vs") is None else vector(c["vs"]))
        return None
    if op == "forget":
        return mem.forget(c["key"])
    if op == "link":
        return mem.link(c["a"], c["b"], c.get("w", 1.0))
    if op == "len":
        return len(mem)
    if op == "keys":
        return list(mem)
    if op == "get":
        h = mem.get(c["key"])
        return [h.text, h.metadata]
    if op == "links":
        return mem.links(c["key"])
    if op == "recall":
        return [h.key for h in mem.recall(vector(c["vs"]), k=c.get("k", 3))]
    if op == "compact":
        mem.compact()
        return None
    if op == "stats":
        s = mem.stats()
        return {k: s[k] for k in ("file_size", "used_bytes", "live", "memories")}
    raise ValueError(f"unknown op {op!r}")


def main() -> int:
    mem = Memory(sys.argv[1], dim=DIM, embed=refuse, size_bytes=1 << 16)
    out = sys.stdout
    out.write('{"ok": "ready"}\n')
    out.flush()
    for line in sys.stdin:
        c = json.loads(line)
        if c["op"] == "close":
            break
        try:
            answer = {"ok": run(mem, c)}
        except Exception as err:  # the test asserts on the type and message
            answer = {"error": type(err).__name__, "message": str(err)}
        out.write(json.dumps(answer) + "\n")
        out.flush()
    mem.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

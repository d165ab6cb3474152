#!/usr/bin/env python3
"""Hostile-file campaign over real memory files: damaged copies of stores
written through quarnel.Memory are opened, and every loss that nobody is
told about is counted.

The parent builds a few stores with the layer (remember and remember_many,
metadata, links, updates, forgets, a compaction): a 2,000-memory store and
a 100-memory store closed cleanly, and a store whose writer child was
SIGKILLed in the middle of its writes. For each store it records every
memory: key, text, metadata, links, stored vector, and the byte ranges of
the memory's own bytes (its node record, vector block and text block; a
link also needs the source's edge list and its targets' node records).

Then it makes N damaged copies, one damage each:
  header   a field of the header (any of HEADER_FIELDS) set to a boundary
           or random value of its width;
  bytes    random bytes, 1 byte to 16 KiB, over a random place of the
           allocated space (sometimes the header's first 128 bytes);
  bitflip  one bit of one field of one node record (live or tombstone);
  cut      the file truncated (inside the header, inside the allocated
           space, or in the unused tail).
A memory is intact when all its own bytes are as before. Each copy is
opened with Memory(copy, embed=tiny_embed) in a worker process, and the
outcome is one of:
  opened   every intact memory must be there with the same key, text,
           metadata and stored vector, and the same links among intact
           memories (else SILENT LOSS; a read that raises on an opened
           store is a READ ERROR); a recall and quarnel.check run on it;
           it must open again (else REFUSED ON REOPEN), take new memories,
           links and an update, and keep them and every intact memory
           across one more opening (else SILENT LOSS);
  refused  RuntimeError or ValueError: the file must be byte for byte as
           before the open (else REFUSAL CHANGED FILE) and the message
           clear (else UNCLEAR REFUSAL: it must begin "Not a database: ",
           "Not a usable database: ", "Damaged database: " or "Damaged
           memory file: "); then quarnel.salvage, when there is one, must
           copy every intact memory (else SALVAGE LOSS) and leave the
           damaged file as it was (else SALVAGE CHANGED FILE);
  other    any other exception (UNEXPECTED ERROR), a dead worker (CRASH),
           a case that does not finish (HANG).
A summary table (damage kind x outcome) follows; the exit status is 1
when any failure was found. --keep-failures DIR keeps, per failing case,
the damaged copy, the undamaged store it came from and a note of the
damage, which --replay DIR checks again.

Usage:
  hostile_memory_campaign.py --copies 200                 short run
  hostile_memory_campaign.py --copies 2000 --workers 4    long run
  hostile_memory_campaign.py --case 17 --seed 5           one case, in this process
  hostile_memory_campaign.py --replay DIR/case-17         a kept failure again
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import json
import os
import pickle
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter, deque
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import quarnel
import quarnel._layout as L
from quarnel import Memory
from quarnel.check import FileImage, check_file, read_image

DIM = 16
BUILD_SIZE = 1 << 20  # the stores start small and grow, so the files stay small
KINDS = ("header", "bytes", "bitflip", "cut")
FAILURES = ("SILENT LOSS", "READ ERROR", "REFUSED ON REOPEN", "REFUSAL CHANGED FILE",
            "UNCLEAR REFUSAL",
            "SALVAGE LOSS", "SALVAGE CHANGED FILE", "UNEXPECTED ERROR", "CRASH", "HANG")
OUTCOMES = ("opened whole", "opened, damaged lost", "refused") + FAILURES
# The table counts a case under its outcome only when it has no failure.
# A refusal names what is wrong: these are the clear beginnings. A metric
# that another valid metric replaced cannot be told from a store of that
# metric, so the layer's metric refusal counts as clear when it names one.
CLEAR_PREFIXES = ("Not a database: ", "Not a usable database: ", "Damaged database: ",
                  "Damaged memory file: ")
CLEAR_METRIC = re.compile(r".* was created with metric '(cosine|l2|ip)', not 'cosine'$")


# --- the embedder ------------------------------------------------------------------


def tiny_embed(texts: list[str]) -> np.ndarray:
    """A deterministic 16-dim embedding: the sum of a hashed vector per word."""
    out = np.zeros((len(texts), DIM), np.float32)
    for i, text in enumerate(texts):
        out[i, 0] = 1.0
        for word in text.lower().split():
            digest = hashlib.blake2b(word.encode(), digest_size=DIM).digest()
            out[i] += np.frombuffer(digest, np.uint8).astype(np.float32) - 127.5
    return out


# --- building the stores -----------------------------------------------------------

WORDS = ("agent memory index graph vector search text file node edge link update forget "
         "recall compact header byte page crash repair salvage store key value metric cosine "
         "café naïve über 日本 данные ünïcödé tool plan task user note fact event").split()


def sentence(rng: random.Random) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 30)))


def metadata_for(rng: random.Random, i: int) -> dict[str, str]:
    kind = rng.random()
    if kind < 0.2:
        return {}
    meta = {"kind": rng.choice(("fact", "event", "note", "plan")), "n": str(i)}
    if kind > 0.7:
        meta["owner"] = rng.choice(("ada", "bob", "zoë", ""))
    return meta


@contextmanager
def seeded(seed: int):
    """Stores opened inside are laid out the same in every run: the engine's
    level draws and the layer's new ids and keys come from fixed seeds."""
    import quarnel_core
    original = quarnel_core.KVEngine
    quarnel_core.KVEngine = functools.partial(original, seed=seed)
    try:
        yield
    finally:
        quarnel_core.KVEngine = original


class Builder:
    """Random layer operations on one store, with fixed-seed choices."""

    def __init__(self, mem: Memory, rng: random.Random, prefix: str) -> None:
        self.mem, self.rng, self.prefix, self.n = mem, rng, prefix, 0
        mem._ids = random.Random(rng.getrandbits(64))  # ids and keys drawn with the seed too

    def key(self) -> str | None:
        self.n += 1
        return None if self.rng.random() < 0.2 else f"{self.prefix}{self.n:05d}"

    def many(self, count: int, batch: int = 150) -> None:
        while count > 0:
            size = min(batch, count)
            count -= size
            base = self.n
            keys = [self.key() for _ in range(size)]
            self.mem.remember_many([sentence(self.rng) for _ in range(size)], keys=keys,
                                   metadatas=[metadata_for(self.rng, base + j) for j in range(size)])

    def singles(self, count: int) -> None:
        for _ in range(count):
            self.mem.remember(sentence(self.rng), key=self.key(), metadata=metadata_for(self.rng, self.n))

    def links(self, count: int) -> None:
        keys = list(self.mem)
        for _ in range(count):
            a, b = self.rng.choice(keys), self.rng.choice(keys)
            self.mem.link(a, b, self.rng.choice((1.0, 0.5, 0.25, 2.0, -1.5)))

    def updates(self, count: int) -> None:
        keys = list(self.mem)
        for key in self.rng.sample(keys, count):
            r = self.rng.random()
            if r < 0.4:
                self.mem.update(key, text=sentence(self.rng))
            elif r < 0.8:
                self.mem.update(key, metadata={"kind": "updated", "n": None})
            else:
                self.mem.update(key, text=sentence(self.rng), metadata={"extra": "yes"})

    def forgets(self, count: int) -> None:
        for key in self.rng.sample(list(self.mem), count):
            self.mem.forget(key)


def build_big(path: str, seed: int = 1) -> None:
    """About 2,000 memories, cleanly closed: batches and single writes,
    links, updates, forgets, a compaction, and the same again after it (so
    tombstones and superseded nodes are in the file)."""
    with seeded(seed), Memory(path, embed=tiny_embed, size_bytes=BUILD_SIZE) as mem:
        b = Builder(mem, random.Random(seed), "m")
        b.many(760)
        b.singles(60)
        b.links(250)
        b.updates(60)
        b.forgets(40)
        mem.compact()
        b.many(1200)
        b.singles(60)
        b.links(300)
        b.updates(80)
        b.forgets(40)


def build_small(path: str, seed: int = 2) -> None:
    """100 memories, cleanly closed, with links, updates and tombstones."""
    with seeded(seed), Memory(path, embed=tiny_embed, size_bytes=BUILD_SIZE) as mem:
        b = Builder(mem, random.Random(seed), "s")
        b.many(70, batch=35)
        b.singles(36)
        b.links(60)
        b.updates(12)
        b.forgets(6)


def writer_main(path: str, seed: int) -> int:
    """The writer child of the killed store: announces each operation with a
    "B n" line and writes until it is killed."""
    rng = random.Random(seed)
    with seeded(seed):
        mem = Memory(path, embed=tiny_embed, size_bytes=BUILD_SIZE)
        b = Builder(mem, rng, f"w{seed % 1000:03d}-")
        os.write(1, b"R\n")
        for n in range(1 << 30):
            os.write(1, f"B {n}\n".encode())
            r = rng.random()
            if r < 0.3:
                b.many(rng.randint(20, 400), batch=400)
            elif r < 0.5:
                b.singles(rng.randint(1, 5))
            elif r < 0.7:
                b.links(rng.randint(1, 10))
            elif r < 0.9:
                b.updates(rng.randint(1, 5))
            else:
                b.forgets(rng.randint(1, 3))
    return 0


def build_killed(path: str, seed: int = 3) -> dict:
    """600 memories, then a writer child that runs random writes on the
    store is SIGKILLed after its k-th operation began: the file is left as
    a killed process leaves it."""
    with seeded(seed), Memory(path, embed=tiny_embed, size_bytes=BUILD_SIZE) as mem:
        b = Builder(mem, random.Random(seed), "k")
        b.many(560)
        b.singles(40)
        b.links(150)
        b.updates(30)
        b.forgets(10)
    rng = random.Random(seed)
    kill_after = rng.randint(6, 30)
    delay = rng.uniform(0, 0.004)
    proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--writer", path,
                             str(seed)], stdout=subprocess.PIPE)
    try:
        seen = 0
        buf = b""
        while True:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                raise RuntimeError(f"the writer child ended by itself (status {proc.wait()})")
            buf += chunk
            seen = max([seen] + [int(line[2:]) for line in buf.split(b"\n") if line.startswith(b"B ")])
            if seen >= kill_after:
                time.sleep(delay)
                os.kill(proc.pid, signal.SIGKILL)
                break
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
    return {"killed_in_operation": seen, "delay_ms": round(delay * 1000, 3)}


BASES = {"big": build_big, "small": build_small, "killed": build_killed}


# --- what each store holds -----------------------------------------------------------


@dataclass
class Expected:
    """One memory of a store as its undamaged opening gives it, and where its bytes are."""

    key: str
    text: str
    metadata: dict[str, str]
    vector: bytes
    own: list[tuple[int, int]]  # node record, vector block, text block
    links: list[tuple[str, float]]  # as Memory.links gives them
    # per link target key: the bytes the link needs besides both memories' own
    # (the source's edge list, and every node version its edges lead to)
    link_needs: dict[str, list[tuple[int, int]]] = field(default_factory=dict)


@dataclass
class Reference:
    """A store before damage: its bytes and its memories."""

    name: str
    image: bytes
    write_offset: int
    memories: dict[str, Expected]
    nodes: list[tuple[int, bool]]  # (offset, live) of every node of the chain
    unchecked_links: int = 0
    info: dict = field(default_factory=dict)


def _envelope(raw: bytes):
    try:
        obj = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if type(obj) is dict and type(obj.get("k")) is str and type(obj.get("t")) is str \
            and type(obj.get("m")) is dict:
        return obj
    return None


def _node_ranges(img: FileImage, node) -> list[tuple[int, int]]:
    """The byte ranges of a node's record, vector block and text block."""
    return [(start, end) for start, end, _ in img.node_blocks(node)]


def read_memories(path: str) -> dict[str, tuple[str, dict, list]]:
    """key -> (text, metadata, links) of every memory, as Memory gives them."""
    with Memory(path, embed=tiny_embed) as mem:
        out = {}
        for key in mem:
            hit = mem.get(key)
            out[key] = (hit.text, dict(hit.metadata), mem.links(key))
        return out


def make_reference(name: str, path: str, scratch: str, info: dict | None = None) -> Reference:
    """The memories of the store at path (which is not changed: a copy is
    opened) and their byte ranges in its image."""
    image = Path(path).read_bytes()
    shutil.copyfile(path, scratch)
    seen = read_memories(scratch)
    os.unlink(scratch)
    img = FileImage(image)
    chain = list(img.chain())
    by_key: dict[str, object] = {}
    for node in chain:  # newest first: the first live match of a key is its current node
        if node.flags & L.TOMBSTONE:
            continue
        env = _envelope(img.text_bytes(node))
        if env is None or env["k"] not in seen or env["k"] in by_key:
            continue
        text, meta, _ = seen[env["k"]]
        if env["t"] == text and env["m"] == meta:
            by_key[env["k"]] = node
    id_of_key = {k: img.record_id(n) for k, n in by_key.items()}
    key_of_id = {i: k for k, i in id_of_key.items()}
    memories, unchecked = {}, 0
    for key, (text, meta, links) in seen.items():
        node = by_key.get(key)
        if node is None:  # not found in the image as the opening gives it: not checked
            continue
        exp = Expected(key, text, meta, img.vector_bytes(node), _node_ranges(img, node), links)
        if links:
            edges = img.edges(node) or []
            found = img.list_entries(node.edges) if node.edges else None
            edge_block = (node.edges, node.edges + L.edge_list_size(found[1])) if found else None
            for target_key, _weight in links:
                targets = [t for t, _ in edges
                           if img.node_at(t) is not None
                           and key_of_id.get(img.record_id(img.node_at(t))) == target_key]
                if edge_block is None or not targets:
                    unchecked += 1
                    continue
                # An edge may lead to an older version of the target: that
                # version must still be a node, so all its bytes are needed.
                exp.link_needs[target_key] = [edge_block] + [
                    r for t in targets for r in _node_ranges(img, img.node_at(t))]
        memories[key] = exp
    return Reference(name, image, img.header.write_offset, memories,
                     [(n.offset, not n.flags & L.TOMBSTONE) for n in chain], unchecked, info or {})


# --- the damage ----------------------------------------------------------------------


def _widths(st) -> list[tuple[str, bool]]:
    """(struct char, signed) per field of a struct."""
    return [(c, c.islower()) for c in st.format.lstrip("<")]


HEADER_WIDTHS = dict(zip(L.HEADER_FIELDS, _widths(L.HEADER)))
NODE_WIDTHS = dict(zip(L.NODE_RECORD_FIELDS, _widths(L.NODE_RECORD)))


def _size_of(char: str) -> int:
    return {"I": 4, "i": 4, "Q": 8, "q": 8}[char]


def header_values(ref: Reference, field_name: str, old: int) -> list[int]:
    """Boundary values for a header field, and some that are near its own."""
    width = _size_of(HEADER_WIDTHS[field_name][0])
    top = (1 << (8 * width)) - 1
    n = len(ref.image)
    values = [0, 1, 2, 3, 4, 63, 64, 4095, 4096, 4097, 4096 + 64, old + 1, old - 1, old + 64,
              old - 64, old * 2, old // 2, ref.write_offset, ref.write_offset - 64, n, n + 1,
              n - 4096, (1 << 31) - 1, 1 << 31, top >> 1, top, top - 1, top - 63,
              old ^ (1 << 16), 33571648]
    if width == 8:
        values += [1 << 32, 1 << 63, (1 << 40) + 4096]
    if field_name in ("last_node", "entry_point", "checkpoint_entry_point"):
        values += [o for o, _ in random.Random(old).sample(ref.nodes, min(6, len(ref.nodes)))]
        values += [ref.nodes[-1][0], ref.nodes[0][0] + 64, ref.nodes[0][0] - 64]
    return [v & top for v in values]


def plan_case(case: int, seed: int, refs: dict[str, Reference]) -> dict:
    """The damage of case number `case`: a function of the seed, the case
    number and the undamaged store."""
    rng = random.Random(f"{seed}:{case}")
    kind = KINDS[case % len(KINDS)]
    base = rng.choices(("big", "killed", "small"), (0.45, 0.35, 0.2))[0]
    ref = refs[base]
    n, wo = len(ref.image), min(ref.write_offset, len(ref.image))
    plan = {"case": case, "seed": seed, "base": base, "kind": kind}
    if kind == "header":
        name = rng.choice(L.HEADER_FIELDS)
        char, signed = HEADER_WIDTHS[name]
        width = _size_of(char)
        offset = L.HEADER_OFFSETS[name]
        old = int.from_bytes(ref.image[offset:offset + width], "little")
        values = [v for v in header_values(ref, name, old) if v != old]
        new = rng.choice(values) if rng.random() < 0.8 else rng.getrandbits(8 * width)
        if new == old:
            new ^= 1
        plan.update(field=name, offset=offset, width=width, old=old, new=new)
    elif kind == "bytes":
        size = rng.choice((1, rng.randint(2, 16), rng.randint(17, 512), rng.randint(513, 4096),
                           rng.randint(4097, 16384)))
        if rng.random() < 0.1:
            start = rng.randrange(0, 128)
        else:
            start = rng.randrange(L.HEADER_SIZE, wo)
        plan.update(offset=start, size=min(size, n - start), bytes_seed=rng.getrandbits(32))
    elif kind == "bitflip":
        # Tombstones are few but their flag matters (a flipped one brings a
        # forgotten or superseded node back), so they get a quarter of the flips.
        tombs = [n for n in ref.nodes if not n[1]]
        node, live = rng.choice(tombs if tombs and rng.random() < 0.25 else ref.nodes)
        name = rng.choice(L.NODE_RECORD_FIELDS)
        width = _size_of(NODE_WIDTHS[name][0])
        bit = 0 if name == "flags" and rng.random() < 0.5 else rng.randrange(8 * width)
        plan.update(node=node, live=live, field=name, bit=bit,
                    offset=node + L.NODE_RECORD_OFFSETS[name] + bit // 8)
    else:
        r = rng.random()
        if r < 0.15:
            length = rng.randint(1, L.HEADER_SIZE - 1)
        elif r < 0.85:
            length = rng.randint(L.HEADER_SIZE, wo - 1)
        else:
            length = rng.randint(wo, n - 1) if wo < n else n - 1
        plan.update(length=length, file_length=n, write_offset=ref.write_offset)
    return plan


def damage(image: bytes, plan: dict) -> bytes:
    """The damaged copy of image that plan describes."""
    data = bytearray(image)
    kind = plan["kind"]
    if kind == "header":
        off, width = plan["offset"], plan["width"]
        data[off:off + width] = plan["new"].to_bytes(width, "little")
    elif kind == "bytes":
        off, size = plan["offset"], plan["size"]
        data[off:off + size] = random.Random(plan["bytes_seed"]).randbytes(size)
    elif kind == "bitflip":
        data[plan["offset"]] ^= 1 << (plan["bit"] % 8)
    else:
        del data[plan["length"]:]
    return bytes(data)


def describe(plan: dict) -> str:
    kind = plan["kind"]
    where = f"case {plan['case']} (seed {plan['seed']}), {plan['base']} store: "
    if kind == "header":
        return where + (f"header {plan['field']} (offset {plan['offset']}, {plan['width']} bytes) "
                        f"{plan['old']} -> {plan['new']}")
    if kind == "bytes":
        return where + f"{plan['size']} random bytes at offset {plan['offset']}"
    if kind == "bitflip":
        return where + (f"bit {plan['bit']} of {plan['field']} of the "
                        f"{'live' if plan['live'] else 'tombstoned'} node at {plan['node']} "
                        f"(byte {plan['offset']})")
    return where + (f"file cut to {plan['length']} bytes (was {plan['file_length']}, "
                    f"write_offset {plan['write_offset']})")


def group_of(plan: dict) -> str:
    """The damage's family, for grouping failures: kind and field or region."""
    kind = plan["kind"]
    if kind == "header":
        return f"header {plan['field']}"
    if kind == "bytes":
        return "bytes over the header" if plan["offset"] < L.HEADER_SIZE else "bytes over records"
    if kind == "bitflip":
        return f"bitflip {plan['field']} of a {'live' if plan['live'] else 'tombstoned'} node"
    if plan["length"] < L.HEADER_SIZE:
        return "cut inside the header"
    return "cut inside the records" if plan["length"] < plan["write_offset"] else "cut in the free tail"


# --- one case --------------------------------------------------------------------------


def intact_keys(ref: Reference, damaged: bytes) -> set[str]:
    """The memories whose own bytes are all as in the undamaged store."""
    image = ref.image
    n = len(damaged)
    if n == len(image):
        differs = [i for i in range(0, n, 1 << 16) if image[i:i + (1 << 16)] != damaged[i:i + (1 << 16)]]
        if not differs:
            return set(ref.memories)
    return {k for k, m in ref.memories.items() if _ranges_same(m.own, image, damaged)}


def _ranges_same(ranges, image: bytes, damaged: bytes) -> bool:
    n = len(damaged)
    return all(e <= n and image[s:e] == damaged[s:e] for s, e in ranges)


def clear_refusal(message: str) -> str | None:
    """The clear beginning that message has, or None."""
    for prefix in CLEAR_PREFIXES:
        if message.startswith(prefix):
            return prefix.strip()
    if CLEAR_METRIC.match(message):
        return "created with metric"
    return None


def stored_vectors(path: str) -> dict[str, bytes]:
    """key -> stored vector bytes of the newest live node of each key in a closed file."""
    image, length = read_image(path)
    img = FileImage(image, length)
    out: dict[str, bytes] = {}
    for node in img.chain():
        if node.flags & L.TOMBSTONE:
            continue
        env = _envelope(img.text_bytes(node))
        if env is not None and env["k"] not in out:
            out[env["k"]] = img.vector_bytes(node)
    return out


def compare(mem: Memory, ref: Reference, intact: set[str], damaged: bytes,
            vectors: dict[str, bytes] | None) -> tuple[list[str], list[str], Counter]:
    """(losses of intact memories, read errors, counts) of an opened store
    (or of a salvaged one) against the reference."""
    losses, errors, counts = [], [], Counter()
    present = set(mem)
    counts["extras"] = len(present - set(ref.memories))
    for key, exp in ref.memories.items():
        ok = key in intact
        if key not in present:
            if ok:
                losses.append(f"{key!r} is missing")
            counts["damaged missing"] += not ok
            continue
        try:
            hit = mem.get(key)
            links = mem.links(key)
        except Exception as err:  # an opened store must answer for every memory it lists
            errors.append(f"{key!r}: {type(err).__name__}: {err}"[:300])
            continue
        changed = []
        if hit.text != exp.text:
            changed.append(f"text {hit.text[:60]!r} instead of {exp.text[:60]!r}")
        if dict(hit.metadata) != exp.metadata:
            changed.append(f"metadata {dict(hit.metadata)} instead of {exp.metadata}")
        if vectors is not None and vectors.get(key) != exp.vector:
            changed.append("another stored vector")
        if ok:
            checkable = {t for t, needs in exp.link_needs.items()
                         if t in intact and _ranges_same(needs, ref.image, damaged)}
            want = [(t, w) for t, w in exp.links if t in checkable]
            got = [(t, w) for t, w in links if t in checkable]
            if want != got:
                changed.append(f"links {got[:4]} instead of {want[:4]}")
            if changed:
                losses.append(f"{key!r} changed: " + "; ".join(changed))
        elif changed:
            counts["damaged changed"] += 1
    return losses, errors, counts


def run_case(plan: dict, ref: Reference, workdir: str) -> dict:
    """Damages a copy as plan says, opens it, and classifies what happened."""
    damaged = damage(ref.image, plan)
    path = os.path.join(workdir, f"case-{plan['case']}.qdb")
    Path(path).write_bytes(damaged)
    intact = intact_keys(ref, damaged)
    result = {"case": plan["case"], "base": plan["base"], "kind": plan["kind"],
              "damage": describe(plan), "plan": plan, "memories": len(ref.memories),
              "intact": len(intact), "failures": [], "detail": [], "info": {}}
    try:
        return _classify(path, plan, ref, damaged, intact, result, workdir)
    finally:
        for p in (path, path + ".salvaged"):
            if os.path.exists(p):
                os.unlink(p)


def _classify(path, plan, ref, damaged, intact, result, workdir) -> dict:
    failures, detail, info = result["failures"], result["detail"], result["info"]
    try:
        mem = Memory(path, embed=tiny_embed)
    except (RuntimeError, ValueError) as err:
        message = str(err)
        result["outcome"] = "refused"
        result["message"] = f"{type(err).__name__}: {message}"[:400]
        info["prefix"] = clear_refusal(message) or f"unclear: {type(err).__name__}"
        if Path(path).read_bytes() != damaged:
            failures.append("REFUSAL CHANGED FILE")
            after = Path(path).read_bytes()
            detail.append(f"the refused file changed: {_first_difference(damaged, after)}")
        if clear_refusal(message) is None:
            failures.append("UNCLEAR REFUSAL")
            detail.append(f"refused with {type(err).__name__}: {message[:300]}")
        Path(path).write_bytes(damaged)
        _salvage(path, ref, damaged, intact, result)
        return result
    except Exception as err:
        result["outcome"] = "UNEXPECTED ERROR"
        failures.append("UNEXPECTED ERROR")
        detail.append("".join(traceback.format_exception_only(err)).strip()[:400])
        return result
    try:
        losses, errors, counts = compare(mem, ref, intact, damaged, None)
        probe = sorted(intact)[:1] or sorted(set(mem))[:1]
        if probe:
            try:
                text = mem.get(probe[0]).text if probe[0] in mem else "agent memory"
                hits = mem.recall(text if text.strip() else "agent memory", k=5)
                info["recall found itself"] = bool(hits) and hits[0].key == probe[0]
            except Exception as err:
                errors.append(f"recall: {type(err).__name__}: {err}"[:300])
    finally:
        mem.close()
    vectors = stored_vectors(path)
    for key in intact:
        if key in vectors and vectors[key] != ref.memories[key].vector:
            losses.append(f"{key!r} changed: another stored vector")
    report = check_file(path)
    info["check violations"] = len(report.violations)
    if report.violations:
        info["first violation"] = report.violations[0][:200]
    info.update({k: v for k, v in counts.items() if v})
    if losses:
        failures.append("SILENT LOSS")
        detail.append(f"{len(losses)} of {len(intact)} intact memories lost or changed; first: "
                      + "; ".join(losses[:3]))
    if errors:
        failures.append("READ ERROR")
        detail.append(f"{len(errors)} reads raised on the opened store; first: " + "; ".join(errors[:2]))
    _reopen_and_write(path, intact, result)
    damaged_lost = counts["damaged missing"] + counts["damaged changed"]
    result["outcome"] = failures[0] if failures else (
        "opened whole" if not damaged_lost else "opened, damaged lost")
    return result


NEW_KEYS = [f"campaign-new-{i}" for i in range(3)]


def _reopen_and_write(path: str, intact: set[str], result: dict) -> None:
    """An opened copy is opened again (nothing written between: it must
    open, else REFUSED ON REOPEN), written to as a user would (new memories,
    links to intact ones, an update), closed and opened a third time: every
    intact memory and every acknowledged new one must still be there (else
    SILENT LOSS). A write or the third opening may refuse the damage with
    RuntimeError or ValueError (counted), but nothing else may be raised."""
    failures, detail, info = result["failures"], result["detail"], result["info"]
    try:
        mem = Memory(path, embed=tiny_embed)
    except (RuntimeError, ValueError) as err:
        failures.append("REFUSED ON REOPEN")
        detail.append(f"opened, closed, then refused by the next opening: {type(err).__name__}: "
                      f"{str(err)[:300]}")
        return
    written: list[str] = []
    try:
        written = mem.remember_many(["a campaign memory written after the damage"] * 3,
                                    keys=NEW_KEYS, metadatas=[{"campaign": "new"}] * 3)
        some = sorted(intact & set(mem))[:2]
        for key in some:
            mem.link(written[0], key, 0.5)
        if some:
            mem.update(some[0], metadata={"campaign": "touched"})
    except (RuntimeError, ValueError, OSError) as err:
        info["write raised"] = f"{type(err).__name__}: {str(err)[:150]}"
    except Exception as err:
        failures.append("UNEXPECTED ERROR")
        detail.append(f"a write after the opening raised {type(err).__name__}: {str(err)[:300]}")
    finally:
        mem.close()
    try:
        mem = Memory(path, embed=tiny_embed)
    except (RuntimeError, ValueError) as err:
        info["refused after writes"] = f"{type(err).__name__}: {str(err)[:150]}"
        return
    with mem:
        missing = sorted(k for k in intact | set(written) if k not in mem)
    if missing:
        failures.append("SILENT LOSS")
        detail.append(f"after writes and a reopening {len(missing)} memories are missing; first: "
                      f"{missing[:3]}")


def _first_difference(before: bytes, after: bytes) -> str:
    if len(before) != len(after):
        return f"its length went from {len(before)} to {len(after)}"
    for i in range(0, len(before), 4096):
        if before[i:i + 4096] != after[i:i + 4096]:
            j = next(j for j in range(i, i + 4096) if before[j] != after[j])
            return f"first changed byte at offset {j}"
    return "no difference"


def _salvage(path: str, ref: Reference, damaged: bytes, intact: set[str], result: dict) -> None:
    """quarnel.salvage on a refused copy: every intact memory must come out."""
    salvage = getattr(quarnel, "salvage", None)
    info, failures, detail = result["info"], result["failures"], result["detail"]
    if salvage is None:
        info["salvage"] = "not available"
        return
    out = path + ".salvaged"
    try:
        salvage(path, out)
    except Exception as err:
        info["salvage"] = f"raised {type(err).__name__}"
        if intact:
            failures.append("SALVAGE LOSS")
            detail.append(f"salvage raised {type(err).__name__}: {str(err)[:300]} "
                          f"with {len(intact)} intact memories in the file")
        _salvage_kept_file(path, damaged, result)
        return
    _salvage_kept_file(path, damaged, result)
    try:
        # The salvaged store has the metric the damaged header names (which
        # the damage may have changed): it is opened with that one.
        metric = {0: "cosine", 1: "l2", 2: "ip"}.get(FileImage(read_image(out)[0]).header.metric,
                                                     "cosine")
        with Memory(out, embed=tiny_embed, metric=metric) as mem:
            losses, errors, counts = compare(mem, ref, intact, damaged, None)
            info["salvaged"] = len(mem)
        vectors = stored_vectors(out)
        # Written through Memory, a cosine vector is normalised again: a last
        # bit may change (counted), but no more than float32 rounding.
        inexact = [k for k in intact if k in vectors and vectors[k] != ref.memories[k].vector]
        losses += [f"{k!r} has another stored vector" for k in inexact
                   if not _same_vector(vectors[k], ref.memories[k].vector)]
        if inexact:
            info["salvaged vectors rounded"] = len(inexact)
    except Exception as err:
        failures.append("SALVAGE LOSS")
        detail.append(f"the salvaged file does not open: {type(err).__name__}: {str(err)[:300]}")
        return
    if losses or errors:
        failures.append("SALVAGE LOSS")
        detail.append(f"salvage lost {len(losses) + len(errors)} of {len(intact)} intact memories; "
                      f"first: " + "; ".join((losses + errors)[:3]))


def _same_vector(a: bytes, b: bytes) -> bool:
    x, y = np.frombuffer(a, np.float32), np.frombuffer(b, np.float32)
    return x.shape == y.shape and bool(np.allclose(x, y, rtol=1e-6, atol=1e-7))


def _salvage_kept_file(path: str, damaged: bytes, result: dict) -> None:
    after = Path(path).read_bytes()
    if after != damaged:
        result["failures"].append("SALVAGE CHANGED FILE")
        result["detail"].append(f"salvage changed the damaged file: {_first_difference(damaged, after)}")


# --- workers -----------------------------------------------------------------------------


def worker_main(config_path: str, cases: list[int]) -> int:
    """Runs cases, writing a line before each ("S n") and its result after it."""
    out_fd = os.dup(1)
    os.dup2(2, 1)  # whatever else prints goes to stderr, not into the results
    config = json.loads(Path(config_path).read_text())
    with open(config["references"], "rb") as f:
        refs = pickle.load(f)
    scratch = tempfile.mkdtemp(prefix="worker-", dir=config["workdir"])
    try:
        for case in cases:
            os.write(out_fd, f"S {case}\n".encode())
            plan = plan_case(case, config["seed"], refs)
            result = run_case(plan, refs[plan["base"]], scratch)
            os.write(out_fd, ("R " + json.dumps(result) + "\n").encode())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


class Scheduler:
    """Runs cases in worker processes; a worker that dies marks its case
    CRASH, one that stays silent too long marks it HANG, and the rest of
    its cases go to a new worker."""

    def __init__(self, config_path: str, seed: int, refs: dict[str, Reference], workers: int,
                 chunk: int, timeout: float, progress) -> None:
        self.config_path, self.seed, self.refs = config_path, seed, refs
        self.workers, self.chunk, self.timeout, self.progress = workers, chunk, timeout, progress
        self.queue: deque[list[int]] = deque()
        self.lock = threading.Lock()
        self.results: dict[int, dict] = {}

    def run(self, cases: list[int]) -> dict[int, dict]:
        for i in range(0, len(cases), self.chunk):
            self.queue.append(cases[i:i + self.chunk])
        threads = [threading.Thread(target=self._loop) for _ in range(self.workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return self.results

    def _loop(self) -> None:
        while True:
            with self.lock:
                if not self.queue:
                    return
                chunk = self.queue.popleft()
            left = self._run_chunk(chunk)
            if left:
                with self.lock:
                    self.queue.appendleft(left)

    def _record(self, result: dict) -> None:
        with self.lock:
            self.results[result["case"]] = result
            done = len(self.results)
        if self.progress:
            self.progress(done, result)

    def _dead(self, case: int, outcome: str, detail: str) -> None:
        plan = plan_case(case, self.seed, self.refs)
        self._record({"case": case, "base": plan["base"], "kind": plan["kind"],
                      "damage": describe(plan), "plan": plan, "outcome": outcome,
                      "failures": [outcome], "detail": [detail], "info": {}})

    def _run_chunk(self, chunk: list[int]) -> list[int]:
        """Runs chunk in one worker; returns the cases it did not reach."""
        err = tempfile.TemporaryFile()
        proc = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--worker",
                                 self.config_path, "--cases", ",".join(map(str, chunk))],
                                stdout=subprocess.PIPE, stderr=err)
        fd, buf, current, done = proc.stdout.fileno(), b"", None, set()
        last = time.monotonic()
        hung = False
        while True:
            ready, _, _ = select.select([fd], [], [], 1.0)
            if not ready:
                if current is not None and time.monotonic() - last > self.timeout:
                    os.kill(proc.pid, signal.SIGKILL)
                    hung = True
                continue
            data = os.read(fd, 1 << 16)
            if not data:
                break
            last = time.monotonic()
            buf += data
            *lines, buf = buf.split(b"\n")
            for line in lines:
                if line.startswith(b"S "):
                    current = int(line[2:])
                elif line.startswith(b"R "):
                    result = json.loads(line[2:])
                    done.add(result["case"])
                    current = None
                    self._record(result)
        status = proc.wait()
        proc.stdout.close()
        err.seek(0)
        tail = err.read().decode(errors="replace")[-600:]
        err.close()
        if current is not None:
            if hung:
                self._dead(current, "HANG", f"no answer within {self.timeout:.0f} s; "
                           f"stderr: {tail[-300:]}")
            else:
                why = f"signal {-status}" if status < 0 else f"exit status {status}"
                self._dead(current, "CRASH", f"the worker died with {why}; stderr: {tail}")
            done.add(current)
        elif status != 0:
            raise RuntimeError(f"a worker failed outside any case (status {status}): {tail}")
        return [c for c in chunk if c not in done]


# --- the campaign ---------------------------------------------------------------------------


def build_references(workdir: str, seed: int, say) -> dict[str, Reference]:
    refs = {}
    for name, build in BASES.items():
        path = os.path.join(workdir, f"{name}.qdb")
        t = time.monotonic()
        info = build(path, seed * 10 + len(refs) + 1) or {}
        refs[name] = make_reference(name, path, os.path.join(workdir, f"{name}.read.qdb"), info)
        r = refs[name]
        say(f"  {name}: {len(r.memories)} memories, {len(r.nodes)} nodes, "
            f"{len(r.image):,} bytes, write_offset {r.write_offset:,}"
            + (f", killed in operation {info['killed_in_operation']}" if info else "")
            + f" ({time.monotonic() - t:.1f} s)")
    return refs


@dataclass
class Campaign:
    results: list[dict]
    refs: dict[str, Reference]
    seconds: float

    @property
    def failures(self) -> list[dict]:
        return [r for r in self.results if r["failures"]]

    def table(self) -> str:
        cols = [o for o in OUTCOMES if o in ("opened whole", "opened, damaged lost", "refused")
                or any(o in r["failures"] for r in self.results)]
        rows = {}
        for r in self.results:
            row = rows.setdefault(r["kind"], Counter())
            row["cases"] += 1
            ok_outcome = r["outcome"] if r["outcome"] in OUTCOMES[:3] else None
            if ok_outcome and not r["failures"]:
                row[ok_outcome] += 1
            for f in set(r["failures"]):
                row[f] += 1
        head = ["damage", "cases"] + cols
        widths = [max(8, len(h)) for h in head]
        lines = ["  ".join(h.rjust(w) for h, w in zip(head, widths))]
        total = Counter()
        for kind in KINDS:
            if kind in rows:
                total.update(rows[kind])
                lines.append("  ".join(str(v).rjust(w) for v, w in
                                       zip([kind, rows[kind]["cases"]] + [rows[kind][c] for c in cols],
                                           widths)))
        lines.append("  ".join(str(v).rjust(w) for v, w in
                               zip(["all", total["cases"]] + [total[c] for c in cols], widths)))
        return "\n".join(lines)

    def figures(self) -> dict:
        prefixes = Counter(r["info"].get("prefix") for r in self.results if r["outcome"] == "refused")
        salvage = Counter(r["info"].get("salvage", "ran") for r in self.results
                          if r["outcome"] == "refused")
        salvaged = sum(r["info"].get("salvaged", 0) for r in self.results)
        intact_refused = sum(r.get("intact", 0) for r in self.results
                             if r["outcome"] == "refused" and "salvaged" in r["info"])
        unsound = sum(1 for r in self.results if r["info"].get("check violations"))
        extras = sum(1 for r in self.results if r["info"].get("extras"))
        recall = Counter(r["info"].get("recall found itself") for r in self.results
                         if "recall found itself" in r["info"])
        writes = Counter("raised" if "write raised" in r["info"] else
                         "refused after" if "refused after writes" in r["info"] else "kept"
                         for r in self.results if r["outcome"].startswith("opened"))
        by_base = Counter((r["base"], r["outcome"]) for r in self.results)
        rounded = sum(r["info"].get("salvaged vectors rounded", 0) for r in self.results)
        return {"refusal beginnings": dict(prefixes), "salvage": dict(salvage),
                "memories salvaged (intact memories in those copies)": f"{salvaged} ({intact_refused})",
                "salvaged vectors that differ in float32 rounding only": rounded,
                "opened copies that quarnel.check finds unsound afterwards": unsound,
                "opened copies with memories the store did not have (resurrected)": extras,
                "recall of an intact memory found it first": dict(recall),
                "writes into opened copies (kept / raised / refused at the next opening)": dict(writes),
                "outcomes by store": {f"{b}: {o}": n for (b, o), n in sorted(by_base.items())}}

    def summary(self) -> str:
        out = [self.table(), ""]
        for name, value in self.figures().items():
            out.append(f"{name}: {value}")
        fails = self.failures
        groups: dict[tuple[str, str], list[int]] = {}
        for r in fails:
            for f in dict.fromkeys(r["failures"]):
                groups.setdefault((f, group_of(r["plan"])), []).append(r["case"])
        if groups:
            out.append("\nfailures by damage (failure, damage: count, cases):")
            for (f, g), cases in sorted(groups.items(), key=lambda kv: (-len(kv[1]), kv[0])):
                shown = ", ".join(map(str, cases[:12])) + (" ..." if len(cases) > 12 else "")
                out.append(f"  {f}, {g}: {len(cases)} ({shown})")
        out.append(f"\n{len(self.results)} damaged copies in {self.seconds:.0f} s; "
                   f"{len(fails)} with failures"
                   + (": " + ", ".join(f"{k} {v}" for k, v in
                                      Counter(f for r in fails for f in set(r["failures"])).items())
                      if fails else ""))
        for r in fails[:40]:
            out.append(f"  {', '.join(r['failures'])}: {r['damage']}")
            for d in r["detail"]:
                out.append(f"      {d[:400]}")
            if r.get("message"):
                out.append(f"      message: {r['message'][:200]}")
        if len(fails) > 40:
            out.append(f"  ... and {len(fails) - 40} more")
        return "\n".join(out)


KEEP_PER_GROUP = 5


def keep_failures(campaign: Campaign, seed: int, directory: str) -> None:
    """Per failing case: damaged.qdb, base.qdb (the undamaged store) and
    note.json; the first KEEP_PER_GROUP cases of each failure and damage
    family, and the list of every failing case in failures.json."""
    kept: Counter = Counter()
    Path(directory).mkdir(parents=True, exist_ok=True)
    (Path(directory) / "failures.json").write_text(json.dumps(
        [{"case": r["case"], "seed": seed, "failures": r["failures"], "damage": r["damage"],
          "detail": r["detail"], "message": r.get("message")} for r in campaign.failures],
        indent=1, ensure_ascii=False))
    for r in campaign.failures:
        group = (r["failures"][0], group_of(r["plan"]))
        kept[group] += 1
        if kept[group] > KEEP_PER_GROUP:
            continue
        d = Path(directory) / f"case-{r['case']}"
        d.mkdir(parents=True, exist_ok=True)
        ref = campaign.refs[r["base"]]
        (d / "base.qdb").write_bytes(ref.image)
        (d / "damaged.qdb").write_bytes(damage(ref.image, r["plan"]))
        (d / "note.json").write_text(json.dumps({"seed": seed, **r}, indent=1, ensure_ascii=False))


def run_campaign(copies: int, seed: int = 1, workers: int = 4, workdir: str | None = None,
                 keep: str | None = None, timeout: float = 300.0, chunk: int = 20,
                 quiet: bool = True, progress_every: int = 0) -> Campaign:
    """Builds the stores and runs `copies` damaged copies of them."""
    say = (lambda *_: None) if quiet else (lambda text: print(text, flush=True))
    start = time.monotonic()
    parent = workdir or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    work = tempfile.mkdtemp(prefix="hostile-memory-", dir=parent)
    try:
        say(f"building the stores in {work}")
        refs = build_references(work, seed, say)
        ref_path = os.path.join(work, "references.pickle")
        with open(ref_path, "wb") as f:
            pickle.dump(refs, f)
        config = os.path.join(work, "config.json")
        Path(config).write_text(json.dumps({"seed": seed, "references": ref_path, "workdir": work}))

        def progress(done, result):
            if progress_every and done % progress_every == 0:
                say(f"  {done}/{copies} copies ({time.monotonic() - start:.0f} s)")
            if result["failures"] and not quiet:
                say(f"  {', '.join(result['failures'])}: {result['damage']}")

        results = Scheduler(config, seed, refs, workers, chunk, timeout, progress).run(list(range(copies)))
        campaign = Campaign([results[c] for c in sorted(results)], refs, time.monotonic() - start)
        if keep and campaign.failures:
            keep_failures(campaign, seed, keep)
        return campaign
    finally:
        shutil.rmtree(work, ignore_errors=True)


def replay(directory: str) -> int:
    """Checks a kept failure again: base.qdb gives the memories, the damaged
    copy is opened as in the campaign."""
    d = Path(directory)
    note = json.loads((d / "note.json").read_text())
    work = tempfile.mkdtemp(prefix="hostile-replay-")
    try:
        base = os.path.join(work, "base.qdb")
        shutil.copyfile(d / "base.qdb", base)
        ref = make_reference(note["base"], base, os.path.join(work, "read.qdb"))
        result = run_case(note["plan"], ref, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=1, ensure_ascii=False))
    return 1 if result["failures"] else 0


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--copies", type=int, default=200, help="damaged copies to open (default 200)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--workers", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--keep-failures", metavar="DIR", help="keep each failing copy here, for --replay")
    p.add_argument("--json", action="store_true", help="print the results as one JSON object")
    p.add_argument("--workdir", help="where the stores and copies go (default /dev/shm)")
    p.add_argument("--timeout", type=float, default=300.0, help="seconds before a case is a HANG")
    p.add_argument("--case", type=int, help="run this one case in this process and print it")
    p.add_argument("--replay", metavar="DIR", help="check a kept failure again")
    p.add_argument("--writer", nargs=2, metavar=("DB", "SEED"), help=argparse.SUPPRESS)
    p.add_argument("--worker", metavar="CONFIG", help=argparse.SUPPRESS)
    p.add_argument("--cases", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    if args.writer:
        return writer_main(args.writer[0], int(args.writer[1]))
    if args.worker:
        return worker_main(args.worker, [int(c) for c in args.cases.split(",")])
    if args.replay:
        return replay(args.replay)
    if args.case is not None:
        work = tempfile.mkdtemp(prefix="hostile-case-", dir=args.workdir)
        try:
            refs = build_references(work, args.seed, lambda _: None)
            result = run_case(plan_case(args.case, args.seed, refs),
                              refs[plan_case(args.case, args.seed, refs)["base"]], work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(json.dumps(result, indent=1, ensure_ascii=False))
        return 1 if result["failures"] else 0
    campaign = run_campaign(args.copies, args.seed, args.workers, args.workdir, args.keep_failures,
                            args.timeout, quiet=args.json, progress_every=max(1, args.copies // 10))
    if args.json:
        print(json.dumps({"seconds": round(campaign.seconds, 1), "table": campaign.table(),
                          "figures": campaign.figures(), "results": campaign.results},
                         ensure_ascii=False))
    else:
        print(campaign.summary())
    return 1 if campaign.failures else 0


if __name__ == "__main__":
    sys.exit(main())

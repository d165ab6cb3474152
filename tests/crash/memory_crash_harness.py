#!/usr/bin/env python3
"""Kill-and-reopen harness for the memory layer (quarnel.Memory).

Each round, a writer child opens a Memory and runs random layer operations
(remember, remember_many, update, forget, link, compact, a forgotten key
remembered again, upsert of a new or an existing key, forget_where of
one metadata group, which must land whole or not at all, and a memory
remembered with a ttl so short that it has expired by the next call: absent
from every read, its key free for a new memory, dropped by compaction)
until the parent kills it with SIGKILL. The store starts
at 64 KiB, so the file grows again and again (and compaction shrinks it).
Before each call the child writes a "B" line with the operation, after it
returns an "E" line; the layer's debug log adds lines when a growth or a
compaction begins and ends. Every line is one os.write on a pipe.

Kill timing, chosen per round with fixed-seed randomness:
  * any:      5-300 ms after the child is ready;
  * compact:  the child compacts first; the kill lands 0-1.2x the measured
              compaction time after the compaction began;
  * grow:     the child starts with a batch larger than the free space; the
              kill lands 0-1.5x the measured growth time after it began;
  * update:   the child links one memory to 100 others, then updates it
              30 times; the kill lands 0-0.9x their measured time into them;
  * full:     the child makes no room before a batch larger than the free
              space, so the file fills up inside it (its first rows are
              tombstoned, the file grows, the batch runs again); the kill
              lands 0-1.2x the measured time of that handling after the
              file filled;
  * open:     after any of these, a second child reopens the store (which
              finishes an interrupted update, removes a half compaction) and
              is killed 0-40 ms into it.

Then the parent reopens the store and checks it against the model of the
acknowledged operations: the same keys; each memory's text, metadata, links
(in order, with weights) and stored vector; one live node per memory (no
node without its key); filtered recall equal to an exact search of the
model; no half-written compaction copy left. The operation under way may
have taken effect or not, but whole: the model with it and the model
without it are both tried, and the one that matches is kept. The file is
checked with quarnel.check after closing. The next round writes into the
same store.

The store opens shared (the default of Memory), or with --exclusive as a
file of one Memory (shared=False: growth closes and reopens the file, an
update is three brackets finished by the next opening).

Usage:
  memory_crash_harness.py --rounds 30             short run
  memory_crash_harness.py --rounds 30 --exclusive the same, shared=False
  memory_crash_harness.py --rounds 2000           long run
  memory_crash_harness.py --child DB SEED MODE STATE   (writer, internal)
  memory_crash_harness.py --open DB                    (reopening child, internal)
"""

from __future__ import annotations

import argparse
import copy
import json
import logging
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

try:  # the package installed in this interpreter's environment
    import quarnel.check as qc
    from quarnel import Memory
except ImportError as ex:
    sys.exit(f"{ex}: run the harness with the Python the package is installed in, "
             "e.g. .venv/bin/python tests/crash/memory_crash_harness.py (after scripts/setup.sh)")

DIM = 12
SIZE = 1 << 16
GROUPS = ("g0", "g1", "g2", "g3")
UPDATES = 30  # updates of one memory in an update round
OP_WEIGHTS = {"remember": 10, "many": 6, "update": 8, "forget": 5, "link": 12,
              "upsert": 4, "forget_where": 1,
              "compact": 1.5, "again": 1, "expiring": 2}
TTL = 1e-6  # seconds: expired by the next call


def shared() -> bool:
    """Whether the stores open shared (the parent tells its children by
    the environment)."""
    return os.environ.get("MEMORY_HARNESS_EXCLUSIVE") != "1"


def vector_for(seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(DIM).astype(np.float32)


def unit(v: np.ndarray) -> np.ndarray:
    return v / np.linalg.norm(v)


def refuse_text(_texts):
    raise AssertionError("the harness passes vectors")


# --- writer child -------------------------------------------------------------


class _PipeLog(logging.Handler):
    """Growth and compaction events of the layer, as log lines."""

    def __init__(self, emit):
        super().__init__(logging.DEBUG)
        self._emit = emit

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        words = message.split(":")[0].split()
        if len(words) == 2 and words[0] in ("grow", "compact"):
            self._emit({"ev": words[0], "phase": words[1]})
        elif message.startswith("batch of") and "filled the file" in message:
            self._emit({"ev": "full", "phase": "begin"})


class Writer:
    def __init__(self, db: str, seed: int, mode: str, state: dict):
        self.r = random.Random(seed)
        self.seed = seed
        self.mode = mode
        self.forgotten = list(state["forgotten"])
        self.mem = Memory(db, dim=DIM, size_bytes=SIZE, embed=refuse_text, shared=shared())
        self.keys = list(self.mem)
        self.n = 0
        log = logging.getLogger("quarnel.memory")
        log.setLevel(logging.DEBUG)
        log.addHandler(_PipeLog(self.emit))

    def emit(self, obj: dict) -> None:
        data = memoryview((json.dumps(obj, separators=(",", ":")) + "\n").encode())
        while data:
            data = data[os.write(1, data):]

    def fresh(self) -> tuple[str, int]:
        self.n += 1
        return f"s{self.seed}-{self.n}", self.r.getrandbits(31)

    def meta(self) -> dict:
        m = {"g": self.r.choice(GROUPS)}
        if self.r.random() < 0.3:
            m["tag"] = self.r.choice(["a", "b", "ü"])
        return m

    def draw(self) -> dict:
        kinds = list(OP_WEIGHTS)
        weights = dict(OP_WEIGHTS)
        weights["forget"] *= max(1.0, len(self.keys) / 400)  # keeps the store small
        kind = self.r.choices(kinds, [weights[k] for k in kinds])[0]
        if len(self.keys) < 2 and kind in ("update", "forget", "link"):
            kind = "remember"
        if kind == "again" and not self.forgotten:
            kind = "remember"
        if kind in ("remember", "again", "expiring"):
            key, vs = self.fresh()
            if kind == "again" or (kind == "expiring" and self.forgotten and self.r.random() < 0.5):
                key = self.forgotten.pop(self.r.randrange(len(self.forgotten)))
            op = {"op": "remember", "key": key, "text": f"text of {key}", "meta": self.meta(),
                  "vs": vs}
            if kind == "expiring":
                op["ttl"] = TTL
            return op
        if kind == "many":
            rows = self.r.randint(1, 30) if self.r.random() < 0.95 else self.r.randint(100, 300)
            return self.batch(rows)
        if kind == "update":
            key = self.r.choice(self.keys)
            x = self.r.random()
            op = {"op": "update", "key": key, "text": None, "meta": None, "vs": None}
            if x < 0.7:
                op["text"] = f"text of {key} at {self.seed}-{self.n}"
                op["vs"] = self.r.getrandbits(31)
                self.n += 1
            if x > 0.4:
                op["meta"] = {"g": self.r.choice(GROUPS)}
                if self.r.random() < 0.3:
                    op["meta"]["tag"] = None
            return op
        if kind == "forget":
            return {"op": "forget", "key": self.r.choice(self.keys)}
        if kind == "forget_where":
            return {"op": "forget_where", "g": self.r.choice(GROUPS)}
        if kind == "upsert":
            key, vs = self.fresh()
            if self.keys and self.r.random() < 0.6:
                key = self.r.choice(self.keys)
            return {"op": "upsert", "key": key, "text": f"upserted {key} {self.seed}-{vs}",
                    "meta": self.meta(), "vs": vs}
        if kind == "link":
            return {"op": "link", "a": self.r.choice(self.keys), "b": self.r.choice(self.keys),
                    "w": round(self.r.uniform(0.05, 1.0), 3)}
        return {"op": "compact"}

    def batch(self, rows: int) -> dict:
        keys, seeds = zip(*(self.fresh() for _ in range(rows)))
        return {"op": "many", "keys": list(keys), "metas": [self.meta() for _ in keys],
                "vs": list(seeds)}

    def call(self, op: dict) -> None:
        m, kind = self.mem, op["op"]
        if kind == "remember":
            m.remember(op["text"], key=op["key"], metadata=op["meta"], vector=vector_for(op["vs"]),
                       ttl=op.get("ttl"))
            if op.get("ttl"):  # expired at once: its key is free again
                self.forgotten.append(op["key"])
            else:
                self.keys.append(op["key"])
        elif kind == "many":
            m.remember_many([f"text of {k}" for k in op["keys"]], keys=op["keys"],
                            metadatas=op["metas"],
                            vectors=np.stack([vector_for(s) for s in op["vs"]]))
            self.keys += op["keys"]
        elif kind == "update":
            m.update(op["key"], text=op["text"], metadata=op["meta"],
                     vector=None if op["vs"] is None else vector_for(op["vs"]))
        elif kind == "forget":
            m.forget(op["key"])
            self.keys.remove(op["key"])
            self.forgotten.append(op["key"])
        elif kind == "link":
            m.link(op["a"], op["b"], op["w"])
        elif kind == "forget_where":
            m.forget_where({"g": op["g"]})
            self.keys = list(m)
        elif kind == "upsert":
            m.upsert(op["text"], key=op["key"], metadata=op["meta"], vector=vector_for(op["vs"]))
            if op["key"] not in self.keys:
                self.keys.append(op["key"])
        else:
            m.compact()

    def opening(self):
        """The operations a round's mode starts with (a generator: each is
        drawn after the one before has run)."""
        if self.mode == "compact":
            if len(self.keys) < 200:
                yield self.batch(300)
            yield {"op": "compact"}
        elif self.mode == "grow":
            free = self.mem.stats()["free_bytes"]
            yield self.batch(free // 900 + 20)
        elif self.mode == "full":
            # No room made beforehand: the engine fills up inside the batch,
            # whose first rows are tombstoned before the file grows.
            from quarnel.memory import _store as store
            store._bytes_per_row = lambda *args: 0
            if self.mem.stats()["free_bytes"] > 400_000:
                yield {"op": "compact"}  # the copy's file has little room to spare
            free = self.mem.stats()["free_bytes"]
            yield self.batch(free // 300 + 50)
        elif self.mode == "update":
            if len(self.keys) < 50:
                yield self.batch(60)
            # A memory with many links: its update copies them all, so the
            # kill has a window between the new node and the old one's tombstone.
            hub = self.r.choice(self.keys)
            for _ in range(100):
                yield {"op": "link", "a": hub, "b": self.r.choice(self.keys), "w": 0.5}
            for i in range(UPDATES):
                yield {"op": "update", "key": hub, "text": f"hub {self.seed} {i}", "meta": None,
                       "vs": self.r.getrandbits(31)}

    def run(self) -> None:
        self.emit({"ready": True, "keys": len(self.keys)})
        first = self.opening()
        while True:
            op = next(first, None) or self.draw()
            self.emit({"B": op})
            self.call(op)
            self.emit({"E": op["op"]})


def child_main(db: str, seed: int, mode: str, state_path: str) -> int:
    with open(state_path) as f:
        state = json.load(f)
    Writer(db, seed, mode, state).run()
    return 0


def open_main(db: str) -> int:
    os.write(1, b'{"ready":true}\n')
    Memory(db, dim=DIM, size_bytes=SIZE, embed=refuse_text, shared=shared()).close()
    os.write(1, b'{"opened":true}\n')
    return 0


# --- model and verification ---------------------------------------------------


@dataclass
class Mem:
    text: str
    meta: dict
    vs: int
    links: dict = field(default_factory=dict)  # key -> weight, in order first linked


def apply(model: dict[str, Mem], op: dict) -> None:
    kind = op["op"]
    if kind == "remember":
        if op.get("ttl"):  # expired before anything reads it
            model.pop(op["key"], None)
        else:
            model[op["key"]] = Mem(op["text"], dict(op["meta"]), op["vs"])
    elif kind == "many":
        for k, m, s in zip(op["keys"], op["metas"], op["vs"]):
            model[k] = Mem(f"text of {k}", dict(m), s)
    elif kind == "update":
        m = model[op["key"]]
        if op["text"] is not None:
            m.text = op["text"]
        if op["vs"] is not None:
            m.vs = op["vs"]
        for name, value in (op["meta"] or {}).items():
            if value is None:
                m.meta.pop(name, None)
            else:
                m.meta[name] = value
    elif kind == "forget":
        del model[op["key"]]
        for m in model.values():
            m.links.pop(op["key"], None)
    elif kind == "link":
        model[op["a"]].links[op["b"]] = op["w"]
    elif kind == "forget_where":
        for key in [k for k, m in model.items() if m.meta.get("g") == op["g"]]:
            apply(model, {"op": "forget", "key": key})
    elif kind == "upsert":
        old = model.get(op["key"])
        model[op["key"]] = Mem(op["text"], dict(op["meta"]), op["vs"],
                               old.links if old is not None else {})


def problems_of(mem: Memory, model: dict[str, Mem], stats: Counter) -> list[str]:
    """What differs between the reopened store and the model (first few)."""
    out: list[str] = []
    keys = set(mem)
    if keys != set(model):
        extra, missing = sorted(keys - set(model)), sorted(set(model) - keys)
        return [f"keys differ: {len(extra)} extra (e.g. {extra[:3]}), "
                f"{len(missing)} missing (e.g. {missing[:3]})"]
    s = mem.stats()
    if s["live"] != len(mem._catalog):  # expired memories keep their nodes until compaction
        out.append(f"{s['live']} live nodes for {len(mem._catalog)} memories")
    engine, catalog = mem._file.engine, mem._catalog
    for key, m in model.items():
        hit = mem.get(key)
        if (hit.text, hit.metadata) != (m.text, m.meta):
            out.append(f"{key}: {(hit.text, hit.metadata)} != {(m.text, m.meta)}")
        links = mem.links(key)
        if links != list(m.links.items()):
            out.append(f"{key}: links {links} != {list(m.links.items())}")
        stored = np.array(engine.get_vector(catalog.key_to_off[key]))
        if not np.allclose(stored, unit(vector_for(m.vs)), atol=1e-6):
            out.append(f"{key}: the stored vector is not the model's")
        if len(out) >= 5:
            return out
    if model:
        names = list(model)
        matrix = np.stack([unit(vector_for(model[k].vs)) for k in names])
        rng = np.random.default_rng(len(model))
        for g in GROUPS:
            query = unit(rng.standard_normal(DIM).astype(np.float32))
            rows = [i for i, k in enumerate(names) if model[k].meta.get("g") == g]
            expect = [names[rows[i]] for i in np.argsort(-(matrix[rows] @ query))[:5]]
            got = [h.key for h in mem.recall(query, k=5, where={"g": g})]
            if got != expect and not _same_up_to_ties(got, expect, model, names, matrix, query, g):
                out.append(f"recall where g={g}: {got} != exact {expect}")
        query = unit(rng.standard_normal(DIM).astype(np.float32))
        k = min(10, len(names))
        expect = {names[i] for i in np.argsort(-(matrix @ query))[:k]}
        got = {h.key for h in mem.recall(query, k=k)}
        stats["recall_checked"] += k
        stats["recall_missed"] += len(expect - got)
    if os.path.exists(mem.path + ".compacting"):
        out.append("a compaction copy was left after the opening")
    return out


def _same_up_to_ties(got: list[str], expect: list[str], model: dict[str, Mem],
                     names: list[str], matrix: np.ndarray, query: np.ndarray, g: str) -> bool:
    """Whether a filtered recall differs from the exact one only in the order
    of memories of equal scores (two memories may draw the same vector)."""
    if len(got) != len(expect) or any(k not in model or model[k].meta.get("g") != g for k in got):
        return False
    index = {k: i for i, k in enumerate(names)}
    scores = [float(matrix[index[k]] @ query) for k in got]
    wanted = [float(matrix[index[k]] @ query) for k in expect]
    return len(set(got)) == len(got) and np.allclose(scores, wanted, rtol=0, atol=1e-6)


# --- parent -------------------------------------------------------------------


@dataclass
class Round:
    lines: list[dict]
    killed: bool
    died: str | None


class Harness:
    def __init__(self, args):
        self.args = args
        self.r = random.Random(args.seed)
        self.workdir = tempfile.mkdtemp(prefix="memory-crash-", dir=args.workdir)
        self.db = os.path.join(self.workdir, "store.qdb")
        self.model: dict[str, Mem] = {}
        self.forgotten: list[str] = []
        self.stats: Counter = Counter()
        # seconds, learned from the rounds that got that far
        self.durations = {"compact": 0.03, "grow": 0.01, "update": 0.3, "full": 0.3}
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(qc.__file__).resolve().parent.parent), self.env.get("PYTHONPATH", "")])
        self.env["MEMORY_HARNESS_EXCLUSIVE"] = "1" if args.exclusive else "0"

    def say(self, text: str) -> None:
        if not self.args.quiet:
            print(text, flush=True)

    def spawn(self, argv: list[str], err_path: str) -> subprocess.Popen:
        with open(err_path, "wb") as err:
            return subprocess.Popen([sys.executable, str(Path(__file__).resolve()), *argv],
                                    stdout=subprocess.PIPE, stderr=err, env=self.env)

    def watch(self, proc: subprocess.Popen, when) -> Round:
        """Reads the child's lines; when(lines, now) gives the kill deadline
        (or None while it cannot tell yet)."""
        fd = proc.stdout.fileno()
        buf, lines = b"", []
        deadline, killed, died = None, False, None
        limit = time.monotonic() + 120
        try:
            while True:
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    os.kill(proc.pid, signal.SIGKILL)
                    killed = True
                    break
                if now > limit:
                    os.kill(proc.pid, signal.SIGKILL)
                    died = "the child did not reach its kill within 120 s"
                    break
                wait = (deadline if deadline is not None else limit) - now
                ready, _, _ = select.select([fd], [], [], max(wait, 0))
                if not ready:
                    continue
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    died = "the child ended by itself"
                    break
                buf += chunk
                *whole, buf = buf.split(b"\n")
                for line in whole:
                    lines.append(json.loads(line))
                    lines[-1]["t"] = time.monotonic()
                if deadline is None:
                    deadline = when(lines, time.monotonic())
            while chunk := os.read(fd, 1 << 20):
                buf += chunk
            for line in buf.split(b"\n"):
                if line.strip():
                    try:
                        lines.append(json.loads(line))
                    except json.JSONDecodeError:
                        continue  # a line cut by the kill is never whole: one os.write each
                    lines[-1]["t"] = time.monotonic()
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            proc.stdout.close()
        return Round(lines, killed, died)

    def run_writer(self, rnd: int, mode: str) -> Round:
        state = os.path.join(self.workdir, "state.json")
        with open(state, "w") as f:
            json.dump({"forgotten": self.forgotten[-20:]}, f)
        seed = self.args.seed * 100_003 + rnd
        proc = self.spawn(["--child", self.db, str(seed), mode, state],
                          os.path.join(self.workdir, "child.err"))
        delay = {"any": self.r.uniform(0.005, 0.3),
                 "update": self.r.uniform(0, 0.9 * self.durations["update"]),
                 "compact": self.r.uniform(0, 1.2 * self.durations["compact"]),
                 "grow": self.r.uniform(0, 1.5 * self.durations["grow"]),
                 "full": self.r.uniform(0, 1.2 * self.durations["full"])}[mode]

        def when(lines, now):
            ready = next((x["t"] for x in lines if "ready" in x), None)
            if ready is not None and now > ready + 5:
                self.stats[f"moment_missed_{mode}"] += 1
                return now  # the awaited moment never came: kill now
            if mode == "any":
                return now + delay if any("ready" in x for x in lines) else None
            if mode == "update":
                for x in lines:
                    if x.get("B", {}).get("op") == "update":
                        return x["t"] + delay
                return None
            for x in lines:
                if x.get("ev") == mode and x["phase"] == "begin":
                    return x["t"] + delay
            return None

        return self.watch(proc, when)

    def kill_during_open(self) -> bool:
        proc = self.spawn(["--open", self.db], os.path.join(self.workdir, "open.err"))
        delay = self.r.uniform(0, 0.04)
        rnd = self.watch(proc, lambda lines, now: now + delay if lines else None)
        return rnd.killed and not any("opened" in x for x in rnd.lines)

    def learn_durations(self, lines: list[dict]) -> None:
        filled = [x["t"] for x in lines if x.get("ev") == "full"]
        ends = [x["t"] for x in lines if x.get("E") == "many"]
        if filled and ends and ends[0] > filled[0]:  # from the filling to the batch's end
            self.durations["full"] = 0.7 * self.durations["full"] + 0.3 * (ends[0] - filled[0])
        updates = [x["t"] for x in lines if x.get("B", {}).get("op") == "update"]
        if len(updates) >= 10:  # an update round: the time of all, from the pace
            took = (updates[-1] - updates[0]) / (len(updates) - 1) * UPDATES
            self.durations["update"] = 0.7 * self.durations["update"] + 0.3 * took
        begun = {}
        for x in lines:
            if "ev" in x:
                if x["phase"] == "begin":
                    begun[x["ev"]] = x["t"]
                elif x["phase"] == "end" and x["ev"] in begun:
                    took = x["t"] - begun.pop(x["ev"])
                    self.durations[x["ev"]] = 0.7 * self.durations[x["ev"]] + 0.3 * took

    def run_round(self, rnd: int) -> list[str] | None:
        rates = [self.args.compact_rate, self.args.grow_rate, self.args.update_rate,
                 self.args.full_rate]
        modes = ["compact", "grow", "update", "full", "any"]
        mode = self.r.choices(modes, rates + [max(0.0, 1 - sum(rates))])[0]
        t0 = time.monotonic()
        result = self.run_writer(rnd, mode)
        self.stats["seconds_writing"] += time.monotonic() - t0
        if result.died or not result.killed:
            err = Path(self.workdir, "child.err").read_text(errors="replace")[-3000:]
            return [f"writer child: {result.died}\n{err}"]
        self.stats["kills"] += 1
        self.stats[f"mode_{mode}"] += 1
        self.learn_durations(result.lines)
        under_way = None
        for x in result.lines:
            if "B" in x:
                under_way = x["B"]
            elif "E" in x:
                apply(self.model, under_way)
                if under_way["op"] == "forget":
                    self.forgotten.append(under_way["key"])
                self.stats["acked"] += 1
                self.stats[f"acked_{under_way['op']}"] += 1
                under_way = None
        events = [x for x in result.lines if "ev" in x]
        for ev in ("grow", "compact"):
            phases = [x["phase"] for x in events if x["ev"] == ev]
            if phases and phases[-1] != "end":
                self.stats[f"killed_inside_{ev}"] += 1
        if mode == "full" and any(x["ev"] == "full" for x in events) and \
                not any(x.get("E") == "many" for x in result.lines):
            self.stats["killed_inside_full_batch"] += 1  # after the file filled, before the end
        if self.r.random() < self.args.open_kill_rate:
            self.stats["open_killed"] += int(self.kill_during_open())
        t0 = time.monotonic()
        try:
            return self.verify(under_way)
        finally:
            self.stats["seconds_verifying"] += time.monotonic() - t0

    def verify(self, under_way: dict | None) -> list[str] | None:
        candidates = [("absent", self.model)]
        if under_way is not None and under_way["op"] != "compact":
            with_op = copy.deepcopy(self.model)
            apply(with_op, under_way)
            candidates.append(("whole", with_op))
        found: list[str] = []
        mem = Memory(self.db, dim=DIM, size_bytes=SIZE, embed=refuse_text,
                     shared=not self.args.exclusive)
        try:
            self.stats["updates_finished_at_open"] += mem.stats()["updates_finished_at_open"]
            for name, model in candidates:
                problems = problems_of(mem, model, Counter())
                if not problems:
                    problems_of(mem, model, self.stats)  # the search figures, once
                    if under_way is not None:
                        self.stats[f"under_way_{under_way['op']}_{name}"] += 1
                    self.model = model
                    if name == "whole" and under_way["op"] == "forget":
                        self.forgotten.append(under_way["key"])
                    break
                found.append(f"as if the operation under way were {name}: " + "; ".join(problems))
            else:
                return [f"under way: {json.dumps(under_way)[:300]}", *found]
        finally:
            mem.close()
        report = qc.check_file(self.db)
        if not report.ok:
            return [f"quarnel.check: {v}" for v in report.violations[:5]]
        self.stats["verified_memories"] += len(self.model)
        # A key remembered again is no longer a forgotten one to reuse.
        self.forgotten = [k for k in dict.fromkeys(self.forgotten) if k not in self.model]
        return None

    def new_store(self) -> None:
        for name in os.listdir(self.workdir):
            if name.startswith("store.qdb"):
                os.remove(os.path.join(self.workdir, name))
        self.model, self.forgotten = {}, []

    def stop_children(self) -> None:
        """At the end of a run: every child process still running stops (the
        writer of a round ends with its round)."""

    def run(self) -> int:
        start = time.monotonic()
        try:
            for rnd in range(self.args.rounds):
                if rnd % self.args.segment == 0:
                    self.new_store()
                problems = self.run_round(rnd)
                self.stats["rounds"] += 1
                if problems:
                    self.stats["failures"] += 1
                    keep = os.path.join(self.workdir, f"failure-{rnd}")
                    os.makedirs(keep)
                    for name in os.listdir(self.workdir):
                        if name.startswith("store.qdb") or name.endswith(".err"):
                            shutil.copy(os.path.join(self.workdir, name), keep)
                    print(f"round {rnd} (seed {self.args.seed}) FAILED; files kept in {keep}:",
                          *problems, sep="\n  ", file=sys.stderr)
                    return 1
                if (rnd + 1) % 25 == 0:
                    self.say(f"{rnd + 1} rounds, {len(self.model)} memories, "
                             f"{dict(self.stats)}")
        finally:
            self.stop_children()
            self.stats["seconds"] = round(time.monotonic() - start)
        self.say(self.summary())
        if not self.args.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return 0

    def summary(self) -> str:
        s = self.stats
        lines = [f"{s['rounds']} rounds, {s['kills']} kills, {s['failures']} failures, "
                 f"{s['seconds']} s",
                 f"acknowledged operations verified: {s['acked']} "
                 f"({', '.join(f'{k[6:]} {v}' for k, v in sorted(s.items()) if k.startswith('acked_'))})",
                 f"kills inside a compaction: {s['killed_inside_compact']}, inside a growth: "
                 f"{s['killed_inside_grow']}, inside a batch after it filled the file: "
                 f"{s['killed_inside_full_batch']}, during a reopening: {s['open_killed']}",
                 f"updates finished at an opening: {s['updates_finished_at_open']}",
                 "operation under way at the kill: " + ", ".join(
                     f"{k[10:]} {v}" for k, v in sorted(s.items()) if k.startswith("under_way_")),
                 f"unfiltered recall@10 after the reopenings: "
                 f"{1 - s['recall_missed'] / max(s['recall_checked'], 1):.4f}"]
        return "\n".join(lines)


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--segment", type=int, default=40, help="rounds per store")
    p.add_argument("--compact-rate", type=float, default=0.2)
    p.add_argument("--grow-rate", type=float, default=0.2)
    p.add_argument("--update-rate", type=float, default=0.15)
    p.add_argument("--full-rate", type=float, default=0.1)
    p.add_argument("--open-kill-rate", type=float, default=0.25)
    p.add_argument("--workdir", default=None)
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--quiet", action="store_true")
    p.add_argument("--exclusive", action="store_true", help="open the store with shared=False")
    return p.parse_args(argv)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        return child_main(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    if len(sys.argv) > 1 and sys.argv[1] == "--open":
        return open_main(sys.argv[2])
    return Harness(parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())

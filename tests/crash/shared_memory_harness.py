#!/usr/bin/env python3
"""Kill harness for one memory file shared by several processes.

Workers (3-5 processes, --workers) open one Memory file at once, shared, and
run random layer operations on it: remember, remember_many, update, forget,
link, compact, a forgotten key remembered again, and a claim (remembering a
key that every worker tries in turn: one wins, the others are refused with
the ValueError). Each worker owns the keys of its slot (it alone updates,
forgets and links them); claimed keys are everybody's and never change. The
store starts at 64 KiB, so it grows again and again, under the others.

Every round the parent SIGKILLs one worker, at a random instant or timed
into an operation (a compaction, a batch larger than the free space, an
update of a memory with many links), and sometimes its replacement during
its opening. Then the survivors are paused (each finishes the operation it
is in) and the operations that any worker acknowledged (an "E" line after
its "B" line, each one os.write on the worker's pipe) make the model: the
model of the single-process harness (memory_crash_harness.py), whose checks
are reused. The killed worker's operation under way may have taken effect
or not, but whole. A fresh opener checks the file against the model, then
every survivor checks its own view (its catalog caught up with the kill and
the repair). The killed worker is replaced and the round goes on. At the end
of every store (--segment rounds), all workers stop and the file is checked
with quarnel.check.

Usage:
  shared_memory_harness.py --rounds 12                short run
  shared_memory_harness.py --rounds 1000 --quiet      long run (>= 1000 kills)
  shared_memory_harness.py --worker DB SLOT SEED STATE  (a worker, internal)
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import memory_crash_harness as mh  # noqa: E402

from quarnel import Memory  # noqa: E402
import quarnel.check as qc  # noqa: E402

OP_WEIGHTS = {"remember": 10, "many": 6, "update": 8, "forget": 5, "link": 12,
              "compact": 0.6, "again": 1, "claim": 3}
LOCK_TIMEOUT = 60.0
# The single-process harness's operations left out here: forget_where forgets
# by metadata group, across the slots whose keys each worker owns alone.
NOT_HERE = {"forget_where"}


# --- worker -------------------------------------------------------------------------


class Worker(mh.Writer):
    """The single-process harness's writer, on its slot's keys of a shared
    file, taking commands from the parent between operations."""

    def __init__(self, db: str, slot: int, seed: int, state: dict):
        self.r = random.Random(seed)
        self.seed = seed
        self.slot = slot
        self.mode = "any"
        self.forgotten = list(state["forgotten"])
        self.keys = list(state["keys"])
        self.claims = state["claims"]
        self.mem = Memory(db, dim=mh.DIM, size_bytes=mh.SIZE, embed=mh.refuse_text,
                          lock_timeout=LOCK_TIMEOUT)
        self.n = 0
        self.forced: list[dict] = []
        self.inbox = b""

    def next_line(self, block: bool) -> str | None:
        """The parent's next command line (None: none yet, when not block;
        "" when the parent closed the pipe)."""
        while b"\n" not in self.inbox:
            if not block and not select.select([0], [], [], 0)[0]:
                return None
            chunk = os.read(0, 1 << 16)
            if not chunk:
                return ""
            self.inbox += chunk
        line, self.inbox = self.inbox.split(b"\n", 1)
        return line.decode()

    def fresh(self) -> tuple[str, int]:
        self.n += 1
        return f"s{self.slot}-{self.seed}-{self.n}", self.r.getrandbits(31)

    def draw(self) -> dict:
        if self.forced:
            return self.forced.pop(0)
        kinds = list(OP_WEIGHTS)
        weights = dict(OP_WEIGHTS)
        weights["forget"] *= max(1.0, len(self.keys) / 150)
        kind = self.r.choices(kinds, [weights[k] for k in kinds])[0]
        if kind == "claim":
            self.claims += 1
            return {"op": "claim", "key": f"claim-{self.claims}",
                    "text": f"claimed by {self.slot}-{self.seed}", "meta": self.meta(),
                    "vs": self.r.getrandbits(31)}
        op = None
        while op is None or op["op"] == "compact" and kind != "compact" or op["op"] in NOT_HERE:
            op = mh.Writer.draw(self) if kind != "compact" else {"op": "compact"}
        return op

    def force(self, mode: str) -> None:
        """The next operations: those a kill is timed into."""
        if mode == "compact":
            self.forced = [{"op": "compact"}]
        elif mode == "grow":
            free = self.mem.stats()["free_bytes"]
            self.forced = [self.batch(free // 900 + 20)]
        elif mode == "update" and self.keys:
            hub = self.r.choice(self.keys)
            self.forced = [{"op": "link", "a": hub, "b": self.r.choice(self.keys), "w": 0.5}
                           for _ in range(60)]
            self.forced += [{"op": "update", "key": hub, "text": f"hub {self.seed} {i}",
                             "meta": None, "vs": self.r.getrandbits(31)}
                            for i in range(mh.UPDATES)]

    def call(self, op: dict) -> bool | None:
        if op["op"] != "claim":
            return mh.Writer.call(self, op)
        try:
            self.mem.remember(op["text"], key=op["key"], metadata=op["meta"],
                              vector=mh.vector_for(op["vs"]))
        except ValueError as err:
            if "exists already" not in str(err):
                raise
            return False
        return True

    def command(self, line: str) -> bool:
        """One command of the parent; False to stop."""
        c = json.loads(line)
        if c["cmd"] == "pause":
            self.emit({"paused": True})
            while line := self.next_line(block=True):  # the pause's commands, until resume
                c = json.loads(line)
                if c["cmd"] == "verify":
                    with open(c["model"]) as f:
                        model = {k: mh.Mem(*v) for k, v in json.load(f).items()}
                    self.keys = [k for k in model if k.startswith(f"s{self.slot}-")]
                    self.emit({"verified": mh.problems_of(self.mem, model, Counter())})
                elif c["cmd"] == "resume":
                    return True
                elif c["cmd"] == "stop":
                    self.mem.close()
                    self.emit({"stopped": True})
                    return False
            return False
        if c["cmd"] == "force":
            self.force(c["mode"])
        return True

    def run(self) -> None:
        self.emit({"ready": True})
        line = self.next_line(block=True)  # opened: wait for the start
        if not line or json.loads(line)["cmd"] != "go":
            return
        while True:
            line = self.next_line(block=False)
            if line is not None:
                if not line or not self.command(line):
                    return
                continue
            op = self.draw()
            self.emit({"B": op})
            won = self.call(op)
            self.emit({"E": op["op"], "won": won})


def worker_main(db: str, slot: int, seed: int, state_path: str) -> int:
    with open(state_path) as f:
        state = json.load(f)
    Worker(db, slot, seed, state).run()
    return 0


# --- parent ---------------------------------------------------------------------------


def apply(model: dict[str, mh.Mem], op: dict, won: bool | None) -> None:
    if op["op"] == "claim":
        if won:
            model[op["key"]] = mh.Mem(op["text"], dict(op["meta"]), op["vs"])
    elif op["op"] != "compact":
        mh.apply(model, op)


class Proc:
    """A worker process and the lines it wrote."""

    def __init__(self, popen: subprocess.Popen, slot: int):
        self.popen = popen
        self.slot = slot
        self.buf = b""
        self.lines: list[dict] = []
        self.done = 0  # lines already taken into the model
        self.going = False

    def read(self) -> bool:
        chunk = os.read(self.popen.stdout.fileno(), 1 << 20)
        if not chunk:
            return False
        self.buf += chunk
        *whole, self.buf = self.buf.split(b"\n")
        now = time.monotonic()
        for line in whole:
            self.lines.append(json.loads(line))
            self.lines[-1]["t"] = now
        return True

    def send(self, obj: dict) -> None:
        self.popen.stdin.write((json.dumps(obj) + "\n").encode())
        self.popen.stdin.flush()


class Harness(mh.Harness):
    def __init__(self, args):
        self.args = args
        self.r = random.Random(args.seed)
        self.workdir = tempfile.mkdtemp(prefix="shared-crash-", dir=args.workdir)
        self.db = os.path.join(self.workdir, "store.qdb")
        self.model: dict[str, mh.Mem] = {}
        self.forgotten: dict[int, list[str]] = {}
        self.stats: Counter = Counter()
        self.procs: dict[int, Proc] = {}
        self.spawned = 0
        self.durations = {"compact": 0.05, "grow": 0.02, "update": 0.5}
        self.env = dict(os.environ)
        self.env["PYTHONPATH"] = os.pathsep.join(
            [str(Path(qc.__file__).resolve().parent.parent), self.env.get("PYTHONPATH", "")])

    def say(self, text: str) -> None:
        if not self.args.quiet:
            print(text, flush=True)

    # workers

    def spawn(self, slot: int) -> Proc:
        self.spawned += 1
        state = os.path.join(self.workdir, f"state{slot}.json")
        prefix = f"s{slot}-"
        with open(state, "w") as f:
            json.dump({"keys": [k for k in self.model if k.startswith(prefix)],
                       "forgotten": self.forgotten.get(slot, [])[-20:],
                       "claims": sum(k.startswith("claim-") for k in self.model)}, f)
        seed = self.args.seed * 1_000_003 + self.spawned
        err = open(os.path.join(self.workdir, f"worker{slot}.err"), "ab")
        popen = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--worker",
                                  self.db, str(slot), str(seed), state],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                 env=self.env)
        err.close()
        return Proc(popen, slot)

    def wait_for(self, procs: list[Proc], done, limit: float = 120.0) -> None:
        """Reads the workers' lines until done(proc) holds for each."""
        deadline = time.monotonic() + limit
        waiting = [p for p in procs if not done(p)]
        while waiting:
            if time.monotonic() > deadline:
                raise RuntimeError(f"workers {[p.slot for p in waiting]} did not answer in "
                                   f"{limit:.0f} s")
            ready, _, _ = select.select([p.popen.stdout for p in waiting], [], [], 1.0)
            for p in list(waiting):
                if p.popen.stdout in ready and not p.read():
                    raise RuntimeError(f"worker {p.slot} ended by itself (see worker"
                                       f"{p.slot}.err)")
            waiting = [p for p in waiting if not done(p)]

    def start(self, slot: int) -> Proc:
        p = self.procs[slot] = self.spawn(slot)
        return p

    def kill(self, p: Proc) -> None:
        os.kill(p.popen.pid, signal.SIGKILL)
        p.popen.wait()
        while p.read():
            pass
        p.popen.stdout.close()
        p.popen.stdin.close()

    def run_round(self, rnd: int) -> list[str] | None:
        for slot in range(self.args.workers):
            if slot not in self.procs:
                self.start(slot)
        procs = list(self.procs.values())
        self.wait_for(procs, lambda p: any("ready" in x for x in p.lines))
        for p in procs:
            if not p.going:
                p.send({"cmd": "go"})
                p.going = True
        victim = self.procs[self.r.randrange(self.args.workers)]
        rates = [self.args.compact_rate, self.args.grow_rate, self.args.update_rate]
        modes = ["compact", "grow", "update", "any"]
        mode = self.r.choices(modes, rates + [max(0.0, 1 - sum(rates))])[0]
        if mode != "any":
            victim.send({"cmd": "force", "mode": mode})
        self.stats[f"mode_{mode}"] += 1
        begun = len(victim.lines)
        delay = (self.r.uniform(0.005, 0.3) if mode == "any"
                 else self.r.uniform(0, 1.2 * self.durations[mode]))
        start = time.monotonic()
        deadline = None
        while True:  # the others' lines are read meanwhile (their pipes never fill)
            now = time.monotonic()
            if mode == "any":
                deadline = start + delay
            elif deadline is None:
                kind = {"grow": "many"}.get(mode, mode)
                began = [x["t"] for x in victim.lines[begun:]
                         if x.get("B", {}).get("op") == kind]
                if began:
                    deadline = began[0] + delay
                elif now > start + 30:
                    self.stats[f"moment_missed_{mode}"] += 1
                    deadline = now
            if deadline is not None and now >= deadline:
                break
            ready, _, _ = select.select([p.popen.stdout for p in procs], [], [],
                                        0.05 if deadline is None else max(0, deadline - now))
            for p in procs:
                if p.popen.stdout in ready and not p.read():
                    return [f"worker {p.slot} ended by itself:\n" + Path(
                        self.workdir, f"worker{p.slot}.err").read_text(errors="replace")[-3000:]]
        self.kill(victim)
        self.stats["kills"] += 1
        del self.procs[victim.slot]
        self.learn(victim.lines[begun:], mode)
        survivors = list(self.procs.values())
        for p in survivors:
            p.send({"cmd": "pause"})
        self.wait_for(survivors, lambda p: any("paused" in x for x in p.lines[p.done:]))
        under_way = self.take_acknowledged([victim, *survivors])
        if self.r.random() < self.args.open_kill_rate:
            self.stats["open_killed"] += int(self.kill_during_open(victim.slot))
        problems = self.verify(under_way, victim.slot, survivors)
        if problems:
            return problems
        if (rnd + 1) % self.args.segment == 0 or rnd + 1 == self.args.rounds:
            problems = self.stop_all()
        else:
            for p in survivors:
                p.send({"cmd": "resume"})
        return problems

    def learn(self, lines: list[dict], mode: str) -> None:
        if mode == "update":
            updates = [x["t"] for x in lines if x.get("B", {}).get("op") == "update"]
            if len(updates) >= 5:
                took = (updates[-1] - updates[0]) / (len(updates) - 1) * mh.UPDATES
                self.durations["update"] = 0.7 * self.durations["update"] + 0.3 * took
            return
        kind = {"grow": "many"}.get(mode, mode)
        began = [x["t"] for x in lines if x.get("B", {}).get("op") == kind]
        ended = [x["t"] for x in lines if x.get("E") == kind]
        if mode in self.durations and began and ended and ended[0] > began[0]:
            self.durations[mode] = 0.7 * self.durations[mode] + 0.3 * (ended[0] - began[0])

    def take_acknowledged(self, procs: list[Proc]) -> dict | None:
        """Applies every acknowledged operation to the model; returns the
        killed worker's (procs[0]) operation under way, if any."""
        killed_under_way = None
        for i, p in enumerate(procs):
            under_way = None
            for x in p.lines[p.done:]:
                if "B" in x:
                    under_way = x["B"]
                elif "E" in x:
                    apply(self.model, under_way, x["won"])
                    if under_way["op"] == "forget":
                        self.forgotten.setdefault(p.slot, []).append(under_way["key"])
                    self.stats["acked"] += 1
                    self.stats[f"acked_{under_way['op']}"] += 1
                    if under_way["op"] == "claim":
                        self.stats[f"claims_{'won' if x['won'] else 'refused'}"] += 1
                    under_way = None
            p.done = len(p.lines)
            if i == 0:
                killed_under_way = under_way
            elif under_way is not None:
                raise RuntimeError(f"worker {p.slot} paused inside {under_way}")
        return killed_under_way

    def kill_during_open(self, slot: int) -> bool:
        """A replacement killed at an instant of its opening (it never starts
        its operations: it waits for "go" once open)."""
        p = self.spawn(slot)
        time.sleep(self.r.uniform(0, 0.4))  # an instant of the opening: not a timed check
        opened = p.popen.poll() is None and select.select([p.popen.stdout], [], [], 0)[0] \
            and p.read() and any("ready" in x for x in p.lines)
        self.kill(p)
        return not opened

    def verify(self, under_way: dict | None, slot: int, survivors: list[Proc]) -> list[str] | None:
        candidates = [("absent", self.model)]
        if under_way is not None and under_way["op"] != "compact":
            with_op = copy.deepcopy(self.model)
            apply(with_op, under_way, under_way["op"] != "claim" or under_way["key"] not in with_op)
            candidates.append(("whole", with_op))
        found: list[str] = []
        with Memory(self.db, dim=mh.DIM, size_bytes=mh.SIZE, embed=mh.refuse_text,
                    lock_timeout=LOCK_TIMEOUT) as mem:
            for name, model in candidates:
                problems = mh.problems_of(mem, model, Counter())
                if not problems:
                    if under_way is not None:
                        self.stats[f"under_way_{under_way['op']}_{name}"] += 1
                    self.model = model
                    if name == "whole" and under_way["op"] == "forget":
                        self.forgotten.setdefault(slot, []).append(under_way["key"])
                    break
                found.append(f"fresh opener, as if the operation under way were {name}: "
                             + "; ".join(problems))
            else:
                return [f"under way: {json.dumps(under_way)[:300]}", *found]
        path = os.path.join(self.workdir, "model.json")
        with open(path, "w") as f:
            json.dump({k: [m.text, m.meta, m.vs, m.links] for k, m in self.model.items()}, f)
        for p in survivors:
            p.send({"cmd": "verify", "model": path})
        self.wait_for(survivors, lambda p: any("verified" in x for x in p.lines[p.done:]))
        for p in survivors:
            problems = next(x["verified"] for x in p.lines[p.done:] if "verified" in x)
            p.done = len(p.lines)
            if problems:
                return [f"survivor {p.slot}: " + "; ".join(problems)]
        self.stats["verified_memories"] += len(self.model)
        self.stats["survivor_checks"] += len(survivors)
        for s, keys in self.forgotten.items():
            self.forgotten[s] = [k for k in dict.fromkeys(keys) if k not in self.model]
        return None

    def stop_all(self) -> list[str] | None:
        procs = list(self.procs.values())
        for p in procs:
            p.send({"cmd": "stop"})
        self.wait_for(procs, lambda p: any("stopped" in x for x in p.lines[p.done:]))
        for p in procs:
            p.popen.stdin.close()
            p.popen.wait()
            p.popen.stdout.close()
        self.procs.clear()
        report = qc.check_file(self.db)
        self.stats["files_checked"] += 1
        if not report.ok:
            return [f"quarnel.check: {v}" for v in report.violations[:5]]
        return None

    def new_store(self) -> None:
        mh.Harness.new_store(self)
        self.forgotten = {}

    def stop_children(self) -> None:
        for p in list(self.procs.values()):
            self.kill(p)

    def summary(self) -> str:
        s = self.stats
        acked = ", ".join(f"{k[6:]} {v}" for k, v in sorted(s.items()) if k.startswith("acked_"))
        under = ", ".join(f"{k[10:]} {v}" for k, v in sorted(s.items())
                          if k.startswith("under_way_"))
        modes = ", ".join(f"{k[5:]} {v}" for k, v in sorted(s.items()) if k.startswith("mode_"))
        return "\n".join([
            f"{s['rounds']} rounds, {s['kills']} kills ({modes}), {s['failures']} failures, "
            f"{s['seconds']} s, {self.args.workers} workers",
            f"acknowledged operations verified: {s['acked']} ({acked}); lost: 0"
            if not s["failures"] else "a failure stopped the run",
            f"claims won {s['claims_won']}, refused {s['claims_refused']}; survivor checks "
            f"{s['survivor_checks']}; openings killed {s['open_killed']}; files checked "
            f"{s['files_checked']}",
            f"operation under way at the kill: {under}"])


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--rounds", type=int, default=12)
    p.add_argument("--workers", type=int, default=4, choices=range(2, 9))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--segment", type=int, default=50, help="rounds per store")
    p.add_argument("--compact-rate", type=float, default=0.15)
    p.add_argument("--grow-rate", type=float, default=0.15)
    p.add_argument("--update-rate", type=float, default=0.15)
    p.add_argument("--open-kill-rate", type=float, default=0.15)
    p.add_argument("--workdir", default=None)
    p.add_argument("--keep", action="store_true", help="keep the work directory")
    p.add_argument("--quiet", action="store_true")
    return p.parse_args(argv)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        return worker_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    return Harness(parse_args()).run()


if __name__ == "__main__":
    sys.exit(main())

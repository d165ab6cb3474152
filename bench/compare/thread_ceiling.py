"""What two Python threads of this machine give calls as long as a query.

    bench/.venv/bin/python -m bench.compare.thread_ceiling [--out bench/results]
    taskset -c 0,1 bench/.venv/bin/python -m bench.compare.thread_ceiling   # two cores of a larger machine

The comparison reports two Python threads calling `search_knn` on one engine
against one thread. This script measures the same ratio for calls that have
nothing of the engine in them, so that a shortfall can be told apart from
what the interpreter allows on this machine. Each call is hashlib.sha256
of a buffer in the core's own caches (12, 48 or 192 KiB: about 8, 32 and
130 microseconds, the span of the comparison's queries), which releases the
interpreter lock for all but a microsecond or so, as `search_knn` does. Two
threads lose against 2.00 only where one waits for the lock the other holds
and is woken when it is let go: that wake, and the lock's handover, are the
interpreter's and the machine's share of the comparison's figure. Memory
reads, the rest of a search's share, are what `search_batch` (no
interpreter) measures beside it.

One pass is `--calls` calls of 48 KiB (as many bytes in the others' calls)
on one thread, or the same on each of two threads; the two take turns for
`--rounds` rounds. Reported: microseconds per call on one thread, the ratio
of the two threads' calls per second to one thread's (2.00 is perfect),
best and median of the rounds. Writes OUT/thread_ceiling.md and .json.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import statistics
import sys
import threading
import time
from pathlib import Path

from bench.common.machine import machine_description
from bench.common.paths import RESULTS
from bench.compare.config import DISTRIBUTIONS
from bench.compare.report import machine_lines

SIZES_KIB = (12, 48, 192)


def hash_call(kib: int):
    """A call of pure arithmetic: sha256 releases the lock for large buffers."""
    buf = bytes(kib * 1024)
    return lambda: hashlib.sha256(buf).digest()


def one_pass(call, calls: int, threads: int) -> float:
    """Seconds for `calls` calls on each of `threads` threads."""
    def run():
        for _ in range(calls):
            call()
    workers = [threading.Thread(target=run) for _ in range(threads)]
    t0 = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - t0


def measure(call, calls: int, rounds: int) -> dict:
    """One and two threads in turns; per-call time and the two ratios."""
    one_pass(call, calls // 10, 2)  # warm up
    one, two = [], []
    for _ in range(rounds):
        one.append(one_pass(call, calls, 1))
        two.append(one_pass(call, calls, 2))
    paired = sorted(2 * a / b for a, b in zip(one, two))
    return {"us_per_call": 1e6 * min(one) / calls,
            "ratio_best": 2 * min(one) / min(two),
            "ratio_median": statistics.median(paired),
            "ratio_range": [paired[0], paired[-1]]}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=4000,
                    help="calls of 48 KiB per thread and pass (as many bytes for the other sizes)")
    ap.add_argument("--rounds", type=int, default=9, help="rounds of one and two threads")
    ap.add_argument("--out", default=str(RESULTS), help="output directory")
    args = ap.parse_args(argv)

    results = {}
    for kib in SIZES_KIB:
        print(f"== sha256 of {kib} KiB", file=sys.stderr, flush=True)
        calls = max(100, args.calls * 48 // kib)
        results[kib] = measure(hash_call(kib), calls, args.rounds)
    machine = machine_description(DISTRIBUTIONS.values())
    report = {"machine": machine, "calls": args.calls, "rounds": args.rounds,
              "kinds": {f"sha256_{kib}kib": r for kib, r in results.items()}}

    lines = ["# Two Python threads against one, on calls as long as a query", ""]
    lines += machine_lines(machine, None)
    lines += ["", f"Cores this run may use: {machine['usable_cores']}. {args.rounds} rounds of one and "
              "two threads in turns; each call is hashlib.sha256 of a buffer in the core's "
              "caches, which releases the interpreter lock.", "",
              "| call | µs per call, one thread | two threads / one: best | median | range |",
              "|---|---|---|---|---|"]
    for kib, r in results.items():
        lo, hi = r["ratio_range"]
        lines.append(f"| sha256 of {kib} KiB | {r['us_per_call']:.1f} | {r['ratio_best']:.2f}× | "
                     f"{r['ratio_median']:.2f}× | {lo:.2f}-{hi:.2f}× |")
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "thread_ceiling.md").write_text("\n".join(lines) + "\n")
    (out / "thread_ceiling.json").write_text(json.dumps(report, indent=1) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()

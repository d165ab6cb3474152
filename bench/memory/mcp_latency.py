"""Latency of quarnel-mcp's tools over stdio, beside the in-process Memory.

A store of --n real sentences (the installation's docstrings, bench/common/corpus.py)
is written once and copied; on one copy the in-process Memory times
``recall(query, k=5)`` (embedding included) and ``remember(text)`` one call at
a time; on the other, ``.venv/bin/quarnel-mcp`` serves it over stdio and the
MCP SDK's ClientSession times the ``recall`` and ``remember`` tool calls (the
client's check of each result against the tool's output schema included).
Queries and new texts are held-out sentences, never stored.

    taskset -c 10,11 .venv/bin/python -m bench.memory.mcp_latency --out bench/results/mcp.md

Targets: a recall tool call under 5 ms at p50, a remember under 10 ms.
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

import anyio
import numpy as np

from bench.common import corpus
from quarnel import Memory
from quarnel.embed import default_embedder

SEED = 20240611
TARGETS = {"recall": 5.0, "remember": 10.0}


def quantiles(seconds: list[float]) -> dict[str, float]:
    ms = np.array(seconds) * 1e3
    return {"p50": float(np.percentile(ms, 50)), "p99": float(np.percentile(ms, 99)),
            "mean": float(ms.mean())}


def build(path: Path, texts: list[str]) -> float:
    start = time.perf_counter()
    with Memory(path, embed=default_embedder()) as mem:
        mem.remember_many(texts, metadatas=[{"kind": ("fact", "task")[i % 2]}
                                            for i in range(len(texts))])
    return time.perf_counter() - start


def in_process(path: Path, queries: list[str], news: list[str], warm: int) -> dict:
    with Memory(path, embed=default_embedder()) as mem:
        for q in queries[:warm]:
            mem.recall(q, k=5)
        recall = []
        for q in queries:
            t = time.perf_counter()
            mem.recall(q, k=5)
            recall.append(time.perf_counter() - t)
        remember = []
        for text in news:
            t = time.perf_counter()
            mem.remember(text)
            remember.append(time.perf_counter() - t)
    return {"recall": quantiles(recall), "remember": quantiles(remember)}


async def over_stdio(command: Path, path: Path, queries: list[str], news: list[str],
                     warm: int) -> dict:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    params = StdioServerParameters(command=str(command), args=[str(path)])
    with open(os.devnull, "w") as quiet:
        async with stdio_client(params, errlog=quiet) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                await session.list_tools()

                async def timed(name: str, arguments: dict) -> float:
                    t = time.perf_counter()
                    result = await session.call_tool(name, arguments)
                    elapsed = time.perf_counter() - t
                    assert not result.is_error, result.content[0].text
                    return elapsed

                for q in queries[:warm]:
                    await timed("recall", {"query": q, "k": 5})
                recall = [await timed("recall", {"query": q, "k": 5}) for q in queries]
                remember = [await timed("remember", {"text": t}) for t in news]
    return {"recall": quantiles(recall), "remember": quantiles(remember)}


def machine() -> dict[str, str]:
    model = "unknown"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    cores = sorted(os.sched_getaffinity(0))
    return {"cpu": model, "cores": f"{len(cores)} of {os.cpu_count()} (cpus {cores})",
            "python": platform.python_version(), "mcp": metadata.version("mcp"),
            "kernel": platform.release(), "load": f"{os.getloadavg()[0]:.1f}"}


def report(args, info, built, local, remote, n_sentences) -> str:
    lines = [
        "# quarnel-mcp: tool-call latency over stdio",
        "",
        f"`{' '.join(['python -m bench.memory.mcp_latency'] + sys.argv[1:])}`, run pinned with "
        f"`taskset -c 10,11`.",
        "",
        f"Machine: {info['cpu']}; {info['cores']}; Linux {info['kernel']}; Python "
        f"{info['python']}; mcp {info['mcp']}. The machine is shared: its load average "
        f"(all {os.cpu_count()} cpus) was {info['load']} as the run ended.",
        "",
        f"Store: {args.n:,} real sentences (the installation's docstrings; written in "
        f"{built:.1f} s with `remember_many`); {args.calls} held-out queries and "
        f"{args.calls} new texts, one call at a time, after {args.warm} warm-up recalls. "
        f"Times include embedding the text (the offline 256-dim embedder). Over stdio: "
        f"`.venv/bin/quarnel-mcp` serving a copy of the same file, timed around the MCP SDK "
        f"client's `call_tool` (JSON-RPC both ways, the server's argument checks, the "
        f"client's check of the result against the tool's output schema).",
        "",
        "| call | in-process p50 | p99 | over stdio p50 | p99 | mean | target (p50) |",
        "|---|---|---|---|---|---|---|",
    ]
    for name in ("recall", "remember"):
        a, b = local[name], remote[name]
        verdict = "met" if b["p50"] < TARGETS[name] else "missed"
        lines.append(f"| `{name}`{' (k=5)' if name == 'recall' else ''} | {a['p50']:.3f} ms | "
                     f"{a['p99']:.3f} ms | {b['p50']:.3f} ms | {b['p99']:.3f} ms | "
                     f"{b['mean']:.3f} ms | < {TARGETS[name]:.0f} ms: {verdict} |")
    lines += ["", f"({n_sentences} sentences drawn with seed {SEED}.)", ""]
    return "\n".join(lines)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--n", type=int, default=10_000, help="memories in the store")
    p.add_argument("--calls", type=int, default=300, help="timed calls of each tool")
    p.add_argument("--warm", type=int, default=30, help="untimed recalls first")
    p.add_argument("--out", type=Path, help="write the Markdown report here")
    p.add_argument("--command", type=Path, default=Path(sys.executable).with_name("quarnel-mcp"))
    args = p.parse_args()
    sentences = corpus.real_sentences(args.n + 2 * args.calls, SEED)
    if len(sentences) < args.n + 2 * args.calls:
        raise SystemExit(f"only {len(sentences)} sentences in this installation")
    stored = sentences[:args.n]
    queries = sentences[args.n:args.n + args.calls]
    news = sentences[args.n + args.calls:]
    with tempfile.TemporaryDirectory() as work:
        base = Path(work) / "base.qdb"
        built = build(base, stored)
        local_copy, served_copy = Path(work) / "local.qdb", Path(work) / "served.qdb"
        shutil.copyfile(base, local_copy)
        shutil.copyfile(base, served_copy)
        local = in_process(local_copy, queries, news, args.warm)
        remote = anyio.run(over_stdio, args.command, served_copy, queries, news, args.warm)
    text = report(args, machine(), built, local, remote, len(sentences))
    print(text)
    if args.out:
        args.out.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The folders of the benchmarks: bench/ itself, the repository root, the
results (bench/results) and the work files (bench/.work, a real disk folder:
the engine maps its file)."""

from __future__ import annotations

from pathlib import Path

BENCH = Path(__file__).resolve().parents[1]
ROOT = BENCH.parent
RESULTS = BENCH / "results"
WORK = BENCH / ".work"

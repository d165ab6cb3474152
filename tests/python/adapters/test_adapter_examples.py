"""The adapters' examples, each run twice on one file: the second run recalls
what the first stored (offline embedder, no language model)."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("wordllama")

ROOT = Path(__file__).resolve().parents[3]


def run(example: str, db: Path) -> str:
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / example), str(db)],
        capture_output=True,
        text=True,
        cwd=db.parent,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize(
    ("example", "needs", "recalled"),
    [
        (
            "langchain_retriever.py",
            "langchain_core",
            [
                "> Where does the benchmark run?\n"
                "  recalled: The nightly benchmark runs on the machine with two cores (run 1)",
                "> What does Bob like to drink?\n"
                "  recalled: Bob drinks green tea in the afternoon (run 1)",
            ],
        ),
        (
            "langgraph_memory.py",
            "langgraph",
            [
                "> How many cores does the benchmark machine have?\n"
                "  I remember: The benchmark machine has two cores (run 1)",
                "> What should I drink this afternoon?\n"
                "  I remember: I prefer green tea to coffee in the afternoon (run 1)",
            ],
        ),
    ],
)
def test_second_run_recalls_the_first(tmp_path, example, needs, recalled):
    pytest.importorskip(needs)
    db = tmp_path / "example.qdb"
    first = run(example, db)
    second = run(example, db)
    assert first.startswith(f"run 1 on {db}")
    assert second.startswith(f"run 2 on {db}")
    for lines in recalled:
        assert lines in second
        assert lines not in first

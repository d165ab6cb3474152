"""The default text embedder: offline, loaded only when a text is embedded,
never needed by the file checker; recall by meaning on real sentences."""

from __future__ import annotations

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

PYTHON_DIR = str(Path(__file__).resolve().parents[3] / "python")

wordllama = pytest.importorskip("wordllama", reason="the text extra (wordllama) is not installed")


def run_child(code: str, *, offline: bool = False) -> subprocess.CompletedProcess:
    cmd = [sys.executable, "-c", textwrap.dedent(code)]
    if offline:
        cmd = ["unshare", "-rn", *cmd]
    env = {"PYTHONPATH": PYTHON_DIR, "PATH": "/usr/bin:/bin", "HOME": "/nonexistent",
           "HF_HUB_OFFLINE": "0"}
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)


def unshare_works() -> bool:
    if shutil.which("unshare") is None:
        return False
    return subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode == 0


NOTES = {
    "ada": "Ada maintains the search index and reviews every change to it.",
    "tea": "The user drinks green tea in the morning, never coffee.",
    "dark": "The user wants dark mode in every editor and terminal.",
    "trip": "The team flies to Lisbon for the offsite in March.",
}
QUESTIONS = [("who looks after the index?", "ada"), ("what does the user drink?", "tea"),
             ("which colour theme does the user like?", "dark"),
             ("where is the team travelling?", "trip")]


@pytest.mark.skipif(not unshare_works(), reason="unshare -rn (a network namespace) is unavailable")
def test_the_default_embedder_works_without_a_network(tmp_path):
    code = f"""
        import socket
        try:
            socket.create_connection(("1.1.1.1", 443), timeout=2)
            raise SystemExit("the network is reachable: the test proves nothing")
        except OSError:
            pass
        from quarnel import Memory
        with Memory({str(tmp_path / 'm.qdb')!r}) as mem:
            for key, text in {NOTES!r}.items():
                mem.remember(text, key=key)
            for question, key in {QUESTIONS!r}:
                print(question, mem.recall(question, k=1)[0].key == key)
            print("dim", mem.dim)
    """
    child = run_child(code, offline=True)
    assert child.returncode == 0, child.stderr
    assert "False" not in child.stdout and child.stdout.count("True") == len(QUESTIONS)
    assert "dim 256" in child.stdout


def test_recall_by_meaning_with_the_default_embedder(tmp_path):
    from quarnel import Memory
    with Memory(tmp_path / "m.qdb") as mem:
        mem.remember_many(list(NOTES.values()), keys=list(NOTES))
        for question, key in QUESTIONS:
            assert mem.recall(question, k=1)[0].key == key, question


def test_imports_stay_light():
    """quarnel.check needs neither the module nor numpy; the embedder's model
    loads only when the first text is embedded."""
    child = run_child("""
        import sys
        import quarnel, quarnel.check
        heavy = [m for m in ("quarnel_core", "numpy", "wordllama", "quarnel.memory")
                 if m in sys.modules]
        print("check:", heavy)
        import numpy as np
        from quarnel import Memory
        import tempfile, os
        mem = Memory(os.path.join(tempfile.mkdtemp(), "m.qdb"), dim=4)
        mem.remember("x", vector=np.ones(4))
        mem.recall(np.ones(4))
        print("vectors only:", "wordllama" in sys.modules)
        mem.remember("now a text")
    """)
    assert "check: []" in child.stdout, child.stdout + child.stderr
    assert "vectors only: False" in child.stdout
    # dim 4 was fixed by the first write: the 256-dim text embedding is refused.
    assert "ValueError" in child.stderr and "dimension 256" in child.stderr


def test_the_embedder_reads_a_long_text_up_to_the_models_length(tmp_path):
    """Regression: a 10 MB text took 39 s and 4.3 GB to embed (every token
    of it pooled); the embedding now reads the first MAX_TOKENS tokens, and
    the memory keeps the whole text."""
    import numpy as np

    from quarnel import Memory
    from quarnel.embed import MAX_TOKENS, default_embedder

    embed = default_embedder()
    start = " ".join(f"note{i}" for i in range(MAX_TOKENS))
    long = start + " and then something else about green tea" * 250_000  # 10 MB
    a, b, short = embed([start, long, "green tea"])
    assert np.allclose(a, b, atol=1e-6)
    raw = embed._model.embed(["green tea"], norm=True)[0]  # short texts are untouched
    assert np.allclose(short, raw, atol=1e-6)
    with Memory(tmp_path / "m.qdb") as mem:
        key = mem.remember(long)
        assert mem.get(key).text == long

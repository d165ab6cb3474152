"""The stores the memory benchmark compares, behind one small interface:
quarnel.Memory and chromadb's PersistentClient. Both get the same vectors
(as embeddings: neither embeds anything here), texts, metadata and k."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np


def disk_bytes(path: Path) -> int:
    """Bytes the file (or every file under the folder) takes on the disk."""
    if path.is_file():
        return path.stat().st_blocks * 512
    return sum(p.stat().st_blocks * 512 for p in path.rglob("*") if p.is_file())


class QuarnelStore:
    name = "quarnel"
    label = "quarnel.Memory"

    def __init__(self, folder: Path):
        self.path = folder / "memory.qdb"
        for p in (self.path, Path(str(self.path) + ".compacting")):
            p.unlink(missing_ok=True)
        from quarnel import Memory
        self.mem = Memory(self.path, dim=256, embed=_no_text)

    def add(self, keys, texts, vectors, metas) -> None:
        self.mem.remember_many(texts, keys=keys, vectors=vectors, metadatas=metas)

    def query(self, vector: np.ndarray, k: int, where: dict | None = None,
              ef: int | None = None) -> list[str]:
        return [h.key for h in self.mem.recall(vector, k=k, where=where, ef=ef)]

    def sizes(self, n: int) -> dict:
        s = self.mem.stats()
        return {"bytes_per_memory": s["used_bytes"] / n,
                "file_bytes_per_memory": disk_bytes(self.path) / n,
                "file_size": s["file_size"], "growths": s["growths"]}

    def close(self) -> None:
        self.mem.close()

    def open_code(self) -> str:
        return f"""
            from quarnel import Memory
            t0 = time.perf_counter()
            mem = Memory({str(self.path)!r})
            mem.recall(query, k=10)
            took = time.perf_counter() - t0
            assert len(mem) == n, len(mem)
        """


class ChromaStore:
    name = "chromadb"
    label = "chromadb PersistentClient"

    def __init__(self, folder: Path):
        import chromadb
        from chromadb.config import Settings
        self.path = folder / "chroma"
        shutil.rmtree(self.path, ignore_errors=True)
        self.client = chromadb.PersistentClient(path=str(self.path),
                                                settings=Settings(anonymized_telemetry=False))
        self.col = self.client.create_collection("memories", embedding_function=None,
                                                 configuration={"hnsw": {"space": "cosine"}})

    def add(self, keys, texts, vectors, metas) -> None:
        self.col.add(ids=keys, embeddings=vectors, documents=texts, metadatas=metas)

    def query(self, vector: np.ndarray, k: int, where: dict | None = None) -> list[str]:
        r = self.col.query(query_embeddings=[vector], n_results=k, where=where,
                           include=["documents", "metadatas", "distances"])
        return r["ids"][0]

    def sizes(self, n: int) -> dict:
        used = disk_bytes(self.path)
        return {"bytes_per_memory": used / n, "file_bytes_per_memory": used / n}

    def close(self) -> None:
        from chromadb.api.client import SharedSystemClient
        del self.col, self.client
        SharedSystemClient.clear_system_cache()

    def open_code(self) -> str:
        return f"""
            import chromadb
            from chromadb.config import Settings
            t0 = time.perf_counter()
            client = chromadb.PersistentClient(path={str(self.path)!r},
                                               settings=Settings(anonymized_telemetry=False))
            col = client.get_collection("memories", embedding_function=None)
            col.query(query_embeddings=[query], n_results=10)
            took = time.perf_counter() - t0
            assert col.count() == n, col.count()
        """


STORES = {"quarnel": QuarnelStore, "chromadb": ChromaStore}


def _no_text(_texts):
    raise AssertionError("the benchmark passes vectors")


def open_in_child(store, query: np.ndarray, n: int, work: Path) -> float:
    """Seconds a fresh process takes to open the store and answer one query
    (the files are in the page cache: just written and read)."""
    qfile = work / "open-query.npy"
    np.save(qfile, query)
    code = "import time, numpy as np\nquery = np.load(%r)\nn = %d\n" % (str(qfile), n)
    code += textwrap.dedent(store.open_code()) + "print(took)\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={**os.environ, "ANONYMIZED_TELEMETRY": "False"}, timeout=600)
    if out.returncode != 0:
        raise RuntimeError(f"opening {store.name} in a child failed:\n{out.stderr[-2000:]}")
    return float(out.stdout.strip().splitlines()[-1])

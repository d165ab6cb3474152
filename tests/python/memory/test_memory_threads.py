"""Several threads on one Memory: every operation at once, every answer
checked. Each writer owns its keys, so what it reads back about them is
known exactly; readers check that shared memories stay findable while the
writers (and a compaction, and the file's growth) run."""

from __future__ import annotations

import random
import threading

import numpy as np

from memory_support import unit_rows

DIM = 16
SHARED = unit_rows(50, DIM, seed=21)
WRITERS, READERS, STEPS = 3, 3, 150


def writer(mem, wid: int, errors: list) -> dict:
    r = random.Random(wid)
    rng = np.random.default_rng(wid)
    model: dict[str, dict] = {}  # key -> {"text", "meta", "links"}
    try:
        for step in range(STEPS):
            op = r.choice(["remember", "many", "update", "forget", "link", "read", "filter"])
            mine = list(model)
            if op == "remember" or not mine:
                key = f"w{wid}-{step}"
                mem.remember(key, key=key, vector=rng.standard_normal(DIM),
                             metadata={"owner": str(wid)})
                model[key] = {"text": key, "meta": {"owner": str(wid)}, "links": {}}
            elif op == "many":
                keys = [f"w{wid}-{step}-{j}" for j in range(r.randint(1, 20))]
                mem.remember_many(keys, keys=keys, vectors=rng.standard_normal((len(keys), DIM)),
                                  metadatas=[{"owner": str(wid)}] * len(keys))
                model.update({k: {"text": k, "meta": {"owner": str(wid)}, "links": {}} for k in keys})
            elif op == "update":
                key = r.choice(mine)
                text = f"{key} v{step}"
                mem.update(key, text=text, vector=rng.standard_normal(DIM), metadata={"v": str(step)})
                model[key]["text"] = text
                model[key]["meta"]["v"] = str(step)
            elif op == "forget":
                key = r.choice(mine)
                mem.forget(key)
                del model[key]
                for m in model.values():
                    m["links"].pop(key, None)
            elif op == "link":
                a, b = r.choice(mine), r.choice(mine)
                w = round(r.random(), 3)
                mem.link(a, b, w)
                model[a]["links"][b] = w
            elif op == "read":
                key = r.choice(mine)
                hit = mem.get(key)
                assert (hit.text, hit.metadata) == (model[key]["text"], model[key]["meta"])
                assert dict(mem.links(key)) == model[key]["links"]
                mem.focus(key)
            else:
                hits = mem.recall(rng.standard_normal(DIM), k=5, where={"owner": str(wid)})
                assert len(hits) == min(5, len(model))
                assert all(h.key in model for h in hits)
    except BaseException as err:  # reported by the main thread
        errors.append(err)
    return model


def reader(mem, stop: threading.Event, errors: list, counts: list) -> None:
    r = random.Random(99)
    try:
        while not stop.is_set():
            i = r.randrange(len(SHARED))
            hits = mem.recall(SHARED[i], k=3)
            assert hits[0].key == f"shared-{i}", (i, hits[0])
            assert mem.get(f"shared-{i}").text == f"shared {i}"
            counts.append(1)
    except BaseException as err:
        errors.append(err)


def test_every_operation_from_many_threads(open_memory):
    mem = open_memory(dim=DIM, size_bytes=1 << 16)  # small: the file grows under load
    mem.remember_many([f"shared {i}" for i in range(len(SHARED))],
                      keys=[f"shared-{i}" for i in range(len(SHARED))], vectors=SHARED)
    errors: list = []
    models: dict[int, dict] = {}
    stop = threading.Event()
    counts: list = []
    readers = [threading.Thread(target=reader, args=(mem, stop, errors, counts))
               for _ in range(READERS)]

    def run_writer(wid):
        models[wid] = writer(mem, wid, errors)

    writers = [threading.Thread(target=run_writer, args=(w,)) for w in range(WRITERS)]
    compactor = threading.Thread(target=lambda: [mem.compact() for _ in range(3)])
    for t in readers + writers + [compactor]:
        t.start()
    for t in writers + [compactor]:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert not errors, errors[0]
    assert counts and mem.stats()["growths"] >= 1
    expected = {f"shared-{i}" for i in range(len(SHARED))}
    for model in models.values():
        expected |= set(model)
        for key, m in model.items():
            hit = mem.get(key)
            assert (hit.text, hit.metadata) == (m["text"], m["meta"])
            assert dict(mem.links(key)) == m["links"]
    assert set(mem) == expected and len(mem) == mem.stats()["live"]

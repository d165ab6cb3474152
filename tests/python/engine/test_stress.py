"""Many threads mixing every operation on one database; afterwards the file
checks clean and every result along the way was sound."""

import threading

import numpy as np

import quarnel.check as quarnel_check
import quarnel_core as q

DIM = 12


def test_threads_mixing_every_operation(db_path):
    e = q.KVEngine(db_path, 256 << 20, q.DistanceMetric.L2)
    rng0 = np.random.default_rng(0)
    base = rng0.normal(size=(300, DIM)).astype(np.float32)
    offsets = list(e.insert_batch(np.arange(300, dtype=np.uint64), base, []))
    vectors = {o: base[i] for i, o in enumerate(offsets)}
    lock = threading.Lock()  # guards the test's own bookkeeping only
    problems = []
    manager = q.ContextManager(e)

    def note(ok, what):
        if not ok:
            problems.append(what)

    def worker(seed, n_ops=400):
        rng = np.random.default_rng(seed)
        for _ in range(n_ops):
            with lock:
                known = list(vectors)
            pick = known[int(rng.integers(0, len(known)))]
            op = int(rng.integers(0, 14))
            v = rng.normal(size=DIM).astype(np.float32)
            if op == 0:
                hits = e.search_knn(v, 5, 40)
                ds = [d for _, d in hits]
                note(ds == sorted(ds) and len(hits) == 5, ("search", hits))
            elif op == 1:
                hits = e.search_knn_filtered(v, 5, 40, [("tag", "x")])
                note(all(e.get_metadata(o, "tag") == "x" for o, _ in hits), ("filtered", hits))
            elif op == 2:
                o = e.insert(int(rng.integers(0, 1 << 40)), v, "t")
                with lock:
                    vectors[o] = v
            elif op == 3:
                got = e.insert_batch(np.arange(5, dtype=np.uint64), np.stack([v] * 5) + np.arange(5)[:, None].astype(np.float32), [])
                with lock:
                    for i, o in enumerate(got):
                        vectors[o] = v + i
            elif op == 4:
                e.delete_node(pick)
                note(e.is_deleted(pick), ("delete", pick))
            elif op == 5:
                o = e.update_node(pick, 7, v, "updated")
                note(e.get_text(o) == "updated", ("update", o))
                with lock:
                    vectors[o] = v
            elif op == 6:
                # "tag" only ever becomes "x", so a filtered result stays checkable.
                e.set_metadata(pick, "tag", "x")
                e.set_metadata(pick, "n", str(int(rng.integers(0, 9))))
                note(e.get_metadata(pick, "tag") == "x" and e.get_metadata(pick, "n").isdigit(),
                     ("metadata", pick))
            elif op == 7:
                e.add_edge(pick, known[int(rng.integers(0, len(known)))], float(rng.uniform(0.1, 1.5)))
            elif op == 8:
                manager.observe(pick)
                note(set(manager.get_context()) <= set(known) | set(vectors), ("context", pick))
            elif op == 9:
                got = e.get_vector(pick)
                note(got.shape == (DIM,) and np.array_equal(got, vectors[pick]), ("vector", pick))
            elif op == 10:
                queries = rng.normal(size=(4, DIM)).astype(np.float32)
                offs, ds = e.search_batch(queries, 5, 40, num_threads=2)
                note(offs.shape == (4, 5) and bool(np.all(np.diff(ds, axis=1) >= 0)), ("batch", offs))
            elif op == 11:
                sample = known[:50]
                offs, ds = e.search_exact(v, np.array(sample, np.uint64), 5)
                # Exact distances to nodes of the sample, ascending (vectors never change).
                true = [float(np.sum((vectors[o] - v) ** 2)) for o in offs.tolist()]
                note(set(offs.tolist()) <= set(sample) and np.allclose(ds, true, rtol=1e-4)
                     and bool(np.all(np.diff(ds) >= 0)), ("exact", offs))
                note(list(e.get_ids(offs)) == [e.get_id(o) for o in offs.tolist()], ("ids", offs))
            elif op == 12:
                allowed = np.array(sorted(known[::3]), np.uint64)
                offs, _ = e.search_knn_allowed(v, 5, allowed, 40)
                note(set(offs.tolist()) <= set(allowed.tolist()), ("allowed", offs))
            else:
                edges = e.get_edges(pick)
                note(all(isinstance(t, int) and w > 0 for t, w in edges), ("edges", pick))
                stats = e.stats()
                note(stats["used_bytes"] + stats["free_bytes"] + 4096 == stats["file_size"], ("stats", stats))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert problems == []
    assert e.total_count() == len(vectors)
    report = quarnel_check.check_file(db_path)
    assert report.ok, report.violations[:5]
    assert report.live_nodes == e.count()

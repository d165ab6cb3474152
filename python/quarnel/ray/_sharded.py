"""ShardedMemory: one memory over N Ray actors, each owning one Memory file.

    import ray
    from quarnel.ray import ShardedMemory
    ray.init()                                   # or ray.init(address="auto")
    with ShardedMemory("agents", shards=4, root="/var/lib/quarnel") as mem:
        k = mem.remember("Ada maintains the index", partition="agent-7")
        mem.recall("who maintains the index?", k=5, partition="agent-7")

Routing (_routing.py): a memory lives on the shard of a stable hash of its
partition when the caller gives one (a tenant, an agent), of its key
otherwise. Every method that takes a key takes the same partition= the key
was remembered with; a recall, find or count with a partition asks only its
shard and keeps to the partition (the partition is kept in the memory's
metadata under "quarnel:partition"). Keys are unique within a shard: the
same key under two partitions of one shard is refused as remember refuses
an existing key.

Texts are embedded once, here, on the caller's side; the shards get vectors.
A query goes to every shard (or to its partition's), each answers its best
k, and the answers merge by score with a deterministic tie rule (_merge.py).
A shard that fails or does not answer within ``timeout`` fails the call
with a ShardError naming it, unless the caller passes allow_partial=True.
Recalls that threads make at the same time go together, one recall_rows
call per shard for all of them (_batch.py), and hits travel as plain rows
(key, text, score, metadata), made Hits again here: a Ray call costs many
times a search, so a shard is asked once per batch, not once per recall.

Methods are Memory's, forwarded by name (``_routed`` for those that take a
key, ``_fanned`` for those that ask every shard), so a method a shard's
Memory lacks raises the AttributeError that Memory raises.

Threads: a ShardedMemory may be used from many threads at once; Ray's calls
are thread-safe, the batcher has its own lock, and the handle's own state
is set once (the dimension when the first write fixes it).
"""

from __future__ import annotations

import os
import re
import secrets
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np

from . import _merge as merge
from . import _routing as routing
from ._actor import ShardActor
from ._batch import Batcher
from ._errors import CALLERS_ERRORS, PartialHits, ShardError

__all__ = ["ShardedMemory"]

Embedder = Callable[[list[str]], Any]
# Not Memory.recall's "hybrid": a hybrid score is relative to the candidates
# of the shard that gave it, so hybrid answers of several shards do not merge
# by score; cosine similarities do. Measured on real text: 2 shards' hybrid
# recall@10 against the exact neighbours 0.567, one Memory's 0.605.
DEFAULT_MODE = "vector"
SUMMED_STATS = ("memories", "live", "deleted", "file_size", "used_bytes", "free_bytes", "growths",
                "updates_finished_at_open")


def _ray() -> Any:
    import ray
    return ray


def _with_partition(where: Mapping[str, Any] | None, partition: str | None
                    ) -> Mapping[str, Any] | None:
    """where, narrowed to partition's memories (an operator filter is joined
    with $and, an equality filter gets one more pair)."""
    if partition is None:
        return where
    if not where:
        return {routing.PARTITION_FIELD: partition}
    if any(isinstance(f, str) and f.startswith("$") for f in where):
        return {"$and": [dict(where), {routing.PARTITION_FIELD: partition}]}
    return {**where, routing.PARTITION_FIELD: partition}


def _with_partition_field(metadata: Mapping[str, Any] | None, partition: str | None
                          ) -> Mapping[str, Any] | None:
    if partition is None:
        return metadata
    return {**(metadata or {}), routing.PARTITION_FIELD: partition}


def _plain(value: object) -> bool:
    """value is made only of str, numbers, None, lists, tuples and dicts of
    them (its repr then says all it is)."""
    if value is None or isinstance(value, (str, int, float)):
        return True
    if isinstance(value, (list, tuple)):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(isinstance(f, str) and _plain(v) for f, v in value.items())
    return False


def _batch_kind(shards: list[int], k: int, where: Mapping[str, Any] | None,
                options: Mapping[str, Any]) -> tuple[Any, ...] | None:
    """What recalls must share to travel in one batch (the shards asked, k,
    the filter, the options), None for one that travels alone (a filter or
    option of other types than plain data)."""
    if not (_plain(where) and _plain(dict(options))):
        return None
    return (tuple(shards), k, repr(where), repr(sorted(options.items())))


def _hits(rows: list[tuple[str, str, float, dict[str, str]]]) -> list[Any]:
    from quarnel.memory._hit import Hit
    return [Hit(*r) for r in rows]


class ShardedMemory:
    """A memory sharded over ``shards`` Ray actors, searched as one.

    Starts the actors, or attaches to those running under ``name`` (in Ray
    namespace ``namespace``), one per shard, spread over the cluster's
    nodes by a placement group. Each opens root/name/shard-IIII-of-NNNN.qdb
    on its node (root may be a local folder on every node, the same path).
    ``embed``, ``dim``, ``metric`` and ``memory_options`` (size_bytes,
    max_links, ...) are Memory's; the embedder runs here, and is also given
    to the shards for the calls that embed there (a keyword or hybrid recall
    sends its text). ``num_cpus`` is each actor's share of a node's CPUs,
    ``concurrency`` the calls it runs at once, ``max_restarts`` how often
    Ray restarts a dead actor (-1: always), ``timeout`` (seconds) how long a
    call waits for a shard. ``detached`` actors outlive this process (attach
    to them from another one by name). ``address``: ray.init's, when Ray is
    not initialised yet. ``in_flight``: how many recalls of one kind (the
    same shards, k, filter and options) go to the shards at once; recalls
    that other threads make meanwhile wait and then go together, one call
    per shard (_batch.py), so that many callers pay Ray's cost per call
    once a batch; a recall made while none runs goes at once.

    Links join memories of one shard only: a link is an edge of one file
    (an offset within it), and ``focus`` walks edges inside one file, so a
    link between shards could be neither stored nor followed. Give memories
    that link to each other the same partition.

    Raises (starting):
        TypeError, ValueError: a name that is not safe as a folder (letters,
            digits, ".", "_", "-"), shards outside 1..4096, a bad partition,
            what Memory's opening refuses on a shard (metric, dim, "Not a
            database: ", ...); a folder of another number of shards;
            in_flight not an int >= 1.
        ShardError: a shard's actor could not start (e.g. an embed that its
            workers cannot import: pass one importable there, or defined in
            the script); the reason is in the message.
        TimeoutError: the cluster could not place the shards within timeout.
    """

    def __init__(self, name: str, *, shards: int, root: str | os.PathLike[str],
                 embed: Embedder | None = None, dim: int | None = None, metric: str = "cosine",
                 num_cpus: float = 1.0, concurrency: int = 4, max_restarts: int = -1,
                 timeout: float = 60.0, namespace: str = "quarnel", detached: bool = False,
                 address: str | None = None, in_flight: int = 1,
                 **memory_options: Any) -> None:
        from quarnel.memory import _vectors as vec
        self._name = routing.check_name(name)
        self._n = routing.check_shards(shards)
        self._root = os.path.abspath(os.fspath(root))
        self._metric = vec.metric_name(metric)
        if embed is not None and not callable(embed):
            raise TypeError("embed must be a callable list[str] -> float32 array (n, dim)")
        if dim is not None and (not isinstance(dim, int) or isinstance(dim, bool) or dim < 1):
            raise ValueError(f"dim must be a positive int, not {dim!r}")
        self._embed = embed
        self._dim = dim
        self._timeout = float(timeout)
        self._batcher = Batcher(in_flight)
        self._namespace = namespace
        self._closed = True
        ray = _ray()
        if not ray.is_initialized():
            ray.init(address=address)
        self._names = [routing.actor_name(self._name, i) for i in range(self._n)]
        options = {"dim": dim, "metric": self._metric, **memory_options}
        self._actors, self._group = self._started(embed, options, num_cpus, concurrency,
                                                  max_restarts, detached)
        self._closed = False
        try:
            described = self._fanned_raw("describe", allow_partial=False, actor_method=True)
        except BaseException:
            # A shard that could not open its file: no actor of this memory stays.
            self._end_actors()
            raise
        for i, d in described:
            if os.path.basename(d["path"]) != os.path.basename(
                    routing.shard_file(self._root, self._name, i, self._n)):
                self.detach()
                raise ValueError(f"the actors named {self._name!r} serve {d['path']}, not a "
                                 f"memory of {self._n} shards under {self._root}")
        stored = {d["dim"] for _, d in described if d["dim"] is not None}
        if len(stored) > 1:
            self.detach()
            raise ValueError(f"the shards of {self._name!r} hold vectors of dimensions "
                             f"{sorted(stored)}")
        if stored:
            self._dim = stored.pop()

    # --- actors -------------------------------------------------------------------

    def _started(self, embed: Embedder | None, options: dict[str, Any], num_cpus: float,
                 concurrency: int, max_restarts: int, detached: bool) -> tuple[list[Any], Any]:
        """The shards' actors, found by name or started in a placement group
        that spreads them over the nodes."""
        ray = _ray()
        from ray.util.placement_group import placement_group
        from ray.util.scheduling_strategies import PlacementGroupSchedulingStrategy
        found = []
        for n in self._names:
            try:
                found.append(ray.get_actor(n, namespace=self._namespace))
            except ValueError:
                break
        if len(found) == self._n:
            return found, None
        group = placement_group([{"CPU": num_cpus}] * self._n, strategy="SPREAD",
                                lifetime="detached" if detached else None)
        ready, _ = ray.wait([group.ready()], timeout=self._timeout)
        if not ready:
            ray.util.remove_placement_group(group)
            raise TimeoutError(f"the cluster could not place {self._n} shards of {num_cpus} CPUs "
                               f"each within {self._timeout} s: {ray.cluster_resources()}")
        remote = ray.remote(ShardActor)
        actors = []
        for i, n in enumerate(self._names):
            strategy = PlacementGroupSchedulingStrategy(placement_group=group,
                                                        placement_group_bundle_index=i)
            actors.append(remote.options(
                name=n, namespace=self._namespace, get_if_exists=True,
                lifetime="detached" if detached else None, num_cpus=num_cpus,
                max_restarts=max_restarts, max_task_retries=0, max_concurrency=concurrency,
                scheduling_strategy=strategy,
            ).remote(routing.shard_file(self._root, self._name, i, self._n), i, self._n, embed,
                     options))
        return actors, group

    def _end_actors(self) -> None:
        ray = _ray()
        for a in self._actors:
            try:
                ray.kill(a, no_restart=True)
            except Exception:  # an actor already gone
                pass
        if self._group is not None:
            try:
                ray.util.remove_placement_group(self._group)
            except Exception:
                pass
        self._closed = True

    def close(self) -> None:
        """Closes every shard's file and ends its actor (for every handle
        attached to them); closing twice does nothing. A shard that is gone
        already is passed over."""
        if self._closed:
            return
        ray = _ray()
        refs = [a.close.remote() for a in self._actors]
        ray.wait(refs, num_returns=len(refs), timeout=self._timeout)
        self._end_actors()

    def detach(self) -> None:
        """Lets go of the actors without closing them (detached actors stay
        for other handles)."""
        self._closed = True

    def __enter__(self) -> ShardedMemory:
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{self._n} shards"
        return f"ShardedMemory({self._name!r}, {state}, root={self._root!r})"

    def _check_open(self) -> None:
        if self._closed:
            raise RuntimeError("ShardedMemory is closed")

    @property
    def name(self) -> str:
        return self._name

    @property
    def shards(self) -> int:
        return self._n

    @property
    def actors(self) -> list[Any]:
        """The shards' actor handles, in shard order."""
        return list(self._actors)

    @property
    def dim(self) -> int | None:
        return self._dim

    @property
    def metric(self) -> str:
        return self._metric

    def shard_of(self, key: str | None = None, *, partition: str | None = None) -> int:
        """The shard a memory of key (or of partition) lives on.

        Raises:
            TypeError: neither is given, or one is not a str.
        """
        partition = routing.check_partition(partition)
        if partition is None and key is None:
            raise TypeError("shard_of needs a key or a partition")
        return routing.route(key if key is not None else "", partition, self._n)

    # --- calls --------------------------------------------------------------------

    def _failure(self, shard: int, err: BaseException) -> BaseException:
        """What a shard's exception becomes here: the caller's error as it is,
        anything else a ShardError naming the shard."""
        ray = _ray()
        if isinstance(err, ray.exceptions.RayTaskError):
            cause = getattr(err, "cause", None)
            if isinstance(cause, CALLERS_ERRORS):
                return cause
            if cause is not None:
                err = cause
        if isinstance(err, ray.exceptions.GetTimeoutError):
            reason = f"no answer within {self._timeout} s"
        elif getattr(err, "actor_init_failed", False):
            # The actor never started (its arguments could not be read there,
            # an embed its workers cannot import): the last line says why.
            lines = [ln.strip() for ln in re.sub(r"\x1b\[[0-9;]*m", "", str(err)).splitlines()]
            reason = f"the actor could not start: {[ln for ln in lines if ln][-1]}"
        else:
            reason = f"{type(err).__name__}: {str(err).strip().splitlines()[0] if str(err) else ''}"
        failure = ShardError(shard, self._n, self._names[shard], reason)
        failure.__cause__ = err
        return failure

    def _submit(self, shard: int, method: str, args: Sequence[Any], kwargs: Mapping[str, Any],
                actor_method: bool) -> Any:
        actor = self._actors[shard]
        if actor_method:
            return getattr(actor, method).remote(*args, **kwargs)
        return actor.call.remote(method, tuple(args), dict(kwargs))

    def _routed(self, shard: int, method: str, *args: Any, actor_method: bool = False,
                **kwargs: Any) -> Any:
        """shard's memory.method(*args, **kwargs).

        Raises:
            ShardError: the shard failed or did not answer in time.
            what the method raises for the caller's input.
        """
        self._check_open()
        ray = _ray()
        ref = self._submit(shard, method, args, kwargs, actor_method)
        try:
            return ray.get(ref, timeout=self._timeout)
        except Exception as err:  # noqa: BLE001 - sorted by _failure
            self._cancel([ref])
            raise self._failure(shard, err) from None

    def _fanned_raw(self, method: str, *args: Any, shards: Sequence[int] | None = None,
                    allow_partial: bool, actor_method: bool = False, **kwargs: Any
                    ) -> list[tuple[int, Any]] | PartialHits:
        """(shard, answer) of every shard asked (all, or shards), in one round.

        Raises:
            ShardError: a shard failed or did not answer in time (the other
                calls are cancelled), unless allow_partial: then the answers
                come as a PartialHits of pairs, the failed shards in missing.
            what the method raises for the caller's input (the first shard's).
        """
        self._check_open()
        asked = list(range(self._n)) if shards is None else list(shards)
        refs = [self._submit(i, method, args, kwargs, actor_method) for i in asked]
        answers, failures = self._gathered(asked, refs)
        return self._outcome(answers, failures, allow_partial)

    def _gathered(self, asked: Sequence[int], refs: Sequence[Any]
                  ) -> tuple[list[tuple[int, Any]], list[tuple[int, BaseException]]]:
        """The answers of the shards asked, (shard, answer), and their
        failures, (shard, Ray's exception), waiting at most timeout; the
        calls that did not answer in time are cancelled."""
        ray = _ray()
        deadline = time.monotonic() + self._timeout
        try:
            # One wait for every answer: the common case, every shard answering.
            return list(zip(asked, ray.get(list(refs), timeout=self._timeout))), []
        except Exception:  # noqa: BLE001 - sorted below, shard by shard
            pass
        ready, _ = ray.wait(list(refs), num_returns=len(refs),
                            timeout=max(0.0, deadline - time.monotonic()))
        ready_set = set(ready)
        answers: list[tuple[int, Any]] = []
        failures: list[tuple[int, BaseException]] = []
        for i, ref in zip(asked, refs):
            if ref not in ready_set:
                failures.append((i, ray.exceptions.GetTimeoutError()))
                continue
            try:
                answers.append((i, ray.get(ref)))
            except Exception as err:  # noqa: BLE001 - sorted by _failure
                failures.append((i, err))
        self._cancel([r for r in refs if r not in ready_set])
        return answers, failures

    def _outcome(self, answers: list[tuple[int, Any]], failures: list[tuple[int, BaseException]],
                 allow_partial: bool) -> list[tuple[int, Any]] | PartialHits:
        """answers, when no shard failed (a PartialHits of them when
        allow_partial).

        Raises:
            the caller's error a shard raised (the first shard's);
            ShardError: the first failed shard's, unless allow_partial: then
                a PartialHits of the answers, the failed shards in missing.
        """
        if not failures:
            return PartialHits(answers) if allow_partial else answers
        errors = [(i, self._failure(i, err)) for i, err in failures]
        for _, e in errors:
            if not isinstance(e, ShardError):
                raise e
        if not allow_partial:
            raise errors[0][1]
        return PartialHits(answers, [i for i, _ in errors], [e for _, e in errors])

    def _per_shard(self, calls: Mapping[int, tuple[str, Sequence[Any], Mapping[str, Any], bool]]
                   ) -> dict[int, Any]:
        """One call per shard (shard -> method, args, kwargs, actor_method),
        all in one round; shard -> answer.

        Raises:
            ShardError: a shard failed or did not answer in time.
            what a method raises for the caller's input.
        """
        self._check_open()
        ray = _ray()
        refs = {s: self._submit(s, *call) for s, call in calls.items()}
        out = {}
        for s, ref in refs.items():
            try:
                out[s] = ray.get(ref, timeout=self._timeout)
            except Exception as err:  # noqa: BLE001 - sorted by _failure
                raise self._failure(s, err) from None
        return out

    def _fanned(self, method: str, *args: Any, partition: str | None = None,
                allow_partial: bool = False, **kwargs: Any) -> list[tuple[int, Any]]:
        """_fanned_raw over every shard, or only partition's."""
        shards = None if partition is None else [routing.shard_of(partition, self._n)]
        return self._fanned_raw(method, *args, shards=shards, allow_partial=allow_partial,
                                **kwargs)

    def _cancel(self, refs: list[Any]) -> None:
        ray = _ray()
        for r in refs:
            try:
                ray.cancel(r)
            except Exception:  # finished or not cancellable: nothing to stop
                pass

    # --- vectors ------------------------------------------------------------------

    def _embedder(self) -> Embedder:
        if self._embed is None:
            from quarnel.embed import default_embedder
            self._embed = default_embedder()
        return self._embed

    def _rows(self, texts: list[str]) -> np.ndarray:
        """texts embedded here, once, checked as Memory checks them.

        Raises:
            ValueError: an empty text; the embedder's rows not as many, not
                finite or of another dimension than the store's.
        """
        from quarnel.memory import _vectors as vec
        for t in texts:
            if not t.strip():
                raise ValueError("a text is empty: nothing to embed (pass a vector to store it)")
        return vec.embed_texts(self._embedder(), texts, self._dim, self._metric)

    def _query(self, query: object, send_text: bool) -> object:
        """A query as the shards get it: a text embedded here (unless
        send_text: a keyword or hybrid recall's text goes as it is)."""
        from quarnel.memory import _envelope as envelope
        if isinstance(query, str):
            envelope.check_text(query, "the query")
            if not query.strip():
                raise ValueError("the query is empty")
            return query if send_text else self._rows([query])[0]
        return query

    def _learn_dim(self, rows: np.ndarray) -> None:
        if self._dim is None and rows.ndim == 2 and rows.shape[1]:
            self._dim = int(rows.shape[1])

    # --- writes -------------------------------------------------------------------

    def remember(self, text: str, *, key: str | None = None,
                 metadata: Mapping[str, Any] | None = None, vector: object | None = None,
                 partition: str | None = None, **options: Any) -> str:
        """Memory.remember on the memory's shard; returns its key (generated
        here when None). options: Memory's newer keywords (ttl, ...).

        Raises:
            ShardError: the shard failed (the write may or may not have landed).
            what Memory.remember raises.
        """
        from quarnel.memory import _envelope as envelope
        self._check_open()
        partition = routing.check_partition(partition)
        text = envelope.check_text(text)
        key = self._new_key() if key is None else envelope.check_key(key)
        if vector is None:
            vector = self._rows([text])[0]
        shard = routing.route(key, partition, self._n)
        out = self._routed(shard, "remember", text, key=key, vector=vector,
                           metadata=_with_partition_field(metadata, partition), **options)
        self._learn_dim(np.asarray(vector, np.float32)[None, :])
        return out

    @staticmethod
    def _new_key() -> str:
        return secrets.token_hex(8)

    def _keys_for(self, keys: list[str | None], given: set[str]) -> list[str]:
        """keys with each None replaced by a new key, none of them twice."""
        used = set(given)
        out = []
        for k in keys:
            if k is None:
                k = self._new_key()
                while k in used:
                    k = self._new_key()
            used.add(k)
            out.append(k)
        return out

    def remember_many(self, texts: Sequence[str], *, keys: Sequence[str | None] | None = None,
                      metadatas: Sequence[Mapping[str, Any] | None] | None = None,
                      vectors: object | None = None, partition: str | None = None,
                      **options: Any) -> list[str]:
        """Memory.remember_many, one batch per shard, all shards in one round;
        the texts are embedded in one call here. Each shard's batch lands
        whole or not at all; across shards, a shard's failure leaves the
        others' batches written (given keys are checked on every shard
        first, so an existing key refuses the whole call before any write).

        Raises:
            ShardError: a shard failed (its part may or may not have landed).
            what Memory.remember_many raises.
        """
        from quarnel.memory._store import _checked_batch
        self._check_open()
        partition = routing.check_partition(partition)
        texts, keys, given, metas = _checked_batch(texts, keys, metadatas)
        if not texts:
            return []
        rows = self._rows(texts) if vectors is None else np.asarray(vectors, np.float32)
        if rows.ndim != 2 or len(rows) != len(texts):
            raise ValueError(f"{len(rows)} vectors for {len(texts)} texts")
        out = self._keys_for(keys, set(given))
        groups: dict[int, list[int]] = {}
        for i, k in enumerate(out):
            groups.setdefault(routing.route(k, partition, self._n), []).append(i)
        if given:
            asked = {s: ("present", ([out[i] for i in idx if keys[i] is not None],), {}, True)
                     for s, idx in groups.items()}
            present = [k for found in self._per_shard(asked).values() for k in found]
            if present:
                raise ValueError(f"{len(present)} keys exist already (first {present[0]!r}): "
                                 f"update them, or forget them first")
        self._per_shard({s: ("remember_many", ([texts[i] for i in idx],), {
            "keys": [out[i] for i in idx],
            "metadatas": [_with_partition_field(metas[i], partition) for i in idx],
            "vectors": rows[idx], **options}, False) for s, idx in groups.items()})
        self._learn_dim(rows)
        return out

    def update(self, key: str, *, text: str | None = None,
               metadata: Mapping[str, Any] | None = None, vector: object | None = None,
               partition: str | None = None, **options: Any) -> None:
        """Memory.update on key's shard (a new text embedded here).

        Raises:
            ShardError: the shard failed.
            what Memory.update raises.
        """
        from quarnel.memory import _envelope as envelope
        partition = routing.check_partition(partition)
        if text is not None:
            text = envelope.check_text(text)
            if vector is None:
                vector = self._rows([text])[0]
        self._routed(routing.route(key, partition, self._n), "update", key, text=text,
                     metadata=metadata, vector=vector, **options)

    def upsert(self, text: str, *, key: str, metadata: Mapping[str, Any] | None = None,
               vector: object | None = None, partition: str | None = None,
               **options: Any) -> Any:
        """Memory.upsert on key's shard (the text embedded here).

        Raises:
            AttributeError: the shards' Memory has no upsert.
            ShardError: the shard failed.
            what Memory.upsert raises.
        """
        from quarnel.memory import _envelope as envelope
        partition = routing.check_partition(partition)
        text = envelope.check_text(text)
        if vector is None:
            vector = self._rows([text])[0]
        return self._routed(routing.route(key, partition, self._n), "upsert", text, key=key,
                            metadata=_with_partition_field(metadata, partition), vector=vector,
                            **options)

    def forget(self, key: str, *, partition: str | None = None) -> None:
        """Memory.forget on key's shard.

        Raises:
            KeyError: an unknown key (under this partition).
            ShardError: the shard failed.
        """
        partition = routing.check_partition(partition)
        self._routed(routing.route(key, partition, self._n), "forget", key)

    def forget_where(self, *, where: Mapping[str, Any], partition: str | None = None,
                     **options: Any) -> int:
        """Memory.forget_where on every shard (or partition's); the number
        forgotten. Each shard's is one crash-safe step, not the whole call's.

        Raises:
            AttributeError: the shards' Memory has no forget_where.
            ShardError: a shard failed (the others have forgotten theirs).
        """
        partition = routing.check_partition(partition)
        answers = self._fanned("forget_where", where=_with_partition(where, partition),
                               partition=partition, **options)
        return sum(int(n) for _, n in answers)

    def _same_shard(self, key: str, other: str, partition: str | None,
                    other_partition: str | None) -> int:
        """The shard of key and other.

        Raises:
            ValueError: they live on two shards.
        """
        partition = routing.check_partition(partition)
        other_partition = routing.check_partition(
            partition if other_partition is None else other_partition)
        source = routing.route(key, partition, self._n)
        target = routing.route(other, other_partition, self._n)
        if source != target:
            raise ValueError(f"cannot link {key!r} (shard {source}) and {other!r} "
                             f"(shard {target}): a link joins memories of one shard; remember "
                             f"linked memories with one partition")
        return source

    def link(self, key: str, other: str, weight: float = 1.0, *, partition: str | None = None,
             other_partition: str | None = None) -> None:
        """Memory.link, when key and other live on one shard (other_partition
        defaults to partition).

        Raises:
            ValueError: key and other live on two shards; a bad weight.
            KeyError: an unknown key or other.
            ShardError: the shard failed.
        """
        shard = self._same_shard(key, other, partition, other_partition)
        self._routed(shard, "link", key, other, weight)

    def unlink(self, key: str, other: str, *, partition: str | None = None,
               other_partition: str | None = None, **options: Any) -> Any:
        """Memory.unlink on the shard of key and other.

        Raises:
            ValueError: key and other live on two shards (no link joins them).
            AttributeError: the shards' Memory has no unlink.
            ShardError: the shard failed.
        """
        shard = self._same_shard(key, other, partition, other_partition)
        return self._routed(shard, "unlink", key, other, **options)

    def compact(self, **options: Any) -> list[dict[str, int]]:
        """Memory.compact on every shard, at once; each shard's figures.

        Raises:
            ShardError: a shard failed (the others compacted).
        """
        return [fig for _, fig in self._fanned("compact", **options)]

    # --- reads --------------------------------------------------------------------

    def get(self, key: str, *, partition: str | None = None) -> Any:
        """Memory.get on key's shard.

        Raises:
            KeyError: an unknown key (under this partition).
            ShardError: the shard failed.
        """
        partition = routing.check_partition(partition)
        return self._routed(routing.route(key, partition, self._n), "get", key)

    def links(self, key: str, *, partition: str | None = None) -> list[tuple[str, float]]:
        """Memory.links on key's shard."""
        partition = routing.check_partition(partition)
        return self._routed(routing.route(key, partition, self._n), "links", key)

    def focus(self, key: str, *, partition: str | None = None, **options: Any) -> list[Any]:
        """Memory.focus on key's shard (its links never leave it);
        options: Memory's newer keywords (depth, limit)."""
        partition = routing.check_partition(partition)
        return self._routed(routing.route(key, partition, self._n), "focus", key, **options)

    def recall(self, query: str | object, k: int = 5, *, where: Mapping[str, Any] | None = None,
               partition: str | None = None, allow_partial: bool = False,
               **options: Any) -> list[Any]:
        """The k best memories over every shard (or only partition's shard,
        and partition's memories), best first. mode: "vector" by default
        (the answers of the shards merge by similarity; a hybrid score is
        relative to its shard's own candidates, so mode="hybrid" merges
        scores that compare only roughly). A text query of mode="vector"
        is embedded here once; a keyword or hybrid one goes to the shards
        as text (each embeds it for its vector side).
        Each shard answers its best k (with where applied there: whenever k
        memories match), and the answers merge by score, ties by key.
        options: Memory's (ef, mode, min_score, ...). Recalls of other
        threads with the same shards, k, where and options travel with it
        in one call per shard (its answer is the one recall alone gives);
        one made while in_flight such batches run waits for one of them to
        end, so it may wait up to twice timeout.

        Raises:
            ShardError: a shard failed or timed out, unless allow_partial
                (then a PartialHits: the merged answer of the others, the
                failed shards in ``missing``).
            what Memory.recall raises.
        """
        from quarnel.memory import _envelope as envelope
        partition = routing.check_partition(partition)
        k = envelope.check_count(k, "k", 0)
        q = self._query(query, options.get("mode", DEFAULT_MODE) != "vector")
        shards = self._asked(partition)
        where = _with_partition(where, partition)

        def run(queries: list[object]) -> list[tuple[list[tuple[int, Any]], list[Any]]]:
            return self._recalled(queries, shards, k, where, options, together=False)

        kind = _batch_kind(shards, k, where, options)
        if kind is None:
            rows, failures = run([q])[0]
        else:
            rows, failures = self._batcher.call(kind, q, run)
        for _, answer in rows:
            if isinstance(answer, BaseException):
                raise answer  # the caller's error, as one Memory raises it
        answers = self._outcome(rows, failures, allow_partial)
        hits = _hits(merge.top_k(answers, k))
        if isinstance(answers, PartialHits):
            return PartialHits(hits, answers.missing, answers.errors)
        return hits

    def _asked(self, partition: str | None) -> list[int]:
        """The shards a query asks: partition's, or every one."""
        return list(range(self._n)) if partition is None else [routing.shard_of(partition, self._n)]

    def _recalled(self, queries: list[object], shards: list[int], k: int,
                  where: Mapping[str, Any] | None, options: Mapping[str, Any], together: bool
                  ) -> list[tuple[list[tuple[int, Any]], list[tuple[int, BaseException]]]]:
        """Per query: each answering shard's rows for it (or the caller's
        error its recall raised there), and the shards' failures; one
        recall_rows call per shard for all of queries."""
        self._check_open()
        sent: object = queries
        if (len(queries) > 1 and all(isinstance(q, np.ndarray) and q.dtype == np.float32
                                     and q.ndim == 1 for q in queries)
                and len({q.shape for q in queries}) == 1):
            sent = np.stack(queries)  # one buffer travels cheaper than many arrays
        refs = [self._actors[i].recall_rows.remote(sent, k, where, dict(options), together)
                for i in shards]
        answers, failures = self._gathered(shards, refs)
        return [([(s, per_query[j]) for s, per_query in answers], failures)
                for j in range(len(queries))]

    def recall_many(self, queries: Sequence[str | object], k: int = 5, *,
                    where: Mapping[str, Any] | None = None, partition: str | None = None,
                    allow_partial: bool = False, **options: Any) -> list[list[Any]]:
        """recall for many queries in one round: the texts embedded in one
        call here, one Memory.recall_many per shard (its batched search),
        each query's answers merged as recall merges them.

        Raises:
            AttributeError: the shards' Memory has no recall_many.
            ShardError: as recall.
        """
        from quarnel.memory import _envelope as envelope
        if isinstance(queries, str):
            raise TypeError("queries must be a sequence of queries, not one str")
        partition = routing.check_partition(partition)
        k = envelope.check_count(k, "k", 0)
        queries = list(queries)
        send_text = options.get("mode", DEFAULT_MODE) != "vector"
        texts = [i for i, q in enumerate(queries) if isinstance(q, str)]
        sent: list[object] = list(queries)
        if texts and not send_text:
            for i in texts:
                self._query(queries[i], True)
            for i, row in zip(texts, self._rows([queries[i] for i in texts])):
                sent[i] = row
        if not sent:
            self._check_open()
            return []
        per_query = self._recalled(sent, self._asked(partition), k,
                                   _with_partition(where, partition), options, together=True)
        answers = self._outcome(*per_query[0], allow_partial)  # raises for every query alike
        merged = [_hits(merge.top_k(rows, k)) for rows, _ in per_query]
        if isinstance(answers, PartialHits):
            return PartialHits(merged, answers.missing, answers.errors)
        return merged

    def find(self, *, where: Mapping[str, Any] | None = None, partition: str | None = None,
             limit: int | None = None, offset: int = 0, allow_partial: bool = False,
             **options: Any) -> list[Any]:
        """Memory.find over every shard (or partition's): shard by shard,
        each in its own stable order, from offset, at most limit.

        Raises:
            AttributeError: the shards' Memory has no find.
            ShardError: as recall.
        """
        partition = routing.check_partition(partition)
        per_shard = None if limit is None else offset + limit
        answers = self._fanned("find", where=_with_partition(where, partition),
                               partition=partition, limit=per_shard, offset=0,
                               allow_partial=allow_partial, **options)
        items = merge.concatenated(list(answers), offset, limit)
        if isinstance(answers, PartialHits):
            return PartialHits(items, answers.missing, answers.errors)
        return items

    def count(self, *, where: Mapping[str, Any] | None = None, partition: str | None = None,
              **options: Any) -> int:
        """Memory.count summed over every shard (or partition's).

        Raises:
            AttributeError: the shards' Memory has no count.
            ShardError: a shard failed.
        """
        partition = routing.check_partition(partition)
        answers = self._fanned("count", where=_with_partition(where, partition),
                               partition=partition, **options)
        return sum(int(n) for _, n in answers)

    def contains(self, key: str, *, partition: str | None = None) -> bool:
        """key in its shard (under partition)."""
        partition = routing.check_partition(partition)
        shard = routing.route(key, partition, self._n)
        return bool(self._routed(shard, "present", [key], actor_method=True))

    def __contains__(self, key: object) -> bool:
        return isinstance(key, str) and self.contains(key)

    def __len__(self) -> int:
        return sum(n for _, n in self._fanned_raw("size", allow_partial=False,
                                                   actor_method=True))

    def __iter__(self) -> Iterator[str]:
        """Every key (a snapshot), shard by shard, each shard's oldest first."""
        answers = self._fanned_raw("keys", allow_partial=False, actor_method=True)
        return iter([k for _, keys in answers for k in keys])

    def stats(self) -> dict[str, Any]:
        """Each shard's Memory.stats() (``shards``, in shard order), the sums
        of their counts and sizes, and ``actors`` (the actors' names), ``pids``
        (their processes' ids) and ``nodes`` (the Ray nodes they run on), in
        shard order.

        Raises:
            ShardError: a shard failed.
        """
        per_shard = [s for _, s in self._fanned("stats")]
        described = [d for _, d in self._fanned_raw("describe", allow_partial=False,
                                                     actor_method=True)]
        out: dict[str, Any] = {f: sum(s.get(f, 0) or 0 for s in per_shard) for f in SUMMED_STATS
                               if any(f in s for s in per_shard)}
        out.update(shards=per_shard, actors=list(self._names),
                   pids=[d["pid"] for d in described], nodes=[d["node"] for d in described],
                   dim=self._dim, metric_name=self._metric, name=self._name, root=self._root)
        return out

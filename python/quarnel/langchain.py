"""LangChain vector store over one quarnel memory file.

``QuarnelVectorStore`` is a ``langchain_core.vectorstores.VectorStore``: the
documents, their metadata and their embeddings live in one memory file
(``quarnel.Memory``) and are there again when the file is reopened.
``OfflineEmbeddings`` is the offline text embedder (``quarnel.embed``) as a
LangChain ``Embeddings``.

    from quarnel.langchain import OfflineEmbeddings, QuarnelVectorStore

    with QuarnelVectorStore(OfflineEmbeddings(), "notes.qdb") as store:
        store.add_texts(["Ada maintains the search index"], metadatas=[{"kind": "fact"}])
        store.similarity_search("who works on the index?", k=1, filter={"kind": "fact"})

How a document is kept: its id is the memory's key, its ``page_content`` the
memory's text, its embedding (from the store's ``Embeddings``) the memory's
vector. The document's metadata is kept whole as JSON text (``lc.metadata``),
and each top-level value once more for ``filter``: a str, int, float or bool
as itself (``lc.value.<name>``, typed memory metadata), anything else (None,
lists, dicts) in a normalised JSON form (``lc.field.<name>``; documents
written before metadata was typed hold every value so).

``filter`` takes Chroma's operators, answered by the memory's index
(``quarnel.memory._where``): ``{"year": 2024}`` or ``{"year": {"$eq": 2024}}``
(2024.0 too; ``True`` is not 1), ``$ne``, ``$gt``, ``$gte``, ``$lt``,
``$lte``, ``$in``, ``$nin``, and ``$and``/``$or`` over filters; a value that is
a list or a dict without operators is compared as a whole. Equality,
``$in`` and their negations also see the documents written before types;
the range operators only typed values. ``filter`` may instead be a callable
``Document -> bool``, as with LangChain's in-memory store.

Requires ``langchain-core`` (``pip install 'quarnel_core[langchain]'``).
"""

from __future__ import annotations

import json
import math
import os
import threading
import uuid
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance

from quarnel import Memory
from quarnel._adapters import OwnsMemory, as_rows, as_vector, check_count, check_text, to_json

__all__ = ["OfflineEmbeddings", "QuarnelVectorStore"]

METADATA_KEY = "lc.metadata"
FIELD_PREFIX = "lc.field."
VALUE_PREFIX = "lc.value."

Filter = dict[str, Any] | Callable[[Document], bool] | None


class OfflineEmbeddings(Embeddings):
    """The offline text embedder (``quarnel.embed``, 256 dimensions) as LangChain ``Embeddings``.

    The model loads on first use, from the installed wordllama package; nothing
    is downloaded. Rows are unit length. Needs ``quarnel_core[text]``.
    """

    def __init__(self) -> None:
        self._embedder: Callable[[list[str]], np.ndarray] | None = None
        self._lock = threading.Lock()

    def _model(self) -> Callable[[list[str]], np.ndarray]:
        with self._lock:
            if self._embedder is None:
                from quarnel.embed import default_embedder

                self._embedder = default_embedder()
            return self._embedder

    def embed_documents(self, texts: list[str]) -> list[list[float]]:
        """One 256-float embedding per text."""
        return self._model()(list(texts)).tolist()

    def embed_query(self, text: str) -> list[float]:
        """The 256-float embedding of one text."""
        return self.embed_documents([text])[0]


def _normalised(value: Any) -> Any:
    """``value`` with integral floats as ints and tuples as lists, for equality as JSON."""
    if isinstance(value, bool) or value is None or isinstance(value, (int, str)):
        return value
    if isinstance(value, float):
        return int(value) if value.is_integer() and abs(value) <= 2**53 else value
    if isinstance(value, dict):
        return {name: _normalised(item) for name, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_normalised(item) for item in value]
    return value


def _field_text(value: Any, what: str) -> str:
    """The normalised JSON form of one metadata value, as stored and as filtered on."""
    try:
        return json.dumps(
            _normalised(value),
            ensure_ascii=False,
            separators=(",", ":"),
            sort_keys=True,
            allow_nan=False,
        )
    except (TypeError, ValueError) as err:
        raise TypeError(f"{what} must be JSON-serializable: {err}") from None


def _scalar(value: Any) -> bool:
    """Whether a value is kept as typed memory metadata (a str, bool, finite
    float or int within +-2**53), not as JSON text."""
    if isinstance(value, (str, bool)):
        return True
    if isinstance(value, int):
        return -(2**53) <= value <= 2**53
    return isinstance(value, float) and math.isfinite(value)


def _encode_metadata(metadata: dict[str, Any]) -> dict[str, Any]:
    """A document's metadata as the memory's metadata (see the module docstring)."""
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    encoded: dict[str, Any] = {METADATA_KEY: to_json(metadata, "document metadata")}
    for name, value in metadata.items():
        if not isinstance(name, str):
            raise TypeError(f"metadata keys must be strings, not {name!r}")
        if _scalar(value):
            encoded[VALUE_PREFIX + name] = value
        else:
            encoded[FIELD_PREFIX + name] = _field_text(value, f"metadata value {name!r}")
    return encoded


def _operator_in(value: Any) -> str | None:
    """The first ``$``-name in a filter value (at any depth), None when there is none."""
    pending = [value]
    while pending:  # no recursion: a filter nested deeply is refused, not a RecursionError
        item = pending.pop()
        if isinstance(item, dict):
            for name, inner in item.items():
                if isinstance(name, str) and name.startswith("$"):
                    return name
                pending.append(inner)
        elif isinstance(item, (list, tuple)):
            pending.extend(item)
    return None


def _is_operators(value: Any) -> bool:
    return isinstance(value, dict) and any(
        isinstance(name, str) and name.startswith("$") for name in value
    )


def _equal(name: str, values: list[Any], negated: bool) -> dict[str, Any]:
    """values (any of them) of field name, in both stored forms; negated: none of them."""
    what = f"filter value {name!r}"
    texts = [_field_text(v, what) for v in values]
    scalars = [v for v in values if _scalar(v)]
    op = "$nin" if negated else "$in"
    typed = {VALUE_PREFIX + name: {op: scalars}}
    older = {FIELD_PREFIX + name: {op: texts}}
    return {"$and" if negated else "$or": [typed, older]}


def _condition(name: str, condition: Any) -> dict[str, Any]:
    """One field's condition as memory where."""
    if not _is_operators(condition):
        nested = _operator_in(condition)
        if nested is not None:
            raise ValueError(
                f"filter operators such as {nested!r} apply to a top-level metadata field, "
                f"not inside a value"
            )
        return _equal(name, [condition], False)
    parts = []
    for op, operand in condition.items():
        if op in ("$eq", "$ne"):
            parts.append(_equal(name, [operand], op == "$ne"))
        elif op in ("$in", "$nin"):
            if not isinstance(operand, (list, tuple)):
                raise TypeError(f"filter {op} on {name!r} takes a list, not "
                                f"{type(operand).__name__}")
            parts.append(_equal(name, list(operand), op == "$nin"))
        else:  # ranges compare typed numbers; an unknown operator is refused by the memory
            parts.append({VALUE_PREFIX + name: {op: operand}})
    return parts[0] if len(parts) == 1 else {"$and": parts}


def _where(filter: dict[str, Any]) -> dict[str, Any]:
    """A dict filter (Chroma's operators on top-level metadata values) as the memory's ``where``.

    Raises:
        TypeError: a filter key that is not a string, a value that is not
            JSON, an operand of the wrong type.
        ValueError: an unknown operator, an operator inside a value.
    """
    if not isinstance(filter, dict):
        raise TypeError(f"a filter is a dict, not {type(filter).__name__}")
    parts = []
    for name, value in filter.items():
        if not isinstance(name, str):
            raise TypeError(f"filter keys must be strings, not {name!r}")
        if name in ("$and", "$or"):
            if not isinstance(value, (list, tuple)):
                raise TypeError(f"filter {name} takes a list of filters, not "
                                f"{type(value).__name__}")
            parts.append({name: [_where(f) for f in value]})
        elif name.startswith("$"):
            raise ValueError(f"unknown filter operator {name!r} (known: $eq, $ne, $gt, $gte, "
                             f"$lt, $lte, $in, $nin on a field, $and and $or over filters)")
        else:
            parts.append(_condition(name, value))
    return parts[0] if len(parts) == 1 else {"$and": parts}


def _document(hit: Any) -> Document:
    """The LangChain document of one memory record (a ``Hit`` or what ``get`` returns)."""
    raw = hit.metadata.get(METADATA_KEY)
    metadata = json.loads(raw) if raw is not None else {}
    return Document(id=hit.key, page_content=hit.text or "", metadata=metadata)


def _check_k(k: int, name: str = "k", minimum: int = 0) -> int:
    """k as an int: 0 gives no documents (as ``Memory.recall``), a k beyond
    the store every document. TypeError for another type, ValueError below minimum."""
    return check_count(k, name, minimum)


class QuarnelVectorStore(OwnsMemory, VectorStore):
    """A LangChain vector store whose documents live in one quarnel memory file.

    Args:
        embedding: the LangChain ``Embeddings`` that embeds documents and
            queries; the file's dimension is that of its first embedding.
        path: the memory file, created when missing and reopened otherwise.
        **memory_options: passed to ``quarnel.Memory`` (``metric``,
            ``size_bytes``, ``max_links``, ``dim``, ``shared``, ``lock_timeout``).
            The file opens shared, as a Memory's does: stores in other
            processes (and in this one) may have it open at once, each
            seeing the others' writes at its next call; ``shared=False``
            keeps it to this store.

    Adding a document whose id is already stored replaces it (in place: a
    replacement cut short by a crash is finished when the file is reopened).
    Scores are the memory's similarities, higher is closer: the cosine
    similarity with the default metric, the dot product with ``"ip"``, minus
    the squared distance with ``"l2"``; relevance scores lie in [0, 1]
    (``_select_relevance_score_fn``). ``k=0`` gives no documents, a ``k``
    beyond the store every document; a ``k`` that is not an int is a
    TypeError. Texts and queries are at most 16 MiB of UTF-8
    (``quarnel.memory.MAX_TEXT_BYTES``): a longer one is a ValueError before
    anything is embedded. The store is a context manager; ``close()`` closes
    the file, after which every method raises RuntimeError("Memory is closed").

    Raises (opening):
        TypeError: ``embedding`` is not a LangChain ``Embeddings``, or
            ``embed=`` is among the memory options.
        ValueError, RuntimeError: the file cannot be opened as a memory
            file, as ``quarnel.Memory`` raises (another metric or dimension,
            not a memory file, "Not a database: ", "Damaged database: ",
            "Damaged memory file: ").
    """

    def __init__(
        self, embedding: Embeddings, path: str | os.PathLike, **memory_options: Any
    ) -> None:
        if not isinstance(embedding, Embeddings):
            raise TypeError(
                f"embedding must be a LangChain Embeddings, not {type(embedding).__name__}"
            )
        if "embed" in memory_options:
            raise TypeError("QuarnelVectorStore embeds with its `embedding`; do not pass embed=")
        self.embedding = embedding
        self.path = os.fspath(path)
        self._lock = threading.RLock()
        self._memory = Memory(self.path, embed=self._embed_for_memory, **memory_options)

    @property
    def embeddings(self) -> Embeddings:
        return self.embedding

    def _embed_for_memory(self, texts: list[str]) -> np.ndarray:
        # The memory embeds with this only if it ever embeds a text itself.
        return as_rows(self.embedding.embed_documents(list(texts)), len(texts))

    # --- writing ------------------------------------------------------------

    def add_documents(
        self, documents: list[Document], ids: list[str] | None = None, **kwargs: Any
    ) -> list[str]:
        """Embeds and stores ``documents``; returns their ids.

        Ids come from ``ids``, else from each document's ``id``, else are
        generated (uuid4). A document whose id is stored already replaces it;
        of two with one id in one call, the later wins.

        Raises:
            TypeError: an id or a metadata key that is not a str, metadata
                that is not a dict.
            ValueError: not as many ids as documents, a page_content over
                16 MiB of UTF-8, embeddings not of one finite length (or not
                the file's dimension).
            OSError: ENOSPC, the disk cannot hold the grown file.
        """
        documents = list(documents)
        for doc in documents:  # before anything is embedded
            check_text(doc.page_content, "a document's page_content")
        if ids is not None and len(ids) != len(documents):
            raise ValueError(f"got {len(ids)} ids for {len(documents)} documents")
        chosen = list(ids) if ids is not None else [doc.id for doc in documents]
        keys = [key if key else str(uuid.uuid4()) for key in chosen]
        for key in keys:
            if not isinstance(key, str):
                raise TypeError(f"document ids must be strings, not {key!r}")
        if not documents:
            return []
        texts = [doc.page_content for doc in documents]
        metadatas = [_encode_metadata(doc.metadata) for doc in documents]
        vectors = as_rows(self.embedding.embed_documents(texts), len(texts))
        last = {key: i for i, key in enumerate(keys)}  # the later of two with one id wins
        kept = sorted(last.values())
        with self._lock:
            new = [i for i in kept if keys[i] not in self._memory]
            if new:  # one batch: all of them land or, after a crash, none
                self._memory.remember_many(
                    [texts[i] for i in new],
                    keys=[keys[i] for i in new],
                    metadatas=[metadatas[i] for i in new],
                    vectors=vectors[new],
                )
            for i in kept:
                if i not in new:  # replaced in place: an update cut short is finished at reopening
                    old = self._memory.get(keys[i]).metadata
                    gone = {name: None for name in old if name not in metadatas[i]}
                    self._memory.update(
                        keys[i], text=texts[i], metadata={**gone, **metadatas[i]}, vector=vectors[i]
                    )
        return keys

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embeds and stores ``texts`` with their ``metadatas`` and ``ids``; returns the ids.

        Raises:
            ValueError: not as many metadatas as texts; as ``add_documents``.
            TypeError, OSError: as ``add_documents``.
        """
        texts = list(texts)
        if metadatas is not None and len(metadatas) != len(texts):
            raise ValueError(f"got {len(metadatas)} metadatas for {len(texts)} texts")
        documents = [
            Document(page_content=text, metadata=(metadatas[i] if metadatas else {}) or {})
            for i, text in enumerate(texts)
        ]
        return self.add_documents(documents, ids=ids, **kwargs)

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Deletes the documents with these ids (unknown ids are skipped);
        with ``ids=None``, every record of the file."""
        with self._lock:
            for key in list(self._memory) if ids is None else ids:
                if key in self._memory:
                    self._memory.forget(key)
        return True

    # --- reading ------------------------------------------------------------

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents with these ids, in the order asked; unknown ids are skipped."""
        documents = []
        for key in ids:
            try:
                documents.append(_document(self._memory.get(key)))
            except KeyError:
                continue
        return documents

    def _hits(self, embedding: Sequence[float], k: int, filter: Filter) -> list[Any]:
        """Up to ``k`` memory hits nearest ``embedding`` that pass ``filter``, best first."""
        k = _check_k(k)
        vector = as_vector(embedding)
        if k == 0 or len(self._memory) == 0:
            return []
        if filter is None or isinstance(filter, dict):
            where = _where(filter) if filter else None
            return self._memory.recall(vector, k=k, where=where)
        if not callable(filter):
            raise TypeError(f"filter must be a dict or a callable, not {type(filter).__name__}")
        fetch = k
        while True:  # a callable filter runs on the hits: ask for more until k pass
            hits = self._memory.recall(vector, k=fetch)
            passing = [hit for hit in hits if filter(_document(hit))]
            if len(passing) >= k or len(hits) < fetch:
                return passing[:k]
            fetch *= 4

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: Filter = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """The ``k`` documents nearest ``embedding`` with their similarity, best first.

        Raises:
            TypeError: ``k`` is not an int, ``filter`` neither a dict nor a
                callable, a filter key that is not a str.
            ValueError: ``k`` < 0, an embedding that is empty, not finite or
                not of the file's dimension, an unsupported filter operator.
        """
        return [(_document(hit), float(hit.score)) for hit in self._hits(embedding, k, filter)]

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: Filter = None, **kwargs: Any
    ) -> list[Document]:
        """The ``k`` documents nearest ``embedding``, best first."""
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: Filter = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """The ``k`` documents nearest ``query`` with their similarity, best first.

        Raises:
            ValueError: a query over 16 MiB of UTF-8; as
                ``similarity_search_with_score_by_vector``.
            TypeError: as ``similarity_search_with_score_by_vector``.
        """
        check_text(query, "the query")
        return self.similarity_search_with_score_by_vector(
            self.embedding.embed_query(query), k, filter
        )

    def similarity_search(
        self, query: str, k: int = 4, filter: Filter = None, **kwargs: Any
    ) -> list[Document]:
        """The ``k`` documents nearest ``query``, best first."""
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter)]

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter = None,
        **kwargs: Any,
    ) -> list[Document]:
        """``k`` documents chosen among the ``fetch_k`` nearest for both nearness and diversity.

        Raises:
            TypeError: ``k`` or ``fetch_k`` is not an int; as
                ``similarity_search_with_score_by_vector``.
            ValueError: ``fetch_k`` < 1, ``lambda_mult`` outside [0, 1]; as
                ``similarity_search_with_score_by_vector``.
        """
        k = _check_k(k)
        fetch_k = _check_k(fetch_k, "fetch_k", 1)
        if not 0.0 <= lambda_mult <= 1.0:
            raise ValueError(f"lambda_mult must be within [0, 1], not {lambda_mult!r}")
        hits = self._hits(embedding, max(k, fetch_k), filter) if k else []
        if not hits:
            return []
        # The memory hands back no vectors: the candidates are embedded again.
        texts = [hit.text or "" for hit in hits]
        vectors = as_rows(self.embedding.embed_documents(texts), len(texts))
        chosen = maximal_marginal_relevance(
            as_vector(embedding), vectors, lambda_mult=lambda_mult, k=k
        )
        return [_document(hits[i]) for i in chosen]

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter = None,
        **kwargs: Any,
    ) -> list[Document]:
        """``k`` documents among the ``fetch_k`` nearest ``query``, for nearness and diversity."""
        check_text(query, "the query")
        return self.max_marginal_relevance_search_by_vector(
            self.embedding.embed_query(query), k, fetch_k, lambda_mult, filter
        )

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        """Relevance in [0, 1] from the memory's scores, as LangChain maps
        distances of unit vectors, clipped to [0, 1] for every metric.

        cosine: the cosine similarity (1 - cosine distance), below 0 as 0;
        ip: the dot (the cosine similarity of unit embeddings), clipped to
        [0, 1]; l2: the score is minus the squared distance d², mapped as
        ``1 - d / sqrt(2)`` (LangChain's euclidean relevance), below 0 as 0.
        """
        if self._memory.metric == "l2":
            return lambda score: max(0.0, 1.0 - math.sqrt(max(-score, 0.0)) / math.sqrt(2.0))
        return lambda score: min(1.0, max(0.0, score))

    # --- construction -------------------------------------------------------

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict] | None = None,
        *,
        ids: list[str] | None = None,
        path: str | os.PathLike | None = None,
        **kwargs: Any,
    ) -> QuarnelVectorStore:
        """A store on ``path`` (required) holding ``texts`` (added to what the file has).

        Raises:
            TypeError: no ``path``; as the constructor and ``add_texts``.
            ValueError, RuntimeError, OSError: as the constructor and ``add_texts``.
        """
        if path is None:
            raise TypeError("QuarnelVectorStore.from_texts needs path=, the memory file")
        store = cls(embedding, path, **kwargs)
        store.add_texts(texts, metadatas, ids=ids)
        return store

"""The offline text embedder: wordllama's ``l2_supercat`` model, 256 dimensions.

The model's weights and tokenizer ship inside the wordllama wheel. They are
loaded from the installed package's own folder with downloads disabled, so
embedding never reaches for the network (wordllama's default resolver would
otherwise try its cache folder and then the model hub).

What it reads of a text: its first MAX_TOKENS (1024) tokens, the length the
model was trained on (wordllama's training tokenizer truncates there; its
inference tokenizer does not, and a long text would cost time and memory
in proportion, about 1 s and 200 MB per MB of text, for an embedding no
better than that of its start). A text is cut to its first
MAX_TOKENS * 17 characters before it is tokenized (no token of the
vocabulary is longer than 16 characters), then the tokens to MAX_TOKENS.
Whoever stores the text keeps all of it; only the embedding looks at the
start.

Install with ``pip install quarnel_core[text]`` (or ``pip install wordllama``).
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from pathlib import Path

import numpy as np

__all__ = ["DIM", "MAX_TOKENS", "TextEmbedder", "default_embedder"]

DIM = 256
MODEL = "l2_supercat"
MAX_TOKENS = 1024
MAX_CHARS = MAX_TOKENS * 17  # at least MAX_TOKENS tokens: none is longer than 16 characters


class TextEmbedder:
    """Callable ``list[str] -> float32 array (n, 256)``, unit rows, each the
    embedding of its text's first MAX_TOKENS tokens.

    Thread-safe: wordllama's inference is pure numpy over fixed weights; the
    tokenizer is guarded by a lock.
    """

    dim = DIM

    def __init__(self) -> None:
        """Loads the model that ships with wordllama (no download).

        Raises:
            ImportError: wordllama is not installed (the ``text`` extra).
        """
        try:
            import wordllama
            from wordllama import WordLlama
        except ImportError as err:  # pragma: no cover - depends on the install
            raise ImportError(
                "the default text embedder needs wordllama: pip install 'quarnel_core[text]', "
                "or pass embed= a callable list[str] -> float32 (n, dim)"
            ) from err
        package = Path(wordllama.__file__).resolve().parent
        # cache_dir is the package folder: weights/ and tokenizers/ are there.
        self._model = WordLlama.load(MODEL, dim=DIM, cache_dir=package, disable_download=True)
        self._model.tokenizer.enable_truncation(MAX_TOKENS)
        self._lock = threading.Lock()

    def __call__(self, texts: Sequence[str]) -> np.ndarray:
        """The (n, 256) float32 unit rows of texts.

        Raises:
            TypeError: a text that is not a str.
        """
        texts = [t[:MAX_CHARS] for t in texts]
        if not texts:
            return np.zeros((0, DIM), np.float32)
        with self._lock:
            vectors = self._model.embed(texts, norm=True)
        return np.ascontiguousarray(vectors, dtype=np.float32)


_default: TextEmbedder | None = None
_default_lock = threading.Lock()


def default_embedder() -> TextEmbedder:
    """The process-wide offline embedder, loaded on first use (about 0.1 s).

    Raises:
        ImportError: wordllama is not installed (the ``text`` extra).
    """
    global _default
    with _default_lock:
        if _default is None:
            _default = TextEmbedder()
        return _default

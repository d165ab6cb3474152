"""Real English sentences that ship with the Python installation, offline.

The docstrings, longer string constants and comment blocks of the standard
library and of every distribution installed in the running environment
(numpy, matplotlib, sympy, pip, ...), and each distribution's description,
are parsed (never imported; test folders left out), split into sentences,
stripped of markup and filtered to prose: no code, no doctest lines, no
parameter names, 30 to 300 characters, 5 to 50 words, a capital first and a
full stop (or ? !) last. Duplicates (ignoring case and punctuation) are
dropped, the first occurrence wins.

The pool is in a fixed order (the standard library first, then the
distributions by name, files by path inside each); `real_sentences(n, seed)`
draws a fixed-seed permutation of it, so that the first n sentences of a
larger draw are those of a smaller one. Which sentences exist depends on the
installed versions: callers that cache something derived from them key it by
`environment_key()`.

    from bench.common.corpus import real_sentences
    texts = real_sentences(5000, seed=1)
"""

from __future__ import annotations

import ast
import hashlib
import importlib.metadata
import inspect
import itertools
import re
import sys
import sysconfig
import warnings
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

MIN_CHARS, MAX_CHARS = 30, 300
MIN_WORDS, MAX_WORDS = 5, 50
MIN_STRING = 80  # shorter string constants are names, formats, messages
# Directories left out: test scaffolding, caches, another environment's packages.
SKIP_DIRS = {"test", "tests", "testing", "__pycache__", "site-packages", "dist-packages",
             "idle_test"}

_ROLE = re.compile(r":[\w.+-]+:`~?([^`<]*?)(?:\s*<[^>]*>)?`")  # :func:`x` -> x
_LITERAL = re.compile(r"``([^`]*)``|`([^`]*)`_?")  # ``x``, `x`, `x`_ -> x
_EMPHASIS = re.compile(r"\*{1,2}([^*\s][^*]*?)\*{1,2}")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[A-Z])")
_UNDERLINE = re.compile(r"^\s*([-=~^*#+])\1{2,}\s*$")
# A field or list line: "name : type", "name (type): Text", ":param x:", "- item".
_FIELD = re.compile(r"^\s*(?:\*{0,2}\w+(?:\s*\([^)]*\))?\s*:(?:\s+(?P<rest>[A-Z].*)|\s*\S.*|$)"
                    r"|:\w[^:]*:.*|[-*+] .*|\d+[.)] .*|\w[\w ,]*\s:\s.*)$")
_ABBREVIATION = re.compile(r"\b(e\.g|i\.e|etc|vs|cf|resp|approx|Mr|Dr|No|Fig)\.$", re.I)
_BAD = re.compile(r"[=<>{}|\\#@$%^~`]|://|\.\.\.|__")


@dataclass
class Corpus:
    """The unique sentences found, in a fixed order, and where they came from."""

    sentences: list[str]
    sources: dict[str, int] = field(default_factory=dict)  # source -> sentences first found there
    files: int = 0  # source files read


def _roots() -> list[tuple[str, list[Path], str]]:
    """(source name, .py files, description) for the standard library and
    each installed distribution, in a fixed order."""
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    roots = [("python stdlib", _py_files(stdlib, stdlib.rglob("*.py")), "")]
    seen = set()
    dists = sorted(importlib.metadata.distributions(),
                   key=lambda d: (d.metadata["Name"] or "").lower())
    for dist in dists:
        name = (dist.metadata["Name"] or "").lower()
        if not name or name in seen:
            continue
        seen.add(name)
        base = Path(dist.locate_file(""))
        files = (base / f for f in (dist.files or []) if str(f).endswith(".py"))
        roots.append((name, _py_files(base, files), _descriptions(dist)))
    return roots


def _py_files(base: Path, paths) -> list[Path]:
    out = []
    for p in paths:
        try:
            rel = p.relative_to(base)
        except ValueError:
            continue
        if SKIP_DIRS.intersection(rel.parts[:-1]) or rel.name.startswith("test_"):
            continue
        out.append(p)
    return sorted(out, key=lambda p: p.relative_to(base).as_posix())


def _texts(path: Path):
    """The docstrings, longer string constants and comment blocks of one
    source file (parsed, never imported)."""
    try:
        source = path.read_text(encoding="utf-8")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # invalid escapes in old sources
            tree = ast.parse(source)
    except (OSError, UnicodeDecodeError, SyntaxError, ValueError):
        return
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str) \
                and len(node.value) >= MIN_STRING:
            yield inspect.cleandoc(node.value)
    block: list[str] = []
    for line in source.splitlines() + [""]:
        text = line.strip()
        if text.startswith("# ") and not text.startswith(("# noqa", "# type:", "# pragma")):
            block.append(text[2:])
        elif text == "#" and block:
            block.append("")
        elif block:
            yield "\n".join(block)
            block = []


def _descriptions(dist) -> str:
    """A distribution's summary and long description (its README)."""
    meta = dist.metadata
    body = meta.get_payload() if hasattr(meta, "get_payload") else ""
    return "\n\n".join(x for x in (meta.get("Summary") or "", body or "") if x)


def _prose_paragraphs(doc: str):
    """The paragraphs of a docstring that read as prose, each on one line.

    Section headings (a line over an underline) are dropped. Lines of a
    paragraph are joined; an indented run that follows a field line
    (``name : type``, ``name (type):``) is a description, taken as a
    paragraph of its own; other indented runs and whole paragraphs with
    doctest lines, or following a ``::``, are code and dropped."""
    after_literal = False
    for block in re.split(r"\n\s*\n", doc):
        lines = block.splitlines()
        kept = [line for i, line in enumerate(lines)
                if not _UNDERLINE.match(line)
                and not (i + 1 < len(lines) and _UNDERLINE.match(lines[i + 1]))]
        literal, after_literal = after_literal, bool(kept) and kept[-1].rstrip().endswith("::")
        if not kept or literal or any(line.lstrip().startswith((">>>", "$ ")) for line in kept):
            continue
        paragraph: list[str] = []
        described = False  # inside the description under a field line
        for line in kept:
            indented = line.startswith((" ", "\t"))
            field = _FIELD.match(line)
            if indented and not described and not paragraph:
                continue  # code or a quotation on its own
            if field or (indented != described):
                if paragraph:
                    yield " ".join(paragraph)
                paragraph = []
                described = bool(field) or (described and indented)
                if field:
                    rest = field.group("rest")
                    if rest:
                        paragraph.append(rest)
                    continue
            if indented and not described:
                continue
            paragraph.append(line.strip())
        if paragraph:
            yield " ".join(paragraph)


def _clean(text: str) -> str:
    text = _ROLE.sub(r"\1", text)
    text = _LITERAL.sub(lambda m: m.group(1) if m.group(1) is not None else m.group(2), text)
    text = _EMPHASIS.sub(r"\1", text)
    return " ".join(text.split())


def _sentences(paragraph: str):
    parts = _SENTENCE_END.split(_clean(paragraph))
    merged: list[str] = []
    for part in parts:  # an abbreviation does not end a sentence
        if merged and _ABBREVIATION.search(merged[-1]):
            merged[-1] += " " + part
        else:
            merged.append(part)
    return merged


def _is_prose(s: str) -> bool:
    if not (MIN_CHARS <= len(s) <= MAX_CHARS) or not s.isascii() or not s.isprintable():
        return False
    if not s[0].isupper() or s[-1] not in ".?!" or _BAD.search(s):
        return False
    words = s.split()
    if not (MIN_WORDS <= len(words) <= MAX_WORDS):
        return False
    letters = sum(c.isalpha() or c == " " for c in s)
    return letters >= 0.85 * len(s)


def _key(s: str) -> str:
    return " ".join(re.sub(r"[^a-z0-9]+", " ", s.lower()).split())


def collect(progress=None) -> Corpus:
    """Every unique prose sentence of the installation (computed once per
    process; progress is a tqdm-like wrapper over the packages)."""
    global _collected
    if _collected is None:
        _collected = _collect(progress)
    return _collected


_collected: Corpus | None = None


def _collect(progress) -> Corpus:
    seen: set[str] = set()
    sentences: list[str] = []
    sources: Counter = Counter()
    files = 0
    roots = _roots()
    for source, paths, description in (progress(roots, desc="docstrings", unit="package")
                                       if progress else roots):
        files += len(paths)
        texts = itertools.chain([description], *(_texts(p) for p in paths))
        for text in texts:
            for paragraph in _prose_paragraphs(text):
                for s in _sentences(paragraph):
                    key = _key(s)
                    if key in seen or not _is_prose(s):
                        continue
                    seen.add(key)
                    sentences.append(s)
                    sources[source] += 1
    ordered = dict(sorted(sources.items(), key=lambda kv: (-kv[1], kv[0])))
    return Corpus(sentences, ordered, files)


def real_sentences(n: int, seed: int, progress=None) -> list[str]:
    """n real sentences (fewer when the installation has fewer), drawn with a
    fixed seed; the first n of a larger draw are those of a smaller one."""
    if n < 0:
        raise ValueError(f"n must be >= 0, got {n}")
    pool = collect(progress).sentences
    order = np.random.default_rng(seed).permutation(len(pool))
    return [pool[i] for i in order[:n]]


def environment_key() -> str:
    """A short digest of the Python version and every installed distribution's
    version: the pool changes exactly when one of them does."""
    parts = [sys.version]
    parts += sorted(f"{d.metadata['Name']}=={d.version}"
                    for d in importlib.metadata.distributions())
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


if __name__ == "__main__":
    import time
    t0 = time.perf_counter()
    corpus = collect()
    print(f"{len(corpus.sentences):,} sentences from {corpus.files:,} files in "
          f"{time.perf_counter() - t0:.1f} s")
    for source, count in corpus.sources.items():
        print(f"  {count:>7,}  {source}")
    for s in real_sentences(15, seed=1):
        print("  -", s)

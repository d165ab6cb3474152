"""quarnel: the Python side of quarnel_core.

``quarnel.Memory`` (and ``quarnel.Hit``) is the agent-memory layer: texts
remembered with metadata and links, recalled by meaning, in one file. It is
imported on first use, so that ``quarnel.check``, which reads and verifies
database files without the extension module (also as the ``quarnel-check``
command), needs neither the module nor numpy; the offline text embedder
(``quarnel.embed``) loads its model only when a text is first embedded.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

__all__ = ["Memory", "Hit"]

if TYPE_CHECKING:  # pragma: no cover
    from quarnel.memory import Hit, Memory


def __getattr__(name: str) -> Any:
    if name in __all__:
        from quarnel import memory
        return getattr(memory, name)
    raise AttributeError(f"module 'quarnel' has no attribute {name!r}")

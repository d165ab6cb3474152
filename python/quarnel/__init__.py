"""quarnel: the Python side of quarnel_core.

``quarnel.Memory`` (and ``quarnel.Hit``) is the agent-memory layer: texts
remembered with metadata and links, recalled by meaning, in one file. It is
imported on first use, so that ``quarnel.check``, which reads and verifies
database files without the extension module (also as the ``quarnel-check``
command), needs neither the module nor numpy; the offline text embedder
(``quarnel.embed``) loads its model only when a text is first embedded.
``quarnel.salvage(damaged, out)`` copies what is still readable of a damaged
file into a new one (quarnel.salvage, which imports numpy and the module
only when called).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

# Bound here, so that quarnel.salvage is the function even after the module
# quarnel.salvage has been imported by name.
from quarnel.salvage import SalvageReport, salvage  # noqa: E402

__all__ = ["Memory", "Hit", "salvage", "SalvageReport"]
_LAZY = ("Memory", "Hit")

if TYPE_CHECKING:  # pragma: no cover
    from quarnel.memory import Hit, Memory


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        from quarnel import memory
        return getattr(memory, name)
    raise AttributeError(f"module 'quarnel' has no attribute {name!r}")

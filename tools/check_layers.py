#!/usr/bin/env python3
"""Fails when an include goes against the direction of the layers.

The engine's folders form layers, lowest first:

    base -> file -> graph -> index -> db -> context

A file includes only headers of its own folder or of folders below it.
Beside the chain, text/ (the keyword index's tokeniser and postings)
includes only its own headers and base/'s, and no layer of the chain
includes it. The bindings include only the public headers of db/, context/
and text/ (the engine, the context manager, the keyword index, the envelope
reader), never the working parts below them.

Usage: tools/check_layers.py [ROOT]  (exit 1 and one line per violation)
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

LAYERS = ["base", "file", "graph", "index", "db", "context"]
# Layers beside the chain, each over the layers it names only.
SIDE_LAYERS = {"text": ["base"]}
BINDINGS_MAY_INCLUDE = {"db/engine.h", "context/context_manager.h", "text/keyword_index.h",
                        "text/envelope.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def violations(root: Path) -> list[str]:
    found = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        layer = path.parent.name
        if layer in SIDE_LAYERS:
            for target in INCLUDE.findall(path.read_text()):
                folder = target.split("/", 1)[0]
                if folder != layer and folder not in SIDE_LAYERS[layer]:
                    found.append(f"{path.relative_to(root)}: {layer}/ includes {target}; only "
                                 + ", ".join(f"{f}/" for f in [layer, *SIDE_LAYERS[layer]]))
            continue
        if layer not in LAYERS:
            found.append(f"{path.relative_to(root)}: folder {layer!r} is not a known layer")
            continue
        rank = LAYERS.index(layer)
        for target in INCLUDE.findall(path.read_text()):
            folder = target.split("/", 1)[0]
            if folder in SIDE_LAYERS:
                found.append(f"{path.relative_to(root)}: {layer}/ includes {target} from a side layer")
            elif folder not in LAYERS:
                found.append(f"{path.relative_to(root)}: includes {target!r}, not a header of a layer")
            elif LAYERS.index(folder) > rank:
                found.append(f"{path.relative_to(root)}: {layer}/ includes {target} from the layer above")
    for path in sorted((root / "bindings").glob("*.cpp")) + sorted((root / "bindings").glob("*.h")):
        for target in INCLUDE.findall(path.read_text()):
            if "/" in target and target not in BINDINGS_MAY_INCLUDE:
                found.append(f"{path.relative_to(root)}: bindings include {target}; only "
                             + ", ".join(sorted(BINDINGS_MAY_INCLUDE)))
    return found


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

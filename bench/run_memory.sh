#!/usr/bin/env bash
# One command for the memory-layer benchmark: makes bench/.venv-memory (Python
# 3.13, the interpreter behind the repository's .venv when there is one),
# installs numpy, tqdm, matplotlib, networkx, sympy, scipy and pandas (their docstrings add
# to the real sentences), chromadb (the peer) and this package with its text
# extra from the repository root, then runs python -m bench.memory with the
# arguments given (e.g. --quick, --sizes 20000, --out bench/results).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv-memory"
work="$bench/.work"
mkdir -p "$work"

source "$bench/venv.sh"
make_venv "$venv"

echo "== installing numpy, tqdm, matplotlib, and networkx, sympy, scipy, pandas (their docstrings)"
"${pip[@]}" numpy tqdm matplotlib networkx sympy scipy pandas
echo "== installing chromadb"
"${pip[@]}" "chromadb>=1.0"

install_quarnel

cd "$root"
exec "$venv/bin/python" -m bench.memory "$@"

#!/usr/bin/env bash
# The build on several threads: quarnel_core's insert_batch against hnswlib's
# add_items and FAISS's HNSWFlat at 1, 2, 4 ... threads, side by side in one
# run (python -m bench.compare.build_threads with the arguments given, e.g.
# --n 40000, --threads 1,2,4,15, --out bench/results). Makes bench/.venv as
# run_compare.sh does (the same packages, so the same real sentences).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv"
work="$bench/.work"
mkdir -p "$work"

source "$bench/venv.sh"
make_venv "$venv"

echo "== installing numpy, tqdm, matplotlib, networkx, sympy"
"${pip[@]}" numpy tqdm matplotlib networkx sympy
for peer in hnswlib faiss-cpu; do
  echo "== installing $peer"
  "${pip[@]}" "$peer" || echo "!! $peer failed to install: the bench will skip it" >&2
done
install_quarnel

cd "$root"
exec "$venv/bin/python" -m bench.compare.build_threads "$@"

#!/usr/bin/env bash
# One command for the library comparison: makes bench/.venv (Python 3.13, the
# interpreter that made the repository's .venv when there is one), installs the
# peers and this package with its text extra from PyPI / the repository root,
# then runs the comparison (python -m bench.compare) with the arguments given
# (e.g. --quick, --million, --datasets clustered128,real256, --widths 16,
# --out bench/results).
#
# A peer that fails to install is reported here and skipped by the comparison.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv"
work="$bench/.work"
mkdir -p "$work"

source "$bench/venv.sh"
make_venv "$venv"

echo "== installing numpy, tqdm, matplotlib"
"${pip[@]}" numpy tqdm matplotlib
# Nothing of theirs is run: their docstrings are part of real256's sentences
# (bench/common/corpus.py), with the standard library's and every other package's.
echo "== installing networkx, sympy (docstrings for the real-sentence set)"
"${pip[@]}" networkx sympy

# The peers one at a time, so that one failure does not take the others down.
failed=()
for peer in hnswlib faiss-cpu usearch; do
  echo "== installing $peer"
  if ! "${pip[@]}" "$peer"; then
    echo "!! $peer failed to install: the comparison will skip it" >&2
    failed+=("$peer")
  fi
done

# This package from the repository root (scikit-build-core); its build tree
# lives under bench/.work so that the development build is left alone.
install_quarnel

if ((${#failed[@]})); then
  echo "!! peers not installed: ${failed[*]}" >&2
fi

# Single-threaded everywhere; set before any library is imported.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
cd "$root"
exec "$venv/bin/python" -m bench.compare "$@"

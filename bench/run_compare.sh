#!/usr/bin/env bash
# One command for the library comparison: makes bench/.venv (Python 3.13, the
# interpreter that made the repository's .venv when there is one), installs the
# peers and this package with its text extra from PyPI / the repository root,
# then runs bench/compare.py with the arguments given (e.g. --quick, --million,
# --datasets clustered128,real256, --widths 16, --out bench/results).
#
# A peer that fails to install is reported here and skipped by compare.py.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv"
work="$bench/.work"
mkdir -p "$work"

find_python() {
  local candidate
  # The interpreter behind the repository's development environment first.
  if [ -x "$root/.venv/bin/python" ]; then
    candidate="$("$root/.venv/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null || true)"
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then echo "$candidate"; return; fi
  fi
  for candidate in "$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1)" \
                   "$(command -v python3.13 || true)" "$(command -v python3 || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
      echo "$candidate"; return
    fi
  done
  echo "run_compare.sh: no Python 3.11 or newer with venv found" >&2
  exit 1
}

if [ ! -x "$venv/bin/python" ]; then
  py="$(find_python)"
  echo "== creating $venv with $py"
  "$py" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)

echo "== installing numpy, tqdm, matplotlib"
"${pip[@]}" numpy tqdm matplotlib
# Nothing of theirs is run: their docstrings are part of real256's sentences
# (bench/corpus.py), with the standard library's and every other package's.
echo "== installing networkx, sympy (docstrings for the real-sentence set)"
"${pip[@]}" networkx sympy

# The peers one at a time, so that one failure does not take the others down.
failed=()
for peer in hnswlib faiss-cpu usearch; do
  echo "== installing $peer"
  if ! "${pip[@]}" "$peer"; then
    echo "!! $peer failed to install: compare.py will skip it" >&2
    failed+=("$peer")
  fi
done

# This package from the repository root (scikit-build-core); its build tree
# lives under bench/.work so that the development build is left alone.
# The commit the package is built from, for the report.
if source="$(git -C "$root" rev-parse --short HEAD 2>/dev/null)"; then
  if [ -n "$(git -C "$root" status --porcelain -- src bindings CMakeLists.txt pyproject.toml 2>/dev/null)" ]; then
    source="$source with local changes"
  fi
  export QUARNEL_BENCH_SOURCE="$source"
fi
# pip builds a project from a local folder every time; [text] brings the
# offline embedder's model (wordllama) for real256.
echo "== installing quarnel_core[text] from $root"
"${pip[@]}" --config-settings=build-dir="$work/skbuild/{wheel_tag}" "$root[text]"

if ((${#failed[@]})); then
  echo "!! peers not installed: ${failed[*]}" >&2
fi

# Single-threaded everywhere; set before any library is imported.
export OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1
cd "$root"
exec "$venv/bin/python" "$bench/compare.py" "$@"

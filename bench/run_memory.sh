#!/usr/bin/env bash
# One command for the memory-layer benchmark: makes bench/.venv-memory (Python
# 3.13, the interpreter behind the repository's .venv when there is one),
# installs numpy, tqdm, matplotlib, networkx, sympy, scipy and pandas (their docstrings add
# to the real sentences), chromadb (the peer) and this package with its text
# extra from the repository root, then runs bench/memory_bench.py with the
# arguments given (e.g. --quick, --sizes 20000, --out bench/results).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
venv="$bench/.venv-memory"
work="$bench/.work"
mkdir -p "$work"

find_python() {
  local candidate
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
  echo "run_memory.sh: no Python 3.11 or newer with venv found" >&2
  exit 1
}

if [ ! -x "$venv/bin/python" ]; then
  py="$(find_python)"
  echo "== creating $venv with $py"
  "$py" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)

echo "== installing numpy, tqdm, matplotlib, and networkx, sympy, scipy, pandas (their docstrings)"
"${pip[@]}" numpy tqdm matplotlib networkx sympy scipy pandas
echo "== installing chromadb"
"${pip[@]}" "chromadb>=1.0"

if source="$(git -C "$root" rev-parse --short HEAD 2>/dev/null)"; then
  if [ -n "$(git -C "$root" status --porcelain -- src bindings python CMakeLists.txt pyproject.toml 2>/dev/null)" ]; then
    source="$source with local changes"
  fi
  export QUARNEL_BENCH_SOURCE="$source"
fi
echo "== installing quarnel_core[text] from $root"
"${pip[@]}" --config-settings=build-dir="$work/skbuild/{wheel_tag}" "$root[text]"

cd "$root"
exec "$venv/bin/python" "$bench/memory_bench.py" "$@"

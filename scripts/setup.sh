#!/usr/bin/env bash
# Installs everything the demo and the tests need, on a fresh machine or an
# old checkout alike: the toolchain from Debian's packages when it is missing,
# a virtual environment in .venv with Python 3.13 (pyenv's when there is one),
# and the package itself built from this tree with its extras. The build
# takes about a minute, so it is skipped when nothing it is made of changed:
# .venv/.quarnel-stamp holds a digest of the package's sources (src/,
# bindings/, python/, CMakeLists.txt, pyproject.toml), of the tests'
# requirements and of this script, written after a successful install; a
# matching digest and an importable package mean the install is done.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

find_python() {
  local candidate
  for candidate in "$(command -v python3.13 || true)" \
                   "$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null | tail -n 1)" \
                   "$(command -v python3 || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
  echo "No Python 3.11 or newer with venv found" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  python="$(find_python)"
  echo "setup: creating .venv with $python"
  "$python" -m venv .venv
fi

# A digest of every file the installed package is built from (and of what
# this script installs beside it), by path and content.
package_stamp() {
  find src bindings python CMakeLists.txt pyproject.toml tests/python/adapters/requirements-adapters.txt \
       scripts/setup.sh -type f ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 |
    LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}

stamp_file=.venv/.quarnel-stamp
stamp="$(package_stamp)"
if [ "$(cat "$stamp_file" 2>/dev/null)" = "$stamp" ] &&
   .venv/bin/python -c 'import quarnel_core, quarnel.memory' 2>/dev/null; then
  echo "setup: package up to date (installed from these sources; $stamp_file)"
  exit 0
fi

echo "setup: installing the package from this tree (about a minute)"
rm -f "$stamp_file"
.venv/bin/python -m pip install -q --disable-pip-version-check numpy pytest
# The package with its extras: the offline text embedder, the LangChain
# and LangGraph adapters, the MCP server and the sharded memory over Ray,
# and what the adapters' tests need.
.venv/bin/python -m pip install -q --disable-pip-version-check ".[text,langchain,langgraph,mcp,ray]" \
  -r tests/python/adapters/requirements-adapters.txt
echo "$stamp" > "$stamp_file"

#!/usr/bin/env bash
# Installs everything the demo and the tests need, on a fresh machine or an
# old checkout alike: the toolchain from Debian's packages when it is missing,
# a virtual environment in .venv with Python 3.13 (pyenv's when there is one),
# and the package itself built from this tree with its extras.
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
  "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check numpy pytest
# The package with its extras: the offline text embedder and the LangChain
# and LangGraph adapters, and what the adapters' tests need.
.venv/bin/python -m pip install -q --disable-pip-version-check ".[text,langchain,langgraph,mcp]" \
  -r tests/python/adapters/requirements-adapters.txt

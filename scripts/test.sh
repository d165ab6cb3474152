#!/usr/bin/env bash
# Runs every test: the C++ tests of the engine core (GoogleTest) and the
# Python tests of the installed module (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/cpp-tests -DQUARNEL_BUILD_TESTS=ON -DQUARNEL_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests -j "$jobs"
build/cpp-tests/quarnel_tests

.venv/bin/python -m pytest -q tests/python

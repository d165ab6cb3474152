#!/usr/bin/env bash
# Runs every test: the C++ tests of the engine core (GoogleTest), the Python
# tests of the installed module (pytest, with a short crash-harness run and
# the hostile-file tests), then the sanitizer runs: all C++ tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the multi-threaded ones
# under ThreadSanitizer, the module under AddressSanitizer on hostile files,
# and a short fuzzing run (FUZZ_SECONDS, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/cpp-tests -DQUARNEL_BUILD_TESTS=ON -DQUARNEL_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests -j "$jobs"
build/cpp-tests/quarnel_tests

.venv/bin/python -m pytest -q tests/python

scripts/sanitize.sh

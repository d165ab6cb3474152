#!/usr/bin/env bash
# Runs every test: the checks of the tree (no include against the direction
# of the layers; python/quarnel/_layout.py as generated from the layout
# header), the C++ tests of the engine core (GoogleTest), the Python tests of
# the installed module (pytest, with a short crash-harness run and the
# hostile-file tests), then the sanitizer runs: the lock annotations under
# clang's thread-safety analysis, all C++ tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the multi-threaded ones under ThreadSanitizer,
# the module under AddressSanitizer on hostile files, and a short fuzzing run
# (FUZZ_SECONDS, default 60). This is what CI runs.
#
#   scripts/test.sh --quick    the developer's loop (a few minutes on two
#                              cores): the checks of the tree, the C++ tests
#                              without sanitizers and the Python tests not
#                              marked slow or ray (pytest -m "not slow
#                              and not ray": the Ray tests start local
#                              clusters); no sanitizer runs.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

scripts/setup.sh

.venv/bin/python tools/check_layers.py

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/cpp-tests -DQUARNEL_BUILD_TESTS=ON -DQUARNEL_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp-tests -j "$jobs"
if ! build/cpp-tests/quarnel_layout_py | diff -u python/quarnel/_layout.py -; then
  echo "python/quarnel/_layout.py is not what src/file/layout.h generates:" >&2
  echo "  build/cpp-tests/quarnel_layout_py > python/quarnel/_layout.py" >&2
  exit 1
fi
build/cpp-tests/quarnel_tests

if ((quick)); then
  .venv/bin/python -m pytest -q -m "not slow and not ray" tests/python
  echo "quick tier passed: the slow and Ray Python tests and the sanitizer runs were left out (scripts/test.sh runs them)"
  exit 0
fi

.venv/bin/python -m pytest -q tests/python

scripts/sanitize.sh

#!/usr/bin/env bash
# Runs the engine under the sanitizers, each step in a build directory of its
# own under build-sanitize/:
#
#   annotations  the engine built by clang with -Wthread-safety as errors:
#           every function that REQUIRES the engine lock is called with it
#   asan    all C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer
#           (gcc); a report of either fails the run
#   tsan    the multi-threaded C++ tests under ThreadSanitizer (gcc): the
#           Concurrency*, Context*, Allocator* and SharedFile* suites (one shared
#           engine read and written without the reader lock) and every test that
#           starts a thread
#   module  the Python module built under ASan + UBSan, running
#           tests/python/engine/test_hostile_files.py with the runtimes preloaded
#   fuzz    the libFuzzer target (clang) for FUZZ_SECONDS on the seed corpus
#           tests/fuzz/corpus; a crash fails the run and its input is kept in
#           tests/fuzz/crashes/
#
# Usage: scripts/sanitize.sh [annotations] [asan] [tsan] [module] [fuzz]   (default: all)
# Environment: FUZZ_SECONDS (default 60), JOBS (default: the number of
# processors), BUILD_ROOT (default build-sanitize). Every step runs even when
# an earlier one fails; the exit status is 1 when any failed. Missing tools
# are installed from Debian's packages (clang, libclang-rt-14-dev, the gcc
# sanitizer runtimes, GoogleTest), with sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD_ROOT=${BUILD_ROOT:-build-sanitize}
PYTHON=${PYTHON:-.venv/bin/python}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

log() { printf '\n=== %s\n' "$*"; }

apt_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$@"
}

gcc_runtime() { # prints the path of a gcc sanitizer runtime, empty when missing
  local path
  path=$(gcc -print-file-name="$1")
  [ "$path" != "$1" ] && [ -e "$path" ] && echo "$path" || true
}

clang_cxx() {
  command -v clang++-14 || command -v clang++ || true
}

ensure_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || missing+=(make)
  [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  if command -v gcc >/dev/null; then
    [ -n "$(gcc_runtime libasan.so)" ] || missing+=(libasan8)
    [ -n "$(gcc_runtime libubsan.so)" ] || missing+=(libubsan1)
    [ -n "$(gcc_runtime libtsan.so)" ] || missing+=(libtsan2)
  fi
  if [[ " $STEPS " == *" fuzz "* || " $STEPS " == *" annotations "* ]]; then
    local cxx
    cxx=$(clang_cxx)
    if [ -z "$cxx" ]; then
      missing+=(clang-14 libclang-rt-14-dev)
    elif ! ls "$("$cxx" -print-resource-dir)"/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1; then
      missing+=(libclang-rt-14-dev)
    fi
  fi
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt_install "${missing[@]}"
  fi
  if [[ " $STEPS " == *" module "* ]]; then
    [ -x "$PYTHON" ] || scripts/setup.sh
    "$PYTHON" -c 'import nanobind, numpy, pytest' 2>/dev/null ||
      "$PYTHON" -m pip install -q --disable-pip-version-check nanobind numpy pytest
  fi
}

# The names of the tests that start threads, themselves or through the
# engine (a batch linked on several threads), as a gtest filter.
threaded_tests() {
  local found
  found=$(awk '
    /^TEST(_F|_P)?\(/ {
      name = $0
      sub(/^TEST(_F|_P)?\(/, "", name); sub(/\).*/, "", name); gsub(/[ \t]/, "", name)
      sub(/,/, ".", name); current = name
    }
    /std::j?thread|std::async|pthread_create|insert_batch\(.*, *(threads|[2-9])\)/ { if (current != "") print current }
  ' tests/cpp/*_test.cpp | sort -u | paste -sd: -)
  echo "Concurrency*:Context*:Allocator*:SharedFile*${found:+:$found}"
}

configure_tests() { # dir sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DQUARNEL_BUILD_TESTS=ON -DQUARNEL_BUILD_MODULE=OFF -DQUARNEL_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$JOBS" --target quarnel_tests
}

step_annotations() {
  log "lock annotations under clang's thread-safety analysis"
  local cxx
  cxx=$(clang_cxx)
  cmake -S . -B "$BUILD_ROOT/annotations" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror=thread-safety" \
    -DQUARNEL_BUILD_MODULE=OFF -DQUARNEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_ROOT/annotations" -j "$JOBS" --target quarnel_engine
}

step_asan() {
  log "C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
  configure_tests "$BUILD_ROOT/asan" address,undefined
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1} \
    "$BUILD_ROOT/asan/quarnel_tests"
}

step_tsan() {
  local filter
  filter=$(threaded_tests)
  log "multi-threaded C++ tests under ThreadSanitizer: $filter"
  configure_tests "$BUILD_ROOT/tsan" thread
  # ThreadSanitizer of gcc 12 cannot map its shadow memory beside a kernel's
  # full address-space randomisation: run without it where setarch can.
  local norandom=()
  setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
    "${norandom[@]}" "$BUILD_ROOT/tsan/quarnel_tests" --gtest_filter="$filter"
}

step_module() {
  log "Python module under AddressSanitizer + UndefinedBehaviorSanitizer: hostile files"
  cmake -S . -B "$BUILD_ROOT/module" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DQUARNEL_BUILD_MODULE=ON -DQUARNEL_BUILD_TESTS=OFF -DQUARNEL_SANITIZE=address,undefined \
    -DPython_EXECUTABLE="$PWD/$PYTHON" >/dev/null
  # The module alone: its stub would be generated by importing it unpreloaded.
  cmake --build "$BUILD_ROOT/module" -j "$JOBS" --target quarnel_core
  LD_PRELOAD="$(gcc_runtime libasan.so) $(gcc_runtime libubsan.so)" \
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1} \
    PYTHONPATH="$PWD/$BUILD_ROOT/module:$PWD/python" \
    "$PYTHON" -m pytest -q -p no:cacheprovider tests/python/engine/test_hostile_files.py
}

step_fuzz() {
  log "fuzz target for ${FUZZ_SECONDS}s"
  local cxx cc
  cxx=$(clang_cxx)
  cc=${cxx/clang++/clang}
  CC=$cc CXX=$cxx cmake -S . -B "$BUILD_ROOT/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DQUARNEL_BUILD_FUZZ=ON -DQUARNEL_BUILD_MODULE=OFF -DQUARNEL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_ROOT/fuzz" -j "$JOBS" --target quarnel_fuzz
  # New inputs go to a corpus of the build; the committed seeds stay as they are.
  mkdir -p "$BUILD_ROOT/fuzz/corpus" tests/fuzz/crashes
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:halt_on_error=1} \
    "$BUILD_ROOT/fuzz/quarnel_fuzz" -max_total_time="$FUZZ_SECONDS" -timeout=30 \
    -rss_limit_mb=2048 -max_len=131072 -print_final_stats=1 \
    -dict=tests/fuzz/quarnel.dict -artifact_prefix=tests/fuzz/crashes/ \
    "$BUILD_ROOT/fuzz/corpus" tests/fuzz/corpus
}

if [ "${1:-}" = "--step" ]; then
  STEPS=$2
  ensure_tools
  "step_$2"
  exit
fi

STEPS=${*:-annotations asan tsan module fuzz}
for step in $STEPS; do
  case $step in
    annotations | asan | tsan | module | fuzz) ;;
    *) echo "unknown step: $step (annotations, asan, tsan, module, fuzz)" >&2; exit 2 ;;
  esac
done
ensure_tools
failed=()
for step in $STEPS; do
  # A process of its own per step: errexit holds inside it, and a failing
  # step does not stop the others.
  if ! bash "$0" --step "$step"; then failed+=("$step"); fi
done
if ((${#failed[@]})); then
  log "failed: ${failed[*]}"
  exit 1
fi
log "all passed: $STEPS"

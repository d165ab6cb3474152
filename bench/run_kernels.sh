#!/usr/bin/env bash
# Builds and runs the distance-kernel micro-benchmark (bench/kernels, Google
# Benchmark from libbenchmark-dev), the memory bandwidth probe and numpy's
# matrix-vector peer, then writes bench/results/kernels.md (and the raw JSON
# beside it). Extra arguments go to the benchmark binary, e.g.
#   bench/run_kernels.sh --benchmark_filter='stream/avx512'
# QUARNEL_BENCH_BUFFER_MIB sets the out-of-cache buffer (default 2048, min 1024).
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$bench/.." && pwd)"
build="$bench/.work/kernels"
out="$bench/results"
mkdir -p "$out"

if ! { [ -f /usr/include/benchmark/benchmark.h ] && command -v cmake >/dev/null && command -v g++ >/dev/null; }; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q libbenchmark-dev cmake g++ make
fi

cmake -S "$bench/kernels" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"

python=""
for candidate in "$bench/.venv/bin/python" "$root/.venv/bin/python"; do
  if [ -x "$candidate" ] && "$candidate" -c 'import numpy' 2>/dev/null; then python="$candidate"; break; fi
done
if [ -z "$python" ]; then
  echo "!! no Python with numpy found (bench/.venv or .venv): numpy's row is left out" >&2
  python="$(command -v python3)"
fi

# Runs the benchmark binary (one thread), numpy's peer and the report.
exec "$python" "$bench/kernels/run.py" "$build" "$out" "$@"

#!/usr/bin/env bash
# Builds the shared-file microbenchmarks with plain g++ -O2 and runs them
# pinned to two cores (CPUS, default 14,13); the reader/writer contention
# runs again on four cores (CPUS4, default 14,13,12,11), since four
# processes on two cores are bounded by their share of the processors.
# Output: markdown tables on stdout. Scratch files go to SHARED_BENCH_DIR
# (default /tmp; a local disk, not tmpfs, to measure what the engine meets).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${BUILD_DIR:-$here/build}"
CPUS="${CPUS:-14,13}"
CPUS4="${CPUS4:-14,13,12,11}"
ROUNDS="${ROUNDS:-3}"
SECONDS_PER_RUN="${SECONDS_PER_RUN:-2}"
mkdir -p "$out"
for b in lock_cost lock_handoff readers; do
  g++ -O2 -std=c++20 -Wall -o "$out/$b" "$here/$b.cpp" -lpthread
done
echo "## machine"
echo
lscpu | grep -E '^(Model name|CPU\(s\)|Thread|Core|Hypervisor)' | sed 's/^/    /'
echo "    kernel: $(uname -r); scratch dir: ${SHARED_BENCH_DIR:-/tmp} ($(df -T "${SHARED_BENCH_DIR:-/tmp}" | awk 'NR==2{print $2}'))"
echo "    pinned to CPUs $CPUS (contention also on $CPUS4); load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
taskset -c "$CPUS" "$out/lock_cost"
taskset -c "$CPUS" "$out/lock_handoff"
taskset -c "$CPUS" "$out/readers" 3 "$ROUNDS" "$SECONDS_PER_RUN"
taskset -c "$CPUS4" "$out/readers" 3 "$ROUNDS" "$SECONDS_PER_RUN"
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

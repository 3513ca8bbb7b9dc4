#!/bin/sh
# The worker's default thread count against fixed VESK_THREADS, through bench_service's BM_Worker (real-time
# factor of one 10 s utterance on the generated "large" checkpoint, median of 5):
#  1. a sweep, the default and every fixed count in turn, ROUNDS times, so drift of a shared machine's load
#     touches all of them alike;
#  2. ROUNDS pairs each started right after a minute of every core busy: the default and the best fixed count
#     of the sweep, in alternating order.
# Usage: bench/service/default_threads.sh BUILD_DIR [BITS=32] [ROUNDS=2] [COUNTS="1 2 4 8"]
set -eu
build=$1
bits=${2:-32}
rounds=${3:-2}
counts=${4:-"1 2 4 8"}
bench=$build/bench/bench_service

rtf() {  # rtf of one BM_Worker run at $1 threads (0: the default)
  "$bench" --benchmark_filter="BM_Worker/bits:$bits/threads:$1/" --benchmark_format=csv 2>/dev/null |
    python3 -c '
import csv, sys
rows = [r for r in csv.reader(sys.stdin) if r]
header = rows[0]
print(rows[1][header.index("rtf_median")])'
}

busy_minute() {
  pids=""
  for _ in $(seq "$(nproc)"); do
    timeout 60 sh -c 'while :; do :; done' &
    pids="$pids $!"
  done
  for p in $pids; do wait "$p" || true; done
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
results=$(mktemp)
for r in $(seq "$rounds"); do
  for t in 0 $counts; do
    echo "sweep $r threads $t rtf $(rtf "$t") load $(cut -d' ' -f1 /proc/loadavg)" | tee -a "$results"
  done
done
best=$(python3 - "$results" <<'EOF'
import statistics, sys
by = {}
for line in open(sys.argv[1]):
    f = line.split()
    by.setdefault(int(f[3]), []).append(float(f[5]))
med = {t: statistics.median(v) for t, v in by.items()}
fixed = {t: m for t, m in med.items() if t > 0}
best = max(fixed, key=fixed.get)
for t in sorted(med):
    print(f"sweep median threads {t if t else 'default'}: rtf {med[t]:.2f}", file=sys.stderr)
print(best)
EOF
)
echo "best fixed count: $best"
for r in $(seq "$rounds"); do
  busy_minute
  if [ $((r % 2)) -eq 1 ]; then order="0 $best"; else order="$best 0"; fi
  for t in $order; do
    echo "after busy minute $r threads $t rtf $(rtf "$t") load $(cut -d' ' -f1 /proc/loadavg)"
  done
done
rm -f "$results"

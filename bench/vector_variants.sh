#!/bin/sh
# What the AVX2 variants of the climate kernels (createBio02's diurnal range
# and createWWCD's quarter search) gain over the baseline code: the kernels
# are built as the package builds them, and once more with the variants
# stripped, and timed side by side (medians of 15 runs, 2e6 x 12 doubles,
# single-threaded). Needs g++ on x86-64; run from the source tree:
#   sh bench/vector_variants.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=${BUILD:-$root/build}/vector_variants
CXX=${CXX:-g++}
flags="-std=gnu++17 -O2"
rm -rf "$work"
mkdir -p "$work"
cp -r "$root/src" "$work/with"
cp -r "$root/src" "$work/without"
clones='__attribute__((target_clones("avx2", "default")))'
grep -q -F "$clones" "$work/without/row_block.h" || {
  echo "vector_variants: no target_clones in src/row_block.h" >&2; exit 1; }
sed -i "s/$clones//" "$work/without/row_block.h"
for variant in with without; do
  src=$work/$variant
  # shellcheck disable=SC2086
  "$CXX" $flags -I"$src" "$root/bench/vector_variants.cpp" \
    "$src/climate/monthly_temperature.cpp" "$src/climate/quarter_extremes.cpp" \
    -o "$work/bench_$variant"
done
avx2=$(grep -c -w avx2 /proc/cpuinfo 2>/dev/null || true)
[ "${avx2:-0}" -gt 0 ] || echo "vector_variants: this CPU has no AVX2; both builds run the baseline code"
set -- $("$work/bench_with")
range_with=$1 quarters_with=$2
set -- $("$work/bench_without")
awk -v rw="$range_with" -v qw="$quarters_with" -v rb="$1" -v qb="$2" 'BEGIN {
  printf "%-36s %10s %10s %8s\n", "kernel (2e6 x 12)", "AVX2 ms", "base ms", "speedup"
  printf "%-36s %10.1f %10.1f %8.2f\n", "diurnal range (createBio02)", rw, rb, rb / rw
  printf "%-36s %10.1f %10.1f %8.2f\n", "quarter extremes (createWWCD)", qw, qb, qb / qw
}'

#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UBSan)
# in BUILD_DIR, and runs one over its seed corpus for SECONDS. Fails on a
# crash, a leak, a sanitizer's report, an input that takes more than 30 s,
# or a mismatch the target checks for; the input is then kept and named.
# Usage: fuzz/run.sh BUILD_DIR                      build both targets
#        fuzz/run.sh BUILD_DIR TARGET SECONDS       run fuzz_TARGET
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
mkdir -p "$build"
log="$build/build.log"
# Both targets' tests may get here at once: one builds, the other waits.
(
  flock 9
  # Configured every time, so that a failed or outdated configuration is
  # not built on.
  CC=clang CXX=clang++ cmake -S "$top/fuzz" -B "$build" > "$log" 2>&1 || { cat "$log" >&2; exit 1; }
  cmake --build "$build" -j2 --target fuzz_http_requests fuzz_picture_decode >> "$log" 2>&1 \
    || { tail -n 40 "$log" >&2; exit 1; }
) 9> "$build/.lock"
[ $# -ge 3 ] || exit 0

target=$2
seconds=$3
# New inputs go to a copy of the seeds; the tree's corpus stays as it is.
work=$(mktemp -d "${TMPDIR:-/tmp}/lumara-fuzz.XXXXXX")
trap 'rm -rf "$work/corpus"' EXIT INT TERM
mkdir "$work/corpus" "$work/found"
cp "$top/fuzz/corpus/$target"/* "$work/corpus/"
status=0
"$build/fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -max_len=40000 \
  -print_final_stats=1 -artifact_prefix="$work/found/" "$work/corpus" 2> "$work/log" || status=$?
grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log" >&2
  echo "FAIL: fuzz_$target; the input is kept in $work/found" >&2
  exit 1
fi
rm -rf "$work"
echo "PASS: fuzz_$target ran $seconds s clean"

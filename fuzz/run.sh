#!/usr/bin/env bash
# Builds the libFuzzer targets over the C++ core and runs each for a bounded
# time. Fails on any crash, sanitizer report, leak, timeout or out-of-memory,
# and when a kept regression input fails again.
#
#   bash fuzz/run.sh                 # every target, FUZZ_SECONDS (60) each, in parallel
#   FUZZ_SECONDS=300 bash fuzz/run.sh bam_reader
#   FUZZ_PARALLEL=0 bash fuzz/run.sh # one target after another
#   FUZZ_PRESET=fuzz-htslib-1.24 bash fuzz/run.sh bam_reader   # against another htslib
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZ_DIR="$ROOT/fuzz"
# The CMake preset that builds the targets, and its build folder.
PRESET=${FUZZ_PRESET:-fuzz}
OUT=$(sed -n "/\"name\": \"$PRESET\"/,/binaryDir/s/.*\"binaryDir\": \"\${sourceDir}\/\(.*\)\",/\1/p" "$ROOT/CMakePresets.json")
[ -n "$OUT" ] || { echo "no configure preset '$PRESET' with a binaryDir in CMakePresets.json"; exit 1; }
OUT="$ROOT/$OUT"
SECONDS_EACH=${FUZZ_SECONDS:-60}
PARALLEL=${FUZZ_PARALLEL:-1}
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(parse_cigar identity bam_reader)

install_missing() {
    local missing=()
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    # The libFuzzer and sanitizer runtimes.
    ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-14-dev)
    dpkg -s libhts-dev >/dev/null 2>&1 || missing+=(libhts-dev)
    dpkg -s libssw-dev >/dev/null 2>&1 || missing+=(libssw-dev)
    command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "Missing packages: ${missing[*]}; install them as root: sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# The targets and the instrumented core are described by the fuzz preset.
build() {
    local cmake=${CMAKE:-cmake} names=()
    for target in "${TARGETS[@]}"; do names+=("fuzz_$target"); done
    mkdir -p "$OUT"
    (cd "$ROOT" && "$cmake" --preset "$PRESET" && "$cmake" --build --preset "$PRESET" -j "$(nproc)" --target "${names[@]}") \
        >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log"; echo "building the fuzz targets failed"; exit 1; }
}

# htslib sizes its header arrays from the counts a file claims, so a hostile
# header asks for gigabytes in one calloc. In production that costs only
# address space, or fails and htslib reports an unreadable header; under ASan
# it would write gigabytes of shadow memory. So single allocations above 1 GiB
# fail as they may in production: malloc returns null (htslib copes), while
# C++ new still stops the run with an out-of-memory report.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1:allocator_may_return_null=1:max_allocation_size_mb=1024
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Every kept input that once found a fault must now pass.
replay_regressions() {
    local target=$1 dir="$FUZZ_DIR/regressions/$1"
    [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] || return 0
    "$OUT/fuzz_$target" -runs=1 "$dir"/* >"$OUT/logs/$target.regressions.log" 2>&1
}

fuzz_one() {
    local target=$1
    local work="$OUT/corpus/$target" artifacts="$OUT/artifacts/$target/"
    mkdir -p "$work" "$artifacts"
    # New inputs go to the first directory; the committed seeds stay untouched.
    "$OUT/fuzz_$target" "$work" "$FUZZ_DIR/corpus/$target" \
        -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts" >"$OUT/logs/$target.log" 2>&1
}

report() {
    local target=$1 status=$2 log=$3
    if [ "$status" = 0 ]; then
        local runs
        runs=$(grep -Eo '^stat::number_of_executed_units: [0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
        echo "fuzz_$target: ok${runs:+ ($runs runs)}"
    else
        echo "fuzz_$target: FAILED (exit $status), log $log"
        grep -E 'ERROR: |SUMMARY: |runtime error|invariant broken|Test unit written' "$log" | head -20 || true
        FAILED=1
    fi
}

install_missing
build
rm -rf "$OUT/logs" && mkdir -p "$OUT/logs"
FAILED=0

for target in "${TARGETS[@]}"; do
    status=0
    replay_regressions "$target" || status=$?
    [ -f "$OUT/logs/$target.regressions.log" ] && report "$target regressions" "$status" "$OUT/logs/$target.regressions.log"
done

declare -A pids
for target in "${TARGETS[@]}"; do
    if [ "$PARALLEL" = 1 ]; then
        fuzz_one "$target" &
        pids[$target]=$!
    else
        status=0
        fuzz_one "$target" || status=$?
        report "$target" "$status" "$OUT/logs/$target.log"
    fi
done
if [ "$PARALLEL" = 1 ]; then
    for target in "${TARGETS[@]}"; do
        status=0
        wait "${pids[$target]}" || status=$?
        report "$target" "$status" "$OUT/logs/$target.log"
    done
fi

exit "$FAILED"

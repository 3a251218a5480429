#!/usr/bin/env bash
# libFuzzer on the mapping splitter (fuzz/mapping_fuzz.cpp): about 20 s, or ten
# minutes with --long; other arguments go on to libFuzzer. Ends with the line
# "fuzz: N inputs, K crashes" and fails on a crash.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs clang-14 libclang-rt-14-dev

seconds=20
extra=()
for arg in "$@"; do
    case $arg in
        --long) seconds=600 ;;
        *) extra+=("$arg") ;;
    esac
done

out="$BUILDS/fuzz"
target="$out/mapping_fuzz"
mkdir -p "$out"
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Wall -Wextra -I "$ROOT/src/native/common" "$ROOT/fuzz/mapping_fuzz.cpp" -o "$target"

# libFuzzer adds what it finds to its corpus directory: it works on a fresh copy
# of the seeds, never on the repository's.
rm -rf "$out/corpus" "$out/artifacts"
cp -r "$ROOT/fuzz/corpus" "$out/corpus"
mkdir -p "$out/artifacts"
log="$out/fuzz.log"

# Run under the sanitizer runtime linked into the target, not one a caller preloads.
status=0
env -u LD_PRELOAD -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS \
    "$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" "$out/corpus" "${extra[@]}" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
crashes=$(find "$out/artifacts" -type f | wc -l)
if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    find "$out/artifacts" -type f -exec echo "reproduce with: $target {}" \; >&2
    [ "$crashes" -eq 0 ] && crashes=1
fi
echo "fuzz: ${runs:-0} inputs, $crashes crashes"
[ "$status" -eq 0 ] && [ "$crashes" -eq 0 ]

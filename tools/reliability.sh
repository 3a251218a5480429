#!/usr/bin/env bash
# Reliability figures, quick form (what CI runs) or, with --long, the long forms:
#  1. the whole suite on Debian's debug interpreter, the modules built against
#     its own headers: every test repeated to hunt reference and memory-block
#     leaks; the same run counts the allocation-failure paths swept, the
#     property-test examples, the hotplug cycles, the re-entrancy cells and
#     the differential cells;
#  2. a slice of the suite under valgrind memcheck (tools/valgrind.sh);
#  3. libFuzzer on the mapping splitter (tools/fuzz.sh);
#  4. long form only: the mutation check (tools/mutate.sh; $MUTATE_JOBS mutants
#     at a time, default 4), whose score leads the figures line.
# Ends with one line of figures and fails if any check failed.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

long=()
refleaks=3:3
for arg in "$@"; do
    case $arg in
        --long) long=(--long); refleaks=3:6 ;;
        *) echo "usage: $0 [--long]" >&2; exit 2 ;;
    esac
done

# The debug interpreter of the machine's Debian: 3.11 on Debian 12, 3.13 on 13.
debug_version() {
    local v
    for v in 3.13 3.12 3.11; do
        if [ -x "/usr/bin/python$v-dbg" ] || apt-cache show "python$v-dbg" >/dev/null 2>&1; then
            echo "$v"
            return 0
        fi
    done
    echo "no python3.X-dbg package on this machine" >&2
    return 1
}
dv=$(debug_version)
ensure_debs g++ pkg-config libsdl2-dev xvfb xdotool tmux strace "python$dv-dbg" "python$dv-venv" "libpython$dv-dbg"

out="$BUILDS/reliability"
rm -rf "$out" && mkdir -p "$out"
status=0

# The leak hunt is the longest check by far and runs one test at a time: the
# suite is shared out to several processes (every K-th test each), up to 4.
shards=${GORLIX_SHARDS:-$(nproc)}
[ "$shards" -gt 4 ] && shards=4
[ "$shards" -lt 1 ] && shards=1
echo "=== debug CPython $dv: reference leaks, allocation failures, properties, hotplug ($shards processes)"
make_venv dbg "/usr/bin/python$dv-dbg"
build dbg
# With a core to spare, valgrind (one process, and slow) runs beside the hunt.
if [ "$(nproc)" -gt "$shards" ]; then
    bash "$ROOT/tools/valgrind.sh" "${long[@]}" >"$out/valgrind.log" 2>&1 &
    valgrind_pid=$!
fi
pids=()
for ((i = 0; i < shards; i++)); do
    (cd "$ROOT" && "$VENVS/dbg/bin/python" -P -m pytest -q -p no:cacheprovider --refleaks="$refleaks" \
        --shard="$i/$shards" --figures="$out/debug-$i.json" "${long[@]}") >"$out/debug-$i.log" 2>&1 &
    pids+=($!)
done
for ((i = 0; i < shards; i++)); do
    wait "${pids[$i]}" || status=1
    echo "--- process $((i + 1)) of $shards"
    cat "$out/debug-$i.log"
done

if [ -n "${valgrind_pid:-}" ]; then
    wait "$valgrind_pid" || status=1
    echo "=== valgrind memcheck (ran beside the leak hunt)"
    cat "$out/valgrind.log"
else
    echo "=== valgrind memcheck"
    bash "$ROOT/tools/valgrind.sh" "${long[@]}" >"$out/valgrind.log" 2>&1 || status=1
    cat "$out/valgrind.log"
fi

echo "=== libFuzzer"
bash "$ROOT/tools/fuzz.sh" "${long[@]}" | tee "$out/fuzz.log" || status=1

if [ ${#long[@]} -gt 0 ]; then
    echo "=== mutation check"
    bash "$ROOT/tools/mutate.sh" --jobs "${MUTATE_JOBS:-4}" | tee "$out/mutation.log" || status=1
else
    echo "mutation: not run (quick form)" > "$out/mutation.log"
fi

"$VENVS/dbg/bin/python" - "$out" "$dv" "$shards" <<'EOF' || status=1
import glob, json, sys
out, version, shards = sys.argv[1], sys.argv[2], int(sys.argv[3])
# One figures file per process of the leak hunt: counts add up, findings join.
counts, leaks = {}, None
paths = sorted(glob.glob(f"{out}/debug-*.json"))
for path in paths:
    with open(path) as f:
        debug = json.load(f)
    for name, n in debug["counts"].items():
        counts[name] = counts.get(name, 0) + n
    part = debug.get("refleaks")
    if part is None:
        continue
    if leaks is None:
        leaks = part
    else:
        leaks["measured"] += part["measured"]
        leaks["blocks only"] += part["blocks only"]
        leaks["once"] += part["once"]
        leaks["settled early"] += part["settled early"]
        leaks["unrepeatable"] += part["unrepeatable"]
        leaks["grew"] += part["grew"]
if len(paths) != shards:
    leaks = None  # a process of the hunt died before writing its figures
def last(name):
    try:
        with open(f"{out}/{name}.log") as f:
            lines = [l.strip() for l in f if l.startswith(name + ":")]
    except OSError:
        lines = []
    return lines[-1] if lines else f"{name}: did not run"
parts = [last("mutation")]
if leaks:
    parts.append(f"refleaks: {len(leaks['grew'])} of {leaks['measured']} tests grew over {leaks['runs']} runs "
                 f"(debug CPython {version}; {leaks['settled early']} settled before the last run; "
                 f"{len(leaks['unrepeatable'])} not repeatable; {leaks['once']} run once, their work being in "
                 "child processes)")
else:
    parts.append("refleaks: did not run")
parts.append(f"nomemory: {counts.get('nomemory paths', 0)} failure paths in "
             f"{counts.get('nomemory calls', 0)} calls swept")
parts.append(f"hypothesis: {counts.get('hypothesis examples', 0)} examples "
             f"({counts.get('hypothesis state-machine steps', 0)} state-machine steps)")
parts.append(f"hotplug: {counts.get('hotplug cycles', 0)} cycles")
parts.append(f"reentry: {counts.get('buffer reentry cells', 0)} buffer and "
             f"{counts.get('controller reentry cells', 0)} controller cells")
parts.append(f"differential: {counts.get('buffer differential cells', 0)} buffer cells")
parts.append(last("valgrind"))
parts.append(last("fuzz"))
print("; ".join(parts))
sys.exit(0 if leaks and not leaks["grew"] and not leaks["unrepeatable"] else 1)
EOF

[ $status -eq 0 ] && echo "reliability checks passed" || echo "some reliability checks FAILED" >&2
exit $status

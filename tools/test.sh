#!/usr/bin/env bash
# Every test, as legs. Usage:
#   tools/test.sh [PYTEST ARGS]              every leg (what CI runs)
#   tools/test.sh --leg NAME [PYTEST ARGS]   one leg alone (set-up and build included)
#   tools/test.sh --list                     the legs, in order
#   tools/test.sh --quick [PYTEST ARGS]      every leg but the long ones (reliability, asan, fresh)
# The legs:
#   sdl          the other SDL flavours (tools/sdl.sh), built once per clone
#   py3.11 ...   the suite and the stubs on each supported CPython found (3.11, 3.12, 3.13;
#                the rest are named as skipped); the newest one's build fails on a warning
#   format       the C++ as .clang-format has it; the mutation table's searches still match
#   flavour-F    the suite on one interpreter with SDL flavour F loaded in place of the system's
#   typing       mypy --strict on the README's examples, as 3.11, 3.12 and 3.13
#   wheel        the suite against a repaired wheel installed outside the checkout
#   readme       the README's set-up commands as printed (tools/readme_commands.py --run)
#   asan         the suite with the modules built under AddressSanitizer and UBSan
#   reliability  the quick form of tools/reliability.sh (leak hunt, valgrind slice, fuzzing)
#   fresh        on a fresh Debian root (tools/fresh_root.sh), tools/run.sh --virtual and the
#                quick legs, on Debian's own interpreter
# Legs run side by side as far as the cores and their waits allow (the reliability leg, the
# longest, from the start). Each leg has a share of the time: past it the leg is stopped, says so
# and fails, and the run goes on.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sdl.sh"
SELF="$ROOT/tools/test.sh"

tested=() skipped=()
for v in "${SUPPORTED_PYTHONS[@]}"; do
    if find_python "$v" >/dev/null 2>&1; then tested+=("$v"); else skipped+=("$v"); fi
done
if [ ${#tested[@]} -eq 0 ]; then
    newest_python >/dev/null  # says what was looked for, and stops
fi
newest=${tested[-1]}
# What every leg builds and runs the suite with, before anything asks which SDL the system has;
# a whole run installs what the reliability leg needs too, before legs run side by side.
if [ "${1:-}" = --leg ] || [ "${1:-}" = --quick ]; then
    ensure_debs "${DEBS_BUILD[@]}" "${DEBS_SUITE[@]}"
else
    ensure_debs "${DEBS_BUILD[@]}" "${DEBS_SUITE[@]}" "${DEBS_VALGRIND[@]}"
fi
# The legs on one interpreter take 3.12 where there is one.
leg=$newest
for v in "${tested[@]}"; do [ "$v" = 3.12 ] && leg=3.12; done
system_sdl=$(sdl_system_flavour)

# The legs in order: name, share in minutes, and the legs it waits for (that made its venv or
# its SDL). The shares are about twice what a leg takes on two cores with other legs beside it;
# no leg starts after RUN_LIMIT minutes.
leg_table() {
    local v f
    echo "reliability 75"
    echo "sdl 10"
    # The longest legs after reliability, early: at the end short legs then fill the cores.
    echo "asan 30"
    echo "fresh 30"
    for v in "${tested[@]}"; do
        if [ "$v" = "$leg" ]; then echo "py$v 12 sdl"; else echo "py$v 12"; fi
    done
    echo "format 3 py$leg"
    for f in $(sdl_extra_flavours); do echo "flavour-$f 10 sdl py$leg"; done
    echo "typing 6 py$newest"
    echo "wheel 15 sdl"
    # Its tools/wheel.sh writes dist/ as the wheel leg's does.
    echo "readme 10 wheel"
}
RUN_LIMIT=85

# True when the legs before this one have built the venvs it uses (a whole run), so that a leg
# run alone builds them itself.
built_by_earlier_legs() {
    [ "${GORLIX_WHOLE_RUN:-}" = 1 ]
}

# The CPython a venv runs, as a leg names it: version and binary.
interpreter() {
    "$VENVS/$1/bin/python" -c 'import sys; print(f"CPython {sys.version.split()[0]} ({sys._base_executable})")'
}

pytest_in_tree() {
    local venv=$1; shift
    (cd "$ROOT" && "$VENVS/$venv/bin/python" -P -m pytest -q -p no:cacheprovider "$@")
}

leg_sdl() {
    local flavour dir status=0
    make_venv "py$leg" "$leg"
    # Built with the venv's CMake and Ninja.
    for flavour in $(sdl_extra_flavours); do
        dir=$(PATH="$VENVS/py$leg/bin:$PATH" bash "$ROOT/tools/sdl.sh" "$flavour") \
            || { status=1; continue; }
        echo "SDL flavour $flavour in $dir"
    done
    return $status
}

leg_py() {
    local v=$1 status=0 allow=()
    shift
    make_venv "py$v" "$v"
    if [ "$v" = "$newest" ]; then
        echo "--- the build on $(interpreter "py$v"), failing on any compiler warning"
        SKBUILD_CMAKE_DEFINE=GORLIX_WERROR=ON build "py$v"
    else
        echo "--- the build on $(interpreter "py$v")"
        build "py$v"
    fi
    echo "--- the suite, with the system's SDL ($system_sdl); then the stubs against the modules (stubtest)"
    GORLIX_SDL_FLAVOUR=$system_sdl pytest_in_tree "py$v" "$@" || status=1
    # The stubs against the installed modules (run outside the tree, which has no built modules).
    [ ! -f "$ROOT/tests/typing/stubtest-$v.allowlist" ] \
        || allow=(--allowlist "$ROOT/tests/typing/stubtest-$v.allowlist")
    (cd "$BUILDS" && "$VENVS/py$v/bin/python" -m mypy.stubtest gorlix "${allow[@]}") || status=1
    return $status
}

leg_format() {
    # With the clang-format of the format group.
    make_venv "py$leg" "$leg"
    local files
    mapfile -t files < <(cd "$ROOT" && find src/native fuzz tests/embed \
        -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort)
    (cd "$ROOT" && "$VENVS/py$leg/bin/clang-format" --dry-run --Werror "${files[@]}") || return 1
    echo "format: ${#files[@]} C++ files (src/native, fuzz, tests/embed) as .clang-format has them," \
        "$("$VENVS/py$leg/bin/clang-format" --version | grep -o 'version [0-9.]*')"
    # A mutant whose search no longer matches would stop the long form's mutation check: say so here.
    "$VENVS/py$leg/bin/python" "$ROOT/tools/mutants.py" --stale
}

# The whole suite on one interpreter with another SDL loaded in place of the system's; the session
# start proves which SDL runs.
leg_flavour() {
    local flavour=$1 dir expect=$1
    shift
    make_venv "py$leg" "$leg"
    built_by_earlier_legs || build "py$leg"
    dir=$(PATH="$VENVS/py$leg/bin:$PATH" bash "$ROOT/tools/sdl.sh" "$flavour")
    [ "$flavour" = classic ] && expect=classic-$SDL_CLASSIC_VERSION
    echo "--- the suite on $(interpreter "py$leg") with SDL flavour $expect from $dir"
    LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" GORLIX_SDL_FLAVOUR=$expect \
        GORLIX_SDL_DIR=$dir pytest_in_tree "py$leg" "$@"
}

leg_typing() {
    make_venv "py$newest" "$newest"
    built_by_earlier_legs || build "py$newest"
    echo "--- mypy --strict on the README's examples and every public name (tests/typing)"
    "$VENVS/py$newest/bin/python" "$ROOT/tests/typing/check.py"
}

# The package as users get it: a repaired wheel with pysdl2-dll's SDL, in a clean venv outside
# the checkout, the suite run from a copy of the tests there, on both ends of the pysdl2-dll releases
# it requires: the newest, which the README's install takes from dist/, and the oldest, as a user's
# environment may hold it; and a venv that holds an older release keeps it.
leg_wheel() {
    local v=$newest scratch status=0 range oldest
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/gorlix-wheel.XXXXXX")
    (
        # Each step gates the next: errexit does not hold in a subshell tested with ||.
        # The README's own install command, as printed, with python3 the CPython of this leg.
        install=$(grep -m1 -- '--find-links dist gorlix$' "$ROOT/README.md") \
            && bash "$ROOT/tools/wheel.sh" "$v" >/dev/null \
            && mkdir "$scratch/bin" "$scratch/dist" "$scratch/user" \
            && ln -s "$(find_python "$v")" "$scratch/bin/python3" \
            && cp "$ROOT"/dist/gorlix-*-cp"${v/./}"-*manylinux*.whl "$ROOT"/dist/pysdl2_dll-*.whl \
                "$scratch/dist/" \
            && range=$(tool_requirements "$scratch/bin/python3" sdl-range) \
            && oldest=$(sed -n 's/^pysdl2-dll>=\([0-9.]*\),.*/\1/p' <<<"$range") \
            && [ -n "$oldest" ] \
            && (cd "$scratch" && PATH="$scratch/bin:$PATH" PYTHONWARNINGS=ignore \
                bash -c "$install" >/dev/null) \
            && mapfile -t reqs < <(tool_requirements "$scratch/.venv/app/bin/python" test) \
            && pip_quiet "$scratch/.venv/app/bin/python" install "${reqs[@]}" \
            && cp -r "$ROOT/tests" "$ROOT/pyproject.toml" "$scratch/" \
            && cd "$scratch" \
            && env -u LD_LIBRARY_PATH .venv/app/bin/python -c 'import sys, gorlix
assert gorlix.sdl_library().startswith(sys.prefix + "/"), gorlix.sdl_library()' \
            && echo "--- the suite against the wheel, with pysdl2-dll $SDL_CLASSIC_VERSION (the newest)" \
            && env -u LD_LIBRARY_PATH GORLIX_SDL_FLAVOUR="classic-$SDL_CLASSIC_VERSION" \
                .venv/app/bin/python -m pytest -q -p no:cacheprovider "$@" \
            && pip_quiet .venv/app/bin/python install "pysdl2-dll==$oldest" \
            && echo "--- the suite against the wheel, with pysdl2-dll $oldest (the oldest of $range)" \
            && env -u LD_LIBRARY_PATH GORLIX_SDL_FLAVOUR="classic-$oldest" \
                .venv/app/bin/python -m pytest -q -p no:cacheprovider "$@" \
            && echo "--- the README's install into a venv that holds pysdl2-dll $oldest keeps it" \
            && (cd user && bin=$scratch/bin && "$bin/python3" -m venv .venv/app \
                && pip_quiet .venv/app/bin/python install "pysdl2-dll==$oldest" \
                && cp -r ../dist . \
                && PATH="$bin:$PATH" PYTHONWARNINGS=ignore bash -c "$install" >/dev/null \
                && .venv/app/bin/python -c 'import importlib.metadata as m, sys
assert m.version("pysdl2-dll") == sys.argv[1], m.version("pysdl2-dll")
import gorlix.controller' "$oldest" \
                && echo "pysdl2-dll $oldest kept, the wheel installed beside it")
    ) || status=1
    rm -rf "$scratch"
    return $status
}

SAN="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"

# The suite in the tree against the sanitized build in venv $1; reports go to files, one per
# process, so that a report from a subprocess a test started counts as much as one from the test
# process itself.
sanitized() {
    local venv=$1 logs=$2; shift 2
    (
        export GORLIX_SANITIZED=1 PYTHONMALLOC=malloc GORLIX_SDL_FLAVOUR=$system_sdl
        export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
        local asan=detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12
        asan+=:strict_string_checks=1:detect_stack_use_after_return=1:log_path=$logs/asan
        export ASAN_OPTIONS=$asan
        export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
        pytest_in_tree "$venv" "$@"
    )
}

# 3.12 (else 3.13) runs the suite; LeakSanitizer finds 3.11 leaving constants of compiled test
# code behind. The program that embeds the interpreter twice runs on the other one as well.
sanitized_runs() {
    local logs=$1 san=0 v versions=(); shift
    for v in "${tested[@]}"; do [ "$v" = 3.11 ] || versions+=("$v"); done
    v=${versions[0]}
    echo "--- CPython $v, AddressSanitizer + UBSan + LeakSanitizer"
    make_venv asan "$v"
    CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build asan
    sanitized asan "$logs" "$@" || san=1
    for v in "${versions[@]:1}"; do
        echo "--- CPython $v, AddressSanitizer + UBSan: the embedding test"
        make_venv "asan$v" "$v"
        CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build "asan$v"
        sanitized "asan$v" "$logs" tests/test_embed.py || san=1
    done
    return $san
}

leg_asan() {
    local logs="$BUILDS/sanitizer-logs" status=0 v found=0
    for v in "${tested[@]}"; do [ "$v" = 3.11 ] || found=1; done
    if [ $found -eq 0 ]; then
        echo "skipped: needs CPython 3.12 or 3.13, found neither"
        return 0
    fi
    rm -rf "$logs" && mkdir -p "$logs"
    sanitized_runs "$logs" "$@" || status=1
    # LeakSanitizer's own failure (its tracer crashing as it stops a process's threads for the
    # exit-time check, seen once in five runs) reports nothing about our code but leaves that check
    # undone: the runs go once more, and only their second outcome counts.
    if compgen -G "$logs/*" >/dev/null \
        && ! grep -L "LeakSanitizer has encountered a fatal error" "$logs"/* | grep -q . \
        && ! grep -qE "ERROR: AddressSanitizer|detected memory leaks|runtime error" "$logs"/*; then
        echo "LeakSanitizer itself failed, the sanitized runs again:" >&2
        cat "$logs"/* >&2
        rm -rf "$logs" && mkdir -p "$logs"
        status=0
        sanitized_runs "$logs" "$@" || status=1
    fi
    if compgen -G "$logs/*" >/dev/null; then
        echo "sanitizer reports:" >&2
        cat "$logs"/* >&2
        status=1
    fi
    return $status
}

# The README's set-up commands as printed, in the checkout (the suite runs its other commands).
leg_readme() {
    make_venv "py$leg" "$leg"
    # What the README says to install before its commands, as a reader would have done.
    local debs
    debs=$("$VENVS/py$leg/bin/python" "$ROOT/tools/readme_commands.py" --debs)
    ensure_debs $debs
    echo "--- the README's set-up commands as printed, in the checkout (installed first, as it says: $debs)"
    "$VENVS/py$leg/bin/python" "$ROOT/tools/readme_commands.py" --run
}

leg_reliability() {
    bash "$ROOT/tools/reliability.sh"
}

# The README's two commands where nothing is set up yet: a fresh Debian root, entered as root, where
# each must install what it uses. The legs inside run one at a time (this leg has one slot).
leg_fresh() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: a fresh root needs root (debootstrap, unshare -m, chroot)"
        return 0
    fi
    local args=""
    [ $# -eq 0 ] || args=$(printf ' %q' "$@")
    bash "$ROOT/tools/fresh_root.sh" "bash tools/run.sh --virtual </dev/null \
        && GORLIX_SLOTS=1 bash tools/test.sh --quick$args"
}

# One leg by name.
run_one() {
    local name=$1; shift
    case $name in
        sdl | format | typing | wheel | readme | asan | reliability | fresh) "leg_$name" "$@" ;;
        py3.*) leg_py "${name#py}" "$@" ;;
        flavour-*) leg_flavour "${name#flavour-}" "$@" ;;
        *) echo "no leg named $name (tools/test.sh --list)" >&2; return 2 ;;
    esac
}

# run_leg NAME SHARE [PYTEST ARGS]: the leg in a process group of its own, stopped past its share
# of minutes or past the run's limit; its time goes to $times.
run_leg() {
    local name=$1 share=$(($2 * 60)) start left rc=0 took; shift 2
    start=$(date +%s)
    left=$((deadline - start))
    [ "$share" -le "$left" ] || share=$left
    if [ "$share" -le 0 ]; then
        echo "=== $name: not run, the run's $RUN_LIMIT minutes are spent" >&2
        echo "$name - not-run" >>"$times"
        return 1
    fi
    echo "=== $name (started at minute $(((start - run_start) / 60)))"
    timeout --kill-after=30 "$share" bash "$SELF" --leg "$name" "$@" || rc=$?
    took=$(($(date +%s) - start))
    if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
        echo "=== $name FAILED: not finished within its share of $((share / 60)) minutes" \
            "(stopped after $took s)" >&2
    elif [ $rc -ne 0 ]; then
        echo "=== $name FAILED (exit $rc, $took s)" >&2
    fi
    echo "$name $took $rc" >>"$times"
    return $rc
}

# The legs that take long: a quick run leaves them out.
LONG_LEGS=" reliability asan fresh "
quick=0
case ${1:-} in
    --quick)
        quick=1
        shift
        ;;
    --list)
        leg_table | cut -d' ' -f1
        exit 0
        ;;
    --leg)
        [ $# -ge 2 ] || { echo "usage: $0 --leg NAME [PYTEST ARGS]" >&2; exit 2; }
        name=$2
        shift 2
        run_one "$name" "$@"
        exit
        ;;
esac

export GORLIX_WHOLE_RUN=1
run_start=$(date +%s)
deadline=$((run_start + RUN_LIMIT * 60))
logs="$BUILDS/legs"
times="$logs/times"
rm -rf "$logs" && mkdir -p "$logs" && : >"$times"
[ ${#skipped[@]} -eq 0 ] \
    || echo "=== skipped CPython ${skipped[*]}: not found in $(python_root)/versions or /usr/bin"

# Legs side by side, in table order as their waits allow: the reliability leg (its leak hunt in up
# to four processes) and one more leg on two cores, more on more. Each leg's output is shown whole
# when it ends.
slots=$(($(nproc) / 3 + 1))
[ "$slots" -ge 2 ] || slots=2
slots=${GORLIX_SLOTS:-$slots}
declare -A share=() waits=() state=() pid_of=()
order=()
while read -r name minutes after; do
    [ $quick -eq 0 ] || [[ $LONG_LEGS != *" $name "* ]] || continue
    order+=("$name") share[$name]=$minutes waits[$name]=$after state[$name]=waiting
done < <(leg_table)
running=0 status=0
while :; do
    for name in "${order[@]}"; do
        [ "${state[$name]}" = waiting ] && [ $running -lt "$slots" ] || continue
        ready=1
        for dep in ${waits[$name]}; do
            case ${state[$dep]:-done} in waiting | running) ready=0 ;; esac
        done
        [ $ready -eq 1 ] || continue
        run_leg "$name" "${share[$name]}" "$@" >"$logs/$name.log" 2>&1 &
        pid_of[$!]=$name state[$name]=running
        running=$((running + 1))
    done
    [ $running -gt 0 ] || break
    rc=0
    wait -n -p done_pid || rc=$?
    name=${pid_of[$done_pid]}
    state[$name]=done
    running=$((running - 1))
    [ $rc -eq 0 ] || status=1
    cat "$logs/$name.log"
done

echo "=== seconds each leg took ($slots side by side)"
awk '{ printf "  %-16s %6s%s\n", $1, $2, ($3 == 0 ? "" : "  FAILED") }' "$times"
[ $status -eq 0 ] && echo "all test runs passed" || echo "some test runs FAILED" >&2
exit $status

#!/usr/bin/env bash
# Every test: the whole suite and the stubs on each supported CPython found
# (3.11, 3.12, 3.13; the rest are named as skipped), the suite again with each
# other SDL flavour (tools/sdl.sh), mypy --strict on the README's examples, the
# suite against a repaired wheel installed outside the checkout, once more with
# the modules built under AddressSanitizer and UBSan, then the quick form of
# the reliability checks (tools/reliability.sh).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sdl.sh"

ensure_debs g++ pkg-config libsdl2-dev xvfb xdotool tmux

status=0
tested=() skipped=()
for v in "${SUPPORTED_PYTHONS[@]}"; do
    if find_python "$v" >/dev/null 2>&1; then tested+=("$v"); else skipped+=("$v"); fi
done
if [ ${#tested[@]} -eq 0 ]; then
    newest_python >/dev/null  # says what was looked for, and stops
fi
newest=${tested[-1]}
# The legs on one interpreter take 3.12 where there is one.
leg=$newest
for v in "${tested[@]}"; do [ "$v" = 3.12 ] && leg=3.12; done

system_sdl=$(sdl_system_flavour)
# The other SDL flavours first (tools/sdl.sh; built once per clone, with the
# venv's CMake and Ninja): the legs on the system's SDL use them too.
make_venv "py$leg" "$leg"
declare -A sdl_dirs=()
for flavour in $(sdl_extra_flavours); do
    sdl_dirs[$flavour]=$(PATH="$VENVS/py$leg/bin:$PATH" bash "$ROOT/tools/sdl.sh" "$flavour") || status=1
done

for v in "${tested[@]}"; do
    echo "=== CPython $v"
    make_venv "py$v" "$v"
    # The newest interpreter's build fails on any compiler warning.
    if [ "$v" = "$newest" ]; then SKBUILD_CMAKE_DEFINE=GORLIX_WERROR=ON build "py$v"; else build "py$v"; fi
    (cd "$ROOT" && GORLIX_SDL_FLAVOUR=$system_sdl "$VENVS/py$v/bin/python" -P -m pytest -q -p no:cacheprovider "$@") \
        || status=1
    # The stubs against the installed modules (run outside the tree, which has no built modules).
    allow=()
    [ ! -f "$ROOT/tests/typing/stubtest-$v.allowlist" ] \
        || allow=(--allowlist "$ROOT/tests/typing/stubtest-$v.allowlist")
    (cd "$BUILDS" && "$VENVS/py$v/bin/python" -m mypy.stubtest gorlix "${allow[@]}") || status=1
done
# The C++ as .clang-format has it, with the clang-format of the format group.
echo "=== clang-format"
(cd "$ROOT" && find common controller fuzz plexaview siblings testing touch tests/embed \
    -name '*.cpp' -o -name '*.h' -o -name '*.c' | sort \
    | xargs "$VENVS/py$leg/bin/clang-format" --dry-run --Werror) || status=1

[ ${#skipped[@]} -eq 0 ] || echo "=== skipped CPython ${skipped[*]}: not found in $(python_root)/versions or /usr/bin"

# Each other SDL flavour loaded in place of the system's, for the whole suite
# on one interpreter; the session start proves which SDL runs.
for flavour in "${!sdl_dirs[@]}"; do
    echo "=== CPython $leg, SDL flavour $flavour"
    dir=${sdl_dirs[$flavour]}
    [ -n "$dir" ] || continue
    expect=$flavour
    [ "$flavour" = classic ] && expect=classic-$SDL_CLASSIC_VERSION
    (cd "$ROOT" && LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" GORLIX_SDL_FLAVOUR=$expect \
        GORLIX_SDL_DIR=$dir "$VENVS/py$leg/bin/python" -P -m pytest -q -p no:cacheprovider "$@") || status=1
done

echo "=== mypy --strict as 3.11, 3.12 and 3.13: the README's examples, every public name"
"$VENVS/py$newest/bin/python" "$ROOT/tests/typing/check.py" || status=1

# The package as users get it: a repaired wheel with pysdl2-dll's SDL, in a clean venv
# outside the checkout, the suite run from a copy of the tests there.
v=$newest
echo "=== CPython $v, the repaired wheel installed outside the checkout"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/gorlix-wheel.XXXXXX")
(
    # Each step gates the next: errexit does not hold in a subshell tested with ||.
    # The README's own install command, as printed, with python3 the CPython of this leg.
    install=$(grep -m1 -- '--find-links dist gorlix$' "$ROOT/README.md") \
        && bash "$ROOT/tools/wheel.sh" "$v" >/dev/null \
        && mkdir "$scratch/bin" "$scratch/dist" && ln -s "$(find_python "$v")" "$scratch/bin/python3" \
        && cp "$ROOT"/dist/gorlix-*-cp"${v/./}"-*manylinux*.whl "$ROOT"/dist/pysdl2_dll-*.whl "$scratch/dist/" \
        && (cd "$scratch" && PATH="$scratch/bin:$PATH" PYTHONWARNINGS=ignore bash -c "$install" >/dev/null) \
        && mapfile -t reqs < <(tool_requirements "$scratch/.venv/app/bin/python" test) \
        && pip_quiet "$scratch/.venv/app/bin/python" install "${reqs[@]}" \
        && cp -r "$ROOT/tests" "$ROOT/pyproject.toml" "$scratch/" \
        && cd "$scratch" \
        && env -u LD_LIBRARY_PATH .venv/app/bin/python -c 'import sys, gorlix
assert gorlix.sdl_library().startswith(sys.prefix + "/"), gorlix.sdl_library()' \
        && env -u LD_LIBRARY_PATH .venv/app/bin/python -m pytest -q -p no:cacheprovider "$@"
) || status=1
rm -rf "$scratch"

# 3.12 (else 3.13): LeakSanitizer finds 3.11 leaving constants of compiled test code behind.
asan_versions=()
for v in "${tested[@]}"; do [ "$v" = 3.11 ] || asan_versions+=("$v"); done
if [ ${#asan_versions[@]} -eq 0 ]; then
    echo "=== skipped AddressSanitizer + UBSan: needs CPython 3.12 or 3.13, found neither"
else
    SAN="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
    logs="$BUILDS/sanitizer-logs"
    rm -rf "$logs" && mkdir -p "$logs"
    # Reports go to files, one per process, so that a report from a subprocess a
    # test started counts as much as one from the test process itself.
    sanitized() {
        local venv=$1; shift
        (
            cd "$ROOT"
            export GORLIX_SANITIZED=1 PYTHONMALLOC=malloc GORLIX_SDL_FLAVOUR=$system_sdl
            export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
            export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=12:log_path=$logs/asan:strict_string_checks=1:detect_stack_use_after_return=1"
            export LSAN_OPTIONS="suppressions=$ROOT/tools/lsan.supp:print_suppressions=0"
            export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
            "$VENVS/$venv/bin/python" -P -m pytest -q -p no:cacheprovider "$@"
        )
    }
    sanitized_legs() {
        local san=0 v
        v=${asan_versions[0]}
        echo "=== CPython $v, AddressSanitizer + UBSan + LeakSanitizer"
        make_venv asan "$v"
        CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build asan
        sanitized asan "$@" || san=1
        # The program that embeds the interpreter twice, on the other one as well (the first ran it with the suite).
        for v in "${asan_versions[@]:1}"; do
            echo "=== CPython $v, AddressSanitizer + UBSan: the embedding test"
            make_venv "asan$v" "$v"
            CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build "asan$v"
            sanitized "asan$v" tests/test_embed.py || san=1
        done
        return $san
    }
    # LeakSanitizer's own failure (its tracer crashing as it stops a process's threads for the exit-time
    # check, seen once in five runs) reports nothing about our code but leaves that check undone: the legs
    # run once more, and only their second outcome counts.
    lsan_failed_only() {
        compgen -G "$logs/*" >/dev/null \
            && ! grep -L "LeakSanitizer has encountered a fatal error" "$logs"/* | grep -q . \
            && ! grep -qE "ERROR: AddressSanitizer|detected memory leaks|runtime error" "$logs"/*
    }
    san_status=0
    sanitized_legs "$@" || san_status=1
    if lsan_failed_only; then
        echo "=== LeakSanitizer itself failed, the sanitizer legs again:" >&2
        cat "$logs"/* >&2
        rm -rf "$logs" && mkdir -p "$logs"
        san_status=0
        sanitized_legs "$@" || san_status=1
    fi
    if compgen -G "$logs/*" >/dev/null; then
        echo "sanitizer reports:" >&2
        cat "$logs"/* >&2
        san_status=1
    fi
    [ $san_status -eq 0 ] || status=1
fi

echo "=== reliability checks (quick form)"
bash "$ROOT/tools/reliability.sh" || status=1

[ $status -eq 0 ] && echo "all test runs passed" || echo "some test runs FAILED" >&2
exit $status

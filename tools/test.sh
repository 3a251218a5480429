#!/usr/bin/env bash
# Every test: the whole suite on CPython 3.11, 3.12 and 3.13, on 3.12 again
# with each other SDL flavour (tools/sdl.sh), then once more with the modules
# built under AddressSanitizer and UBSan, then the quick form of the
# reliability checks (tools/reliability.sh).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/sdl.sh"

ensure_debs g++ pkg-config libsdl2-dev xvfb xdotool tmux

status=0
system_sdl=$(sdl_system_flavour)
# The other SDL flavours first (tools/sdl.sh; built once per clone, with the
# 3.12 venv's CMake and Ninja): the legs on the system's SDL use them too.
make_venv py3.12 "$(find_python 3.12)"
declare -A sdl_dirs=()
for flavour in $(sdl_extra_flavours); do
    sdl_dirs[$flavour]=$(PATH="$VENVS/py3.12/bin:$PATH" bash "$ROOT/tools/sdl.sh" "$flavour") || status=1
done
for v in 3.11 3.12 3.13; do
    echo "=== CPython $v"
    make_venv "py$v" "$(find_python "$v")"
    # The newest interpreter's build fails on any compiler warning.
    if [ "$v" = 3.13 ]; then SKBUILD_CMAKE_DEFINE=GORLIX_WERROR=ON build "py$v"; else build "py$v"; fi
    (cd "$ROOT" && GORLIX_SDL_FLAVOUR=$system_sdl "$VENVS/py$v/bin/python" -P -m pytest -q -p no:cacheprovider "$@") \
        || status=1
    # The stubs against the installed modules (run outside the tree, which has no built modules).
    (cd "$BUILDS" && "$VENVS/py$v/bin/python" -m mypy.stubtest gorlix) || status=1
done

# Each other SDL flavour loaded in place of the system's, for the whole suite
# on 3.12; the session start proves which SDL runs.
for flavour in "${!sdl_dirs[@]}"; do
    echo "=== CPython 3.12, SDL flavour $flavour"
    dir=${sdl_dirs[$flavour]}
    [ -n "$dir" ] || continue
    expect=$flavour
    [ "$flavour" = classic ] && expect=classic-$SDL_CLASSIC_VERSION
    (cd "$ROOT" && LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" GORLIX_SDL_FLAVOUR=$expect \
        GORLIX_SDL_DIR=$dir "$VENVS/py3.12/bin/python" -P -m pytest -q -p no:cacheprovider "$@") || status=1
done

# 3.12: LeakSanitizer finds 3.11 leaving constants of compiled test code behind.
echo "=== CPython 3.12, AddressSanitizer + UBSan + LeakSanitizer"
make_venv asan "$(find_python 3.12)"
SAN="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build asan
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
sanitized asan "$@" || status=1
# The program that embeds the interpreter twice, on 3.13 as well (3.12 ran it with the suite).
echo "=== CPython 3.13, AddressSanitizer + UBSan: the embedding test"
make_venv asan3.13 "$(find_python 3.13)"
CFLAGS="$SAN" CXXFLAGS="$SAN" LDFLAGS="-fsanitize=address,undefined" build asan3.13
sanitized asan3.13 tests/test_embed.py || status=1
if compgen -G "$logs/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    cat "$logs"/* >&2
    status=1
fi

echo "=== reliability checks (quick form)"
bash "$ROOT/tools/reliability.sh" || status=1

[ $status -eq 0 ] && echo "all test runs passed" || echo "some test runs FAILED" >&2
exit $status

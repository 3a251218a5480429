#!/usr/bin/env bash
# The SDL flavours the suite runs on, beside the system's own libSDL2:
#   classic  the newest classic SDL 2 (2.32.10): the library from PyPI's
#            pysdl2-dll wheel (pinned in pyproject.toml), unpacked, with a
#            libSDL2-2.0.so.0 link;
#   compat   sdl2-compat over SDL 3, built from Debian 13's source packages
#            fetched through a private apt configuration.
# Each is made once per clone and cached in build/sdl/FLAVOUR/lib, the folder
# to put first on LD_LIBRARY_PATH. The flavour the system already is needs no
# folder: on Debian 12 that is classic 2.26, on Debian 13 sdl2-compat.
#
#   bash tools/sdl.sh FLAVOUR    makes FLAVOUR if needed, prints its folder
#   source tools/sdl.sh          gives sdl_system_flavour, sdl_flavour_dir,
#                                sdl_extra_flavours
# Sourced or run, it needs tools/common.sh (sourced here if not already).
if ! declare -F find_python >/dev/null; then
    source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
fi

SDL_CACHE="$BUILDS/sdl"
# The pysdl2-dll release, which ships the SDL of the same version: pinned with the
# tools, in pyproject.toml's dependency group "sdl".
SDL_CLASSIC_VERSION=$(sed -n 's/^sdl = \["pysdl2-dll==\([0-9.]*\)"\]$/\1/p' "$ROOT/pyproject.toml")
[ -n "$SDL_CLASSIC_VERSION" ] || { echo "no pysdl2-dll pin in $ROOT/pyproject.toml" >&2; exit 1; }
SDL_DEBIAN_SUITE=trixie       # the Debian release whose sdl2-compat we build

# "compat" when the loader's libSDL2-2.0.so.0 is sdl2-compat (it needs
# libSDL3), else "classic".
sdl_system_flavour() {
    local lib
    lib=$(/sbin/ldconfig -p | awk '/libSDL2-2\.0\.so\.0 /{print $NF; exit}')
    if [ -z "$lib" ]; then
        echo "no system libSDL2-2.0.so.0 (install libsdl2-dev)" >&2
        return 1
    fi
    # sdl2-compat loads SDL 3 at run time: the name is in the file, not in its NEEDED list.
    if grep -qa 'libSDL3\.so\.0' "$(readlink -f "$lib")"; then
        echo compat
    else
        echo classic
    fi
}

# The flavours the project provides that the system is not.
sdl_extra_flavours() {
    local system
    system=$(sdl_system_flavour)
    if [ "$system" = compat ]; then
        echo classic
    else
        echo classic compat
    fi
}

# The classic library from the pysdl2-dll wheel: only libSDL2 is taken (the
# wheel also carries other SDL libraries, which we do not use).
sdl_make_classic() {
    local dir="$SDL_CACHE/classic"
    rm -rf "$dir" && mkdir -p "$dir/wheel" "$dir/lib"
    echo "  fetching pysdl2-dll $SDL_CLASSIC_VERSION from PyPI" >&3
    sdl_tools
    pip_quiet "$VENVS/sdl/bin/python" download --no-deps --only-binary=:all: --dest "$dir/wheel" \
        "pysdl2-dll==$SDL_CLASSIC_VERSION" >&2
    "$VENVS/sdl/bin/python" - "$dir" <<'EOF'
import glob, os, sys, zipfile
d = sys.argv[1]
(wheel,) = glob.glob(os.path.join(d, "wheel", "*.whl"))
with zipfile.ZipFile(wheel) as z:
    (name,) = [n for n in z.namelist() if os.path.basename(n) == "libSDL2-2.0.so"]
    with z.open(name) as src, open(os.path.join(d, "lib", "libSDL2-2.0.so"), "wb") as dst:
        dst.write(src.read())
EOF
    ln -s libSDL2-2.0.so "$dir/lib/libSDL2-2.0.so.0"
    # The wheel stays: the suite installs it beside a build from source, as a PySDL2 user may have it.
}

# The venv whose pip fetches from PyPI (a system interpreter may have none: Debian's has no pip) and
# whose CMake and Ninja build SDL 3: .venv/sdl, with the build tools.
sdl_tools() {
    make_venv sdl "$(newest_python)" build
    export PATH="$VENVS/sdl/bin:$PATH"
}

# sdl2-compat over SDL 3 from Debian's sources: apt with a configuration of
# its own (no system file is read or written), then CMake + Ninja.
sdl_make_compat() {
    local dir="$SDL_CACHE/compat" apt uri keyring
    rm -rf "$dir" && mkdir -p "$dir/apt/lists/partial" "$dir/src" "$dir/lib"
    # The sources come as .tar.xz.
    ensure_debs xz-utils
    sdl_tools
    apt="$dir/apt"
    # The archive the system already uses, for the release after it.
    uri=$(grep -h -m1 -E '^URIs:.*/debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' || true)
    uri=${uri:-http://deb.debian.org/debian}
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat > "$apt/$SDL_DEBIAN_SUITE.sources" <<EOF
Types: deb-src
URIs: $uri
Suites: $SDL_DEBIAN_SUITE
Components: main
Signed-By: $keyring
EOF
    local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt"
                -o "Dir::State::Lists=$apt/lists" -o Dir::Cache::pkgcache=
                -o Dir::Cache::srcpkgcache= -q)
    echo "  fetching the sources of libsdl3 and sdl2-compat ($SDL_DEBIAN_SUITE)" >&3
    apt-get "${opts[@]}" update >&2
    (cd "$dir/src" && apt-get "${opts[@]}" source --download-only libsdl3 sdl2-compat >&2)
    local sdl3 compat
    sdl3=$(ls "$dir"/src/libsdl3_*.orig.tar.* | head -n 1)
    compat=$(ls "$dir"/src/sdl2-compat_*.orig.tar.* | head -n 1)
    mkdir -p "$dir/src/sdl3" "$dir/src/sdl2-compat"
    tar -xf "$sdl3" -C "$dir/src/sdl3" --strip-components=1
    tar -xf "$compat" -C "$dir/src/sdl2-compat" --strip-components=1
    local prefix="$dir/prefix"
    echo "  building SDL 3 (about 6 CPU-minutes)" >&3
    cmake -S "$dir/src/sdl3" -B "$dir/src/sdl3-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_STATIC=OFF >&2
    cmake --build "$dir/src/sdl3-build" >&2
    cmake --install "$dir/src/sdl3-build" >&2
    echo "  building sdl2-compat" >&3
    cmake -S "$dir/src/sdl2-compat" -B "$dir/src/sdl2-compat-build" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
        -DCMAKE_PREFIX_PATH="$prefix" -DSDL2COMPAT_TESTS=OFF -DSDL2COMPAT_STATIC=OFF >&2
    cmake --build "$dir/src/sdl2-compat-build" >&2
    cmake --install "$dir/src/sdl2-compat-build" >&2
    # sdl2-compat finds libSDL3.so.0 on the same search path as itself.
    cp -a "$prefix"/lib/libSDL3.so* "$prefix"/lib/libSDL2-2.0.so* "$dir/lib/"
    rm -rf "$dir/src" "$dir/apt"
}

# sdl_flavour_dir FLAVOUR: the folder holding FLAVOUR's libSDL2-2.0.so.0, made
# on first use; a folder is kept only once it is complete (the stamp, which for
# classic holds the version, so that a new pin remakes it).
sdl_flavour_dir() {
    local flavour=$1 dir="$SDL_CACHE/$1" stamp=
    case $flavour in
        classic) stamp=$SDL_CLASSIC_VERSION ;;
        compat) ;;
        *) echo "unknown SDL flavour: $flavour (classic or compat)" >&2; return 2 ;;
    esac
    if [ ! -e "$dir/.complete" ] || [ "$(cat "$dir/.complete")" != "$stamp" ]; then
        # The build's own output goes to a log beside the cache; one line per step here.
        local start=$SECONDS log="$SDL_CACHE/$flavour.log"
        mkdir -p "$SDL_CACHE"
        echo "making SDL flavour $flavour in $dir (its log: $log)" >&2
        # A process of its own, so that errexit holds inside the steps.
        if ! bash "${BASH_SOURCE[0]}" --make "$flavour" 3>&2 2>"$log" >&2; then
            echo "making SDL flavour $flavour failed; the end of $log:" >&2
            tail -n 30 "$log" >&2
            return 1
        fi
        echo "$stamp" > "$dir/.complete"
        echo "SDL flavour $flavour made in $((SECONDS - start)) s" >&2
    fi
    echo "$dir/lib"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    if [ $# -eq 2 ] && [ "$1" = --make ]; then
        # The steps alone, run by sdl_flavour_dir: its log on stderr, one line per step on fd 3.
        "sdl_make_$2"
        exit 0
    fi
    [ $# -eq 1 ] || { echo "usage: $0 classic|compat" >&2; exit 2; }
    sdl_flavour_dir "$1"
fi

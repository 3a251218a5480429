# Set-up shared by the README's commands: Debian packages, interpreters, venvs
# and builds. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS="$ROOT/.venv"
BUILDS="$ROOT/build"
PYPI_TOOLS=(scikit-build-core cmake ninja pytest numpy hypothesis mypy)

# Installs the Debian packages given that are missing: as root directly,
# otherwise it prints the one command to run and stops.
ensure_debs() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
            || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Run this, then try again:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing Debian packages: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q "${missing[@]}" >/dev/null \
        || { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
}

# The real binary of CPython X.Y: the newest pyenv build of it, else pythonX.Y
# on PATH (never a pyenv shim, which is a script).
find_python() {
    local v=$1 root dir
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    dir=$(ls -d "$root/versions/$v".[0-9]* 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$dir" ] && [ -x "$dir/bin/python$v" ]; then
        echo "$dir/bin/python$v"
    elif [ -x "/usr/bin/python$v" ]; then
        echo "/usr/bin/python$v"
    else
        echo "CPython $v not found (looked in $root/versions and /usr/bin)" >&2
        return 1
    fi
}

# pip, minus the warnings some machines' pip.conf causes about missing local indexes.
pip_quiet() {
    local py=$1; shift
    PYTHONWARNINGS=ignore "$py" -m pip "$@" -q --disable-pip-version-check \
        2> >(grep -v "^WARNING: Location 'file:" >&2)
}

# make_venv NAME PYTHON: a venv in .venv/NAME with the build and test tools.
make_venv() {
    local name=$1 py=$2 venv="$VENVS/$1"
    if [ ! -x "$venv/bin/python" ] \
        || [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != "$py" ]; then
        rm -rf "$venv"
        "$py" -m venv "$venv"
        # Debian's interpreters bundle a pip too old for -C (config settings).
        pip_quiet "$venv/bin/python" install -U pip
    fi
    local stamp="$venv/.tools" want="${PYPI_TOOLS[*]}"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        pip_quiet "$venv/bin/python" install "${PYPI_TOOLS[@]}"
        echo "$want" > "$stamp"
    fi
}

# build NAME: builds the package with the venv's tools and installs it there.
# Compiler flags come from the environment (CFLAGS, CXXFLAGS, LDFLAGS).
build() {
    local name=$1
    pip_quiet "$VENVS/$name/bin/python" install --no-build-isolation --no-deps --force-reinstall "$ROOT" \
        -C build-dir="$BUILDS/$name"
}

# Set-up shared by the README's commands: Debian packages, interpreters, venvs
# and builds. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS="$ROOT/.venv"
BUILDS="$ROOT/build"
# The CPython versions the package supports, oldest first.
SUPPORTED_PYTHONS=(3.11 3.12 3.13)

# The Debian packages the commands use, by what for; one a line, so that an addition merges.
# What builds the package from source:
DEBS_BUILD=(
    g++
    pkg-config
    libsdl2-dev
)
# What the suite starts beside the modules (a virtual screen, its input, terminals, the tracer that kills
# a save at each of its system calls):
DEBS_SUITE=(
    xvfb
    xdotool
    tmux
    strace
)
# valgrind, and the symbols of the C library without which it reports the loader's own string functions:
DEBS_VALGRIND=(
    valgrind
    libc6-dbg
)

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
    # Legs that run side by side may install at once: one apt-get at a time (and another
    # clone's apt-get holds dpkg's own lock: wait for it).
    mkdir -p "$BUILDS"
    local log="$BUILDS/.apt-log"
    (
        flock 9
        # A fresh machine has no package lists yet: then the first try fails and lists are fetched.
        # apt's own output goes to a log, shown only when the install fails.
        apt_get install -y -q "${missing[@]}" >"$log" 2>&1 \
            || { apt_get update -q >"$log" 2>&1 && apt_get install -y -q "${missing[@]}" >"$log" 2>&1; } \
            || { grep -v '^debconf: delaying package configuration' "$log" >&2; exit 1; }
    ) 9>"$BUILDS/.apt-lock"
}

apt_get() {
    apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# Where pyenv keeps its interpreters, installed or not.
python_root() {
    pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}"
}

# The real binary of CPython X.Y: the newest pyenv build of it, else pythonX.Y
# on PATH (never a pyenv shim, which is a script).
find_python() {
    local v=$1 root dir
    root=$(python_root)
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

# pip, minus the warnings some machines' pip configuration causes about missing local indexes.
pip_quiet() {
    local py=$1; shift
    PYTHONWARNINGS=ignore "$py" -m pip "$@" -q --disable-pip-version-check \
        2> >(grep -v "^WARNING: Location '.*' is ignored" >&2)
}

# The newest supported CPython on this machine (see find_python), or one message
# saying what was looked for.
newest_python() {
    local i
    for ((i = ${#SUPPORTED_PYTHONS[@]} - 1; i >= 0; i--)); do
        find_python "${SUPPORTED_PYTHONS[i]}" 2>/dev/null && return 0
    done
    echo "no supported CPython (${SUPPORTED_PYTHONS[*]}) found in $(python_root)/versions or" \
        "/usr/bin: install one (Debian: sudo apt-get install python3 python3-venv)" >&2
    return 1
}

# tool_requirements PYTHON GROUP...: the requirements of those dependency groups of
# pyproject.toml, one a line, the one place where tools and their bounds are declared.
tool_requirements() {
    local py=$1; shift
    "$py" - "$ROOT/pyproject.toml" "$@" <<'EOF'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    groups = tomllib.load(f)["dependency-groups"]

def walk(name):
    for item in groups[name]:
        if isinstance(item, dict):
            yield from walk(item["include-group"])
        else:
            yield item

found = []
for name in sys.argv[2:]:
    found += [req for req in walk(name) if req not in found]
print("\n".join(found))
EOF
}

# make_venv NAME PYTHON [GROUP...]: a venv in .venv/NAME with the tools of those
# dependency groups (default: dev, the build and test tools). PYTHON is a path,
# or a version such as 3.12 looked up with find_python.
make_venv() {
    local name=$1 py=${2:-} venv="$VENVS/$1"
    local groups=("${@:3}")
    [ ${#groups[@]} -gt 0 ] || groups=(dev)
    if [[ $py =~ ^3\.[0-9]+$ ]]; then
        py=$(find_python "$py")
    elif [ -z "$py" ]; then
        # An empty argument comes from a failed look-up, which has said why.
        echo "make_venv $name: no interpreter to make it with" >&2
        exit 1
    fi
    # Debian's interpreters make venvs only with their -venv package (ensurepip), and build
    # extension modules only with their headers (-dev; a debug interpreter's are in libpython-dbg).
    if [[ $py =~ ^/usr/bin/python(3\.[0-9]+)(-dbg)?$ ]]; then
        local debs=("python${BASH_REMATCH[1]}-venv" "python${BASH_REMATCH[1]}-dev")
        [ -z "${BASH_REMATCH[2]}" ] || debs+=("libpython${BASH_REMATCH[1]}-dbg")
        ensure_debs "${debs[@]}"
    fi
    if [ ! -x "$venv/bin/python" ] \
        || [ "$("$venv/bin/python" -c 'import sys; print(sys._base_executable)')" != "$py" ]; then
        rm -rf "$venv"
        "$py" -m venv "$venv"
    fi
    local stamp="$venv/.tools" want
    want=$(tool_requirements "$venv/bin/python" "${groups[@]}")
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        # Debian's interpreters bundle a pip too old for -C (config settings):
        # the build group's pip goes in first.
        pip_quiet "$venv/bin/python" install "pip$(sed -n 's/^pip\([<>=!~].*\)/\1/p' <<<"$want" | head -n 1)"
        mapfile -t reqs <<<"$want"
        pip_quiet "$venv/bin/python" install "${reqs[@]}"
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

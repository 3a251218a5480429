#!/usr/bin/env bash
# The main job: builds the package into a venv (.venv/main, on the newest
# supported CPython found) and runs its device inspector, the `gorlix` command
# (extra arguments are passed on).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs "${DEBS_BUILD[@]}"
py=$(newest_python)
# The inspector needs the package alone: the venv holds the build tools and nothing else.
[ -x "$VENVS/main/bin/gorlix" ] \
    || echo "tools/run.sh: first run: a venv in .venv/main and a build of gorlix (about half a minute)" >&2
echo "tools/run.sh: the build tools in .venv/main ($("$py" -c 'import sys; print(sys.version.split()[0])'))" >&2
make_venv main "$py" build
echo "tools/run.sh: building gorlix into .venv/main (its CMake files in build/main)" >&2
build main
exec "$VENVS/main/bin/gorlix" "$@"

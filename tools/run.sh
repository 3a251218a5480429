#!/usr/bin/env bash
# The main job: builds the package into a venv (.venv/main, on the newest
# supported CPython found) and runs its device inspector, the `gorlix` command
# (extra arguments are passed on).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs g++ pkg-config libsdl2-dev
py=$(newest_python)
make_venv main "$py"
build main
exec "$VENVS/main/bin/gorlix" "$@"

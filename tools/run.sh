#!/usr/bin/env bash
# The main job: builds the package into a venv and runs `python -m gorlix`
# (extra arguments are passed on).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs g++ pkg-config libsdl2-dev
make_venv main "$(find_python 3.12)"
build main
cd "$ROOT" && exec "$VENVS/main/bin/python" -P -m gorlix "$@"

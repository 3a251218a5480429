#!/usr/bin/env bash
# Mutation check: builds each mutant of tools/mutants.py into build/mutate/ID
# and runs the quick suite on CPython 3.12 against it; ends with
# "mutation: K of N killed". Arguments go to the runner (--jobs N, --only ID,...).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs "${DEBS_BUILD[@]}" "${DEBS_SUITE[@]}" "${DEBS_VALGRIND[@]}"
make_venv py3.12 "$(find_python 3.12)"
# Installed too: the suite runs the console script, which only an install puts
# beside the interpreter. The modules it imports are still the mutant's
# (PYTHONPATH comes first).
build py3.12
cd "$ROOT" && exec "$VENVS/py3.12/bin/python" "$ROOT/tools/mutants.py" --python "$VENVS/py3.12/bin/python" "$@"

#!/usr/bin/env bash
# Benchmarks, ours against what a user would write instead, on CPython 3.12
# and 3.13: a quick run (under a minute), or --full. Results: bench/RESULTS.md.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs "${DEBS_BUILD[@]}" xvfb xdotool
for v in 3.12 3.13; do
    echo "=== CPython $v"
    make_venv "py$v" "$(find_python "$v")"
    build "py$v"
    (cd "$ROOT" && "$VENVS/py$v/bin/python" -P bench/run.py "$@")
done

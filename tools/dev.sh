#!/usr/bin/env bash
# A contributor's venv: .venv/dev on the newest supported CPython found, with
# every developer tool (the dependency group "dev") and the package built and
# installed; then it says what to run. Run it again after editing the C++.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs g++ pkg-config libsdl2-dev xvfb xdotool tmux strace
py=$(newest_python)
echo "tools/dev.sh: the developer tools in .venv/dev ($("$py" -c 'import sys; print(sys.version.split()[0])'))" >&2
make_venv dev "$py"
echo "tools/dev.sh: building gorlix into .venv/dev (its CMake files in build/dev)" >&2
build dev
cat >&2 <<EOT
tools/dev.sh: ready. From the repository root:
  .venv/dev/bin/python -m pytest tests/test_cli.py
  .venv/dev/bin/gorlix --virtual
EOT

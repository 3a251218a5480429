"""The commands of README.md's sh blocks, and where each one runs as printed.

    python3 tools/readme_commands.py          lists each command and where it runs
    python3 tools/readme_commands.py --run    runs those that no other part of CI runs, each as printed
                                              in the checkout, and says how long each took and which
                                              failed (with the end of its output)
    python3 tools/readme_commands.py --debs   the Debian packages the README says a build from source
                                              needs (its `sudo apt-get install` line)

Every command has one place (PLACES): the suite runs the inspector's commands itself
(tests/test_package.py), .ci/run runs tools/test.sh, the wheel leg of tools/test.sh runs the install line
from dist/, and `--run` runs the rest. tests/test_package.py fails on a command that has no place, or
whose place does not run that exact text.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (pattern, place): the first pattern that a command matches gives its place.
PLACES = [
    (r"gorlix( .*)?", "suite"),
    (r"bash tools/test\.sh", "ci"),
    (r".* --find-links dist gorlix", "wheel leg"),
    (r"bash tools/run\.sh --virtual|python3 -m venv \.venv/source && \.venv/source/bin/pip install \.", "step"),
    (r"bash tools/wheel\.sh", "step"),
]


def commands(readme=None):
    """Each command of the README's sh blocks, in order, without its comment."""
    with open(readme or os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = []
    for block in re.findall(r"^```sh\n(.*?)^```$", text, re.S | re.M):
        for line in block.splitlines():
            command = re.sub(r"\s+#\s.*$", "", line).strip()
            if command:
                found.append(command)
    return found


def prerequisites(readme=None):
    """The Debian packages of the README's `sudo apt-get install ...`, which a build from source needs."""
    with open(readme or os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    (found,) = re.findall(r"`sudo apt-get install\s+([^`]*)`", text)
    return found.split()


def place(command):
    for pattern, where in PLACES:
        if re.fullmatch(pattern, command):
            return where
    return None


def run_step(chosen):
    """Runs each command in the checkout, as a user of it would after CI's other legs: a venv the command
    makes is made afresh, and tools/wheel.sh reuses the build folders of the wheel leg. Returns the
    commands that failed."""
    failed = []
    for command in chosen:
        for venv in re.findall(r"-m venv (\S+)", command):
            shutil.rmtree(os.path.join(ROOT, venv), ignore_errors=True)
        start = time.monotonic()
        with tempfile.TemporaryFile("w+") as out:
            # stdin from /dev/null: the inspector lists and leaves, as in a script.
            status = subprocess.run(["bash", "-c", command], cwd=ROOT, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT).returncode
            print(f"  {command}: exit {status} in {time.monotonic() - start:.0f} s", flush=True)
            if status != 0:
                out.seek(0)
                sys.stdout.write(out.read()[-4000:])
                failed.append(command)
    return failed


def main(argv):
    if "--debs" in argv:
        print(" ".join(prerequisites()))
        return 0
    listed = commands()
    unplaced = [command for command in listed if place(command) is None]
    if "--run" not in argv:
        for command in listed:
            print(f"{place(command) or 'NOWHERE':10}  {command}")
        return 1 if unplaced else 0
    if unplaced:
        print("README commands that nothing runs:", *unplaced, sep="\n  ")
        return 1
    failed = run_step([command for command in listed if place(command) == "step"])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""mypy --strict over the README's Python examples and every_name.py, as each
supported CPython version, against the installed package: run in a scratch
folder, so that nothing of the checkout is what mypy finds.

Usage: python tests/typing/check.py, with the venv that has gorlix installed."""

import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
README = HERE.parent.parent / "README.md"
VERSIONS = ("3.11", "3.12", "3.13")


def main() -> int:
    examples = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)
    if not examples:
        print(f"no Python examples found in {README}", file=sys.stderr)
        return 1
    status = 0
    with tempfile.TemporaryDirectory(prefix="gorlix-typing-") as tmp:
        files = []
        for number, example in enumerate(examples, start=1):
            path = pathlib.Path(tmp, f"README-example-{number}.py")
            path.write_text(example)
            files.append(str(path))
        files.append(str(HERE / "every_name.py"))
        for version in VERSIONS:
            result = subprocess.run(
                [sys.executable, "-m", "mypy", "--strict", "--python-version", version,
                 "--cache-dir", str(pathlib.Path(tmp, "cache")), *files],
                cwd=tmp, capture_output=True, text=True)
            summary = (result.stdout.strip().splitlines() or ["(no output)"])[-1]
            print(f"mypy --strict --python-version {version}: {summary}")
            if result.returncode != 0:
                print(result.stdout.replace(tmp + "/", "") + result.stderr, file=sys.stderr)
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())

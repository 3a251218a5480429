"""Points a repaired wheel's modules at the SDL of PyPI's pysdl2-dll, which the wheel then requires.

Usage: python tools/wheel_sdl.py PATCHELF REQUIREMENT WHEEL
Each module that links libSDL2-2.0.so.0 is made to load sdl2dll/dll/libSDL2-2.0.so of the same
site-packages (the file PySDL2 loads when pysdl2-dll is installed) by its path, so that the process gets
that copy whatever the environment says, and no other when that file is missing (the import then fails,
and the package says what to install); METADATA requires pysdl2-dll as REQUIREMENT gives it (the
releases that have that file), and RECORD gets the new hashes. The wheel is rewritten in place.
"""

import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import zipfile

SDL_SONAME = "libSDL2-2.0.so.0"
SDL_FILE = "libSDL2-2.0.so"  # the name of the file in pysdl2-dll, which has no link of the soname's name
# A needed library named with a slash is loaded from that path alone, never searched for; the loader
# expands $ORIGIN there as in a search path.
SDL_PATH = "$ORIGIN/../sdl2dll/dll/" + SDL_FILE


def sha256(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def relinked(patchelf, data):
    """The module with its SDL taken from pysdl2-dll, or None if it does not link SDL."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "module.so")
        with open(path, "wb") as f:
            f.write(data)
        needed = subprocess.run([patchelf, "--print-needed", path], capture_output=True, text=True,
                                check=True).stdout.split()
        if SDL_SONAME not in needed:
            return None
        subprocess.run([patchelf, "--replace-needed", SDL_SONAME, SDL_PATH, path], check=True)
        with open(path, "rb") as f:
            return f.read()


def with_requirement(text, requirement):
    head, _, body = text.partition("\n\n")
    fields = head.split("\n")
    if f"Requires-Dist: {requirement}" not in fields:
        after = [i for i, field in enumerate(fields) if field.startswith(("Requires-Python: ", "Requires-Dist: "))]
        fields.insert(after[-1] + 1 if after else len(fields), f"Requires-Dist: {requirement}")
    return ("\n".join(fields) + "\n\n" + body).encode()


def main(patchelf, requirement, wheel):
    with zipfile.ZipFile(wheel) as z:
        entries = {info.filename: (info, z.read(info)) for info in z.infolist()}
    (record,) = [name for name in entries if name.endswith(".dist-info/RECORD")]
    metadata = f"{os.path.dirname(record)}/METADATA"
    if any(name.startswith("gorlix.libs/") for name in entries):
        raise SystemExit(f"{wheel}: the repair grafted libraries into gorlix.libs/; SDL must be excluded")
    changed = {}
    for name, (info, data) in entries.items():
        if name.endswith(".so"):
            data = relinked(patchelf, data)
            if data is not None:
                changed[name] = data
    if not changed:
        raise SystemExit(f"{wheel}: no module links {SDL_SONAME}")
    info, text = entries[metadata]
    changed[metadata] = with_requirement(text.decode(), requirement)
    for name, data in changed.items():
        entries[name] = (entries[name][0], data)

    record_info, record_text = entries.pop(record)
    lines = []
    for line in record_text.decode().splitlines(keepends=True):
        name = line.rsplit(",", 2)[0]
        lines.append(f"{name},sha256={sha256(changed[name])},{len(changed[name])}\n" if name in changed else line)
    with zipfile.ZipFile(wheel + ".tmp", "w", zipfile.ZIP_DEFLATED) as out:
        for name, (info, data) in entries.items():
            out.writestr(info, data, zipfile.ZIP_DEFLATED)
        out.writestr(record_info, "".join(lines), zipfile.ZIP_DEFLATED)  # last, as wheels have it
    os.replace(wheel + ".tmp", wheel)


if __name__ == "__main__":
    main(*sys.argv[1:])

"""Adds the licences of licenses/ (one folder per bundled library) to a repaired wheel.

Usage: python tools/wheel_licenses.py LICENSES_FOLDER WHEEL
The files go into the wheel's .dist-info/licenses/FOLDER/, each with a License-File field in METADATA, whose
licence expression grows by the bundled libraries' (Zlib for SDL); RECORD lists them with their hashes. The
wheel is rewritten in place.
"""

import base64
import hashlib
import os
import sys
import zipfile

BUNDLED_EXPRESSION = "Zlib"


def sha256(data):
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def with_licenses(text, names):
    head, _, body = text.partition("\n\n")
    fields = head.split("\n")
    for i, field in enumerate(fields):
        if field.startswith("License-Expression: ") and BUNDLED_EXPRESSION not in field:
            fields[i] = f"{field} AND {BUNDLED_EXPRESSION}"
    last = max(i for i, field in enumerate(fields) if field.startswith("License-File: "))
    fields[last + 1:last + 1] = [f"License-File: {name}" for name in names]
    return ("\n".join(fields) + "\n\n" + body).encode()


def main(licenses, wheel):
    with zipfile.ZipFile(wheel) as z:
        entries = {info.filename: (info, z.read(info)) for info in z.infolist()}
    (record,) = [name for name in entries if name.endswith(".dist-info/RECORD")]
    dist_info = os.path.dirname(record)
    metadata = f"{dist_info}/METADATA"
    added = {}
    for folder in sorted(os.listdir(licenses)):
        path = os.path.join(licenses, folder)
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                with open(os.path.join(path, name), "rb") as f:
                    added[f"{folder}/{name}"] = f.read()
    added = {name: data for name, data in added.items()
             if f"{dist_info}/licenses/{name}" not in entries}
    if not added:
        return

    info, text = entries[metadata]
    entries[metadata] = (info, with_licenses(text.decode(), list(added)))
    record_info, record_text = entries.pop(record)
    for name, data in added.items():
        entries[f"{dist_info}/licenses/{name}"] = (zipfile.ZipInfo(f"{dist_info}/licenses/{name}"), data)
    lines = [line for line in record_text.decode().splitlines(keepends=True)
             if not line.startswith(metadata + ",")]
    lines[:0] = [f"{name},sha256={sha256(data)},{len(data)}\n" for name, (_, data) in entries.items()
                 if name == metadata or name.startswith(f"{dist_info}/licenses/")
                 and name[len(dist_info) + 10:] in added]
    with zipfile.ZipFile(wheel + ".tmp", "w", zipfile.ZIP_DEFLATED) as out:
        for name, (info, data) in entries.items():
            out.writestr(info, data, zipfile.ZIP_DEFLATED)
        out.writestr(record_info, "".join(lines), zipfile.ZIP_DEFLATED)  # last, as wheels have it
    os.replace(wheel + ".tmp", wheel)


if __name__ == "__main__":
    main(*sys.argv[1:])

#!/usr/bin/env python3
"""Gathers a Windows program folder that runs as it is: the programs, the
DLLs they import that Windows does not have, the Qt plugins the tray
application loads at run time (in their plugin subfolders), and the DLLs
those import in turn. What windeployqt does for a Qt installation on
Windows, done here from the cross build.

    win_folder.py --out DIR --objdump OBJDUMP --search DIR... \
        [--plugins QTPLUGINDIR --plugin platforms/qwindows.dll ...] PROGRAM...

A DLL is taken from the first --search folder that has it. One found
nowhere must be a Windows DLL, known by the MinGW import library the
toolchain has for it (--system-libs); any other is an error, since the
folder would not start on a clean Windows."""

import argparse
import os
import re
import shutil
import subprocess
import sys


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)\s*$", out, re.M)


def find_in(dirs, name):
    for d in dirs:
        try:
            entries = os.listdir(d)
        except FileNotFoundError:
            continue
        for e in entries:
            if e.lower() == name.lower():
                return os.path.join(d, e)
    return None


def is_windows_dll(name, system_libs):
    low = name.lower()
    if low.startswith(("api-ms-win-", "ext-ms-")):
        return True
    stem = os.path.splitext(low)[0]
    return any(os.path.exists(os.path.join(d, "lib" + stem + ".a")) for d in system_libs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--search", action="append", default=[])
    ap.add_argument("--system-libs", action="append", default=[])
    ap.add_argument("--plugins", default="")
    ap.add_argument("--plugin", action="append", default=[])
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()

    os.makedirs(a.out, exist_ok=True)
    todo = []  # (source, destination)
    for p in a.programs:
        todo.append((p, os.path.join(a.out, os.path.basename(p))))
    for rel in a.plugin:
        src = os.path.join(a.plugins, rel)
        if not os.path.isfile(src):
            sys.exit(f"win_folder: Qt plugin {rel} is missing from {a.plugins}")
        todo.append((src, os.path.join(a.out, rel)))

    copied = {}
    missing = []
    while todo:
        src, dst = todo.pop()
        if dst.lower() in copied:
            continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # Only what changed is copied, so an up-to-date folder stays untouched.
        if not os.path.exists(dst) or os.path.getmtime(dst) < os.path.getmtime(src) \
                or os.path.getsize(dst) != os.path.getsize(src):
            shutil.copy2(src, dst)
        copied[dst.lower()] = dst
        for dll in imports(a.objdump, src):
            found = find_in(a.search, dll)
            if found:
                todo.append((found, os.path.join(a.out, os.path.basename(found))))
            elif not is_windows_dll(dll, a.system_libs):
                missing.append(f"{dll} (needed by {os.path.basename(src)})")
    if missing:
        sys.exit("win_folder: not found: " + ", ".join(sorted(set(missing))))
    # Whatever an earlier gathering left that is no longer needed goes.
    for root, _, files in os.walk(a.out):
        for f in files:
            p = os.path.join(root, f)
            if p.lower() not in copied and f.lower().endswith((".dll", ".exe")):
                os.remove(p)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fails when a module's code reaches past the edges the build allows.

Every folder under src/ with a CMakeLists.txt is a module (a static library
telvix_NAME). Its declared dependencies are the telvix_* libraries its
CMakeLists.txt links. This check reads every #include of every module and
refuses:
  - an include of another module's header that the module does not link
    (the linker would let a transitive dependency through; the layering
    must be stated where it is used);
  - a Qt header, or Qt linked, anywhere but in the GUI;
  - the edges that the layering forbids even when declared, transitively:
    the helper service and the wire schema stay below the store, the
    keyring, the monitor and the GUI; no console-side module reaches the GUI.
Run from the checkout: tools/check_deps.py [SRC_DIR]. Prints one line per
violation and exits 1 when there is any.
"""

import os
import re
import sys

# Modules that may never be reached, even transitively, from a module.
FORBIDDEN = {
    "helperd": {"connstore", "secret", "monitor", "gui", "runtime", "app", "provision", "vpnimport"},
    "ipc": {"vpnconn", "connstore", "secret", "monitor", "gui", "logging", "config", "helper"},
    "vpnrules": {"vpnconn", "netlock", "logging", "config", "secret"},
    "base": None,  # base reaches no other module at all
}
# Only these modules may include Qt headers or link Qt.
QT_MODULES = {"gui"}
# No module but these may reach the GUI.
GUI_USERS = {"gui", "tray"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
MODULE_CALL = re.compile(r"telvix_module\(\s*([A-Za-z0-9_]+)(.*?)\)", re.S)
LINK_CALL = re.compile(r"target_link_libraries\(\s*telvix_([A-Za-z0-9_]+)(.*?)\)", re.S)
TELVIX_LIB = re.compile(r"\btelvix_([A-Za-z0-9_]+)\b")
QT_HEADER = re.compile(r"^(Q[A-Za-z]+|Qt[A-Za-z]*/)")
NOT_MODULES = {"options", "json", "testsupport", "unicode_tables"}


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


QT_LINK = re.compile(r"\bQt[56]?::|find_package\(\s*Qt")


def modules(src):
    """Module name -> (folder, declared dependencies). A module that links Qt
    has the pseudo dependency "Qt"."""
    found = {}
    for root, _dirs, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        text = re.sub(r"#[^\n]*", "", read(os.path.join(root, "CMakeLists.txt")))
        for m in MODULE_CALL.finditer(text):
            deps = {d for d in TELVIX_LIB.findall(m.group(2)) if d not in NOT_MODULES}
            found[m.group(1)] = (root, deps)
        for m in LINK_CALL.finditer(text):
            if m.group(1) in found:
                found[m.group(1)][1].update(d for d in TELVIX_LIB.findall(m.group(2)) if d not in NOT_MODULES)
        if QT_LINK.search(text):
            for name, (folder, deps) in found.items():
                if folder == root:
                    deps.add("Qt")
    return found


def closure(name, mods, seen=None):
    seen = set() if seen is None else seen
    for d in mods.get(name, ("", set()))[1] - {"Qt"}:
        if d not in seen:
            seen.add(d)
            closure(d, mods, seen)
    return seen


def owner(path, mods):
    """The innermost module folder holding path."""
    best = None
    for name, (folder, _deps) in mods.items():
        if path.startswith(folder + os.sep) and (best is None or len(folder) > len(mods[best][0])):
            best = name
    return best


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "src"
    mods = modules(src)
    folders = {os.path.relpath(folder, src).replace(os.sep, "/"): name for name, (folder, _) in mods.items()}
    problems = []
    for name, (folder, deps) in sorted(mods.items()):
        reach = closure(name, mods)
        for rule_module, banned in FORBIDDEN.items():
            if name != rule_module:
                continue
            bad = reach if banned is None else reach & banned
            for b in sorted(bad):
                problems.append(f"{folder}: module {name} must not depend on {b} (links it, directly or through others)")
        if name not in QT_MODULES and "Qt" in deps:
            problems.append(f"{folder}: module {name} links Qt (only the GUI may)")
        if name not in GUI_USERS and "gui" in reach:
            problems.append(f"{folder}: module {name} must not depend on the GUI")
    for root, _dirs, files in os.walk(src):
        for f in files:
            if not f.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(root, f)
            name = owner(path, mods)
            if name is None:
                continue
            deps = mods[name][1]
            for m in INCLUDE.finditer(read(path)):
                kind, target = m.group(1), m.group(2)
                line = read(path).count("\n", 0, m.start()) + 1
                where = f"{path}:{line}"
                if kind == "<" and QT_HEADER.match(target) and name not in QT_MODULES:
                    problems.append(f"{where}: Qt header <{target}> outside the GUI (module {name})")
                    continue
                if kind != '"' or "/" not in target:
                    continue
                # The longest module folder the include names.
                parts = target.split("/")
                other = None
                for i in range(len(parts) - 1, 0, -1):
                    other = folders.get("/".join(parts[:i]))
                    if other:
                        break
                if other is None or other == name:
                    continue
                if other not in deps:
                    problems.append(f'{where}: module {name} includes "{target}" of module {other} '
                                    f"without linking telvix_{other}")
    for p in problems:
        print(p)
    if problems:
        print(f"dependency check: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"dependency check: {len(mods)} modules, no forbidden edge")
    return 0


if __name__ == "__main__":
    sys.exit(main())

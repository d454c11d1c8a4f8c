#!/usr/bin/env python3
"""Shows that tools/check_deps.py catches what it is for.

Copies src/ into a scratch folder, plants one bad edge at a time and expects
the check to fail naming it; the untouched copy must pass. Run from the
checkout: tools/check_deps_test.py
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_deps.py")
SRC = os.path.join(os.path.dirname(HERE), "src")

# (what is planted, file, text added at its top, what the report must say)
CASES = [
    ("keyring header in the lock policy", "netlock/policy.cpp", '#include "secret/secret.h"\n',
     'module netlock includes "secret/secret.h" of module secret without linking telvix_secret'),
    ("Qt header in base", "base/error.cpp", "#include <QString>\n",
     "Qt header <QString> outside the GUI (module base)"),
    ("Qt module header in the monitor", "monitor/monitor.cpp", "#include <QtCore/QObject>\n",
     "Qt header <QtCore/QObject> outside the GUI (module monitor)"),
    ("Qt linked by a console module", "logging/CMakeLists.txt", "target_link_libraries(telvix_logging PRIVATE Qt6::Core)\n",
     "module logging links Qt"),
    ("the wire schema linking the record", "ipc/CMakeLists.txt", "target_link_libraries(telvix_ipc PRIVATE telvix_vpnconn)\n",
     "module ipc must not depend on vpnconn"),
]


def run(src):
    p = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        clean = os.path.join(scratch, "clean")
        shutil.copytree(SRC, clean)
        rc, out = run(clean)
        if rc != 0:
            print(f"FAIL the tree as it is: check failed\n{out}")
            return 1
        for name, rel, text, expected in CASES:
            tree = os.path.join(scratch, str(len(os.listdir(scratch))))
            shutil.copytree(SRC, tree)
            path = os.path.join(tree, rel)
            with open(path, encoding="utf-8") as f:
                body = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text + body)
            rc, out = run(tree)
            if rc == 1 and expected in out:
                print(f"ok   {name}: refused")
            else:
                failures += 1
                print(f"FAIL {name}: exit {rc}, expected a line with: {expected}\n{out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

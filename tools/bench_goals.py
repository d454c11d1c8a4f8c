#!/usr/bin/env python3
"""Checks the performance goals in README.md against one run of ./dev bench.

    bench_goals.py README.md BENCH_OUTPUT

The README's "Goals" table lists, per goal, the ratio line a benchmark prints
("ratio NAME: VALUE") and the most it may be. Both sides of every ratio are
measured in the same run, so the check holds on a loaded machine as well as
the figures do. Prints one line per goal, met or missed; exits 1 when a goal
was not measured in the run and 3 when one was missed.
"""
import re
import sys


def goals(readme):
    rows = []
    inside = False
    for line in readme.splitlines():
        if line.startswith("<!-- goals -->"):
            inside = True
            continue
        if line.startswith("<!-- /goals -->"):
            break
        if not inside or not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or cells[2] == "At most":
            continue
        rows.append((cells[0], cells[1].strip("`"), float(cells[2])))
    return rows


def main():
    readme = open(sys.argv[1], encoding="utf-8").read()
    output = open(sys.argv[2], encoding="utf-8", errors="replace").read()
    # Benchmarks colour their lines when the terminal they were started
    # from does; a colour code can open the ratio line.
    output = re.sub(r"\x1b\[[0-9;]*m", "", output)
    measured = {}
    for m in re.finditer(r"^ratio (.+): ([0-9.]+)$", output, re.MULTILINE):
        measured[m.group(1).strip()] = float(m.group(2))
    rows = goals(readme)
    if not rows:
        print("goals: the README lists none between <!-- goals --> and <!-- /goals -->")
        return 1
    missing = missed = 0
    for what, ratio, limit in rows:
        if ratio not in measured:
            print(f"goal NOT MEASURED: {what} ({ratio} at most {limit:g}): no such ratio in this run")
            missing += 1
        elif measured[ratio] <= limit:
            print(f"goal met: {what}: {measured[ratio]:.2f} (at most {limit:g})")
        else:
            print(f"goal MISSED: {what}: {measured[ratio]:.2f} (at most {limit:g})")
            missed += 1
    print(f"goals: {len(rows) - missing - missed} met, {missed} missed, {missing} not measured")
    if missing:
        return 1
    return 3 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

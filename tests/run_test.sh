#!/usr/bin/env bash
# Runs one test program for ctest:
#   run_test.sh RECORD PROGRAM [ARGS...]
# googletest counts a skipped test as passed. A program that passed with
# skipped tests prints "TELVIX-SKIPPED: N" at the end (the ctest test's
# SKIP_REGULAR_EXPRESSION, so ctest marks it skipped) and writes one line
# per skipped test to RECORD: the ctest name, the test's full name and the
# reason it gave, tab-separated (./dev prints them and checks them against
# tests/allowed_skips.txt). A program that failed is never marked skipped:
# ctest lets a matched skip expression win over a failing exit status. A
# program that ran no test fails.
set -uo pipefail
record=$1
shift
rm -f "$record"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || exit "$status"
# A program that ran no test (all its files filtered out for this platform)
# has not passed either.
if tr -d '\r' <"$out" | grep -q '^\[==========\] 0 tests from '; then
  echo "run_test.sh: $(basename "$record" .txt) ran no test"
  exit 1
fi

# googletest prints "FILE:LINE: Skipped", the reason's lines, then
# "[  SKIPPED ] Suite.Name (N ms)"; the Windows build ends its lines with CR.
skipped=$(tr -d '\r' <"$out" | awk -v test="$(basename "$record" .txt)" '
  /: Skipped$/ { reason = ""; inreason = 1; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ {
    printf "%s\t%s\t%s\n", test, $4, reason
    reason = ""; inreason = 0; next
  }
  inreason && NF { reason = reason (reason == "" ? "" : " ") $0 }
')
if [ -n "$skipped" ]; then
  mkdir -p "$(dirname "$record")"
  printf '%s\n' "$skipped" >"$record"
  echo "TELVIX-SKIPPED: $(printf '%s\n' "$skipped" | wc -l)"
fi
exit 0

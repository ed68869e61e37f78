#!/usr/bin/env bash
# Runs pytest with the given interpreter and arguments. pytest exits with 5
# when it collected no test; for this suite that means the tests were not
# found, which must fail the run rather than pass as an empty success.
set -uo pipefail
"$@"
rc=$?
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests: the suite was not found" >&2
  exit 1
fi
exit "$rc"

#!/usr/bin/env bash
# Sets up, builds (one sanitized build for every test) and runs all tests.
#   scripts/test.sh [ctest arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-test
KR_SANITIZE=${KR_SANITIZE:-ON} KR_WERROR=${KR_WERROR:-ON} KR_BUILD_TYPE=${KR_BUILD_TYPE:-Debug} \
    "$top/scripts/setup.sh" "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
cd "$build"
# Most tests spend their time waiting on daemons, devices and X servers, so
# half again as many run as there are processors.
jobs=$(($(nproc) * 3 / 2))
status=0
ctest --output-on-failure -j "$((jobs < 2 ? 2 : jobs))" --timeout 300 "$@" || status=$?
# A long run's failures scroll far up: say again, last, where each failed
# test failed (its first assertion and sanitizer reports, with the lines
# after them).
failed=Testing/Temporary/LastTestsFailed.log
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
    echo
    echo "Where the failed tests failed:"
    while IFS= read -r entry; do
        name=${entry#*:}
        echo "== $name"
        awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / { inside = ($3 == name); next }
            inside' Testing/Temporary/LastTest.log |
            grep -E -A4 'Failure$|: Failure|ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|Timeout|Exception' |
            head -n 10 || true
    done <"$failed"
fi
exit "$status"

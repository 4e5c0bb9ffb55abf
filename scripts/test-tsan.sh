#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests of the threaded code (names matching the
# filter, default: every test labelled with "Thread" or "Stress").
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QX_BUILD_DIR:-build-tsan}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DQX_TSAN=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 -R "${1:-Thread|Stress}"

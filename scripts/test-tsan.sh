#!/usr/bin/env bash
# Builds with ThreadSanitizer and runs the tests of the threaded code (names matching the
# filter, default: every test labelled with "Thread" or "Stress"). Without a filter only the test
# files defining such tests are compiled; with one, every test file.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QX_BUILD_DIR:-build-tsan}
COMPILED='Thread|Stress'
[ $# -eq 0 ] || COMPILED=
# Line tables only (-g1): sanitizer reports still name function, file and line, and the full
# debug information, which no CI run reads, took about a third of the compile time.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DQX_TSAN=ON -DQX_TSAN_TESTS="$COMPILED" \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" --timeout 300 -R "${1:-Thread|Stress}"

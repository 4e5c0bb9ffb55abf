#!/usr/bin/env bash
# Installs the Debian packages, builds the test configuration (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test. Usage: scripts/test.sh [--no-install]
# ctest runs each test program in shards (one process per shard, its tests in sequence), so a
# test that leaves process-wide state behind fails here. To run one test:
#   HOSTNAME=qxtest build-test/tests/qx_qxd_tests --gtest_filter='Suite.Test'
# or configure with -DQX_TEST_SHARDS=0 for one ctest test per test (ctest -R Suite.Test).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-install" ] || bash scripts/install-deps.sh
BUILD=${QX_BUILD_DIR:-build-test}
JOBS=$(nproc)
# Most of a test's time is a daemon starting and waiting for its peers, not CPU: three tests per
# core keep the cores busy, and each program gets a shard per test ctest runs at once.
PARALLEL=$((3 * JOBS))
# Line tables only (-g1): sanitizer reports still name function, file and line, and the full
# debug information, which no CI run reads, took about a third of the compile time.
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=ON -DQX_TEST_SHARDS="$PARALLEL" \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$PARALLEL" --timeout 300

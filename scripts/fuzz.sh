#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++-14 (ASan + UBSan) in build-fuzz/ and runs
# each for FUZZ_SECONDS seconds (default 15), seeded from fuzz/corpus/<target>/. New inputs go to
# a scratch corpus; a crash input is kept in build-fuzz/crashes/ and fails the script.
# Usage: bash scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QX_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-15}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
for target in "${targets[@]}"; do
  cmake --build "$BUILD" -j4 --target "${target}_fuzz"
done
mkdir -p "$BUILD/crashes"
for target in "${targets[@]}"; do
  scratch="$BUILD/corpus/$target"
  mkdir -p "$scratch"
  echo "fuzzing $target for ${SECONDS_PER_TARGET}s"
  "$BUILD/fuzz/${target}_fuzz" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/${target}-" "$scratch" "fuzz/corpus/$target"
done

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang++-14 (ASan + UBSan) in build-fuzz/ and runs
# each for FUZZ_SECONDS seconds (default 15), seeded from fuzz/corpus/<target>/, as many targets
# at once as there are cores (FUZZ_JOBS to change). Each target's output goes to
# build-fuzz/logs/<target>.log and is printed when the target ends, so runs never interleave.
# A fuzz/<target>.dict (or one the build writes) is handed to libFuzzer. New inputs go to a
# scratch corpus; a crash input is kept in build-fuzz/crashes/ and fails the script (after the
# other targets have finished).
# Usage: bash scripts/fuzz.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QX_FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-15}
JOBS=${FUZZ_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
# One build of every target, so its shared objects compile once and in parallel.
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"
mkdir -p "$BUILD/crashes" "$BUILD/logs"

declare -A running=()  # pid -> target
failed=()

# Waits for one running target, prints its log and notes a failure.
reap_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  echo "=== $target (exit $status)"
  cat "$BUILD/logs/$target.log"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
  fi
}

for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$JOBS" ]; do
    reap_one
  done
  scratch="$BUILD/corpus/$target"
  mkdir -p "$scratch"
  echo "fuzzing $target for ${SECONDS_PER_TARGET}s"
  # A target's dictionary, in the sources or written by the build.
  dict=()
  for d in "fuzz/$target.dict" "$BUILD/fuzz/$target.dict"; do
    if [ -f "$d" ]; then
      dict=("-dict=$d")
      break
    fi
  done
  "$BUILD/fuzz/${target}_fuzz" "${dict[@]}" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$BUILD/crashes/${target}-" "$scratch" "fuzz/corpus/$target" \
    >"$BUILD/logs/$target.log" 2>&1 &
  running[$!]=$target
done
while [ ${#running[@]} -gt 0 ]; do
  reap_one
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $BUILD/crashes/)" >&2
  exit 1
fi

#!/usr/bin/env bash
# Installs the Debian packages, builds qxd (no sanitizers) in build/, lays out a runtime root in
# build/run-root/ and runs "qxd -n" in the foreground from its bin/. Ctrl-C stops it.
# Usage: scripts/run.sh [--no-install]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--no-install" ] || bash scripts/install-deps.sh
BUILD=${QX_BUILD_DIR:-build}
ROOT=$(pwd)/$BUILD/run-root
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target qxd

# A configuration edited in the runtime root is kept on the next run.
mkdir -p "$ROOT"
cp -Rn runtime/. "$ROOT"/
ln -sfn "$(pwd)/$BUILD/qxd/qxd" "$ROOT/bin/qxd"
USER_ARG=()
if [ "$(id -u)" -eq 0 ]; then
  # Started as root, the worker switches to "nobody", which must write the logs and var/.
  chown -R nobody: "$ROOT/logs" "$ROOT/var"
  USER_ARG=(-u nobody)
fi

export HOSTNAME="${HOSTNAME:-$(hostname)}"
export SNMPCONFPATH="$ROOT/etc"
echo "qxd runs in $ROOT (logs in $ROOT/logs); Ctrl-C stops it."
cd "$ROOT/bin"
exec ./qxd -n "${USER_ARG[@]}"

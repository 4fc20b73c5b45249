#!/usr/bin/env bash
# Installs what is missing, builds, and starts Velantra against the local stand-in services.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
if [ -x scripts/run-with-standin.sh ]; then
  exec scripts/run-with-standin.sh "$@"
fi
exec build/app/src/shell/velantra "$@"

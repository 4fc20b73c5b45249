#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test: unit, integration (stand-in servers, real archive tools, Secret Service) and e2e
# (the real window under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${BUILD_DIR:-build-check}
JOBS=${JOBS:-$(nproc)}
# The program and the stand-in once more without sanitizers, for the window test of late answers
# (it runs against both builds).
RELEASE=${RELEASE_BUILD_DIR:-build-release}
cmake -S . -B "$RELEASE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_SANITIZE=OFF -DVEL_WERROR=ON \
  -DVEL_BUILD_BENCH=OFF
cmake --build "$RELEASE" -j "$JOBS" --target velantra velantra-standin
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_SANITIZE=ON -DVEL_WERROR=ON \
  -DVEL_BUILD_BENCH=OFF -DVEL_RELEASE_BUILD_DIR="$(realpath "$RELEASE")"
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 600

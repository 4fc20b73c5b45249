#!/usr/bin/env bash
# Starts the local stand-in services (account service, Drive and Photos on 127.0.0.1), then the
# application pointed at them; the stand-in ends with the application. Arguments go to the
# application. BUILD_DIR picks the build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
STANDIN="$BUILD/tests/fakes/velantra-standin"
APP="$BUILD/app/src/shell/velantra"
for f in "$STANDIN" "$APP"; do
  [ -x "$f" ] || { echo "missing $f: build first (cmake --build $BUILD)" >&2; exit 1; }
done

out=$(mktemp)
"$STANDIN" >"$out" &
standin=$!
trap 'kill "$standin" 2>/dev/null || true; wait "$standin" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 1 100); do
  grep -q '^VELANTRA_PHOTOS_BASE=' "$out" && break
  kill -0 "$standin" 2>/dev/null || { echo "the stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
while IFS='=' read -r key value; do
  case "$key" in
    VELANTRA_SERVER|VELANTRA_DRIVE_BASE|VELANTRA_PHOTOS_BASE) export "$key=$value" ;;
  esac
done <"$out"
echo "stand-in services at $VELANTRA_SERVER" >&2
"$APP" "$@"

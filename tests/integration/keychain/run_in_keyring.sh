#!/usr/bin/env bash
# Runs a test program against a real Secret Service: a private D-Bus session with its own
# gnome-keyring, unlocked with an empty password (one empty line on its input: with no input at
# all it makes no login keyring), in a throw-away home folder. No display, so nothing can wait for
# a password dialog.
set -euo pipefail
prog="$1"
shift
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" \
  XDG_RUNTIME_DIR="$tmp/run"
exec dbus-run-session -- bash -c '
  set -euo pipefail
  printf "\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' keyring "$prog" "$@"

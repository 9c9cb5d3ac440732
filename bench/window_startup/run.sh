#!/usr/bin/env bash
# Start-up time and idle memory of the desktop window (under Xvfb) and of browser mode.
#
#   bench/window_startup/run.sh build/pavonix [RUNS]
#
# Runs in a throw-away HOME with a private D-Bus session, like the window's tests.
set -euo pipefail
if (($# < 1)); then
  echo "usage: $0 PAVONIX [RUNS]" >&2
  exit 2
fi
program=$(realpath "$1")
runs=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)

home=$(mktemp -d "${TMPDIR:-/tmp}/pavonix-bench-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$home"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PAVONIX_DATA_DIR PAVONIX_LOG
export PAVONIX_CREDENTIAL_STORE=file PAVONIX_NO_DIALOG=1

xvfb-run -a -s '-screen 0 1280x900x24' \
  dbus-run-session -- node "$here/startup.mjs" "$program" "$runs" 2> >(grep -v '^dbus-daemon' >&2)

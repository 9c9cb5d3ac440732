#!/usr/bin/env bash
# Runs the desktop window's end-to-end tests: a virtual display (Xvfb), a private D-Bus
# session, and a throw-away HOME with its XDG folders, so that neither the web view's caches
# nor anything else lands in the real home. WebKitWebDriver starts the real program.
#
#   e2e/window/run.sh PAVONIX FAKE_MODEL ARTIFACT_DIR [node --test options...]
#
# Screenshots go to ARTIFACT_DIR. Exits with the test run's status.
set -euo pipefail

if (($# < 3)); then
  echo "usage: $0 PAVONIX FAKE_MODEL ARTIFACT_DIR [node --test options...]" >&2
  exit 2
fi
program=$(realpath "$1")
fake_model=$(realpath "$2")
artifacts=$(realpath -m "$3")
shift 3
here=$(cd "$(dirname "$0")" && pwd)

for tool in xvfb-run xauth dbus-run-session WebKitWebDriver xwininfo node timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "window tests: $tool is missing (scripts/bootstrap installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/pavonix-window-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PAVONIX_DATA_DIR PAVONIX_NO_DIALOG
export PAVONIX_CREDENTIAL_STORE=file PAVONIX_PROGRAM="$program" \
  PAVONIX_FAKE_MODEL_PROGRAM="$fake_model" PAVONIX_E2E_ARTIFACTS="$artifacts" \
  PAVONIX_E2E_HOME="$home"
# Requests to the loopback fake model service must not go through a proxy.
export NO_PROXY="127.0.0.1,localhost${NO_PROXY:+,$NO_PROXY}" no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"

status=0
timeout --kill-after=10 "${PAVONIX_WINDOW_TEST_TIMEOUT:-240}" \
  xvfb-run -a -s '-screen 0 1280x900x24' \
  dbus-run-session -- node --test --test-concurrency=1 "$@" "$here"/*.test.mjs || status=$?
if ((status == 124)); then echo "window tests: timed out" >&2; fi
exit "$status"

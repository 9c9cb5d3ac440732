#!/usr/bin/env bash
# Runs a command (a test binary and its arguments) against a real Secret Service: a private
# D-Bus session with its own gnome-keyring-daemon, unlocked, in a throw-away HOME. Exits with
# the command's exit code. Nothing outside the temporary HOME is touched or left running.
#
#   tests/run_with_keyring.sh build/tests/pavonix_tests --gtest_filter='SecretService*'
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "run_with_keyring: $tool is missing (scripts/bootstrap installs it)" >&2
    exit 1
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/pavonix-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.local/share" "$home/.config" "$home/.cache" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
# Nothing of the caller's desktop may leak in: no display to prompt on, no other bus or keyring.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export PAVONIX_TEST_SECRET_SERVICE=1

session_script='
set -euo pipefail
keyring_pid=""
stop_keyring() {
  if [[ -n "$keyring_pid" ]]; then kill "$keyring_pid" 2>/dev/null || true; fi
}
trap stop_keyring EXIT

# Started and unlocked here, in this session, with the password on standard input. A keyring
# that D-Bus activation would start on demand comes up locked and asks in a prompt instead.
echo -n somepassword |
  timeout 20 gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null
# The daemon may claim its name on the bus a moment after --daemonize returns: wait for it
# (up to 10 s on a loaded machine).
for _ in $(seq 100); do
  if timeout 5 dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets |
      grep -q true; then
    break
  fi
  sleep 0.1
done
keyring_pid=$(timeout 10 dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus \
  /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
  string:org.freedesktop.secrets | awk "{print \$2}")
if [[ -z "$keyring_pid" ]]; then
  echo "run_with_keyring: gnome-keyring-daemon did not claim org.freedesktop.secrets" >&2
  exit 1
fi

# The keyring answers a real client before the tests start.
echo -n probe | timeout 20 secret-tool store --label="keyring probe" pavonix-probe 1
if [[ "$(timeout 20 secret-tool lookup pavonix-probe 1)" != probe ]]; then
  echo "run_with_keyring: the keyring does not store and return secrets" >&2
  exit 1
fi
timeout 20 secret-tool clear pavonix-probe 1

status=0
"$@" || status=$?
exit "$status"
'

# A hung keyring or test must not hang the caller: the whole session has a time limit.
status=0
timeout --kill-after=10 "${PAVONIX_KEYRING_TIMEOUT:-100}" \
  dbus-run-session -- bash -c "$session_script" run_with_keyring "$@" || status=$?
if ((status == 124)); then echo "run_with_keyring: timed out" >&2; fi
exit "$status"

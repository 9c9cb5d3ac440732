#!/usr/bin/env bash
# The Debian package as a user gets it: CPack builds it from the build tree, dpkg-deb unpacks it
# into a temporary folder, and the program runs from there with a temporary data directory.
# Usage: deb_package.test.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2

work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Run outside a display and outside the make that may have started CTest.
unset DISPLAY WAYLAND_DISPLAY MAKEFLAGS MAKELEVEL MFLAGS
export PAVONIX_CREDENTIAL_STORE=file PAVONIX_NO_DIALOG=1 NO_COLOR=1

# Build and unpack.
(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then fail "expected one .deb, found: ${debs[*]}"; fi
deb=${debs[0]}
root=$work/root
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/pavonix
module=$root/usr/lib/pavonix/pavonix-window.so
[[ -x $program ]] || fail "no usr/bin/pavonix in the package"
[[ -f $module ]] || fail "no usr/lib/pavonix/pavonix-window.so in the package"

# The desktop entry and its icon, where desktop environments look for them.
desktop=$root/usr/share/applications/com.pavonix.app.desktop
[[ -f $desktop ]] || fail "no desktop entry in usr/share/applications"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[[ -f $root/usr/share/icons/hicolor/scalable/apps/$icon.svg ]] ||
  fail "the desktop entry's icon '$icon' is not in usr/share/icons/hicolor/scalable/apps"
[[ $(sed -n 's/^Exec=//p' "$desktop") == pavonix* ]] || fail "the desktop entry does not start pavonix"

# Every library the program and the window module load directly comes from a package that
# the package depends on.
depends=$(dpkg-deb -f "$deb" Depends)
[[ -n $depends ]] || fail "the package declares no dependencies"
depends_names=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/^ *//; s/ *$//')
owner_of() {
  # dpkg knows a library under /lib or /usr/lib, whichever its package ships.
  dpkg -S "$1" 2>/dev/null || dpkg -S "${1#/usr}" 2>/dev/null || dpkg -S "/usr$1" 2>/dev/null
}
for binary in "$program" "$module"; do
  for soname in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    path=$(ldd "$binary" | awk -v name="$soname" '$1 == name { print $3 }')
    [[ -n $path ]] || fail "$soname of ${binary#"$root"} is not found on this system"
    owner=$(owner_of "$path") || fail "no Debian package owns $path"
    owner=${owner%%:*}
    # The owner, or a name it provides (libspdlog1.10 provides libspdlog1.10-fmt9).
    provided=$(dpkg-query -W -f='${Provides}' "$owner" | tr ',' '\n' | sed 's/(.*)//; s/^ *//; s/ *$//')
    printf '%s\n%s\n' "$owner" "$provided" | grep -qxFf - <(echo "$depends_names") ||
      fail "${binary#"$root"} needs $soname from $owner, which Depends lacks: $depends"
  done
done

data=$work/data
mkdir -p "$data"

# The version.
out=$("$program" --version)
[[ $out == "Pavonix $version" ]] || fail "--version printed '$out'"

# The window module: without a display the program finds and loads the module, which then
# refuses for want of a display. With the module moved away the program says it is missing.
window_error() {
  local code=0
  "$program" --data-dir "$data" >/dev/null 2>"$work/window.err" || code=$?
  cat "$work/window.err"
  ((code != 0)) || echo "(the program exited with status 0)"
}
out=$(window_error)
[[ $out == *"no display is available"* ]] || fail "the window module did not load: $out"
mv "$module" "$work/moved.so"
out=$(window_error)
mv "$work/moved.so" "$module"
[[ $out == *"window module is missing"*"usr/lib/pavonix/pavonix-window.so"* ]] ||
  fail "without the module the program said: $out"

# Browser mode: the page and one command with the token, a refusal without it, then SIGTERM.
"$program" --data-dir "$data" serve --port 0 >"$work/serve.out" 2>"$work/serve.err" &
server_pid=$!
prefix="Pavonix is serving on "
url=
for _ in $(seq 600); do
  url=$(sed -n "s|^$prefix||p" "$work/serve.out")
  [[ -n $url ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ $url =~ ^(http://127\.0\.0\.1:[0-9]+)/\?token=(.+)$ ]] ||
  fail "serve printed no address: $(cat "$work/serve.out" "$work/serve.err")"
origin=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}

page=$(curl -fsS --max-time 30 "$url")
[[ $page == *"<title>Pavonix</title>"* ]] || fail "the page is not served: ${page:0:200}"

invoke() {
  curl -sS --max-time 30 -o "$work/body" -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' "$@"
}
skill='{"skill":{"name":"Packaged","description":"d","systemPrompt":"p","tools":[]}}'
status=$(invoke -H "Authorization: Bearer $token" --data "$skill" "$origin/api/invoke/skill_create")
[[ $status == 200 ]] || fail "skill_create answered $status: $(cat "$work/body")"
status=$(invoke -H "Authorization: Bearer $token" --data '{}' "$origin/api/invoke/skill_list")
[[ $status == 200 && $(cat "$work/body") == *'"name":"Packaged"'* ]] ||
  fail "skill_list answered $status: $(cat "$work/body")"
status=$(invoke --data '{}' "$origin/api/invoke/skill_list")
[[ $status == 401 ]] || fail "a request without the token got $status"
[[ -f $data/pavonix.db ]] || fail "no database in the data directory"

kill -TERM "$server_pid"
code=0
wait "$server_pid" || code=$?
server_pid=
((code == 0)) || fail "serve ended with status $code after SIGTERM: $(cat "$work/serve.err")"

echo "ok: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB), Depends: $depends"

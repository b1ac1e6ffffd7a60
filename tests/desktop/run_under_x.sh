#!/usr/bin/env bash
# Runs a command on a private desktop: an X server (Xvfb), a session bus,
# a window manager (openbox) and a system tray (trayer), with a temporary
# home. Everything started here is stopped when the command ends.
# With KIV_DESKTOP_SNI=1 the desktop also has a StatusNotifier watcher and
# a bar that hosts StatusNotifier items at the bottom of the screen; the
# command finds the bar's log in $KIV_SNI_HOST_LOG and the processes of
# the watcher and the bar in $KIV_SNI_WATCHER_PID and $KIV_SNI_HOST_PID (to
# stop them; a command that starts another watcher or bar stops that one
# itself).
#   run_under_x.sh <command> [args...]
set -uo pipefail

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-desktop.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() { echo "run_under_x: $*" >&2; exit 1; }

for tool in Xvfb openbox trayer dbus-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup --tests installs it)"
done

# Xvfb picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11

dbus-daemon --session --fork --nopidfile --print-address=4 --print-pid=5 \
  4>"$work/bus.address" 5>"$work/bus.pid" || fail "the session bus did not start"
pids+=("$(tr -d '[:space:]' <"$work/bus.pid")")
export DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus.address")"

openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --expand true >"$work/trayer.log" 2>&1 &
pids+=($!)

if [ "${KIV_DESKTOP_SNI:-}" = 1 ]; then
  for tool in status-notifier-watcher gtk-sni-tray-standalone gdbus; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup --tests installs it)"
  done
  status-notifier-watcher >"$work/sni-watcher.log" 2>&1 &
  pids+=($!)
  export KIV_SNI_WATCHER_PID=$!
  gdbus wait --session --timeout 20 org.kde.StatusNotifierWatcher ||
    fail "the StatusNotifier watcher did not start"
  export KIV_SNI_HOST_LOG="$work/sni-host.log"
  gtk-sni-tray-standalone --bottom --end --size 32 --log-level DEBUG >"$KIV_SNI_HOST_LOG" 2>&1 &
  pids+=($!)
  export KIV_SNI_HOST_PID=$!
fi

# WebKit's sandbox cannot run as root; the tests run as root in CI. Only
# this test script turns it off, never the app.
if [ "$(id -u)" = 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi

# The command's stderr is kept to look for GTK and GLib complaints in it.
"$@" 2>"$work/stderr"
status=$?
cat "$work/stderr" >&2
if [ "$status" -eq 0 ] && ! "$(dirname "$0")/gtk_complaints.sh" "$work/stderr"; then
  status=1
fi
if [ "$status" -ne 0 ]; then
  for log in openbox trayer sni-watcher sni-host; do
    [ -s "$work/$log.log" ] && { echo "--- $log:"; cat "$work/$log.log"; } >&2
  done
fi
exit "$status"

#!/usr/bin/env bash
# The whole app on a desktop (run it under run_under_x.sh): kiv-app starts
# with a temporary KIV_APP_HOME and the fake assistant's hub, runs the hub,
# shows its windows to the X server, and quits on SIGTERM with
# "kiv quit; normal sleep restored" as the last line of its log. With the
# probe, a click on its tray icon opens the panel and the settings shortcut
# the settings window; both are kept as screenshots in
# $KIV_DESKTOP_ARTIFACTS. A chat window opened beside them runs in the web
# process that already exists, and the app's stderr holds no GTK or GLib
# warning or critical (tests/desktop/known_stderr.txt lists the known ones).
# With the StatusNotifier client too (on a desktop of run_under_x.sh with
# KIV_DESKTOP_SNI=1), the tray is a StatusNotifierItem instead: the item
# registers with the watcher, the bar draws its icon and a click on it opens
# the panel; menu items chosen through the exported menu reach the app's
# menu handler and their marks follow. Whenever no host draws the item
# (no watcher, or a watcher without a host) an X11 tray icon stands in for
# it, and goes once a host draws the item again; a watcher of sni_client's
# own tells of its host by the watcher's signals alone.
#   smoke.sh <path of kiv-app> [<path of desktop_probe> [<path of sni_client>]]
set -uo pipefail

app=${1:?usage: smoke.sh <kiv-app> [<desktop_probe> [<sni_client>]]}
probe=${2:-}
sni=${3:-}
artifacts=${KIV_DESKTOP_ARTIFACTS:-$PWD/desktop-artifacts}
fakes=${KIV_FAKES_DIR:?KIV_FAKES_DIR must name the folder of the fake assistant}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || { echo "smoke: python3 is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-smoke.XXXXXX")
app_pid=""
# The watchers and bars started here.
started=()
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
  done
  # Whatever the fake assistant left running.
  if [ -f "$work/checkout/kiv_fake.pids" ]; then
    while read -r pid; do
      kill -KILL "$pid" 2>/dev/null
    done <"$work/checkout/kiv_fake.pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "smoke: $*" >&2
  if [ -f "$work/app/logs/app.log" ]; then
    echo "--- app.log:" >&2
    cat "$work/app/logs/app.log" >&2
  fi
  [ -s "$work/app.err" ] && { echo "--- stderr:" >&2; tail -n 50 "$work/app.err" >&2; }
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

log_has() { grep -q -- "$1" "$work/app/logs/app.log" 2>/dev/null; }

mkdir -p "$work/app" "$work/checkout" "$work/kivdata"
cp -r "$fakes/kiv_core" "$work/checkout/kiv_core"
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/app/settings.json" <<EOF
{
  "sleep_mode": "normal",
  "run_hub": true,
  "hub": {
    "python": "$python",
    "kiv_home": "$work/checkout",
    "data_dir": "$work/kivdata",
    "port": $port,
    "path": null,
    "env": {}
  },
  "check_updates": false
}
EOF

KIV_APP_HOME="$work/app" KIV_DATA_DIR="$work/kivdata" "$app" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

wait_for 30 log_has "started (pid $app_pid)" || fail "kiv-app did not log its start"
wait_for 60 log_has "is up" || fail "the hub did not come up"
# The app's windows and tray icon are on the X server under its class.
wait_for 30 sh -c 'xwininfo -root -tree | grep -q "\"kiv-app\""' ||
  fail "no window of kiv-app reached the X server"
kill -0 "$app_pid" 2>/dev/null || fail "kiv-app ended on its own"

if [ -n "$probe" ] && [ -n "$sni" ]; then
  mkdir -p "$artifacts"
  host_log=${KIV_SNI_HOST_LOG:?KIV_SNI_HOST_LOG must name the log of the StatusNotifier host}
  "$sni" wait-item 30 >/dev/null || fail "no StatusNotifierItem was registered"
  "$probe" tray-gone kiv 10 || fail "the X11 tray icon is shown beside the StatusNotifierItem"
  "$probe" bar-click gtk-sni-tray-standalone || fail "the StatusNotifier host shows no icon"
  grep -q "null pixbuf" "$host_log" && fail "the StatusNotifier host found no icon: $(grep "null pixbuf" "$host_log")"
  "$probe" wait-shown panel 30 || fail "a click on the StatusNotifier icon did not open the panel"
  "$probe" screenshot "$artifacts/sni-panel.png" || fail "no screenshot of the panel"
  # The exported menu: a check item chosen on the host reaches the menu
  # handler, and its mark follows the new state in place.
  "$sni" wait-menu "Run the hub" toggle-state=1 30 || fail "the exported menu does not show the hub running"
  "$sni" wait-menu "Run the hub" enabled=1 30 || fail "the exported menu has \"Run the hub\" disabled"
  "$sni" wait-menu "Last crash: none" enabled=0 30 || fail "the exported menu's crash line is not disabled"
  "$sni" menu-click "Run the hub" || fail "the menu item could not be chosen"
  wait_for 30 log_has "run the hub: off" || fail "choosing \"Run the hub\" did not reach the menu handler"
  "$sni" wait-menu "Run the hub" toggle-state=0 30 || fail "the exported menu's mark did not follow"
  "$sni" menu-click "Settings…" || fail "the settings item could not be chosen"
  "$probe" wait-shown settings 30 || fail "the exported menu's settings item opened no settings window"
  # Without a watcher the icon moves to the X11 tray.
  kill "${KIV_SNI_WATCHER_PID:?}" "${KIV_SNI_HOST_PID:?}" 2>/dev/null
  "$probe" tray-click kiv || fail "without a watcher no X11 tray icon appeared"
  "$probe" wait-shown panel 30 || fail "the X11 tray icon did not open the panel"
  # A watcher without a host draws nothing: the X11 icon stays.
  status-notifier-watcher >"$work/watcher.log" 2>&1 &
  started+=($!)
  watcher_pid=$!
  "$sni" wait-item 30 >/dev/null || fail "the item did not register with a new watcher: $(cat "$work/watcher.log")"
  "$sni" wait-host 0 30 || fail "the new watcher has a host"
  "$probe" tray-shown kiv 20 || fail "with a watcher but no host the X11 tray icon went"
  # A host comes: the bar draws the item and the X11 icon goes.
  gtk-sni-tray-standalone --bottom --end --size 32 >"$work/host.log" 2>&1 &
  started+=($!)
  host_pid=$!
  "$sni" wait-host 1 30 || fail "the new host did not register: $(cat "$work/host.log")"
  "$probe" tray-gone kiv 20 || fail "the X11 tray icon stayed once a host was there"
  "$probe" bar-shown gtk-sni-tray-standalone 20 || fail "the new StatusNotifier host shows no icon"
  # The host ends while the watcher lives on: the X11 icon is back.
  kill "$host_pid"
  "$sni" wait-host 0 30 || fail "the watcher still has a host after its host ended"
  "$probe" tray-shown kiv 20 || fail "a watcher whose host ended left no X11 tray icon"
  # A watcher that tells of its host by its signals only.
  kill "$watcher_pid"
  "$sni" wait-gone 30 || fail "the watcher did not end"
  "$sni" watcher 2>"$work/fake-watcher.log" &
  started+=($!)
  watcher_pid=$!
  "$sni" wait-item 30 >/dev/null || fail "the item did not register with sni_client's watcher: $(cat "$work/fake-watcher.log")"
  kill -USR1 "$watcher_pid"
  "$probe" tray-gone kiv 20 || fail "the X11 tray icon stayed after StatusNotifierHostRegistered"
  kill -USR2 "$watcher_pid"
  "$probe" tray-shown kiv 20 || fail "no X11 tray icon came after StatusNotifierHostUnregistered"
elif [ -n "$probe" ]; then
  mkdir -p "$artifacts"
  "$probe" tray-click kiv || fail "the tray icon could not be clicked"
  "$probe" wait-shown panel 30 || fail "the panel did not open under the tray icon"
  "$probe" screenshot "$artifacts/app-panel.png" || fail "no screenshot of the panel"
  # The panel has the keyboard: the settings shortcut of the app menu.
  "$probe" keys Control_L Shift_L comma
  "$probe" wait-shown settings 30 || fail "the settings shortcut opened no settings window"
  "$probe" screenshot "$artifacts/app-settings.png" || fail "no screenshot of the settings"
  # A chat window beside them: its page runs in the web process that
  # already serves the panel and the settings window.
  "$probe" tray-click kiv || fail "the tray icon could not be clicked again"
  "$probe" wait-shown panel 30 || fail "the panel did not open again"
  "$probe" keys Control_L Shift_L n
  "$probe" wait-shown chat-1 60 || fail "the chat shortcut opened no chat window"
  web_processes() {
    local n=0 pid
    for pid in $(pgrep -P "$app_pid"); do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in WebKitWebProces*) n=$((n + 1)) ;; esac
    done
    echo "$n"
  }
  count=$(web_processes)
  [ "$count" -eq 1 ] || fail "the app's three windows run in $count web processes, not one"
fi

kill -TERM "$app_pid"
status=""
for _ in $(seq 300); do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid"
    status=$?
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || fail "kiv-app did not quit within 30 seconds of SIGTERM"
app_pid=""
[ "$status" -eq 0 ] || fail "kiv-app quit with status $status"
"$(dirname "$0")/gtk_complaints.sh" "$work/app.err" ||
  fail "kiv-app printed GTK or GLib warnings or criticals"
last=$(tail -n 1 "$work/app/logs/app.log")
case "$last" in
  *" kiv quit; normal sleep restored") ;;
  *) fail "the log's last line is \"$last\", not the quit line" ;;
esac
echo "smoke: kiv-app started, ran the hub, showed its windows and quit cleanly"

#!/usr/bin/env bash
# Prints every GTK or GDK warning or critical and every GLib or WebKit
# critical in a stderr capture, except the known lines of known_stderr.txt;
# exits 1 when there is one.
#   gtk_complaints.sh <stderr file>
set -uo pipefail
file=${1:?usage: gtk_complaints.sh <stderr file>}
known="$(dirname "$0")/known_stderr.txt"
patterns=()
while IFS= read -r line; do
  case "$line" in '#'* | '') continue ;; esac
  patterns+=(-e "$line")
done <"$known"
found=$(grep -E '(Gtk|Gdk)-(WARNING|CRITICAL)|GLib(-[A-Za-z]+)?-CRITICAL|\): CRITICAL \*\*' "$file" 2>/dev/null |
  if [ ${#patterns[@]} -gt 0 ]; then grep -v -F "${patterns[@]}"; else cat; fi)
if [ -n "$found" ]; then
  echo "GTK/GLib complaints in stderr:" >&2
  echo "$found" >&2
  exit 1
fi
exit 0

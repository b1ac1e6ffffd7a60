#!/usr/bin/env bash
# The install tree: `cmake --install` of a build puts the program, a valid
# desktop entry that starts it and the app's icon in the hicolor theme
# under the prefix, also below a DESTDIR and under a prefix with a space.
#   install_tree.sh <build folder>
set -uo pipefail

build=${1:?usage: install_tree.sh <build folder>}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3) || { echo "install_tree: python3 is missing" >&2; exit 1; }
command -v desktop-file-validate >/dev/null ||
  { echo "install_tree: desktop-file-validate is missing (scripts/setup --tests installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "install_tree: $*" >&2; failures=$((failures + 1)); }

# check <root the files are under> <prefix the entry must name>
check() {
  local root=$1 prefix=$2
  local entry="$root/share/applications/com.kiv.app.desktop"
  [ -x "$root/bin/kiv-app" ] || fail "$root: no bin/kiv-app"
  [ -f "$entry" ] || { fail "$root: no desktop entry"; return; }
  desktop-file-validate "$entry" >&2 || fail "$root: desktop-file-validate refuses the entry"
  for line in "Type=Application" "Name=kiv" "Icon=com.kiv.app" "Categories=Utility;" \
    "StartupWMClass=kiv-app" "Terminal=false"; do
    grep -qxF "$line" "$entry" || fail "$root: the entry lacks \"$line\""
  done
  grep -q "Autostart" "$entry" && fail "$root: the entry asks for autostart"
  [ -e "$root/etc/xdg/autostart" ] && fail "$root: an autostart entry was installed"
  # The Exec line, unescaped by the Desktop Entry rules, is the installed program.
  "$python" - "$entry" "$prefix/bin/kiv-app" <<'PY' || fail "$root: the entry's Exec line does not start the installed program"
import shlex, sys
exec_line = next(l[5:] for l in open(sys.argv[1], encoding="utf-8").read().splitlines() if l.startswith("Exec="))
value = exec_line.replace("\\\\", "\\").replace("%%", "%")
argv = shlex.split(value)
sys.exit(0 if argv == [sys.argv[2]] else 1)
PY
  local icons="$root/share/icons/hicolor"
  [ -s "$icons/scalable/apps/com.kiv.app.svg" ] || fail "$root: no scalable icon"
  grep -q "<svg" "$icons/scalable/apps/com.kiv.app.svg" 2>/dev/null || fail "$root: the scalable icon is no SVG"
  for size in 16 22 24 32 48 64 128 256; do
    local png="$icons/${size}x${size}/apps/com.kiv.app.png"
    "$python" - "$png" "$size" <<'PY' || fail "$root: no ${size}x${size} PNG icon"
import struct, sys
data = open(sys.argv[1], "rb").read(24)
ok = data[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", data[16:24]) == (int(sys.argv[2]),) * 2
sys.exit(0 if ok else 1)
PY
  done
}

cmake --install "$build" --prefix "$work/plain" >"$work/log" 2>&1 || { cat "$work/log" >&2; fail "the install failed"; }
check "$work/plain" "$work/plain"

# A packager's staged install: the entry names the final prefix.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr/local >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the staged install failed"; }
check "$work/stage/usr/local" /usr/local

cmake --install "$build" --prefix "$work/with space" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "the install under a spaced prefix failed"; }
check "$work/with space" "$work/with space"

[ "$failures" -eq 0 ] || exit 1
echo "install_tree: program, desktop entry and icons installed and valid"

#!/usr/bin/env python3
"""The texts of the Linux build speak of Linux: no text of the built front end
(its JavaScript, HTML and CSS) and no string of the native program names a Mac
thing. Prints each hit with its place and exits 1 when there is one.
    mac_words.py <front-end folder> <program>...
"""
import pathlib
import re
import sys

# The phrases, English and Turkish, that name a Mac thing in a text for the
# user. Words such as "pmset" stay out: where the Linux build runs that very
# command, its texts name it.
PHRASES = [
    r"\b[Tt]his Mac\b", r"\b[Tt]he Mac\b", r"\bMac app\b", r"\bmacOS\b", r"\b[Mm]enu[ -]bar\b", "\u2318",
    r"\bSpotlight\b", r"\bnotch\b", r"System Settings", r"System Preferences", r"\bcaffeinate\b",
    r"\bDock icon\b", r"0xe00002[0-9a-f]{2}", r"\bIO error: 0x",
    r"\bMac'(te|ten|in|teki)\b", r"\b[Mm]enü çubu", r"Sistem Ayarları",
]
PATTERN = re.compile("|".join(PHRASES))


def front_end_hits(folder):
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.suffix not in (".js", ".html", ".css") or not path.is_file():
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in PATTERN.finditer(text):
            start = max(0, match.start() - 60)
            yield f"{path}: {text[start:match.end() + 60]!r}"


def program_hits(program):
    data = pathlib.Path(program).read_bytes()
    # Runs of printable UTF-8 text, as `strings` finds them.
    for run in re.finditer(rb"(?:[\x20-\x7e\t\n]|[\xc2-\xf4][\x80-\xbf]+){4,}", data):
        text = run.group().decode("utf-8", errors="replace")
        for match in PATTERN.finditer(text):
            start = max(0, match.start() - 60)
            yield f"{program}: {text[start:match.end() + 60]!r}"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    front_end = pathlib.Path(argv[1])
    if not any(front_end.rglob("*.js")):
        print(f"mac_words: no built front end in {front_end}", file=sys.stderr)
        return 1
    hits = list(front_end_hits(front_end))
    for program in argv[2:]:
        hits += program_hits(program)
    for hit in hits:
        print(f"mac_words: {hit}", file=sys.stderr)
    if hits:
        return 1
    print("mac_words: no Mac words in the front end or the program")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

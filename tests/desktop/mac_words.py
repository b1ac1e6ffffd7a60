#!/usr/bin/env python3
"""The texts of the Linux build speak of Linux: no text of the built front end
(its JavaScript, HTML and CSS), no string literal of the native sources, no
line of the desktop entry and no string of the native program names a Mac
thing, offers a set-up that Linux cannot have, or puts a Turkish suffix after
"kiv" that does not agree with the name. Prints each hit with its place and
exits 1 when there is one.
    mac_words.py <front-end folder> <source folder or program>...
A folder is searched for native sources and desktop entries, a file is read
as a program.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

# The phrases, English and Turkish, that name a Mac thing in a text for the
# user. Words such as "pmset" stay out: where the Linux build runs that very
# command, its texts name it.
PHRASES = [
    r"\b[Tt]his Mac\b", r"\b[Tt]he Mac\b", r"\bMac app\b", r"\bmacOS\b", r"\b[Mm]enu[ -]bar\b", "\u2318",
    r"\bSpotlight\b", r"\bnotch\b", r"System Settings", r"System Preferences", r"\bcaffeinate\b",
    r"\bDock icon\b", r"0xe00002[0-9a-f]{2}", r"\bIO error: 0x",
    r"\bMac'(te|ten|in|teki)\b", r"\b[Mm]enü çubu", r"Sistem Ayarları",
    # The app bundle (the download host of the same name stays allowed).
    r"\b(?:[Ii]nstalled|[Ii]nstall|[Tt]he) kiv\.app\b", r"(?<![\w.])kiv\.app(?: bundle| installed|\\?['’]\w)",
    # A set-up that only the Mac has: the lid-closed mode.
    r"\bneeds setup\b",
    # "kiv" takes front, unrounded suffixes straight after its voiced last
    # consonant: kiv'i, kiv'in, kiv'e, kiv'de, kiv'deki, kiv'den, kiv'le. A
    # buffer consonant, a t for the d, or a back or rounded vowel is wrong
    # (kiv'yu, kiv'nun, kiv'ya, kiv'ta, kiv'da, kiv'daki).
    r"\b[Kk]iv\\?['’](?:[ynt]|[^\W\d_]*[aıouöüAIOUÖÜ])[^\W\d_]*",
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


def string_literals(source):
    """The string literals of a C++ source with their line numbers; comments
    are skipped, escapes such as \\u2318 read as the characters they stand for."""
    i, line, n = 0, 1, len(source)
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        if c == "'":
            end = i + 1
            while end < n and source[end] != "'":
                end += 2 if source[end] == "\\" else 1
            i = end + 1
            continue
        raw = re.match(r'R"([^(\s]*)\(', source[i:i + 20])
        if raw and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = source.find(close, i + raw.end())
            end = n if end < 0 else end
            yield line, source[i + raw.end():end]
            line += source.count("\n", i, end)
            i = end + len(close)
            continue
        if c == '"':
            end = i + 1
            while end < n and source[end] != '"':
                end += 2 if source[end] == "\\" else 1
            text = source[i + 1:end]
            try:
                text = text.encode("utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8")
            except (UnicodeDecodeError, UnicodeEncodeError):
                text = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text)
            yield line, text
            i = end + 1
            continue
        i += 1


def source_hits(folder):
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if not path.is_file():
            continue
        source = None
        if path.name.endswith((".desktop", ".desktop.in")):
            # A desktop entry is text for the user from end to end.
            source = path.read_text(encoding="utf-8", errors="replace")
            texts = enumerate(source.splitlines(), start=1)
        elif path.suffix in (".cpp", ".h", ".in"):
            source = path.read_text(encoding="utf-8", errors="replace")
            texts = string_literals(source)
        if source is None:
            continue
        for line, text in texts:
            for match in PATTERN.finditer(text):
                yield f"{path}:{line}: {text!r}"


def program_strings(program):
    """The program's read-only data, where its string literals are; the
    whole file where that section cannot be taken out."""
    with tempfile.TemporaryDirectory() as work:
        out = pathlib.Path(work) / "rodata"
        done = subprocess.run(["objcopy", "-O", "binary", "--only-section=.rodata", str(program), str(out)],
                              capture_output=True)
        if done.returncode == 0 and out.exists() and out.stat().st_size > 0:
            return out.read_bytes()
    return pathlib.Path(program).read_bytes()


def program_hits(program):
    # The program's strings are UTF-8; whatever else lies between them reads
    # as replacement characters, which no phrase contains.
    data = program_strings(program).decode("utf-8", errors="replace")
    for match in PATTERN.finditer(data):
        start = max(0, match.start() - 60)
        yield f"{program}: {data[start:match.end() + 60]!r}"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    front_end = pathlib.Path(argv[1])
    if not any(front_end.rglob("*.js")):
        print(f"mac_words: no built front end in {front_end}", file=sys.stderr)
        return 1
    hits = list(front_end_hits(front_end))
    for place in argv[2:]:
        hits += source_hits(place) if pathlib.Path(place).is_dir() else program_hits(place)
    for hit in hits:
        print(f"mac_words: {hit}", file=sys.stderr)
    if hits:
        return 1
    print("mac_words: no Mac words in the front end, the native texts, the desktop entry or the program")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

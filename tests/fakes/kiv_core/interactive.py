"""``interactive ...``: a setup step that needs a real terminal.

Prints one line "interactive: " and a JSON object of what it was given
(its arguments, the language, the working folder, whether standard input is
a terminal and its whole environment), then acts on its first argument:

- "exit CODE": exits with CODE at once.
- "ask": prints "name? ", reads one line from the terminal, prints
  "hello <line>" and exits 0.
- "hold": sleeps until it is killed (for stop tests).

Without an argument it exits 0.
"""

import json
import os
import sys
import time


def main(argv: list, lang: str) -> int:
    report = {
        "args": argv,
        "lang": lang,
        "cwd": os.getcwd(),
        "tty": os.isatty(0),
        "env": dict(os.environ),
    }
    sys.stdout.write("interactive: " + json.dumps(report, sort_keys=True) + "\r\n")
    sys.stdout.flush()
    if not argv:
        return 0
    if argv[0] == "exit" and len(argv) > 1:
        return int(argv[1])
    if argv[0] == "ask":
        sys.stdout.write("name? ")
        sys.stdout.flush()
        line = sys.stdin.readline()
        sys.stdout.write("hello " + line.strip() + "\r\n")
        sys.stdout.flush()
        return 0
    if argv[0] == "hold":
        while True:
            time.sleep(1)
    return 0

"""``tui``: the assistant's terminal interface, as a full-screen program.

It puts its terminal into raw mode (so the quit key 0x11 reaches it instead
of being taken as flow control), writes "kiv-tui-report.json" into the
checkout (arguments, working folder, environment, terminal, process group,
session and foreground group), appends one line to "kiv-tui.starts", prints
its banner and "size <rows>x<cols>", and then:

- echoes every byte it reads, as it reads it;
- ends with code 0 on the quit key 0x11 (prints "quit ignored" instead when
  the section says so);
- prints "winch <rows>x<cols>" on every SIGWINCH (its repaint);
- acts on typed lines that start with "!", ended by CR or LF:
  ``!print <JSON string>`` writes the decoded text (mode switches, say);
  ``!size`` prints the size; ``!flood <n>`` prints n numbered 64-byte
  lines ("L00000001 ..." ending in CR LF) and then "flood done";
  ``!exit <code>`` ends with that code; ``!kill <signal>`` ends by that
  signal; ``!bg <seconds>`` starts a process in its group that ignores
  SIGHUP and keeps the terminal open that long and prints "bg <pid>"; ``!bgexit <code>``
  does the same for 3 seconds and then ends with the code.

Section "tui" of kiv_fake.json: ``banner`` (default "kiv tui (fake)"),
``modes`` (a list of texts printed right after the banner, for example
["\\u001b[?1049h", "\\u001b[?2004h"]), ``flood`` (lines printed at the
start, as !flood), ``ignore_quit`` (true: the quit key does nothing),
``exit_after_s`` with ``exit_code`` (ends by itself), ``sleep_before_s``
(waits before anything else).
"""

import json
import os
import select
import signal
import subprocess
import sys
import termios
import time
import tty

from . import config


def out(data) -> None:
    if isinstance(data, str):
        data = data.encode("utf-8")
    while data:
        try:
            n = os.write(1, data)
        except InterruptedError:
            continue
        data = data[n:]


def size_text() -> str:
    try:
        size = os.get_terminal_size(0)
        return "%dx%d" % (size.lines, size.columns)
    except OSError:
        return "?x?"


def report() -> None:
    info = {
        "args": sys.argv[1:],
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "tty": os.isatty(0),
        "ttyname": os.ttyname(0) if os.isatty(0) else None,
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "sid": os.getsid(0),
        "foreground": os.tcgetpgrp(0) if os.isatty(0) else None,
        "size": size_text(),
    }
    root = config.checkout()
    path = os.path.join(root, "kiv-tui-report.json")
    # One temporary name per process: two terminals starting at once must
    # not rename each other's file away.
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f, sort_keys=True)
    os.replace(tmp, path)
    with open(os.path.join(root, "kiv-tui.starts"), "a", encoding="utf-8") as f:
        f.write("%d\n" % os.getpid())


def flood(lines: int) -> None:
    chunk = []
    for i in range(1, lines + 1):
        line = "L%08d " % i
        chunk.append(line + "x" * (62 - len(line)) + "\r\n")
        if len(chunk) >= 512:
            out("".join(chunk))
            chunk = []
    out("".join(chunk))
    out("flood done\r\n")


def background(seconds: float) -> int:
    # It ignores the hang-up the terminal's end sends to its group, like a
    # process started with nohup.
    code = "import signal, time; signal.signal(signal.SIGHUP, signal.SIG_IGN); time.sleep(%r)" % (
        seconds
    )
    # Ignored from the start (an ignored signal stays ignored across exec),
    # so a hang-up right after this program ends cannot beat the handler.
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        child = subprocess.Popen(
            [sys.executable, "-c", code], stdin=0, stdout=1, stderr=2, start_new_session=False
        )
    finally:
        signal.signal(signal.SIGHUP, previous)
    config.record_pid(child.pid)
    out("bg %d\r\n" % child.pid)
    return child.pid


def command(line: str, settings: dict):
    """Runs one typed command; returns an exit code to end with, or None."""
    word, _, rest = line.partition(" ")
    rest = rest.strip()
    if word == "!print":
        out(json.loads(rest))
    elif word == "!size":
        out("size %s\r\n" % size_text())
    elif word == "!flood":
        flood(int(rest or "1000"))
    elif word == "!exit":
        return int(rest or "0")
    elif word == "!kill":
        os.kill(os.getpid(), int(rest or "9"))
        time.sleep(5)
    elif word == "!bg":
        background(float(rest or "30"))
    elif word == "!bgexit":
        background(3.0)
        return int(rest or "0")
    return None


def main(argv: list) -> int:
    del argv
    settings = config.section("tui")
    if settings.get("sleep_before_s"):
        time.sleep(float(settings["sleep_before_s"]))
    saved = None
    if os.isatty(0):
        saved = termios.tcgetattr(0)
        tty.setraw(0)
    report()

    def on_winch(_signum, _frame):
        out("winch %s\r\n" % size_text())

    signal.signal(signal.SIGWINCH, on_winch)
    out("%s\r\n" % settings.get("banner", "kiv tui (fake)"))
    for mode in settings.get("modes", []):
        out(mode)
    out("size %s\r\n" % size_text())
    if settings.get("flood"):
        flood(int(settings["flood"]))

    deadline = None
    if settings.get("exit_after_s") is not None:
        deadline = time.monotonic() + float(settings["exit_after_s"])
    line = b""
    code = 0
    try:
        while True:
            timeout = None
            if deadline is not None:
                timeout = max(0.0, deadline - time.monotonic())
                if timeout == 0.0:
                    code = int(settings.get("exit_code", 0))
                    break
            ready, _, _ = select.select([0], [], [], timeout)
            if not ready:
                continue
            data = os.read(0, 4096)
            if not data:
                break
            out(data)
            ended = None
            for byte in data:
                if byte == 0x11:
                    if config.section("tui").get("ignore_quit"):
                        out("quit ignored\r\n")
                        continue
                    ended = 0
                    break
                if byte in (0x0D, 0x0A):
                    text = line.decode("utf-8", "replace")
                    line = b""
                    if text.startswith("!"):
                        ended = command(text, settings)
                        if ended is not None:
                            break
                    continue
                line += bytes([byte])
            if ended is not None:
                code = ended
                break
    finally:
        if saved is not None:
            try:
                termios.tcsetattr(0, termios.TCSADRAIN, saved)
            except termios.error:
                pass
    return code

"""The wizard's streamed steps: ``setup install``, ``setup run``,
``telegram pair`` and ``net spine deploy``, each ending in ``--json``.

Each prints JSON event lines on standard output, one object a line, the way
the assistant reports a step's progress to the wizard, and exits 0:

- ``setup install --features a,b --json``: a ``plan`` progress event, one
  ``running`` and one ``ok`` progress event per feature, then ``done``.
- ``setup run <target> --json``: the target's step running, a ``check``
  event, the step ok, then ``done``.
- ``telegram pair --json``: ``note``, ``bot``, ``code``, ``waiting`` and
  ``paired``.
- ``net spine deploy <dir> --json``: spine progress objects (``type``),
  ending in ``deployed``.

Every run appends one JSON line to ``kiv_fake_steps.jsonl`` in the checkout:
its arguments, language, working folder, environment and the bytes of its
standard input (read to the end; null when standard input is the null
device), so a test can see exactly what the wizard gave the child.

Steering, section "steps" of kiv_fake.json (applies to every step):

- "lines" (list): printed instead of the default events, each string as it
  is (one line each), anything else as its JSON text.
- "stdout_b64" (text): raw bytes written to standard output (base64), after
  the lines.
- "stderr" (list of texts): lines written to standard error.
- "exit_code" (int, default 0).
- "sleep_s" (number): waits this long after printing, before exiting.
- "on_sigint" (int, default 130): the exit code after SIGINT; "ignore" makes
  it ignore SIGINT (it is then killed).
- "holder_s" (number): leaves a child holding standard output open that
  long after the step itself exits.
"""

import base64
import json
import os
import signal
import subprocess
import sys
import time

from . import config

RECORD_NAME = "kiv_fake_steps.jsonl"


def _stdin_bytes():
    try:
        if os.path.samefile("/dev/null", "/proc/self/fd/0"):
            return None
    except OSError:
        pass
    try:
        return sys.stdin.buffer.read().decode("utf-8", "replace")
    except OSError:
        return None


def _record(argv: list, lang: str, stdin) -> None:
    entry = {
        "argv": argv,
        "lang": lang,
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "stdin": stdin,
    }
    try:
        with open(os.path.join(config.checkout(), RECORD_NAME), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")
    except OSError:
        pass


def _default_events(argv: list, lang: str) -> list:
    if argv[:2] == ["setup", "install"] and len(argv) >= 4 and argv[2] == "--features":
        features = [f for f in argv[3].split(",") if f]
        events = [{"event": "progress", "phase": "plan", "features": features, "added": [],
                   "packages": []}]
        for f in features:
            events.append({"event": "progress", "step": f, "label": f, "status": "running"})
            events.append({"event": "progress", "step": f, "status": "ok"})
        events.append({"event": "done", "ok": True, "lang": lang})
        return events
    if argv[:2] == ["setup", "run"] and len(argv) >= 3:
        target = argv[2]
        return [
            {"event": "progress", "step": target, "label": target, "status": "running"},
            {"event": "check", "step": target, "ok": True, "name": target},
            {"event": "progress", "step": target, "status": "ok"},
            {"event": "done", "ok": True, "lang": lang},
        ]
    if argv[:2] == ["telegram", "pair"]:
        return [
            {"event": "note", "message": "looking for the bot"},
            {"event": "bot", "bot": "kiv_test_bot", "token": "kept"},
            {"event": "code", "code": "123456", "link": "https://t.me/kiv_test_bot"},
            {"event": "waiting", "via": "hub"},
            {"event": "paired", "chat": "test"},
        ]
    if argv[:3] == ["net", "spine", "deploy"] and len(argv) >= 4:
        return [
            {"type": "progress", "key": "prepare", "text": "preparing " + argv[3]},
            {"type": "deployed", "dir": argv[3]},
        ]
    return [{"event": "error", "code": "usage", "message": " ".join(argv)}]


def main(argv: list, lang: str) -> int:
    steer = config.section("steps")
    on_sigint = steer.get("on_sigint", 130)
    if on_sigint == "ignore":
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGINT, lambda *_: os._exit(int(on_sigint)))
    if not argv or argv[-1] != "--json":
        sys.stderr.write("usage: python -m kiv_core <step> ... --json\n")
        return 2
    _record(argv, lang, _stdin_bytes())
    lines = steer.get("lines")
    if lines is None:
        lines = _default_events(argv[:-1], lang)
    for line in lines:
        sys.stdout.write((line if isinstance(line, str) else json.dumps(line)) + "\n")
    if steer.get("stdout_b64"):
        sys.stdout.flush()
        sys.stdout.buffer.write(base64.b64decode(steer["stdout_b64"]))
    sys.stdout.flush()
    for line in steer.get("stderr", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    if steer.get("holder_s"):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(%f)" % float(steer["holder_s"])]
        )
        config.record_pid(holder.pid)
    if steer.get("sleep_s"):
        deadline = time.monotonic() + float(steer["sleep_s"])
        while time.monotonic() < deadline:
            time.sleep(0.02)
    return int(steer.get("exit_code", 0))

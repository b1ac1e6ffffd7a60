"""``hub run``, ``hub status --json`` and ``hub stop``.

Config keys, section "run": "exit_after_s" (then exit with "exit_code", or die
by "exit_signal"), "ignore_sigterm", "sigterm_exit_code", "write_stopped_at"
(default true), "lock_text" (written into the lock instead of the pid),
"no_listen", "port" (when KIV_HUB_PORT is not set).

Section "status": "sleep_s", "stderr", "exit_code", "stdout" (printed instead
of the answer), "prefix" (printed before the JSON), "answer" (the whole
object), "omit" (keys left out), "extra" (keys added), "big_output_bytes",
"grandchild_s" (a child left running with the same output pipes).
"""

import datetime
import fcntl
import json
import os
import secrets
import select
import signal
import subprocess
import sys
import time

from . import config, server


def _now_text() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def _log(text: str) -> None:
    logs = os.path.join(config.data_dir(), "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "kiv.log"), "a", encoding="utf-8") as f:
        f.write("%s %s\n" % (_now_text(), text))


def _write_state(pid: int, port: int, started_at: str, stopped_at) -> None:
    path = config.state_path()
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"pid": pid, "control_port": port, "started_at": started_at,
                   "stopped_at": stopped_at}, f)
    os.replace(tmp, path)


def _lock_holder():
    """(held, pid) of the hub lock, tested the way the app does."""
    try:
        fd = os.open(config.lock_path(), os.O_RDONLY)
    except OSError:
        return False, None
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            text = os.read(fd, 64).decode("utf-8", "replace").strip()
            return True, int(text) if text.isdigit() else None
        fcntl.flock(fd, fcntl.LOCK_UN)
        return False, None
    finally:
        os.close(fd)


def _wait_for_signals() -> None:
    # signal.pause() loses a signal that lands between the interpreter's last
    # check and the pause itself (the hub then never stops); the wakeup pipe
    # keeps it: select returns at once and the handler runs.
    r, w = os.pipe()
    os.set_blocking(w, False)
    signal.set_wakeup_fd(w)
    while True:
        select.select([r], [], [])
        os.read(r, 512)


def run() -> int:
    opts = config.section("run")
    pid = os.getpid()
    port = config.port()
    started_at = _now_text()
    stopping = {"done": False}

    def on_term(signum, frame):
        if stopping["done"]:
            return
        stopping["done"] = True
        if opts.get("write_stopped_at", True):
            _write_state(pid, port, started_at, _now_text())
        _log("hub stopped (SIGTERM)")
        print("hub: stopped", flush=True)
        os._exit(int(opts.get("sigterm_exit_code", 0)))

    signal.signal(signal.SIGTERM, signal.SIG_IGN if opts.get("ignore_sigterm") else on_term)

    os.makedirs(config.hub_dir(), exist_ok=True)
    lock_fd = os.open(config.lock_path(), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        sys.stderr.write("kiv hub: another hub holds %s\n" % config.lock_path())
        return 1
    os.ftruncate(lock_fd, 0)
    os.write(lock_fd, str(opts.get("lock_text", pid)).encode())

    if not os.path.exists(config.token_path()):
        fd = os.open(config.token_path(), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(32) + "\n")

    _write_state(pid, port, started_at, None)
    _log("hub started pid %d on 127.0.0.1:%d" % (pid, port))
    print("hub: running pid %d on 127.0.0.1:%d" % (pid, port), flush=True)
    sys.stderr.write("hub: stderr is connected\n")
    sys.stderr.flush()

    if not opts.get("no_listen"):
        server.serve_in_background(port, time.monotonic())

    if "exit_after_s" in opts:
        time.sleep(float(opts["exit_after_s"]))
        if opts.get("exit_signal"):
            os.kill(pid, int(opts["exit_signal"]))
            time.sleep(5)
        if opts.get("clean_record"):
            _write_state(pid, port, started_at, _now_text())
        sys.stdout.flush()
        os._exit(int(opts.get("exit_code", 0)))
    _wait_for_signals()


def status(args: list) -> int:
    if args != ["--json"]:
        sys.stderr.write("usage: python -m kiv_core hub status --json\n")
        return 2
    opts = config.section("status")
    if "sleep_s" in opts:
        time.sleep(float(opts["sleep_s"]))
    if "grandchild_s" in opts:
        child = subprocess.Popen([sys.executable, "-c",
                                  "import time; time.sleep(%f)" % float(opts["grandchild_s"])])
        config.record_pid(child.pid)
    if opts.get("stderr"):
        sys.stderr.write(opts["stderr"])
        sys.stderr.flush()
    code = int(opts.get("exit_code", 0))
    if code != 0:
        return code
    if "stdout" in opts:
        sys.stdout.write(opts["stdout"])
        return 0
    held, pid = _lock_holder()
    port = config.port()
    answer = opts.get("answer")
    if not isinstance(answer, dict):
        answer = {
            "control_port": port,
            "control_url": "http://127.0.0.1:%d" % port,
            "data_dir": config.data_dir(),
            "hub_dir": config.hub_dir(),
            "lock": config.lock_path(),
            "running": held,
            "pid": pid,
        }
        for key in opts.get("omit", []):
            answer.pop(key, None)
        answer.update(opts.get("extra", {}))
    if "big_output_bytes" in opts:
        answer["padding"] = "x" * int(opts["big_output_bytes"])
    sys.stdout.write(opts.get("prefix", "") + json.dumps(answer) + "\n")
    return 0


def stop() -> int:
    held, pid = _lock_holder()
    if not held or pid is None:
        print("no hub is running")
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not _lock_holder()[0]:
            print("stopped pid %d" % pid)
            return 0
        time.sleep(0.05)
    sys.stderr.write("pid %d did not stop\n" % pid)
    return 1


def main(args: list) -> int:
    if args == ["run"]:
        return run()
    if args[:1] == ["status"]:
        return status(args[1:])
    if args == ["stop"]:
        return stop()
    sys.stderr.write("usage: python -m kiv_core hub (run | status --json | stop)\n")
    return 2

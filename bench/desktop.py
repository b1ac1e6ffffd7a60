#!/usr/bin/env python3
"""The desktop app's running cost beside a bare WebKitGTK window, in one run.

Runs on a private desktop (tests/desktop/run_under_x.sh: Xvfb, session bus,
openbox, an XEmbed tray): kiv-app with the fake assistant as its hub, and
next to it kiv_bare_webview, one GTK window with one web view showing a
static page. Both are measured over the same spans from /proc:

  - memory (PSS and USS from smaps_rollup) every 10 s over a chosen span with
    no window of the app open, and the growth over its last part;
  - idle CPU over 60 s with no window open and with the panel open, from the
    processes' tick counts and from the threads' schedstat run times;
  - PSS and USS with the panel open, and with a chat window beside it.

"The app" is kiv-app and its WebKit processes (web and network); the hub and
a chat's terminal program are not counted. Prints one table of figure,
reference and ratio, and the memory series. It reports, it never gates.

    desktop.py --app kiv-app --probe desktop_probe --bare kiv_bare_webview
               [--span-minutes 5] [--idle-seconds 60]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
FAKES = SOURCE / "tests" / "fakes"
PYTHON = "/usr/bin/python3"
TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024.0
# What the app cannot print on start, use or quit (tests/desktop checks the
# same on every desktop test).
COMPLAINT = re.compile(r"\b(Gtk|Gdk|GLib[-\w]*|GLib)-(WARNING|CRITICAL)\b|\bGLib-CRITICAL\b")


def note(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- /proc

def children_of():
    """{parent pid: [child pids]} of every process now."""
    out = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc/%s/stat" % entry).read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        out.setdefault(ppid, []).append(int(entry))
    return out


def comm(pid):
    try:
        return Path("/proc/%d/comm" % pid).read_text().strip()
    except OSError:
        return ""


def process_set(root):
    """The root and its WebKit processes (at any depth), as {pid: name}."""
    tree = children_of()
    found = {root: comm(root)}
    todo = [root]
    while todo:
        for child in tree.get(todo.pop(), []):
            name = comm(child)
            if name.startswith("WebKit"):  # WebKitWebProces, WebKitNetworkPr
                found[child] = name
            todo.append(child)
    return {pid: name for pid, name in found.items() if name}


def memory(pid):
    """(PSS, USS, anonymous PSS) in KiB, or None when the process is gone.
    The anonymous share is what a process accumulates; the rest is mapped
    files, which a busy machine drops and reads in again."""
    try:
        text = Path("/proc/%d/smaps_rollup" % pid).read_text()
    except OSError:
        return None
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":"):
            values[parts[0][:-1]] = int(parts[1])
    uss = values.get("Private_Clean", 0) + values.get("Private_Dirty", 0) + \
        values.get("Private_Hugetlb", 0)
    return values.get("Pss", 0), uss, values.get("Pss_Anon", 0)


def set_memory(root):
    """{pid: (name, PSS KiB, USS KiB, anonymous PSS KiB)} of the set now."""
    out = {}
    for pid, name in process_set(root).items():
        m = memory(pid)
        if m:
            out[pid] = (name, m[0], m[1], m[2])
    return out


def cpu(pid):
    """(ticks of user and system time, {thread: nanoseconds on a CPU})."""
    try:
        fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    ticks = int(fields[11]) + int(fields[12])
    ns = {}
    for task in tasks:
        try:
            ns[task] = int(Path("/proc/%d/task/%s/schedstat" % (pid, task)).read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return ticks, ns


def idle_cpu(roots, seconds):
    """{root: (percent of a core from ticks, percent from schedstat)} over
    the same `seconds` for every root's process set."""
    def sample():
        out = {}
        for root in roots:
            out[root] = {pid: cpu(pid) for pid in process_set(root)}
        return out

    start = sample()
    t0 = time.monotonic()
    time.sleep(seconds)
    end = sample()
    wall = time.monotonic() - t0
    result = {}
    for root in roots:
        ticks = ns = 0
        for pid, after in end[root].items():
            if after is None:
                continue
            before = start[root].get(pid) or (0, {})
            ticks += after[0] - before[0]
            # A thread that ended in between takes its time with it; one
            # that started counts from zero.
            ns += sum(v - before[1].get(t, 0) for t, v in after[1].items())
        result[root] = (100.0 * ticks / TICKS / wall, 100.0 * ns / 1e9 / wall)
    return result


# ---------------------------------------------------------------- the app

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class App:
    def __init__(self, binary):
        self.root = Path(tempfile.mkdtemp(prefix="kiv-desktop-bench-"))
        self.app = self.root / "app"
        self.checkout = self.root / "checkout"
        self.data = self.root / "kivdata"
        for d in (self.app, self.data):
            d.mkdir(parents=True)
        shutil.copytree(FAKES / "kiv_core", self.checkout / "kiv_core")
        settings = {
            "sleep_mode": "normal", "run_hub": True,
            "hub": {"python": PYTHON, "kiv_home": str(self.checkout),
                    "data_dir": str(self.data), "port": free_port(), "path": None,
                    "env": {}},
            "check_updates": False,
        }
        (self.app / "settings.json").write_text(json.dumps(settings, indent=2) + "\n")
        env = dict(os.environ, KIV_APP_HOME=str(self.app), KIV_DATA_DIR=str(self.data))
        self.err = open(self.root / "app.err", "w+")
        self.proc = subprocess.Popen([str(binary)], env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.err)

    def log(self):
        try:
            return (self.app / "logs" / "app.log").read_text()
        except OSError:
            return ""

    def wait_log(self, text, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.2)
        return False

    def quit(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        pids = self.checkout / "kiv_fake.pids"
        if pids.exists():
            for line in pids.read_text().split():
                try:
                    os.kill(int(line), signal.SIGKILL)
                except (ValueError, OSError):
                    pass
        self.err.seek(0)
        complaints = [l.rstrip() for l in self.err if COMPLAINT.search(l)]
        shutil.rmtree(self.root, ignore_errors=True)
        return complaints


def probe(tool, *args):
    done = subprocess.run([str(tool)] + list(args), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        note("probe %s: %s" % (" ".join(args), done.stderr.strip()))
    return done.returncode == 0


# ---------------------------------------------------------------- table

def breakdown(mem):
    """"name PSS/USS, ..." in MB, per process."""
    return ", ".join("%s %.0f/%.0f" % (v[0], mb(v[1]), mb(v[2]))
                     for v in sorted(mem.values(), key=lambda v: v[0]))


def mb(kib):
    return kib / MIB


def total(mem, index):
    return sum(v[index] for v in mem.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--span-minutes", type=float, default=5.0)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--settle-seconds", type=float, default=15.0)
    opts = parser.parse_args()
    if "DISPLAY" not in os.environ:
        sys.exit("desktop.py runs on a desktop: bench/desktop starts one")

    rows = []  # (figure, value, reference, unit)
    details = []
    bare = subprocess.Popen([opts.bare], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = App(opts.app)
    complaints = []
    try:
        if not app.wait_log("is up", 90):
            sys.exit("bench: the app or its hub did not come up\n" + app.log())
        note("app and hub up; settling for %.0f s" % opts.settle_seconds)
        time.sleep(opts.settle_seconds)
        roots = [app.proc.pid, bare.pid]

        # Memory over the span with no window open; the first 60 s of it are
        # the idle CPU with no window.
        span = opts.span_minutes * 60
        note("memory every 10 s over %.1f min with no window open" % opts.span_minutes)
        # (seconds, app PSS, its web process's PSS, bare PSS, and the three
        # anonymous PSS), KiB
        series = []
        t0 = time.monotonic()
        cpu_none = None
        while True:
            elapsed = time.monotonic() - t0
            a = set_memory(app.proc.pid)
            b = set_memory(bare.pid)
            web = [v for v in a.values() if v[0].startswith("WebKitWebProc")]
            series.append((elapsed, total(a, 1), sum(v[1] for v in web), total(b, 1),
                           total(a, 3), sum(v[3] for v in web), total(b, 3)))
            if elapsed + 10 > span + 1:
                break
            if cpu_none is None and span >= opts.idle_seconds:
                cpu_none = idle_cpu(roots, opts.idle_seconds)
                continue
            time.sleep(max(0.0, 10 - (time.monotonic() - t0 - elapsed)))
        if cpu_none is None:
            cpu_none = idle_cpu(roots, opts.idle_seconds)
        last = [s for s in series if s[0] >= series[-1][0] - span / 3]
        rows.append(("idle CPU, app + WebKit, no window (ticks), %% of a core",
                     cpu_none[roots[0]][0], cpu_none[roots[1]][0], "%"))
        rows.append(("idle CPU, app + WebKit, no window (schedstat), %% of a core",
                     cpu_none[roots[0]][1], cpu_none[roots[1]][1], "%"))
        rows.append(("PSS, no window, start of span", mb(series[0][1]), mb(series[0][3]), "MB"))
        rows.append(("anonymous PSS, no window, start of span", mb(series[0][4]),
                     mb(series[0][6]), "MB"))
        rows.append(("anonymous PSS growth over the span (%.1f min)" % (series[-1][0] / 60),
                     mb(series[-1][4] - series[0][4]), mb(series[-1][6] - series[0][6]), "MB"))
        rows.append(("anonymous PSS growth over the last third of the span",
                     mb(last[-1][4] - last[0][4]), mb(last[-1][6] - last[0][6]), "MB"))
        rows.append(("web process anonymous PSS growth over the span",
                     mb(series[-1][5] - series[0][5]), None, "MB"))

        # The panel, opened as the user opens it.
        note("panel open")
        panel_ok = probe(opts.probe, "tray-click", "kiv") and \
            probe(opts.probe, "wait-shown", "panel", "30")
        if panel_ok:
            time.sleep(5)
            a = set_memory(app.proc.pid)
            b = set_memory(bare.pid)
            details.append("panel open, PSS/USS MB: app: %s; bare: %s" % (breakdown(a), breakdown(b)))
            rows.append(("PSS, panel open (%d processes)" % len(a), mb(total(a, 1)),
                         mb(total(b, 1)), "MB"))
            rows.append(("USS, panel open", mb(total(a, 2)), mb(total(b, 2)), "MB"))
            cpu_panel = idle_cpu(roots, opts.idle_seconds)
            rows.append(("idle CPU, panel open (ticks), %% of a core",
                         cpu_panel[roots[0]][0], cpu_panel[roots[1]][0], "%"))
            rows.append(("idle CPU, panel open (schedstat), %% of a core",
                         cpu_panel[roots[0]][1], cpu_panel[roots[1]][1], "%"))

            # A chat window from the panel's shortcut, then the panel again
            # beside it.
            note("chat window open")
            probe(opts.probe, "keys", "Control_L", "Shift_L", "n")
            chat_ok = probe(opts.probe, "wait-shown", "chat-1", "60")
            if chat_ok:
                time.sleep(5)
                probe(opts.probe, "tray-click", "kiv")
                probe(opts.probe, "wait-shown", "panel", "30")
                time.sleep(5)
                a = set_memory(app.proc.pid)
                b = set_memory(bare.pid)
                webs = sum(1 for v in a.values() if v[0].startswith("WebKitWebProc"))
                details.append("panel + chat, PSS/USS MB: app: %s" % breakdown(a))
                rows.append(("PSS, panel + chat window (%d processes, %d web)" % (len(a), webs),
                             mb(total(a, 1)), mb(total(b, 1)), "MB"))
                rows.append(("USS, panel + chat window", mb(total(a, 2)), mb(total(b, 2)), "MB"))
    finally:
        complaints = app.quit()
        bare.terminate()
        try:
            bare.wait(10)
        except subprocess.TimeoutExpired:
            bare.kill()

    rows.append(("GTK/GDK/GLib warnings and criticals in the app's stderr",
                 float(len(complaints)), None, ""))
    print()
    print("| figure | kiv-app | bare window | ratio |")
    print("|---|---|---|---|")
    for figure, value, reference, unit in rows:
        fmt = "%.2f" if unit == "%" else "%.1f"
        v = (fmt % value) + (" " + unit if unit else "")
        if reference is None:
            print("| %s | %s | — | — |" % (figure.replace("%%", "%"), v))
            continue
        r = (fmt % reference) + (" " + unit if unit else "")
        ratio = "%.2f ×" % (value / reference) if reference > 0 else "—"
        print("| %s | %s | %s | %s |" % (figure.replace("%%", "%"), v, r, ratio))
    print()
    print("memory series, MB (s: app PSS/anonymous, its web process PSS/anonymous, "
          "bare PSS/anonymous): " + ", ".join(
              "%d: %.0f/%.1f %.0f/%.1f %.0f/%.1f" % (s[0], mb(s[1]), mb(s[4]), mb(s[2]), mb(s[5]),
                                                    mb(s[3]), mb(s[6])) for s in series))
    for line in details:
        print(line)
    for line in complaints[:10]:
        print("stderr: " + line)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Measures kiv-app and prints one table: every figure beside its target and
the reference measured in the same run. bench/run builds the programs and
calls this; the figures report, they never gate anything.

    table.py --build <build folder> [--idle-seconds 60] [--repetitions 5]
             [--skip-process]

In-process figures come from the Google Benchmark programs (the median of
the repetitions). Whole-process figures run kiv-testhost, the whole app on
the headless backend, in a temporary world with the fake assistant as its
hub (tests/fakes), and read the processes' CPU time and memory from /proc.
"""

import argparse
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
FAKES = SOURCE / "tests" / "fakes"
PYTHON = "/usr/bin/python3"
TICKS = os.sysconf("SC_CLK_TCK")


def note(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- in process

def gbench(binary, repetitions):
    """{benchmark name: median real time in microseconds}"""
    if not binary.exists():
        return {}
    note("running " + binary.name)
    out = subprocess.run(
        [str(binary), "--benchmark_format=json",
         "--benchmark_repetitions=%d" % repetitions,
         "--benchmark_report_aggregates_only=true",
         # Runs of different benchmarks take turns, so a slow spell of the
         # machine does not land on one of them only.
         "--benchmark_enable_random_interleaving=true"],
        check=False, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        data = json.loads(out.stdout)
    except json.JSONDecodeError:
        note(binary.name + " gave no results")
        return {}
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    figures = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            note("%s: %s" % (b["name"], b.get("error_message", "failed")))
            continue
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"]
        if name.endswith("/manual_time"):
            name = name[: -len("/manual_time")]
        figures[name] = b["real_time"] * scale[b["time_unit"]]
    return figures


# ------------------------------------------------------------- whole process

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def health(port):
    """The /health answer's bytes, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    return data
                data += piece
    except OSError:
        return None


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def memory_mib(pid, key="VmRSS"):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")


class World:
    """Temporary home, app folder, XDG folders and a fake assistant checkout."""

    def __init__(self, run_hub=True, hub=True):
        self.root = Path(tempfile.mkdtemp(prefix="kiv-bench-"))
        self.home = self.root / "home"
        self.app = self.root / "app"
        self.runtime = self.root / "runtime"
        self.xdg = self.root / "xdg"
        self.checkout = self.root / "checkout"
        self.hub_data = self.root / "hub-data"
        for d in (self.home, self.app, self.xdg / "data", self.xdg / "state",
                  self.xdg / "config", self.hub_data):
            d.mkdir(parents=True)
        self.runtime.mkdir(mode=0o700)
        shutil.copytree(FAKES / "kiv_core", self.checkout / "kiv_core")
        self.port = free_port()
        settings = {
            "sleep_mode": "keep_awake_on_ac",
            "run_hub": run_hub,
            "hub": {"python": PYTHON, "kiv_home": str(self.checkout),
                    "data_dir": str(self.hub_data), "port": self.port, "path": None,
                    "env": {}} if hub else {},
            # The daily check would reach for the network a minute in.
            "check_updates": False,
        }
        (self.app / "settings.json").write_text(json.dumps(settings, indent=2) + "\n")

    def env(self):
        return {
            "HOME": str(self.home), "KIV_APP_HOME": str(self.app),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "XDG_DATA_HOME": str(self.xdg / "data"), "XDG_STATE_HOME": str(self.xdg / "state"),
            "XDG_CONFIG_HOME": str(self.xdg / "config"), "PATH": "/usr/local/bin:/usr/bin:/bin",
        }

    def kill_fake_processes(self):
        pids = self.checkout / "kiv_fake.pids"
        if pids.exists():
            for line in pids.read_text().split():
                try:
                    if os.readlink("/proc/%s/cwd" % line) == str(self.checkout):
                        os.kill(int(line), signal.SIGKILL)
                except (OSError, ValueError):
                    pass

    def remove(self):
        self.kill_fake_processes()
        shutil.rmtree(self.root, ignore_errors=True)


class Host:
    """kiv-testhost over its line protocol."""

    def __init__(self, binary, world):
        self.log = open(world.root / "host-stderr.log", "w")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [str(binary), "--instance-dir", str(world.runtime / "instance")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
            env=world.env(), cwd=str(world.root))
        self.buffer = b""

    def line(self, limit=30.0):
        end = time.monotonic() + limit
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buffer:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError("kiv-testhost said nothing for %.0f s" % limit)
            piece = os.read(fd, 65536)
            if not piece:
                raise RuntimeError("kiv-testhost ended")
            self.buffer += piece
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode()

    def ready(self):
        """Seconds from the start to the ready line."""
        while True:
            text = self.line()
            if text.startswith("ready "):
                return time.monotonic() - self.started

    def request(self, text):
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        while True:
            answer = self.line()
            if answer.startswith("ok "):
                return json.loads(answer[3:])
            if answer.startswith("err "):
                raise RuntimeError("%s: %s" % (text, answer[4:]))

    def quit(self):
        """Seconds from the quit request to the end of the process."""
        t = time.monotonic()
        self.proc.stdin.write(b"quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=60)
        return time.monotonic() - t

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def wait_hub_up(host, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        reply = host.request("invoke panel snapshot")
        hub = reply.get("body", {}).get("hub", {}) if reply.get("ok") else {}
        if hub.get("state") == "up" and hub.get("pid"):
            return int(hub["pid"])
        time.sleep(0.2)
    raise RuntimeError("the hub did not come up")


def startup_times(binary, runs, hub):
    times = []
    for _ in range(runs):
        world = World(run_hub=hub, hub=hub)
        host = None
        try:
            host = Host(binary, world)
            times.append(host.ready())
            host.quit()
        finally:
            if host:
                host.kill()
            world.remove()
    return times


def process_spawn_times(runs):
    times = []
    for _ in range(runs):
        t = time.monotonic()
        subprocess.run(["/bin/true"], check=True)
        times.append(time.monotonic() - t)
    return times


def status_command_times(runs):
    """`kiv hub status --json` of the fake assistant, run on its own."""
    world = World()
    env = {"HOME": str(world.home), "KIV_HOME": str(world.checkout),
           "KIV_DATA_DIR": str(world.hub_data), "KIV_HUB_PORT": str(world.port),
           "PATH": "/usr/bin:/bin"}
    times = []
    try:
        for _ in range(runs):
            t = time.monotonic()
            subprocess.run([PYTHON, "-m", "kiv_core", "hub", "status", "--json"],
                           cwd=str(world.checkout), env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append(time.monotonic() - t)
    finally:
        world.remove()
    return times


def hub_stop_times(runs):
    """The fake hub's own stop: SIGTERM to its exit, started on its own."""
    times = []
    for _ in range(runs):
        world = World()
        env = {"HOME": str(world.home), "KIV_HOME": str(world.checkout),
               "KIV_DATA_DIR": str(world.hub_data), "KIV_HUB_PORT": str(world.port),
               "PATH": "/usr/bin:/bin"}
        proc = subprocess.Popen([PYTHON, "-m", "kiv_core", "hub", "run"], cwd=str(world.checkout),
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 20
            while health(world.port) is None and time.monotonic() < end:
                time.sleep(0.02)
            t = time.monotonic()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
            times.append(time.monotonic() - t)
        finally:
            if proc.poll() is None:
                proc.kill()
            world.remove()
    return times


def whole_process(binary, idle_seconds):
    out = {}
    note("start-up to the first snapshot, 7 starts with the hub and 7 without")
    out["startup"] = statistics.median(startup_times(binary, 7, hub=True))
    out["startup_bare"] = statistics.median(startup_times(binary, 7, hub=False))
    out["status_command"] = statistics.median(status_command_times(7))
    out["spawn"] = statistics.median(process_spawn_times(7))
    note("the fake hub's own stop, 3 stops")
    out["hub_stop"] = statistics.median(hub_stop_times(3))

    world = World()
    host = None
    sleeper = None
    try:
        host = Host(binary, world)
        host.ready()
        hub_pid = wait_hub_up(host)
        # Let the start's own work (first probes, first ticks) pass.
        time.sleep(3)
        note("idle cost over %d s with the hub up" % idle_seconds)
        sleeper = subprocess.Popen(["sleep", str(idle_seconds + 30)])
        pids = {"app": host.proc.pid, "hub": hub_pid, "sleep": sleeper.pid}
        t0 = time.monotonic()
        before = {k: cpu_seconds(p) for k, p in pids.items()}
        time.sleep(idle_seconds)
        after = {k: cpu_seconds(p) for k, p in pids.items()}
        elapsed = time.monotonic() - t0
        for k, p in pids.items():
            out["cpu_" + k] = 100.0 * (after[k] - before[k]) / elapsed
            out["rss_" + k] = memory_mib(p)
        out["hwm_app"] = memory_mib(host.proc.pid, "VmHWM")
        out["idle_seconds"] = elapsed
        note("quit with the hub running")
        out["quit"] = host.quit()
        out["hub_left"] = os.path.exists("/proc/%d" % hub_pid)
    finally:
        if sleeper:
            sleeper.kill()
            sleeper.wait()
        if host:
            host.kill()
        world.remove()
    return out


# --------------------------------------------------------------------- table

def us(v):
    return "%.1f µs" % v if v >= 1 else "%.2f µs" % v


def ms(v):
    return "%.1f ms" % (v * 1e3)


def verdict(ok):
    if ok is None:
        return "-"
    return "met" if ok else "MISSED"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--skip-process", action="store_true")
    args = ap.parse_args()
    build = Path(args.build).resolve()

    snap = gbench(build / "bench" / "kiv_bench", args.repetitions)
    disp = gbench(build / "bench" / "kiv_dispatch_bench", args.repetitions)
    share = gbench(build / "bench" / "kiv_dispatch_share_bench", args.repetitions)
    probe = gbench(build / "bench" / "kiv_probe_bench", args.repetitions)
    search = gbench(build / "bench" / "kiv_wizard_search_bench", args.repetitions)
    host = build / "tests" / "testhost" / "kiv-testhost"
    proc = None
    if not args.skip_process and host.exists():
        try:
            proc = whole_process(host, args.idle_seconds)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            note("whole-process figures failed: %s" % e)

    rows = []

    def row(figure, measured, target, reference, ok):
        rows.append((figure, measured, target, reference, verdict(ok)))

    bs = snap.get("BM_BuildAndSerializeSnapshot")
    row("snapshot: build + serialise", us(bs) if bs else "n/a", "≤ 20 µs",
        "build %s, serialise %s" % (us(snap["BM_BuildSnapshot"]), us(snap["BM_SerializeSnapshot"]))
        if "BM_BuildSnapshot" in snap and "BM_SerializeSnapshot" in snap else "n/a",
        bs <= 20 if bs else None)
    own = share.get("BM_DispatchSnapshotOnMainThread")
    rt = disp.get("BM_DispatchSnapshotRoundTrip")
    row("`snapshot` round trip, on the main thread", us(own) if own else "n/a", "≤ 10 µs",
        "its body (build + serialise) %s" % us(bs) if bs else "n/a", own <= 10 if own else None)
    row("`snapshot` round trip, test host's driver", us(rt) if rt else "n/a", "(reference)",
        "+ two thread hand-offs the desktop does not make", None)
    for peer, label in (("fake_hub", "fake hub"), ("canned", "canned in-process server")):
        p = probe.get("BM_ProbeHealth/" + peer)
        b = probe.get("BM_BareSocketHealth/" + peer)
        ratio = p / b if p and b else None
        row("hub probe /health, %s" % label, "%s (%.2f×)" % (us(p), ratio) if ratio else "n/a",
            "≤ 1.5× bare", "bare socket %s" % us(b) if b else "n/a",
            ratio <= 1.5 if ratio else None)
    for name, label in (("BM_InstallCandidates", "installation search's candidates"),
                        ("BM_FindUv", "uv search"), ("BM_ChildPathValue", "wizard child's PATH")):
        big, small = search.get(name + "/20000"), search.get(name + "/1250")
        growth = big / 16 / small if big and small else None
        row("%s, 20,000 search folders" % label,
            "%s (%.2f× per folder)" % (ms(big / 1e6), growth) if growth else "n/a",
            "≤ 1.5× per folder", "1,250 folders %s" % ms(small / 1e6) if small else "n/a",
            growth <= 1.5 if growth else None)
    if proc:
        row("idle CPU, %d s, hub up" % round(proc["idle_seconds"]),
            "%.3f %% of a core" % proc["cpu_app"], "≤ 0.2 %",
            "sleep %.3f %%, fake hub %.3f %%" % (proc["cpu_sleep"], proc["cpu_hub"]),
            proc["cpu_app"] <= 0.2)
        row("idle resident memory (app)", "%.1f MiB (peak %.1f)" % (proc["rss_app"], proc["hwm_app"]),
            "≤ 15 MiB", "sleep %.1f MiB, fake hub %.1f MiB" % (proc["rss_sleep"], proc["rss_hub"]),
            proc["rss_app"] <= 15)
        row("start-up to the first snapshot, hub set up", ms(proc["startup"]), "≤ 50 ms",
            "its hub status command alone %s" % ms(proc["status_command"]),
            proc["startup"] <= 0.05)
        row("start-up to the first snapshot, no hub", ms(proc["startup_bare"]), "≤ 50 ms",
            "spawn + exit of /bin/true %s" % ms(proc["spawn"]), proc["startup_bare"] <= 0.05)
        bound = proc["hub_stop"] + 0.1
        row("quit with the hub running", ms(proc["quit"]) + ("" if not proc["hub_left"] else ", hub LEFT"),
            "≤ hub's stop + 100 ms", "the fake hub's own stop %s" % ms(proc["hub_stop"]),
            proc["quit"] <= bound and not proc["hub_left"])
    elif not args.skip_process:
        row("whole-process figures", "n/a", "", "kiv-testhost missing or failed (see above)", None)

    head = ("figure", "measured", "target", "reference (same run)", "")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    print()
    print("kiv-app benchmarks: %s, %d CPUs, load %.1f" % (
        time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), os.getloadavg()[0]))
    for r in [head] + rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    missed = [r[0] for r in rows if r[4] == "MISSED"]
    if missed:
        print("missed: " + "; ".join(missed))


if __name__ == "__main__":
    main()

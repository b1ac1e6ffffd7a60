"""``version``: the version probe, ``kiv-core <version>`` on one line.

Steering, section "version" of kiv_fake.json:

- "version" (text, default "0.9.0"): the version after "kiv-core ".
- "stdout" (text): printed instead of the version line, as it is.
- "stderr" (text): written to standard error, as it is.
- "exit_code" (int, default 0): the exit code.
- "sleep_s" (number): waits this long before answering (a hanging probe).
- "holder_s" (number): leaves a child behind that keeps standard output and
  error open this long after the probe itself has exited.
- "signal" (int): ends by this signal instead of exiting.
- "count_file" (text): a file (relative to the checkout) that gets one line
  per run, so a test can tell whether the probe ran.
"""

import os
import signal
import subprocess
import sys
import time

from . import config


def main(argv: list) -> int:
    if argv:
        sys.stderr.write("usage: python -m kiv_core version\n")
        return 2
    steer = config.section("version")
    if steer.get("count_file"):
        with open(os.path.join(config.checkout(), steer["count_file"]), "a", encoding="utf-8") as f:
            f.write("%d\n" % os.getpid())
    if steer.get("sleep_s"):
        time.sleep(float(steer["sleep_s"]))
    if steer.get("holder_s"):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import time; time.sleep(%f)" % float(steer["holder_s"])]
        )
        config.record_pid(holder.pid)
    if "stderr" in steer:
        sys.stderr.write(steer["stderr"])
        sys.stderr.flush()
    if "stdout" in steer:
        sys.stdout.write(steer["stdout"])
    else:
        sys.stdout.write("kiv-core %s\n" % steer.get("version", "0.9.0"))
    sys.stdout.flush()
    if steer.get("signal"):
        os.kill(os.getpid(), int(steer["signal"]))
        time.sleep(5)
    return int(steer.get("exit_code", 0))

"""``setup status --json``: the setup status the wizard reads.

Steering, section "setup_status" of kiv_fake.json:

- "exit_code" (int, default 0): the exit code.
- "stdout" (text): printed instead of the status object, as it is.
- "stderr" (text): written to standard error, as it is.
- "sleep_s" (number): waits this long before answering.
- "features" (list): the status object's "features" (default two).

By default it prints one JSON object with "protocol", "lang", "features"
and "kiv_home" and exits 0.
"""

import json
import os
import sys
import time

from . import config


def main(argv: list, lang: str) -> int:
    if argv != ["--json"]:
        sys.stderr.write("usage: python -m kiv_core setup status --json\n")
        return 2
    steer = config.section("setup_status")
    if steer.get("sleep_s"):
        time.sleep(float(steer["sleep_s"]))
    if "stderr" in steer:
        sys.stderr.write(steer["stderr"])
        sys.stderr.flush()
    if "stdout" in steer:
        sys.stdout.write(steer["stdout"])
    else:
        features = steer.get(
            "features",
            [{"id": "telegram", "installed": False}, {"id": "guard", "installed": True}],
        )
        status = {
            "protocol": 1,
            "lang": lang,
            "features": features,
            "kiv_home": os.environ.get("KIV_HOME"),
        }
        sys.stdout.write(json.dumps(status) + "\n")
    sys.stdout.flush()
    return int(steer.get("exit_code", 0))

"""The test's steering file and the places every command shares.

The file is "kiv_fake.json" in the checkout folder (KIV_HOME, or the working
folder), a JSON object with one section per command group, for example::

    {"run": {"exit_after_s": 0.2, "exit_code": 3},
     "status": {"prefix": "warning: old config\\n"},
     "http": {"health_pid": 4242},
     "guard": {"refuse_403_times": 1}}

Missing file or keys mean the faithful default behaviour. The file is read
again whenever a command needs a setting, so a test may change it while a
hub runs.
"""

import json
import os

CONFIG_NAME = "kiv_fake.json"
PIDS_NAME = "kiv_fake.pids"


def checkout() -> str:
    return os.environ.get("KIV_HOME") or os.getcwd()


def load() -> dict:
    try:
        with open(os.path.join(checkout(), CONFIG_NAME), "r", encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def section(name: str) -> dict:
    value = load().get(name)
    return value if isinstance(value, dict) else {}


def record_pid(pid: int = 0) -> None:
    """Notes a process of the fake, so the test can kill what is left."""
    try:
        with open(os.path.join(checkout(), PIDS_NAME), "a", encoding="utf-8") as f:
            f.write("%d\n" % (pid or os.getpid()))
    except OSError:
        pass


def data_dir() -> str:
    explicit = os.environ.get("KIV_DATA_DIR")
    if explicit:
        return explicit
    return os.path.join(os.environ.get("HOME", ""), ".local", "share", "kiv")


def hub_dir() -> str:
    return os.path.join(data_dir(), "hub")


def lock_path() -> str:
    return os.path.join(hub_dir(), "hub.lock")


def token_path() -> str:
    return os.path.join(hub_dir(), "control.token")


def state_path() -> str:
    return os.path.join(hub_dir(), "state.json")


def port() -> int:
    text = os.environ.get("KIV_HUB_PORT")
    if text:
        return int(text)
    return int(section("run").get("port", 8765))

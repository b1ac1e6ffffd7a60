"""Entry point: ``python -m kiv_core <command> ...``."""

import sys

from . import config, hub


def usage() -> int:
    sys.stderr.write("usage: python -m kiv_core hub (run | status --json | stop)\n")
    return 2


def main(argv: list) -> int:
    config.record_pid()
    if not argv:
        return usage()
    if argv[0] == "hub":
        return hub.main(argv[1:])
    return usage()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

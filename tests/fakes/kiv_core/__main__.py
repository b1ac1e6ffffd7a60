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
    # The wizard's children put "--lang en|tr" before the command.
    lang = "en"
    if len(argv) >= 2 and argv[0] == "--lang":
        lang, argv = argv[1], argv[2:]
        if not argv:
            return usage()
    if argv[:2] == ["setup", "status"]:
        from . import status

        return status.main(argv[2:], lang)
    if argv[:1] == ["interactive"]:
        from . import interactive

        return interactive.main(argv[1:], lang)
    if argv[:2] in (["setup", "install"], ["setup", "run"], ["telegram", "pair"]) or argv[:3] == [
        "net",
        "spine",
        "deploy",
    ]:
        from . import steps

        return steps.main(argv, lang)
    if argv[:1] == ["version"]:
        from . import version

        return version.main(argv[1:])
    if argv[:1] == ["tui"]:
        from . import tui

        return tui.main(argv[1:])
    if argv[0] == "hub":
        return hub.main(argv[1:])
    return usage()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

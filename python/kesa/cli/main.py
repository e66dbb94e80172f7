"""The entry point: parses the command line and runs one subcommand. The subcommands' modules
(and rich) are imported only once a command runs, so `kesa --help` starts at once. Exit status
0 on success, 1 when the command failed (the reason on standard error), 2 for a usage error or
a command that is not supported yet."""

from __future__ import annotations

import argparse
import importlib
import sys
from typing import Any, Callable, Optional, Sequence

from kesa.cli.errors import CommandError, DataError


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return value


def _non_negative(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(
        prog="kesa", description="Index, search and inspect kesa index files.")
    commands = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    index = commands.add_parser(
        "index", help="index a file of JSON documents",
        description="Index JSON lines (plain, .gz, .xz, .zst) or a JSON array; - reads standard "
                    "input. A missing index file is created (with --mapping if given).")
    index.add_argument("index", metavar="FILE.kesa")
    index.add_argument("data", metavar="DATA")
    index.add_argument("--mapping", metavar="M.json", help="mapping of a new index (JSON file)")
    index.add_argument("--batch", type=_positive, default=5000, metavar="N",
                       help="documents per bulk call (default 5000)")
    index.add_argument("--id-field", metavar="F", help="use the value of field F as the _id")
    index.add_argument("--on-error", choices=("skip", "stop"), default="stop",
                       help="on a bad line: report and skip it, or stop (default)")
    index.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                       help="show a progress bar (default: when standard error is a terminal)")
    index.set_defaults(run="indexing.index_file")

    search = commands.add_parser(
        "search", help="search an index",
        description="QUERY is a JSON request or query, or plain words matched against every "
                    "text field.")
    search.add_argument("index", metavar="FILE.kesa")
    search.add_argument("query", metavar="QUERY")
    search.add_argument("--size", type=_non_negative, default=10, metavar="N")
    search.add_argument("--json", action="store_true", help="print the results as JSON")
    search.set_defaults(run="searching.search")

    stats = commands.add_parser("stats", help="segments, blocks and mapping of an index")
    stats.add_argument("index", metavar="FILE.kesa")
    stats.add_argument("--json", action="store_true")
    stats.set_defaults(run="inspecting.stats")

    verify = commands.add_parser(
        "verify", help="check an index file in depth (exit status 1 when it finds problems)")
    verify.add_argument("index", metavar="FILE.kesa")
    verify.add_argument("--json", action="store_true", help="print the report as JSON")
    verify.set_defaults(run="inspecting.verify")

    analyze = commands.add_parser(
        "analyze", help="show the tokens an analyzer makes of a text",
        description="Use a built-in analyzer (--analyzer), or an analyzer of an index: its "
                    "field's (--index FILE --field F) or one named by --analyzer.")
    analyze.add_argument("text", metavar="TEXT")
    analyze.add_argument("--analyzer", metavar="A")
    analyze.add_argument("--index", metavar="FILE")
    analyze.add_argument("--field", metavar="F")
    analyze.add_argument("--json", action="store_true")
    analyze.set_defaults(run="inspecting.analyze")

    merge = commands.add_parser("merge", help="merge the segments of an index")
    merge.add_argument("index", metavar="FILE.kesa")
    merge.add_argument("--segments", type=_positive, default=1, metavar="N",
                       help="at most this many segments remain (default 1)")
    merge.set_defaults(run="inspecting.merge")
    return top


def _command(target: str) -> Callable[..., Any]:
    module, function = target.split(".")
    command: Callable[..., Any] = getattr(importlib.import_module(f"kesa.cli.{module}"), function)
    return command


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    from kesa.cli.output import Output

    out = Output(getattr(args, "progress", None))
    try:
        return int(_command(args.run)(args, out))
    except CommandError as error:
        out.error(str(error))
        return 1
    except (ValueError, OSError, DataError) as error:
        out.error(str(error))
        return 1
    except KeyboardInterrupt:
        out.error("interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())

"""The `kesa` command line: index, search, stats, analyze, merge and verify an index file."""

from kesa.cli.main import main

__all__ = ["main"]

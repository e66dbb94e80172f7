"""The failures a command reports as one line on standard error."""


class CommandError(Exception):
    """A failure the command reports as one line and exit status 1."""


class DataError(Exception):
    """A line or element of the data file that is not a JSON object."""

    def __init__(self, line: int, reason: str) -> None:
        # Line 0 stands for the file as a whole.
        super().__init__(f"line {line}: {reason}" if line else reason)
        self.line = line
        self.reason = reason

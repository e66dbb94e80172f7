"""`python -m kesa`: the kesa command line."""

import sys

from kesa.cli import main

sys.exit(main())

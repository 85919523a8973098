"""``python -m ozmi``: the same command-line tool as the ``ozmi`` script."""
from __future__ import annotations

import sys

from ozmi.cli import main

sys.exit(main())

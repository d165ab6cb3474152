"""``python -m quarnel.mcp``: the ``quarnel-mcp`` command."""

import sys

from quarnel.mcp import main

sys.exit(main())

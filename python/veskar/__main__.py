"""``python -m veskar``: the ``veskar`` command."""

import sys

from veskar.cli import main

if __name__ == "__main__":
    sys.exit(main())

"""``python -m velmora.fleet``: see `velmora.fleet.learner_command`."""

import sys

from velmora.fleet.learner_command import main

if __name__ == "__main__":
    sys.exit(main())

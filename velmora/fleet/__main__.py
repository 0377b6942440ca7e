"""``python -m velmora.fleet``: see `velmora.fleet.learner_command`."""

import sys

from velmora.fleet.learner_command import main

sys.exit(main())

"""korvane: an embedded, bitemporal knowledge-graph store."""

from _korvane import *  # noqa: F401,F403
from _korvane import __version__  # noqa: F401

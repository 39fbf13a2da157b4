"""korvane: an embedded, bitemporal knowledge-graph store."""

import _korvane
from _korvane import *  # noqa: F401,F403  (every registered name, in registration order)

__all__ = list(_korvane.__all__)

# A fork child is marked by the module itself, at the fork, when the store's threads
# ran in the parent (they do not survive the fork); a child of a parent that only
# imported korvane opens stores of its own.

"""korvane: an embedded, bitemporal knowledge-graph store."""

import os as _os

import _korvane
from _korvane import *  # noqa: F401,F403  (every registered name, in registration order)

__all__ = list(_korvane.__all__)

# A fork child inherits no worker threads; marking it makes every later call there fail
# at once instead of waiting forever on threads that exist only in the parent.
if hasattr(_os, "register_at_fork"):
    _os.register_at_fork(after_in_child=_korvane._mark_forked)

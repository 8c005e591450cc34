"""VelmoraDB: an embedded memory store for AI agents.

The engine lives in the native module ``_velmoradb_native``; this package re-exports its
public names.
"""

from . import _velmoradb_native as _native
from ._velmoradb_native import *  # noqa: F401,F403

__all__ = list(_native.__all__)
__version__ = _native.__version__

"""Approximate string matching and ranked retrieval.

Everything lives in the native module ``_sorvane``; this package re-exports
it, and is where pickles of the edit-operation records (whose module is
"sorvane") find their classes.
"""
import _sorvane
from _sorvane import *  # noqa: F401,F403

__all__ = list(_sorvane.__all__)

# Reported when the package runs without installed metadata of its own (from
# the source tree, or next to a build directory on PYTHONPATH).
_UNKNOWN_VERSION = "0+unknown"


def _installed_version():
    import importlib.metadata
    import os

    try:
        dist = importlib.metadata.distribution("sorvane")
        # Metadata of another copy (an installed package while this one runs
        # from the source tree) must not name this one's version.
        if os.path.samefile(dist.locate_file(os.path.join("sorvane", "__init__.py")), __file__):
            return dist.version
    except (importlib.metadata.PackageNotFoundError, OSError):
        pass
    return _UNKNOWN_VERSION


def __getattr__(name):
    # importlib.metadata takes longer to import than the whole native module,
    # so the version is looked up on first use rather than at import.
    if name == "__version__":
        version = _installed_version()
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

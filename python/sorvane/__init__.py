"""Approximate string matching and ranked retrieval.

Everything lives in the native module ``_sorvane``; this package re-exports
it, and is where pickles of the edit-operation records (whose module is
"sorvane") find their classes.
"""
import _sorvane
from _sorvane import *  # noqa: F401,F403

__all__ = list(_sorvane.__all__)

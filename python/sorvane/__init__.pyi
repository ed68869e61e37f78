from _sorvane import *
from _sorvane import __all__ as __all__

# From the installed distribution's metadata; "0+unknown" without it.
__version__: str

import importlib
import re
import subprocess
import sys

import pytest

import _sorvane
import sorvane
from registry import CLASSES, RECORD_CLASSES, REGISTRATION_ORDER


def test_registration_order_covers_all_names():
    assert len(REGISTRATION_ORDER) == 89 and len(set(REGISTRATION_ORDER)) == 89
    assert REGISTRATION_ORDER[0] == "Editop"
    assert REGISTRATION_ORDER[11] == "BM25Index"
    assert REGISTRATION_ORDER[-1] == "BKTree"
    assert sum(name in CLASSES for name in REGISTRATION_ORDER) == 13


def test_all_lists_what_exists_in_registration_order():
    names = _sorvane.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    # Every registered name is exported: a name dropped from registration
    # would otherwise pass as long as the rest kept their order.
    assert set(names) == set(REGISTRATION_ORDER)
    positions = [REGISTRATION_ORDER.index(n) for n in names]
    assert positions == sorted(positions)
    for name in names:
        assert getattr(_sorvane, name) is not None
    public = {n for n in dir(_sorvane) if not n.startswith("__")}
    assert public == set(names)


def test_module_attributes():
    assert _sorvane.__doc__ == ""
    assert _sorvane.__name__ == "_sorvane"
    for name in _sorvane.__all__:
        obj = getattr(_sorvane, name)
        expected = "sorvane" if name in RECORD_CLASSES else "_sorvane"
        assert obj.__module__ == expected, name


def test_function_docstrings_are_text_signatures():
    for name in _sorvane.__all__:
        if name in CLASSES:
            continue
        fn = getattr(_sorvane, name)
        first = fn.__doc__.split("\n", 1)[0] if fn.__doc__ else None
        # The interpreter strips the signature header from __doc__ and keeps it
        # as __text_signature__.
        assert fn.__text_signature__ is not None, name
        assert fn.__text_signature__.startswith("(")
        assert first is None or not first.startswith(name + "(")


def test_import_twice_returns_same_module():
    again = importlib.import_module("_sorvane")
    assert again is _sorvane
    assert _sorvane.__all__.count(_sorvane.__all__[0]) == 1


def test_package_reexports_everything():
    assert sorvane.__all__ == _sorvane.__all__
    for name in _sorvane.__all__:
        assert getattr(sorvane, name) is getattr(_sorvane, name)


def test_fresh_interpreter_imports_cleanly():
    out = subprocess.run([sys.executable, "-c", "import _sorvane, sys; print(len(_sorvane.__all__))"],
                         capture_output=True, text=True, check=True)
    assert int(out.stdout) == len(_sorvane.__all__)


class _QuietInitSubclass:
    """A mixin whose __init_subclass__ does not pass the call on."""

    def __init_subclass__(cls, **kwargs):
        pass


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_classes_refuse_subclassing(name):
    # Every interpreter, PyPy included, refuses the module's classes as
    # bases: the native code knows only their own layout.
    cls = getattr(_sorvane, name, None)
    if cls is None:
        pytest.skip(f"{name} is not in the module yet")
    # The interpreter names the type by its full name: dotted unless the
    # type was created without a module.
    full = cls.__name__ if cls.__module__ == "builtins" else f"{cls.__module__}.{cls.__name__}"
    message = f"type '{full}' is not an acceptable base type"
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        class Derived(cls):
            pass
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        type("Derived", (cls,), {})
    # A mixin that swallows __init_subclass__ does not get past either.
    try:
        derived = type("Derived", (_QuietInitSubclass, cls), {})
    except TypeError as e:
        assert str(e) == message
    else:
        with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
            cls.__new__(derived)

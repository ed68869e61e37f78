"""The installed package: its version, its stubs and its metadata."""
import importlib.metadata
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import sorvane

PACKAGE_DIR = pathlib.Path(sorvane.__file__).resolve().parent


def _own_distribution():
    """The distribution whose files hold this copy of the package, or None (the source tree on PYTHONPATH)."""
    try:
        dist = importlib.metadata.distribution("sorvane")
    except importlib.metadata.PackageNotFoundError:
        return None
    installed = pathlib.Path(dist.locate_file("sorvane/__init__.py"))
    return dist if installed.exists() and installed.resolve() == PACKAGE_DIR / "__init__.py" else None


def test_version_is_the_installed_distributions():
    dist = _own_distribution()
    expected = dist.version if dist is not None else "0+unknown"
    assert sorvane.__version__ == expected
    assert sorvane.__version__ is sorvane.__version__


def test_a_copy_without_its_own_metadata_does_not_take_anothers(tmp_path):
    # An installed sorvane must not lend its version to a copy run from
    # elsewhere (a source tree on PYTHONPATH beside an installed package).
    shutil.copytree(PACKAGE_DIR, tmp_path / "sorvane", ignore=shutil.ignore_patterns("__pycache__"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    out = subprocess.run([sys.executable, "-c", "import sorvane; print(sorvane.__file__); print(sorvane.__version__)"],
                         capture_output=True, text=True, env=env, check=True, cwd=tmp_path)
    where, version = out.stdout.split()
    assert pathlib.Path(where).resolve() == tmp_path / "sorvane" / "__init__.py"
    assert version == "0+unknown"


def test_unknown_attributes_still_raise():
    assert not hasattr(sorvane, "no_such_name")
    with pytest.raises(AttributeError, match="module 'sorvane' has no attribute 'no_such_name'"):
        sorvane.no_such_name
    assert "__version__" not in sorvane.__all__


def test_the_distribution_carries_stubs_license_and_metadata():
    dist = _own_distribution()
    if dist is None:
        pytest.skip("sorvane runs from a source tree, without installed metadata")
    files = {str(f) for f in dist.files}
    for name in ("sorvane/__init__.pyi", "sorvane/py.typed", "_sorvane-stubs/__init__.pyi"):
        assert name in files
        assert pathlib.Path(dist.locate_file(name)).is_file(), name
    license_file = f"sorvane-{dist.version}.dist-info/LICENSE"
    assert license_file in files
    assert pathlib.Path(dist.locate_file(license_file)).read_text().startswith("MIT License")
    meta = dist.metadata
    assert meta["Requires-Python"]
    classifiers = meta.get_all("Classifier")
    for c in ("License :: OSI Approved :: MIT License", "Programming Language :: Python :: 3.11",
              "Programming Language :: Python :: 3.9", "Programming Language :: Python :: Implementation :: CPython",
              "Programming Language :: Python :: Implementation :: PyPy", "Typing :: Typed"):
        assert c in classifiers


def test_requires_python_admits_the_running_interpreter():
    dist = _own_distribution()
    if dist is None:
        pytest.skip("sorvane runs from a source tree, without installed metadata")
    packaging_specifiers = pytest.importorskip("packaging.specifiers")
    spec = packaging_specifiers.SpecifierSet(dist.metadata["Requires-Python"])
    assert ".".join(map(str, sys.version_info[:3])) in spec
    # The field admits what CI runs and no other minor version of the
    # interpreters it runs.
    assert "3.10.0" not in spec and "3.12.0" not in spec and "3.8.10" not in spec

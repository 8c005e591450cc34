import pathlib

import pytest

import velmoradb
from velmoradb import _velmoradb_native as native

EXCEPTIONS = [
    "Backpressure",
    "CorrectionDeferredDuringReembed",
    "BatchDeferredDuringReembed",
    "IdempotencyConflict",
    "InvalidIdempotencyKey",
    "ProvenanceInconsistent",
    "RecallContended",
    "PackEmbedderMismatch",
    "PackAlreadyMounted",
    "PackSignatureInvalid",
]


def test_module_is_stable_abi_build():
    path = pathlib.Path(native.__file__)
    assert path.name.endswith(".abi3.so"), path.name
    # Imported from the installed package, not from the source tree.
    assert "site-packages" in str(path) or "dist-packages" in str(path)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(name):
    exc = getattr(velmoradb, name)
    assert issubclass(exc, RuntimeError)
    assert exc.__module__ == "velmoradb"
    assert exc.__name__ == name
    assert exc.__doc__ and len(exc.__doc__) > 40
    with pytest.raises(RuntimeError) as info:
        raise exc("boom")
    assert str(info.value) == "boom"
    assert info.value.args == ("boom",)


def test_all_lists_exceptions_in_order():
    names = [n for n in native.__all__ if n in EXCEPTIONS]
    assert names == EXCEPTIONS
    assert "ConnectionProxy" not in dir(native)
    assert "CursorProxy" not in dir(native)


def test_reimport_shares_exception_types():
    import importlib
    import sys

    first = native.Backpressure
    saved = sys.modules.pop("velmoradb._velmoradb_native")
    try:
        again = importlib.import_module("velmoradb._velmoradb_native")
        assert again is not saved
        assert again.Backpressure is first
        assert list(again.__all__) == list(saved.__all__)
    finally:
        sys.modules["velmoradb._velmoradb_native"] = saved


def test_one_version_for_package_module_and_build():
    import importlib.metadata
    import re

    cmake = (pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    built = re.search(r"project\(velmoradb VERSION ([0-9]+\.[0-9]+\.[0-9]+)", cmake)
    assert built, "CMakeLists.txt names the project version"
    assert native.__version__ == built.group(1)
    assert velmoradb.__version__ == native.__version__
    assert importlib.metadata.version("velmoradb") == native.__version__

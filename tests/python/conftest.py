"""Fixtures the Python tests share. Plain helpers (SQL through `_conn`, polling, the test
vector, the writer that waits out Backpressure) live in store_support.py, which tests import.

The environment variable below is set before any test imports velmoradb: the native module adds
its test seams (`_set_worker_fault_for_test`, `_allow_store_schema_changes_for_test`) only when
it is present at import."""

import os

os.environ["VELMORADB_TEST_SEAMS"] = "1"

import pytest  # noqa: E402

from velmoradb import VelmoraDB  # noqa: E402

# The width of a `db` store in a test module that sets no DIM of its own: the built-in model's,
# so that record_text and recall with a query text work without a download.
DEFAULT_DIM = 64


@pytest.fixture
def db(request):
    """A store in memory as wide as the test module's DIM (DEFAULT_DIM when it sets none),
    closed when the test ends."""
    d = VelmoraDB(":memory:", embedding_dim=getattr(request.module, "DIM", DEFAULT_DIM))
    yield d
    d.close()

"""Fixtures the Python tests share. Plain helpers (SQL through `_conn`, polling, the test
vector, the writer that waits out Backpressure) live in store_support.py, which tests import."""

import pytest

from velmoradb import VelmoraDB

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

"""A first look at VelmoraDB from Python."""

import velmoradb

print("velmoradb", velmoradb.__version__)
print("public names:", ", ".join(velmoradb.__all__))
try:
    raise velmoradb.Backpressure("ingest queue full (10000 pending ops, max=10000); retry after 100ms")
except RuntimeError as exc:
    print(f"{type(exc).__module__}.{type(exc).__name__}: {exc}")

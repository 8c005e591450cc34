"""Set before any test imports velmoradb: the native module adds its test seams
(`_set_worker_fault_for_test`, `_allow_store_schema_changes_for_test`) only when this variable
is present at import."""

import os

os.environ["VELMORADB_TEST_SEAMS"] = "1"

# Generated from src/py_engine/py_table.cpp by `python3 tools/gen_stubs.py`; do not edit by hand.
from . import _velmoradb_native as _velmoradb_native
from ._velmoradb_native import (
    VelmoraDB as VelmoraDB,
    TenantManager as TenantManager,
    Backpressure as Backpressure,
    CorrectionDeferredDuringReembed as CorrectionDeferredDuringReembed,
    BatchDeferredDuringReembed as BatchDeferredDuringReembed,
    IdempotencyConflict as IdempotencyConflict,
    InvalidIdempotencyKey as InvalidIdempotencyKey,
    ProvenanceInconsistent as ProvenanceInconsistent,
    RecallContended as RecallContended,
    PackEmbedderMismatch as PackEmbedderMismatch,
    PackAlreadyMounted as PackAlreadyMounted,
    PackSignatureInvalid as PackSignatureInvalid,
    Trigger as Trigger,
    check_decay_triggers as check_decay_triggers,
    check_consolidation_triggers as check_consolidation_triggers,
    check_all_triggers as check_all_triggers,
    consolidate as consolidate,
    find_consolidation_candidates as find_consolidation_candidates,
    consolidate_cluster as consolidate_cluster,
    summarize_cluster as summarize_cluster,
    _cosine_similarity as _cosine_similarity,
    tuning_fingerprint as tuning_fingerprint,
    _extractive_summary as _extractive_summary,
    _find_clusters as _find_clusters,
)

__version__: str
__all__: list[str]

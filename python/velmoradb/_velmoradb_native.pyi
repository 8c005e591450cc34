# Generated from src/py_engine/py_table.cpp by `python3 tools/gen_stubs.py`; do not edit by hand.
from collections.abc import Sequence
from typing import Any, Literal, NotRequired, Protocol, TypeAlias, TypedDict, final, overload

__version__: str

class _SupportsArray(Protocol):
    """An array object such as a numpy.ndarray of floats."""
    def __array__(self, *args: Any, **kwargs: Any) -> Any: ...

# An embedding: a list or tuple of floats, or a one-dimensional array of them.
_Vector: TypeAlias = Sequence[float] | _SupportsArray
# A JSON-like value (metadata and payloads): dicts, lists, str, int, float, bool, None.
_Json: TypeAlias = Any

__all__ = [
    "VelmoraDB",
    "TenantManager",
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
    "Trigger",
    "check_decay_triggers",
    "check_consolidation_triggers",
    "check_all_triggers",
    "consolidate",
    "find_consolidation_candidates",
    "consolidate_cluster",
    "summarize_cluster",
    "_cosine_similarity",
    "tuning_fingerprint",
    "_extractive_summary",
    "_find_clusters",
]


class Memory(TypedDict):
    """One stored memory, as get, get_memory, list_memories and chain_head return it."""
    rid: str
    type: str
    text: str
    created_at: float
    importance: float
    valence: float
    half_life: float
    last_access: float
    access_count: int
    consolidation_status: str
    storage_tier: str
    consolidated_into: str | None
    metadata: dict[str, Any]
    namespace: str
    certainty: float
    domain: str
    source: str
    emotional_state: str | None

class ScoreContributions(TypedDict):
    """The weighted share of each factor in a recall score."""
    similarity: float
    decay: float
    recency: float
    importance: float
    graph_proximity: float

class RecallScores(TypedDict):
    """The factors of one recall score."""
    similarity: float
    decay: float
    recency: float
    importance: float
    graph_proximity: float
    valence_multiplier: float
    contributions: ScoreContributions

class RecallHit(TypedDict):
    """One recall result."""
    rid: str
    type: str
    text: str
    created_at: float
    importance: float
    valence: float
    score: float
    scores: RecallScores
    why_retrieved: list[str]
    metadata: dict[str, Any]
    namespace: str
    certainty: float
    domain: str
    source: str
    emotional_state: str | None
    current_status: Literal["active", "superseded"]
    superseded_by: str | None
    disputed_with: list[str]
    aged_last_verified: float | None
    best_span: tuple[int, int] | None

class RecallExplained(TypedDict):
    """recall_text(explain=True): the results and how they were chosen."""
    results: list[RecallHit]
    explain: dict[str, Any]

class RetrievalSummary(TypedDict):
    """How a recall_with_response found its results."""
    top_similarity: float
    score_spread: float
    sources_used: list[str]
    candidate_count: int

class RefinementHint(TypedDict):
    """A suggestion for a follow-up query."""
    hint_type: str
    suggestion: str
    related_entities: list[str]

class RecallCoverage(TypedDict):
    """Whether the store covered the query."""
    namespace: str | None
    memory_type: str | None
    candidate_count: int
    threshold_tau: float
    top_similarity: float
    outcome: str
    label_request: list[str]

class RecallResponse(TypedDict):
    """recall_with_response and recall_refine: results with confidence and hints."""
    results: list[RecallHit]
    confidence: float
    certainty_reasons: list[str]
    retrieval_summary: RetrievalSummary
    hints: list[RefinementHint]
    coverage: RecallCoverage

class RecordInput(TypedDict):
    """One item of record_batch: `text` is required, every other key takes record's default."""
    text: str
    memory_type: NotRequired[str]
    importance: NotRequired[float]
    valence: NotRequired[float]
    half_life: NotRequired[float]
    metadata: NotRequired[dict[str, Any] | None]
    embedding: NotRequired[_Vector | None]
    namespace: NotRequired[str]
    certainty: NotRequired[float]
    domain: NotRequired[str]
    source: NotRequired[str]
    emotional_state: NotRequired[str | None]
    idempotency_key: NotRequired[str | None]
    created_at: NotRequired[float | None]

class LinkSpec(TypedDict):
    """One link of record_with_links."""
    target_rid: str
    link_type: str

class LinkOutcome(TypedDict):
    """What happened to one link of record_with_links_partial."""
    result: Literal["inserted", "already_exists", "failed"]
    target_rid: str
    link_type: str
    error: NotRequired[str]

class LinkedRecord(TypedDict):
    """One neighbour of linked_records."""
    rid: str
    link_type: str
    created_at: float
    direction: Literal["outbound", "inbound"]

class CorrectResult(TypedDict):
    """What correct changed."""
    original_rid: str
    corrected_rid: str
    original_tombstoned: bool
    revision_num: int

class Revision(TypedDict):
    """One entry of a memory's revision history."""
    revision_id: str
    rid: str
    revision_num: int
    prior_text: str
    prior_metadata: dict[str, Any]
    prior_importance: float
    prior_valence: float
    reason: str
    applied_at: float
    origin_actor: str
    prior_embedding_model: str | None
    prior_embedding_hash: str | None

class MemoriesPage(TypedDict):
    """One page of list_memories."""
    memories: list[Memory]
    total: int
    offset: int

class DomainCount(TypedDict):
    """How many memories of an entity fall in one domain."""
    domain: str
    count: int

class EntityProfile(TypedDict):
    """What the store knows about one entity over a window."""
    entity: str
    entity_type: str | None
    mention_count: int
    session_count: int
    domains: list[DomainCount]
    avg_valence: float | None
    valence_trend: str
    dominant_emotion: str | None
    interaction_frequency: float
    last_mentioned_at: float | None
    first_seen: float | None
    window_days: float

class RelationshipDepth(TypedDict):
    """How deep the store's relationship with one entity runs."""
    entity: str
    entity_type: str | None
    sessions_together: int
    memories_mentioning: int
    avg_valence: float | None
    domains_spanning: list[str]
    relationship_types: list[str]
    connection_count: int
    depth_score: float
    first_seen: float | None
    last_seen: float | None
    interaction_frequency: float

class AutoRelateReport(TypedDict):
    """What auto_relate did (or would do)."""
    dry_run: bool
    pairs_considered: int
    edges_upserted: int

class RecordsPage(TypedDict):
    """One page of list_records."""
    records: list[Memory]
    next_cursor: str | None
    limit: int

class DecayedMemory(TypedDict):
    """A memory that decay retired."""
    rid: str
    text: str
    type: str
    original_importance: float
    current_score: float
    days_since_access: float

class LeakAudit(TypedDict):
    """The result of audit_leak_candidates."""
    window_floor: float | None
    candidate_count: int
    candidate_rids: list[str]

class Stats(TypedDict):
    """Counts and settings of a store."""
    active_memories: int | None
    consolidated_memories: int | None
    tombstoned_memories: int | None
    archived_memories: int | None
    edges: int | None
    entities: int | None
    operations: int | None
    open_conflicts: int | None
    resolved_conflicts: int | None
    pending_triggers: int | None
    active_patterns: int | None
    scoring_cache_entries: int
    vec_index_entries: int
    graph_index_entities: int
    graph_index_edges: int
    status_read_policy: str
    superseded_records: int | None
    superseded_served_since_boot: int
    provenance_gate_mode: str
    provenance_flagged_since_boot: int
    embedder_window_chars: int | None
    embedder_truncated_writes: int
    embedder_chunked_writes: int
    chunk_vectors: int
    apostrophe_entities: int
    possessive_aliases: int
    degraded: str | None

class Op(TypedDict):
    """One op-log entry, as extract_ops_since returns it and apply_ops takes it."""
    op_id: str
    op_type: str
    timestamp: float
    target_rid: str | None
    payload: Any
    actor_id: str
    hlc: bytes
    embedding_hash: bytes | None
    origin_actor: str
    embedding: bytes | None

class ApplyResult(TypedDict):
    """What apply_ops did."""
    ops_applied: int
    ops_skipped: int

class Watermark(TypedDict):
    """The last op taken from a peer."""
    hlc: bytes
    op_id: str

class Session(TypedDict):
    """One session."""
    session_id: str
    namespace: str
    client_id: str
    status: str
    started_at: float
    ended_at: float | None
    summary: str | None
    avg_valence: float | None
    memory_count: int
    topics: list[str]
    metadata: dict[str, Any]

class SessionSummary(TypedDict):
    """What session_end reports about the session it ended."""
    session_id: str
    duration_secs: float
    memory_count: int
    avg_valence: float
    topics: list[str]

class Turn(TypedDict):
    """One conversation turn."""
    role: str
    content: str
    created_at: float

class Task(TypedDict):
    """One task."""
    id: str
    namespace: str
    title: str
    status: str
    priority: str
    parent_id: str | None
    created_at: float
    updated_at: float

class ProceduralStats(TypedDict):
    """Procedural memories of one domain."""
    domain: str
    count: int
    avg_effectiveness: float

class FiredTrigger(TypedDict):
    """A trigger stored by a think pass."""
    trigger_type: str
    reason: str
    urgency: float
    source_rids: list[str]
    suggested_action: str
    context: Any

class ThinkResult(TypedDict):
    """What one think pass did."""
    triggers: list[FiredTrigger]
    consolidation_count: int
    conflicts_found: int
    patterns_new: int
    patterns_updated: int
    expired_triggers: int
    personality_updated: bool
    duration_ms: int

class TriggerRecord(TypedDict):
    """A stored trigger and its delivery state."""
    trigger_id: str
    trigger_type: str
    urgency: float
    status: str
    reason: str
    suggested_action: str
    source_rids: list[str]
    context: Any
    created_at: float
    delivered_at: float | None
    acknowledged_at: float | None
    acted_at: float | None
    expires_at: float | None

class Trait(TypedDict):
    """One personality trait."""
    trait_name: str
    score: float
    confidence: float
    sample_count: int
    updated_at: float

class Personality(TypedDict):
    """The personality profile."""
    traits: list[Trait]
    updated_at: float

class Pattern(TypedDict):
    """One mined pattern."""
    pattern_id: str
    pattern_type: str
    status: str
    confidence: float
    description: str
    evidence_rids: list[str]
    entity_names: list[str]
    context: Any
    first_seen: float
    last_confirmed: float
    occurrence_count: int

class Conflict(TypedDict):
    """One detected conflict between two memories."""
    conflict_id: str
    conflict_type: str
    priority: str
    status: str
    memory_a: str
    memory_b: str
    entity: str | None
    rel_type: str | None
    detected_at: float
    detected_by: str
    detection_reason: str | None
    resolved_at: float | None
    resolved_by: str | None
    strategy: str | None
    winner_rid: str | None
    resolution_note: str | None

class ResolveResult(TypedDict):
    """What resolve_conflict did."""
    conflict_id: str
    strategy: str
    winner_rid: str | None
    loser_tombstoned: bool
    new_memory_rid: str | None

class ReclassifyResult(TypedDict):
    """What reclassify_conflict learned."""
    token: str
    category_name: str
    is_new: bool
    conflict_id: str
    old_type: str
    new_type: str
    learned_members: list[str]
    category_created: bool

class AutoResolveReport(TypedDict):
    """What auto_resolve_conflicts did (or would do, in a dry run)."""
    dry_run: bool
    open_before: int
    auto_resolved: int
    routed_to_operator: int
    sample_resolved: list[str]
    errors: list[RepairError]

class SubstitutionCategory(TypedDict):
    """One substitution category."""
    id: str
    name: str
    conflict_mode: str
    status: str
    member_count: int

class SubstitutionMember(TypedDict):
    """One member of a substitution category."""
    id: str
    category_name: str
    token_normalized: str
    token_display: str
    confidence: float
    source: str
    status: str

class Edge(TypedDict):
    """One knowledge-graph edge."""
    edge_id: str
    src: str
    dst: str
    rel_type: str
    weight: float

class Entity(TypedDict):
    """One knowledge-graph entity."""
    name: str
    entity_type: str
    first_seen: float
    last_seen: float
    mention_count: int

class LearnedWeights(TypedDict):
    """The scoring weights in force."""
    w_sim: float
    w_decay: float
    w_recency: float
    gate_tau: float
    alpha_imp: float
    keyword_boost: float
    generation: int

class KnowledgeGap(TypedDict):
    """A query the store answered poorly, again and again."""
    query: str
    count: int
    avg_top_score: float
    avg_results: float
    last_seen: float

class MaintenanceDebt(TypedDict):
    """How overdue cognition is."""
    writes_since_think: int
    last_think_at: float | None
    open_conflicts: int
    pending_triggers: int

class RepairError(TypedDict):
    """A memory a maintenance pass could not handle."""
    rid: str
    message: str

class ImportanceReport(TypedDict):
    """What recalibrate_unused_importance did (or would do)."""
    dry_run: bool
    scanned: int
    adjusted: int
    total_drift: float
    sample_rids: list[str]

class PruneReport(TypedDict):
    """What prune_triggers did (or would do)."""
    dry_run: bool
    pending_before: int
    expired_overdue: int
    expired_over_cap: int
    pending_after: int

class RepairReport(TypedDict):
    """What repair_tool_call_artifacts did (or would do)."""
    dry_run: bool
    scanned: int
    artifacts_found: int
    repaired: int
    skipped_concurrent_modification: int
    stripped_bytes: int
    sample_rids: list[str]
    errors: list[RepairError]

class RefreshReport(TypedDict):
    """What refresh_embeddings did (or would do)."""
    dry_run: bool
    namespace: str | None
    scanned: int
    unusable_found: int
    refreshed: int
    skipped_concurrent_modification: int
    sample_rids: list[str]
    errors: list[RepairError]

class SplitReport(TypedDict):
    """What split_oversized_episodes did (or would do)."""
    dry_run: bool
    episodes_scanned: int
    episodes_split: int
    atomic_facts_created: int
    sample_parent_rids: list[str]
    errors: list[RepairError]

class EmbedderIdentity(TypedDict):
    """The embedder a store's or a pack's vectors belong to."""
    name: str
    digest: str
    dim: int

class PackManifest(TypedDict):
    """A sealed pack's manifest."""
    path: str
    pack_id: str
    name: str
    version: str
    origin: str
    description: str | None
    namespace: str | None
    content_digest: str
    corpus_rows: int
    constitution: list[str]
    coverage: list[str]
    recommended_top_k: int | None
    recommended_min_similarity: float | None
    publisher_pubkey: str | None
    signed: bool
    signature_status: str
    signature_error: str | None
    reembedded_from: str | None
    embedder: EmbedderIdentity | None

class MountedPack(TypedDict):
    """One mounted pack."""
    pack_id: str
    name: str
    version: str
    origin: str
    description: str | None
    path: str
    trust: str
    rows: int
    tier_multiplier: float

class InstalledPack(TypedDict):
    """One installed pack."""
    pack_id: str
    file_name: str
    name: str
    version: str
    content_digest: str
    installed_at: float

class RemountResult(TypedDict):
    """What happened to one installed pack at remount."""
    pack_id: str
    mounted: bool
    reason: str | None

class TrustedPublisher(TypedDict):
    """One trusted publisher key."""
    pubkey: str
    label: str | None

class ConsolidationMemory(TypedDict):
    """One memory of a consolidation candidate cluster."""
    rid: str
    type: str
    text: str
    embedding: list[float] | None
    created_at: float
    importance: float
    valence: float
    half_life: float
    last_access: float
    metadata: dict[str, Any]


class Backpressure(RuntimeError): ...

class CorrectionDeferredDuringReembed(RuntimeError): ...

class BatchDeferredDuringReembed(RuntimeError): ...

class IdempotencyConflict(RuntimeError): ...

class InvalidIdempotencyKey(RuntimeError): ...

class ProvenanceInconsistent(RuntimeError): ...

class RecallContended(RuntimeError): ...

class PackEmbedderMismatch(RuntimeError): ...

class PackAlreadyMounted(RuntimeError): ...

class PackSignatureInvalid(RuntimeError): ...


@final
class VelmoraDB:
    """Python wrapper for the VelmoraDB engine."""
    def __init__(self, db_path: str = ":memory:", embedding_dim: int = 384, embedder: Any = None, encryption_key: bytes | None = None, model_dir: str | None = None, allow_unverified_embedder: bool = False) -> None: ...
    @staticmethod
    def with_default(db_path: str) -> VelmoraDB:
        """Open a store with an engine-side embedder already attached, so that record and recall work from text alone."""
    @property
    def is_encrypted(self) -> bool:
        """Whether this instance has encryption enabled."""
    def oplog_plaintext_rows(self) -> int:
        """The number of op-log rows whose payload is not sealed: a count, not a judgement."""
    def has_embedder(self) -> bool:
        """Whether any embedder is configured, engine-side or Python-side."""
    def set_embedder(self, embedder: Any, allow_unverified_embedder: bool = False) -> None:
        """Attach a Python-callable embedder implementing `encode(text: str) -> list[float] | numpy.ndarray`."""
    def set_embedder_named(self, name: str) -> None:
        """Replace the engine's embedder with a downloadable catalog model."""
    @property
    def _conn(self) -> ConnectionProxy:
        """A ConnectionProxy for running SQL on the store's own connection: the inspection path."""
    @property
    def actor_id(self) -> str:
        """The actor_id of this VelmoraDB instance (read-only)."""
    def stats(self, namespace: str | None = None) -> Stats:
        """Counts and settings of the store."""
    def status_read_policy(self) -> bool:
        """Whether the status-led read path is active: whether superseded records are excluded from recall eligibility. True by default on fresh databases; False on migrated databases until opted in with `set_status_read_policy(True)`."""
    def set_status_read_policy(self, exclude_superseded: bool) -> None:
        """Durably set the status read policy (meta `status_read_policy`)."""
    def provenance_gate_mode(self) -> str:
        """The active provenance gate mode: "off", "warn" or "enforce"."""
    def set_provenance_gate_mode(self, mode: str) -> None:
        """Durably opt in to a provenance gate mode."""
    def _log_op(self, op_type: str, target_rid: str, payload: _Json) -> str:
        """Exposed for Python consolidate.py compatibility."""
    def close(self) -> bool:
        """Close the engine."""
    def record(self, text: str, memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None, idempotency_key: str | None = None, created_at: float | None = None) -> str:
        """Write one memory and return its rid."""
    def recall(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None, certainty_min: float | None = None, order: str | None = None, include_superseded: bool = False, snippets: bool = False, min_score_ratio: float | None = None) -> list[RecallHit]:
        """Find the memories that best match a query and return them ranked, best first."""
    def detect_embedder_window(self) -> int | None:
        """Empirically detect the attached embedder's input window, in characters. Returns None if no truncation was found."""
    def rechunk_long_records(self) -> tuple[int, int]:
        """Add chunk (window) vectors to stored records whose text overflows the embedder window."""
    def recall_as_of(self, as_of: float, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, namespace: str | None = None, memory_type: str | None = None) -> list[RecallHit]:
        """Bitemporal recall — what did this database believe at `as_of` (epoch seconds)?"""
    def record_text(self, text: str, memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None, created_at: float | None = None) -> str:
        """Record a memory whose text is embedded by the configured embedder."""
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: Literal[False] = False) -> list[RecallHit]: ...
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: Literal[True]) -> RecallExplained: ...
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: bool = False) -> list[RecallHit] | RecallExplained: ...
    def recall_with_response(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None) -> RecallResponse:
        """Recall with response including confidence scoring and refinement hints."""
    def recall_refine(self, original_query_embedding: _Vector, refinement_text: str | None = None, refinement_embedding: _Vector | None = None, original_rids: Sequence[str] = ..., top_k: int = 10, namespace: str | None = None, domain: str | None = None, source: str | None = None) -> RecallResponse:
        """Refine a previous recall using a follow-up query."""
    def query(self, query: str | None = None, embedding: _Vector | None = None, top_k: int = 10, memory_type: str | None = None, namespace: str | None = None, time_window: tuple[float, float] | None = None, expand_entities: bool = False, include_consolidated: bool = False, skip_reinforce: bool = False, domain: str | None = None, source: str | None = None) -> list[RecallHit]:
        """Query builder API: composable recall with keyword arguments."""
    def get(self, rid: str) -> Memory | None:
        """Fetch one memory by rid, or None when no memory has that rid."""
    def forget(self, rid: str) -> bool:
        """Forget a memory: tombstone it so that no read or recall returns it again."""
    def get_memory(self, rid: str) -> Memory | None:
        """Fetch one memory by rid, or None."""
    def list_memories(self, limit: int = 50, offset: int = 0, domain: str | None = None, memory_type: str | None = None, namespace: str | None = None, sort_by: str = "created_at") -> MemoriesPage:
        """List live memories a page at a time, with optional filters."""
    def list_records(self, namespace: str | None = None, kind: str | None = None, drive_id: str | None = None, memory_type: str | None = None, domain: str | None = None, since_rid: str | None = None, limit: int = 50, order: str = "asc") -> RecordsPage:
        """Enumerate records by indexed metadata fields with a keyset cursor: the exact counterpart to similarity `recall`."""
    def chain_head(self, namespace: str) -> Memory | None:
        """The head (most recent entry) of a chain-shaped namespace, or None if it is empty."""
    def decay(self, threshold: float = 0.01) -> list[DecayedMemory]:
        """The live memories whose decayed importance has fallen below `threshold`."""
    def correct(self, rid: str, reason: str, new_text: str | None = None, metadata_merge: dict[str, Any] | None = None, new_importance: float | None = None, new_valence: float | None = None) -> CorrectResult:
        """Correct a memory in place and keep the prior state as a revision."""
    def history(self, rid: str) -> list[Revision]:
        """The revision history of a memory, oldest first."""
    def record_with_links(self, text: str, links: Sequence[LinkSpec], memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None) -> str:
        """Record a memory and attach record-to-record links to it."""
    def link(self, source_rid: str, target_rid: str, link_type: str) -> str:
        """Add a single record-to-record link. Returns the link_id."""
    def unlink(self, source_rid: str, target_rid: str, link_type: str) -> bool:
        """Remove a single link. Returns True if a row was deleted."""
    def linked_records(self, rid: str, direction: str = "both", link_type: str | None = None) -> list[LinkedRecord]:
        """Traverse links from `rid`: the records one link away."""
    def recall_with_links(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, expand_links: int = 1, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None, certainty_min: float | None = None, order: str | None = None) -> list[RecallHit]:
        """Recall with record-link expansion. `expand_links` is the hop budget (0 = identical to recall()). Mirrors `recall()` args otherwise."""
    def reify_supersedes_links(self) -> int:
        """Turn `metadata.supersedes` strings into Supersedes links. Returns the count created. Idempotent."""
    def record_with_links_partial(self, text: str, links: Sequence[LinkSpec], memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None) -> tuple[str, list[LinkOutcome]]:
        """Record a memory and attach links, reporting each link's outcome instead of failing fast."""
    def audit_leak_candidates(self, max_rids: int = 100) -> LeakAudit:
        """Windowed leak-candidate audit: in-window memories that lack both op-log and replication provenance."""
    def record_batch(self, inputs: Sequence[RecordInput]) -> list[str]:
        """Write several memories in one transaction and return their rids, in input order."""
    def recall_feedback(self, rid: str, feedback: str, query_text: str | None = None, query_embedding: _Vector | None = None, score_at_retrieval: float | None = None, rank_at_retrieval: int | None = None) -> None:
        """Record feedback on a recall result for adaptive learning."""
    def reject_recalled(self, rids: Sequence[str]) -> int:
        """Reject served results as IRRELEVANT to the query they were served for."""
    def run_learning(self) -> str:
        """Run the ranking-weight learning loop once, on the calling thread, and return its report as a JSON text with the keys outcome ("insufficient_evidence", "rejected", "swapped" or "rolled_back"), detail, distinct_episodes, label_counts, generation, train_loss, validation_loss, champion_validation_loss, semantic_anchor_drop_rate, engine_resurface_positive_count and expired_unlabeled_impressions."""
    def last_learning_report(self) -> str | None:
        """The most recent learning report (JSON), or None if the loop has never run."""
    def learned_weights(self) -> LearnedWeights:
        """Get the current learned scoring weights."""
    def embed(self, text: str) -> list[float]:
        """Embed text using the configured embedder. Returns a list of floats."""
    def archive(self, rid: str) -> bool:
        """Move an active memory to the cold tier: kept and readable, out of the vector index."""
    def hydrate(self, rid: str) -> bool:
        """Bring an archived memory back to the hot tier and the vector index."""
    def evict(self, max_active: int) -> list[str]:
        """Archive the lowest-scored active memories until at most `max_active` stay hot."""
    def extract_ops_since(self, since_hlc: bytes | None = None, since_op_id: str | None = None, exclude_actor: str | None = None, limit: int = 1000) -> list[Op]:
        """The op-log entries a peer has not seen yet, as a list of op dicts, in the order this store received them."""
    def apply_ops(self, ops: Sequence[Op], *, peer: str | None = None, since: Watermark | None = None) -> ApplyResult:
        """Apply a batch of op dicts from a peer; returns {"ops_applied", "ops_skipped"}."""
    def get_peer_watermark(self, peer_actor: str) -> Watermark | None:
        """The stored watermark of a peer as {"hlc", "op_id"}, or None."""
    def set_peer_watermark(self, peer_actor: str, hlc: bytes, op_id: str) -> None:
        """Store the watermark of a peer: the hlc and op_id of the last op taken from it."""
    def rebuild_vec_index(self) -> int:
        """Rebuild the vector index from the stored vectors."""
    def rebuild_graph_index(self) -> int:
        """Rebuild the in-memory knowledge-graph index from the stored entities and edges."""
    def repair_tool_call_artifacts(self, dry_run: bool = True) -> RepairReport:
        """Repair memories whose stored text carries a leaked tool-call serialization artifact (a closing text tag followed by invoke or parameter markup, or a short function-call block at the end)."""
    def refresh_embeddings(self, namespace: str | None = None, dry_run: bool = True) -> RefreshReport:
        """Re-encode records whose stored vectors are missing or unusable, with the embedder already active."""
    def recalibrate_unused_importance(self, dry_run: bool = True) -> ImportanceReport:
        """Revert stale, unused, high-importance memories toward baseline (use it or lose it)."""
    def split_oversized_episodes(self, dry_run: bool = True, min_chars: int = 1500) -> SplitReport:
        """Split oversized episodic memories into atomic semantic facts linked back to the source episode."""
    def auto_resolve_conflicts(self, dry_run: bool = True) -> AutoResolveReport:
        """Settle the unambiguous open conflicts (the newer memory wins) and leave the rest for an operator."""
    def prune_triggers(self, dry_run: bool = True, max_pending: int = 64) -> PruneReport:
        """Bound the pending-trigger backlog: expire overdue triggers and evict the lowest-urgency excess over `max_pending`. Dry-run first."""
    def skill_outcome_count(self) -> int:
        """Total skill outcomes recorded in the durable timeline (the `skill_outcomes` table)."""
    def run_maintenance_cycle(self, run_think: bool = True, burn_down_conflicts: bool = True, prune_triggers: bool = True, max_pending_triggers: int = 64, recalibrate_importance: bool = True, backfill_entities: bool = True, auto_relate: bool = True, max_auto_relate_edges: int = 500, split_oversized: bool = False, split_min_chars: int = 1500, repair_artifacts: bool = False, dry_run: bool = False) -> str:
        """Run one maintenance cycle, "the sleep cycle": drive the enabled hygiene passes once and return a JSON summary string."""
    def last_maintenance_cycle(self) -> str | None:
        """The last persisted maintenance-cycle summary (JSON), or None."""
    def maintenance_debt(self) -> MaintenanceDebt:
        """The maintenance-debt ledger: how overdue is cognition?"""
    def session_digest(self, narrative_namespace: str | None = None, max_decisions: int = 8, max_conflicts: int = 5, max_triggers: int = 5, snippet_chars: int = 240, namespace: str | None = None, include_superseded: bool = False) -> str:
        """Materialize the session-start digest: narrative chain head, top live decisions, open conflicts, pending triggers and the last maintenance summary, in one call that a host injects at boot."""
    def what_changed_since(self, since: float, namespace: str | None = None, snippet_chars: int = 240, *, cursor: str | None = None) -> str:
        """What changed since `since` (epoch seconds): records created and status transitions (supersessions) committed after that instant, optionally scoped to a namespace."""
    def draft_memories_from_summary(self, summary: str, namespace: str = "default", domain: str = "general") -> list[str]:
        """End-of-session auto-capture: atomize an agent-provided session summary into provisional candidate memories."""
    def auto_relate(self, dry_run: bool = True, max_edges: int = 500) -> AutoRelateReport:
        """Auto-relate co-occurring entities to raise graph density. Dry-run first; returns a report dict."""
    def record_turn(self, namespace: str, role: str, content: str, max_turns: int = 10) -> int:
        """Append a raw conversation turn to the namespace's working-memory ring buffer, pruned to the last `max_turns` turns (0 keeps every turn). Verbatim, not embedded. Returns the turn id."""
    def recent_turns(self, namespace: str, limit: int = 10) -> list[Turn]:
        """The last `limit` turns of a namespace, oldest-first, ready to prepend to a prompt as recent context."""
    def clear_turns(self, namespace: str) -> int:
        """Clear a namespace's conversation buffer. Returns the number of rows removed."""
    def knowledge_gaps(self, min_count: int = 3, max_avg_top_score: float = 0.4, limit: int = 20, namespace: str | None = None) -> list[KnowledgeGap]:
        """Queries the store keeps answering poorly: asked at least `min_count` times with a low top score."""
    def task_add(self, namespace: str, title: str, priority: str = "medium", parent_id: str | None = None) -> str:
        """Create a task in a namespace. Returns the new task id."""
    def task_update(self, id: str, status: str | None = None, priority: str | None = None) -> bool:
        """Update a task's status and/or priority. Returns whether it existed."""
    def task_list(self, namespace: str, status: str | None = None) -> list[Task]:
        """List tasks in a namespace, optionally filtered by status, priority-ordered."""
    def task_get(self, id: str) -> Task | None:
        """Get one task by id, or None."""
    def task_delete(self, id: str) -> bool:
        """Delete a task. Returns whether a row was removed."""
    def session_start(self, namespace: str = "default", client_id: str = "default", metadata: dict[str, Any] | None = None) -> str:
        """Start a session for (namespace, client_id) and return its id."""
    def session_end(self, session_id: str, summary: str | None = None) -> SessionSummary:
        """End an active session and summarise it."""
    def active_session(self, namespace: str = "default", client_id: str = "default") -> Session | None:
        """The active session of (namespace, client_id), or None."""
    def session_history(self, namespace: str = "default", client_id: str = "default", limit: int = 10) -> list[Session]:
        """The sessions of (namespace, client_id), newest first, whatever their status."""
    def session_abandon_stale(self, max_age_hours: float = 24.0) -> int:
        """Mark sessions left active longer than `max_age_hours` abandoned."""
    def stale(self, days: float = 30.0, limit: int = 50, namespace: str | None = None) -> list[Memory]:
        """Important memories (importance at least 0.3) not accessed for `days` days, most important first."""
    def upcoming(self, days: float = 7.0, limit: int = 50, namespace: str | None = None) -> list[Memory]:
        """Live memories due within the next `days` days (by the due date extracted at write), soonest first."""
    def entity_profile(self, entity: str, days: float = 90.0, namespace: str | None = None) -> EntityProfile:
        """What the store knows about one entity over the last `days` days."""
    def relationship_depth(self, entity: str, namespace: str | None = None) -> RelationshipDepth:
        """How deep the store's relationship with one entity runs, over all time."""
    def surface_procedural(self, query_embedding: _Vector, query_text: str | None = None, domain: str | None = None, top_k: int = 5, namespace: str | None = None) -> list[RecallHit]:
        """Recall procedural memories only, without reinforcing anything."""
    def record_procedural(self, text: str, embedding: _Vector | None = None, domain: str = "general", task_context: str = "", effectiveness: float = 0.5, namespace: str = "default") -> str:
        """Record a procedure: a memory of type "procedural" whose importance is how well it worked."""
    def reinforce_procedural(self, rid: str, outcome: float) -> bool:
        """Move a procedure's effectiveness toward an outcome: 0.3 x outcome + 0.7 x the old value."""
    def procedural_stats(self, namespace: str | None = None) -> list[ProceduralStats]:
        """Procedural memories per domain."""
    def reclassify_conflict(self, conflict_id: str, new_type: str) -> ReclassifyResult:
        """Retype a conflict (its priority follows) and learn the substitution category it reveals."""
    def substitution_categories(self) -> list[SubstitutionCategory]:
        """The substitution categories: sets of mutually exclusive terms (databases, cloud providers, ...)."""
    def substitution_members(self, category_name: str) -> list[SubstitutionMember]:
        """The members of one substitution category."""
    def learn_category_members(self, category_name: str, members: Sequence[str], source: str = "llm_suggested") -> int:
        """Add members to a substitution category."""
    def reset_category_to_seed(self, category_name: str) -> int:
        """Remove every member of a category that was not built in."""
    def relate(self, src: str, dst: str, rel_type: str = "related_to", weight: float = 1.0) -> str:
        """Relate two entities in the knowledge graph; returns the relation's id."""
    def get_edges(self, entity: str) -> list[Edge]:
        """The relations of one entity."""
    def search_entities(self, pattern: str | None = None, entity_type: str | None = None, limit: int = 20) -> list[Entity]:
        """Search the knowledge graph's entities by name and type."""
    def link_memory_entity(self, memory_rid: str, entity_name: str) -> None:
        """Link a memory to an entity (created when missing)."""
    def backfill_memory_entities(self) -> int:
        """Link every active memory to every entity its text names."""
    def seal_pack(self, dest_path: str, name: str, version: str, origin: str, namespace: str | None = None, description: str | None = None, embedder_name: str | None = None, embedder_digest: str | None = None, embedder_dim: int | None = None, constitution: Sequence[str] | None = None, coverage: Sequence[str] | None = None, recommended_top_k: int | None = None, recommended_min_similarity: float | None = None) -> PackManifest:
        """Write a sealed, mountable pack from this database."""
    def mount_pack(self, path: str, allow_unverified_embedder: bool = False, skip_content_digest: bool = False) -> str:
        """Mount a sealed pack read-only and return its pack id."""
    def unmount_pack(self, pack_id: str) -> bool:
        """Unmount the pack with that id; False when none was mounted. The database is not modified."""
    def unmount_all_packs(self) -> int:
        """Unmount every pack and return how many there were."""
    def mounted_packs(self) -> list[MountedPack]:
        """The mounted packs, in mount order, with their trust tier and row count."""
    def install_pack(self, path: str) -> str:
        """Copy the pack beside the database, mount it and record it, so that it is mounted again at every later open: the durable counterpart of `mount_pack`."""
    def uninstall_pack(self, pack_id: str) -> bool:
        """Unmount the pack, forget it and delete its copy in the pack directory; False when no installed pack has that id."""
    def installed_packs(self) -> list[InstalledPack]:
        """The packs recorded as installed, oldest install first, whether or not they mounted in this session."""
    def pack_dir(self) -> str | None:
        """The directory where installed packs live (the database file's stem followed by ".packs"), or None for an in-memory database."""
    def remount_installed(self) -> list[RemountResult]:
        """Mount every installed pack again and report what happened to each; the same runs at every open."""
    @staticmethod
    def read_pack_manifest(path: str) -> PackManifest:
        """Read a pack file's manifest without mounting it."""
    @staticmethod
    def convert_pack(src: str, dest: str, embedder_name: str) -> PackManifest:
        """Re-embed a pack into a catalog model's space and write the converted copy at `dest`."""
    @staticmethod
    def generate_pack_keypair() -> tuple[str, str]:
        """Make a publisher keypair (secret_hex, public_hex); the secret key is the publisher identity and the engine never stores it."""
    @staticmethod
    def sign_pack(path: str, secret_key_hex: str) -> str:
        """Sign a sealed pack in place and return the public key; the signature covers identity, content digest, embedder identity, constitution and coverage: everything except the description."""
    @staticmethod
    def sign_bytes(secret_key_hex: str, data: bytes) -> str:
        """Sign arbitrary bytes (for example evaluation certificates) and return the signature."""
    @staticmethod
    def verify_bytes(pubkey_hex: str, data: bytes, signature_hex: str) -> bool:
        """Whether the signature verifies over data. Raises only when a key or signature text is malformed (a 32-byte key that is not a usable Ed25519 point counts as malformed)."""
    @staticmethod
    def pubkey_of(secret_key_hex: str) -> str:
        """The public key that belongs to a secret key."""
    def trust_publisher(self, pubkey_hex: str, label: str | None = None) -> None:
        """Make packs validly signed by this key mount at the signed tier from now on."""
    def untrust_publisher(self, pubkey_hex: str) -> bool:
        """Stop trusting a key; packs already mounted keep their tier until they are mounted again."""
    def trusted_publishers(self) -> list[TrustedPublisher]:
        """The trusted publisher keys, oldest trust first."""
    def pack_context(self) -> str | None:
        """The prompt block of the mounted packs (each pack's topics and requested rules, labelled as pack-supplied data), or None when no mounted pack declares coverage or a constitution. The description of a signed pack, which its signature does not cover, is shown on its own line labelled as unverified."""
    def adopt_embedder_identity(self) -> str:
        """Record the attached engine embedder as the identity of this database's existing vectors, for a store filled with vectors computed elsewhere. An assertion, not a measurement: nothing checks it."""
    def embedder_identity(self) -> EmbedderIdentity | None:
        """The embedder identity recorded on disk ({name, digest, dim}), or None."""
    def think(self, config: dict[str, Any] | None = None) -> ThinkResult:
        """Run one cognition pass on the calling thread and return the triggers it stored and its counts."""
    def deliver_trigger(self, trigger_id: str) -> bool:
        """Mark a pending trigger delivered (shown to the agent)."""
    def acknowledge_trigger(self, trigger_id: str) -> bool:
        """Mark a delivered trigger acknowledged."""
    def act_on_trigger(self, trigger_id: str) -> bool:
        """Mark a trigger acted on: the agent did what it suggested."""
    def dismiss_trigger(self, trigger_id: str) -> bool:
        """Dismiss a trigger: the agent chose not to act on it."""
    def get_pending_triggers(self, limit: int = 10) -> list[TriggerRecord]:
        """The pending triggers, most urgent first."""
    def get_trigger_history(self, trigger_type: str | None = None, limit: int = 50) -> list[TriggerRecord]:
        """Stored triggers of every status, newest first."""
    def get_patterns(self, pattern_type: str | None = None, status: str | None = None, limit: int = 50) -> list[Pattern]:
        """The patterns mined by `think`."""
    def get_personality(self) -> Personality:
        """The personality profile: the traits warmth, depth, energy and attentiveness, each in [0, 1]."""
    def derive_personality(self) -> Personality:
        """Recompute the personality traits from the memories, blending 15 % towards the new values."""
    def set_personality_trait(self, name: str, score: float) -> bool:
        """Set one personality trait's score."""
    def get_conflicts(self, status: str | None = None, conflict_type: str | None = None, entity: str | None = None, priority: str | None = None, namespace: str | None = None, limit: int = 50) -> list[Conflict]:
        """The detected conflicts, critical first, then high, medium, low, newest first."""
    def get_conflict(self, conflict_id: str) -> Conflict | None:
        """One conflict by id, or None."""
    def resolve_conflict(self, conflict_id: str, strategy: str, winner_rid: str | None = None, new_text: str | None = None, resolution_note: str | None = None) -> ResolveResult:
        """Settle an open conflict with a strategy."""
    def dismiss_conflict(self, conflict_id: str, note: str | None = None) -> None:
        """Dismiss an open conflict: not a contradiction."""
    def scan_conflicts(self) -> list[Conflict]:
        """Run conflict detection now: record the new conflicts (at most 50) and return them."""


@final
class TenantManager:
    """Python multi-tenant manager. Creates isolated VelmoraDB instances per tenant."""
    def __init__(self, base_dir: str, embedding_dim: int = 384) -> None: ...
    def register_tenant(self, tenant_id: str, encryption_key: bytes | None = None, embedding_dim: int | None = None) -> None:
        """Register a tenant with optional encryption key and embedding dimension."""
    def get(self, tenant_id: str, embedder: Any = None) -> VelmoraDB:
        """Get a VelmoraDB object for a tenant."""
    def discovered_tenants(self) -> list[str]:
        """List all tenant DB files discovered in the base directory."""


@final
class Trigger:
    @property
    def trigger_type(self) -> str:
        """The detector that raised it ("decay_review", "consolidation_ready", ...)."""
    @property
    def reason(self) -> str:
        """Why, in one sentence."""
    @property
    def urgency(self) -> float:
        """0..1; higher is more urgent."""
    @property
    def source_rids(self) -> list[str]:
        """The rids of the memories it is about."""
    @property
    def suggested_action(self) -> str:
        """What the agent could do about it."""
    @property
    def context(self) -> Any:
        """Detector-specific details, as a JSON-like value."""


@final
class ConnectionProxy:
    def execute(self, sql: str, params: tuple[Any, ...] | None = None) -> CursorProxy:
        """Run one SQL statement with bound parameters and return a cursor holding its rows."""
    def executescript(self, sql: str) -> None:
        """Run several SQL statements, separated by semicolons, without parameters."""
    def commit(self) -> None:
        """Commit the transaction that caller SQL opened with BEGIN; nothing when none is open."""


@final
class CursorProxy:
    def fetchall(self) -> list[dict[str, Any]]:
        """Every row of the statement, as dicts keyed by column name."""
    def fetchone(self) -> dict[str, Any] | None:
        """The first row of the statement as a dict keyed by column name, or None when it has none."""
    @property
    def rowcount(self) -> int:
        """The number of rows a statement without result columns changed (SQLite's change count); 0 for a query."""


def check_decay_triggers(db: VelmoraDB, importance_threshold: float = 0.5, decay_threshold: float = 0.1, max_triggers: int = 10) -> list[Trigger]:
    """Look for important memories that have decayed, without storing anything."""

def check_consolidation_triggers(db: VelmoraDB, min_active_memories: int = 10) -> list[Trigger]:
    """Look for episodic memories ready to consolidate, without storing anything."""

def check_all_triggers(db: VelmoraDB, importance_threshold: float = 0.5, decay_threshold: float = 0.1, max_triggers: int = 10) -> list[Trigger]:
    """Run every trigger detector once, without storing the triggers."""

def consolidate(db: VelmoraDB, sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, limit: int = 100, dry_run: bool = False) -> list[dict[str, Any]]:
    """Run the full consolidation pipeline."""

def find_consolidation_candidates(db: VelmoraDB, sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, limit: int = 100) -> list[list[ConsolidationMemory]]:
    """Find consolidation candidates."""

def consolidate_cluster(db: VelmoraDB, source_rids: Sequence[str], text: str, embedding: _Vector | None = None) -> dict[str, Any]:
    """Consolidate an explicit cluster into one memory with the caller's text, retiring its sources."""

def summarize_cluster(db: VelmoraDB, source_rids: Sequence[str], text: str, embedding: _Vector | None = None) -> dict[str, Any]:
    """Consolidate an explicit cluster with text supplied by the caller."""

def _cosine_similarity(a: _Vector, b: _Vector) -> float:
    """Compute cosine similarity between two vectors."""

def tuning_fingerprint() -> str:
    """The retrieval tuning actually in force in THIS process, as one line."""

def _extractive_summary(memories: Sequence[dict[str, Any]]) -> str:
    """Generate an extractive summary from a list of memory dicts."""

def _find_clusters(memories: Sequence[dict[str, Any]], sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, max_cluster_size: int = 10) -> list[list[dict[str, Any]]]:
    """Find clusters of related memories."""

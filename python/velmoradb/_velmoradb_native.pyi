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

# The final order of a recall (`order=`): the default ranking, by certainty, or by recency.
RecallOrder: TypeAlias = Literal["relevance", "certainty", "recency"]
# The rid order of `list_records` (`order=`).
ListOrder: TypeAlias = Literal["asc", "desc"]
# A record link's type. The module also takes "custom:<name>" (any other text becomes one);
# a checker cannot tell those from a misspelling, so write one as `cast("LinkType", "custom:name")`.
LinkType: TypeAlias = Literal["advances", "supersedes", "contradicts", "supports", "questions", "derived_from"]
# Which links of a record `linked_records` follows.
LinkDirection: TypeAlias = Literal["outbound", "inbound", "both"]
# The feedback of `recall_feedback`.
FeedbackLabel: TypeAlias = Literal["relevant", "irrelevant"]
# A task's status.
TaskStatus: TypeAlias = Literal["open", "in_progress", "done", "cancelled"]
# A task's priority.
TaskPriority: TypeAlias = Literal["low", "medium", "high", "critical"]
# How `resolve_conflict` settles a conflict.
ResolveStrategy: TypeAlias = Literal["keep_a", "keep_b", "keep_both", "merge"]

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
    link_type: LinkType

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
    valence_trend: float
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

class NoWatermark(TypedDict, total=False):
    """The empty dict {} that `apply_ops` takes as `since` for a pull from the first op, like None."""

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

class ThinkConfig(TypedDict, total=False):
    """The options of one think() pass; every key may be left out."""
    importance_threshold: float
    decay_threshold: float
    max_triggers: int
    run_consolidation: bool
    run_conflict_scan: bool
    run_pattern_mining: bool
    min_active_memories: int
    run_personality: bool
    consolidation_limit: int
    consolidation_time_window_days: float
    consolidation_sim_threshold: float
    extract_attribute_claims: bool
    consolidation_min_cluster: int
    consolidation_require_entity_overlap: bool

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


class Backpressure(RuntimeError):
    """The engine is saturated (pending-op queue or delta capacity); nothing was written. Retryable: back off and reissue the identical call. Keyed duplicate retries resolve even under saturation."""

class CorrectionDeferredDuringReembed(RuntimeError):
    """A re-embedding cutover is in flight; the correction was not applied. Retryable: reissue verbatim after the cutover completes.

    No public call starts a re-embedding cutover, so `correct` on a store in ordinary use does not raise it; code that retries on it stays correct.
    """

class BatchDeferredDuringReembed(RuntimeError):
    """A re-embedding cutover is in flight; the WHOLE batch was deferred and nothing was written. Retryable: reissue the identical batch. Fully keyed duplicate batches resolve without deferring.

    No public call starts a re-embedding cutover, so `record_batch` on a store in ordinary use does not raise it; code that retries on it stays correct.
    """

class IdempotencyConflict(RuntimeError):
    """An idempotency claim could not resolve to a hit. USUALLY: the same key was already committed with a DIFFERENT payload — the first write's content stands, the message carries the existing rid, and the fix is to change the key or the payload (not retryable as-is). The variant also covers anomalous claim states (a crashed prior attempt, an engine-invariant violation), some of which the message marks as retryable — read it before deciding, but branch on this TYPE to know you are in claim-resolution territory at all."""

class InvalidIdempotencyKey(RuntimeError):
    """The idempotency key is empty, whitespace-only, or longer than 512 bytes. Not retryable as-is: fix the key."""

class ProvenanceInconsistent(RuntimeError):
    """The write's declared provenance is internally inconsistent (e.g. source=inference claiming kind=fact without confirmation/verification) and the anti-laundering gate refused it. Not retryable as-is: fix the declaration or raise the confidence basis."""

class RecallContended(RuntimeError):
    """A recall lost a bounded read-contention race (writer-priority lock tuning). Nothing is wrong with the query. Retryable: back off briefly and reissue the identical recall."""

class PackEmbedderMismatch(RuntimeError):
    """The pack's vectors are not provably in this database's embedding space, so mounting it would return confident nonsense rather than an error — the query is encoded once, by the host's embedder, and searched against both indexes. Not retryable: rebuild the pack with the host's embedder. If the spaces are merely UNPROVEN (a legacy database with no recorded embedder identity) rather than known to differ, mount with allow_unverified_embedder=True to accept that risk explicitly."""

class PackAlreadyMounted(RuntimeError):
    """A pack with this origin@version is already mounted. Not retryable as-is: unmount it first, or mount a different version."""

class PackSignatureInvalid(RuntimeError):
    """The pack claims a signature that does not verify: it was modified after signing or the signature is forged. There is no legitimate state that produces this and no override — re-download the pack from its publisher."""


@final
class VelmoraDB:
    """Python wrapper for the VelmoraDB engine.

    Opens (or creates) one store: one SQLite file, or a private in-memory database for ":memory:". The object may be shared between threads; call
    `close()` when done.

    Args:
        db_path: the database file, or ":memory:".
        embedding_dim: the vector width of a new store (1..65536); an existing store keeps its own.
            No model of this build makes the default width, 384: pass 64 for the built-in model
            (text in, vectors out with no embedder of your own), or give an `embedder`.
        embedder: a Python object with `encode(text) -> list[float] | numpy.ndarray`, used when the
            engine has no embedder of its own (see `set_embedder`).
        encryption_key: 32 bytes; seals memory text, metadata and op-log payloads on disk.
        model_dir: must be None. Loading an embedding model from a local folder needs a runtime this
            build does not include, so every folder is refused, before anything is opened.
        allow_unverified_embedder: accept an `embedder` whose identity does not match the one the
            store records.

    Raises:
        ValueError: an `encryption_key` that is not 32 bytes, an `embedding_dim` of 0 or above 65536,
            a path holding a NUL byte.
        TypeError: an argument of the wrong type, or an embedder whose `encode` returns no numbers.
        RuntimeError: "database error: ..." when the file cannot be opened, is held by another
            process, or is another program's database; "encryption error: ..." for a wrong key;
            "invalid input: ..." for a store of another width; an embedder whose identity differs
            from the recorded one; "model_dir: loading an embedding model from a local directory
            needs ..." for any `model_dir`.
    """
    def __new__(cls, db_path: str = ":memory:", embedding_dim: int = 384, embedder: Any = None, encryption_key: bytes | None = None, model_dir: str | None = None, allow_unverified_embedder: bool = False) -> VelmoraDB: ...
    @staticmethod
    def with_default(db_path: str) -> VelmoraDB:
        """Open a store with an engine-side embedder already attached, so that record and recall work from
        text alone.

        A new file-backed store opens at 256 dimensions on the catalog model "potion-base-8M" (downloaded
        once, SHA-256 pinned, cached in the user's cache folder). When that model cannot be fetched, the
        store is created on the built-in 64-dimension model "potion-base-2M"; that choice is permanent for
        the store, since a database's dimension is fixed at creation. An existing store reopens at the
        dimension it already holds. In-memory stores stay on the built-in model.

        Offline, the call waits for the download to fail before it falls back: four attempts, 1 s, 2 s
        and 4 s apart, so about 7 to 8 s when the network refuses at once, and longer when each attempt
        hangs until the system's own connect timeout. The fallback emits a warning event to the engine's
        diagnostics, which this module leaves without a sink: nothing is printed, logged or raised in
        Python. To see which model a store got, embed once and read the identity the engine then records:
        `db.embed("probe")` has 256 floats on "potion-base-8M" and 64 on "potion-base-2M", and
        `db.embedder_identity()["name"]` names the model.

        Args:
            db_path: the database file, or ":memory:".

        Returns:
            VelmoraDB: the opened store.

        Raises:
            ValueError: a path holding a NUL byte.
            RuntimeError: the failures of an open, as for the `VelmoraDB` constructor ("database error:
                ..." when the file cannot be opened, "invalid input: ..." for a store the default models
                do not fit).
        """
    @property
    def is_encrypted(self) -> bool:
        """Whether this instance has encryption enabled.

        True when the store was opened with an `encryption_key`: memory text, metadata and op-log
        payloads are sealed on disk. Pair it with `oplog_plaintext_rows()`, which must then be 0.
        """
    def oplog_plaintext_rows(self) -> int:
        """The number of op-log rows whose payload is not sealed: a count, not a judgement.

        On an encrypted database it must be 0 after open, because the open-time migration seals older
        rows; on an unencrypted database it counts every row, since nothing is sealed there. Read it
        together with `is_encrypted`.

        Returns:
            int: the count.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def has_embedder(self) -> bool:
        """Whether any embedder is configured, engine-side or Python-side.

        True when either side has one, which is the same as asking whether `embed` can succeed: it
        tries the engine's embedder first and falls back to the Python object.

        Returns:
            bool: True when text can be embedded.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def set_embedder(self, embedder: Any, allow_unverified_embedder: bool = False) -> None:
        """Attach a Python-callable embedder implementing `encode(text: str) -> list[float] | numpy.ndarray`.

        The embedder is probed once, now, with a sentinel string; anything that does not return a numeric
        vector is refused with a clear error here instead of failing later deep inside a record or recall
        call. The typical mistake is a str passed by accident: its own `encode` method takes a
        character-set name.

        Args:
            embedder: the object with `encode`; an optional `fingerprint` (or `digest`) attribute names
                its model and is checked against the identity the store records.
            allow_unverified_embedder: accept it even when its identity does not match the store's.

        Returns:
            None

        Raises:
            TypeError: `encode` is missing, raises, or returns something that is not a vector of numbers.
            RuntimeError: the embedder's identity differs from the recorded one; "borrow conflict" when
                exclusive access is not available (for example while a `_conn` proxy is alive);
                "VelmoraDB is closed".
        """
    def set_embedder_named(self, name: str) -> None:
        """Replace the engine's embedder with a downloadable catalog model.

        Known names: "potion-base-8M" (256 dimensions), "potion-base-32M" (512 dimensions) and
        "potion-multilingual-128M". The first
        call downloads the model, verifies its SHA-256 and unpacks it into the user's cache folder under
        "velmoradb" then "models"; later calls, from any process using the same cache folder, find it
        there. The engine's `embedding_dim` must equal the model's output dimension, so a store can only
        ever swap in a model of the dimension it already has; to use another model, construct the store at
        that dimension first. Raises RuntimeError when exclusive access to the engine is not available,
        for example while a `_conn` proxy is still alive.

        Args:
            name: the catalog model's name.

        Returns:
            None

        Raises:
            RuntimeError: "invalid input: ..." for an unknown name, a model of another width or a
                download that failed; "borrow conflict" without exclusive access; "VelmoraDB is closed".
        """
    @property
    def _conn(self) -> ConnectionProxy:
        """A ConnectionProxy for running SQL on the store's own connection: the inspection path.

        `db._conn.execute(sql, params_tuple).fetchall()` returns row dicts. The SQL runs on the writer
        connection under the engine's writer lock, in SQLite's defensive mode, with ATTACH and DETACH
        refused and values always bound. While a proxy is alive, `close()` returns False and the store
        closes when the proxy goes. Reading is safe; a write bypasses the engine's indexes and op-log.
        """
    @property
    def actor_id(self) -> str:
        """The actor_id of this VelmoraDB instance (read-only).

        The store's identity in replication: ops it writes carry it, and peers key their watermark of it
        (`get_peer_watermark(actor_id)`).
        """
    def stats(self, namespace: str | None = None) -> Stats:
        """Counts and settings of the store.

        Args:
            namespace: count the memories of this namespace only; None counts all.

        Returns:
            dict: active_memories, consolidated_memories, tombstoned_memories, archived_memories, edges,
            entities, operations, open_conflicts, resolved_conflicts, pending_triggers, active_patterns,
            scoring_cache_entries, vec_index_entries, graph_index_entities, graph_index_edges,
            status_read_policy, superseded_records, superseded_served_since_boot, provenance_gate_mode,
            provenance_flagged_since_boot, embedder_window_chars, embedder_truncated_writes,
            embedder_chunked_writes, chunk_vectors, apostrophe_entities, possessive_aliases and degraded
            (None, or why the store falls short of what it promises: a vector missing from the index, a
            background thread that ended, a write the disk failed as full, with an I/O error or on a
            corrupt file, a store file renamed or deleted while open; a corrupt or moved file refuses
            every write until the store is reopened). A count the store cannot read is None, and
            degraded says which: stats() answers on a damaged file too.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def status_read_policy(self) -> bool:
        """Whether the status-led read path is active: whether superseded records are excluded from recall
        eligibility. True by default on fresh databases; False on migrated databases until opted in with
        `set_status_read_policy(True)`.

        Returns:
            bool: True when superseded records are excluded.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def set_status_read_policy(self, exclude_superseded: bool) -> None:
        """Durably set the status read policy (meta `status_read_policy`).

        The opt-in path for a database that predates it: review
        `stats()["superseded_served_since_boot"]`, then call `set_status_read_policy(True)`. False
        includes superseded records again.

        Args:
            exclude_superseded: True to exclude superseded records from recall.

        Returns:
            None

        Raises:
            TypeError: not a bool.
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def provenance_gate_mode(self) -> str:
        """The active provenance gate mode: "off", "warn" or "enforce".

        Fresh databases default to enforce. Migrated databases default to warn, where the gate counts
        violations into `stats()["provenance_flagged_since_boot"]` but never refuses, so that an upgrade
        cannot break existing callers.

        Returns:
            str: "off", "warn" or "enforce".

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def set_provenance_gate_mode(self, mode: str) -> None:
        """Durably opt in to a provenance gate mode.

        The path for a migrated database: review `stats()["provenance_flagged_since_boot"]`, fix the flagged
        callers, then set "enforce". Accepts "off", "warn" and "enforce"; a malformed value is a loud
        error, never a silent disable.

        Args:
            mode: "off", "warn" or "enforce".

        Returns:
            None

        Raises:
            ProvenanceInconsistent: any other value ("... malformed gate mode ...").
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def _log_op(self, op_type: str, target_rid: str, payload: _Json) -> str:
        """Exposed for Python consolidate.py compatibility.

        Appends one op to the op-log as the store's own write; not needed by ordinary callers.

        Args:
            op_type: the op's type.
            target_rid: the memory it concerns.
            payload: a JSON-like value.

        Returns:
            str: the new op's id.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def close(self) -> bool:
        """Close the engine.

        Returns True when this call performed the exclusive close, and False when other live references
        (for example a `_conn` proxy still held) kept the database open, in which case it closes when the
        last reference goes. Either way this object is closed afterwards.

        Returns:
            bool: True when the engine closed now.

        Raises:
            RuntimeError: "borrow conflict" when another thread is inside a call on this object.
        """
    def record(self, text: str, memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None, idempotency_key: str | None = None, created_at: float | None = None) -> str:
        """Write one memory and return its rid.

        The text is stored as given; its vector is `embedding` when passed, else computed by the engine's
        embedder, else by the Python embedder attached with `set_embedder`. The write is durable when the
        call returns, and the memory is visible to `get` and `recall` at once.

        A leaked tool call at the end of `text` (serialised invoke/parameter markup through to its end,
        closing the call) is cut off before the text is stored; the record's metadata then carries
        `tool_call_artifact_stripped: True`. Markup quoted in prose is kept.

        `idempotency_key` dedups caller retries durably. Same key + same payload returns the ORIGINAL rid
        with nothing re-written; same key + different payload raises `IdempotencyConflict`.

        `created_at` is a caller-supplied event time in epoch seconds, for historical import: a bulk-loaded
        corpus keeps its real timeline, so decay, recency, `time_window` and `recall_as_of` are meaningful
        instead of collapsing onto the ingest wall-clock. `None` stamps now(). It lands in created_at,
        updated_at and last_access (decay runs from the event, not the import), and joins the idempotency
        digest: a re-dated retry is a different write.

        Args:
            text: the memory's text.
            memory_type: "episodic", "semantic", "procedural" or another type name of your own.
            importance: 0..1; weighs recall and slows decay.
            valence: -1..1, how positive the memory is.
            half_life: seconds until an untouched memory's decay score halves.
            metadata: a JSON-like dict stored with the memory (None stores {}).
            embedding: the memory's vector (list of floats or a 1-d numpy array) of the store's
                `embedding_dim`; omit it to let the embedder compute it.
            namespace: the subspace the memory lives in.
            certainty: 0..1, how sure the source is.
            domain: a topic label that recall can filter on.
            source: who asserted it ("user", "inference", "tool", ...); the provenance gate reads it.
            emotional_state: an optional label such as "calm".
            idempotency_key: a retry key of at most 512 bytes (needs an engine embedder or an explicit
                `embedding`).
            created_at: the event time in epoch seconds, or None for now.

        Returns:
            str: the rid of the written memory (the first write's rid for a repeated key).

        Raises:
            IdempotencyConflict: the key was already committed with a different payload.
            InvalidIdempotencyKey: the key is empty, whitespace only, or longer than 512 bytes.
            ProvenanceInconsistent: the provenance gate ("enforce" mode) refused `source` and `metadata`.
            Backpressure: the engine is saturated; nothing was written; back off and reissue.
            ValueError: `idempotency_key` with only a Python embedder and no `embedding`.
            TypeError: an argument of the wrong type, or an embedder that returns no numbers.
            RuntimeError: "No embedder configured. ..." when there is no vector and no embedder;
                "invalid input: ..." for a vector of the wrong width or a non-finite number; "database
                error: ..."; "VelmoraDB is closed".
        """
    def recall(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None, certainty_min: float | None = None, order: RecallOrder | None = None, include_superseded: bool = False, snippets: bool = False, min_score_ratio: float | None = None) -> list[RecallHit]:
        """Find the memories that best match a query and return them ranked, best first.

        Give `query` (text, embedded by the store's embedder), `query_embedding` (a vector), or both (the
        vector is searched and the text feeds the keyword and entity lanes). Each returned memory is
        reinforced (its access count and last access rise) unless `skip_reinforce` is set.

        Args:
            query: the query text.
            query_embedding: the query vector, of the store's `embedding_dim`.
            top_k: the most results to return.
            time_window: (start, end) in epoch seconds, both ends inclusive, on `created_at`.
            memory_type: only memories of this type.
            include_consolidated: also return memories retired into a consolidation.
            expand_entities: also follow the knowledge graph from entities named in `query`.
            skip_reinforce: observe without reinforcing (and without recording the query as demand).
            namespace: only this namespace; None searches every namespace.
            domain: only this domain.
            source: only this source.
            certainty_min: only memories with at least this certainty.
            order: "relevance" (None means the same), "certainty" or "recency" (newest first).
            include_superseded: also return memories a newer one superseded.
            snippets: replace each result's text by its best-matching span, with "…" where text was
                cut (`best_span` holds the span's UTF-8 byte offsets in the full text).
            min_score_ratio: 0..1; drop results scoring below this share of the top score.

        Returns:
            list[dict]: one dict per memory, with the keys rid, type, text, created_at, importance,
            valence, score, scores (similarity, decay, recency, importance, graph_proximity,
            valence_multiplier, contributions), why_retrieved, metadata, namespace, certainty, domain,
            source, emotional_state, current_status ("active" or "superseded"), superseded_by,
            disputed_with, aged_last_verified and best_span.

        Raises:
            ValueError: neither `query` nor `query_embedding` was given; `min_score_ratio` outside 0..1;
                a `time_window` tuple that is not of two items; a NaN or infinite `certainty_min` or
                `time_window` end (named in the message).
            RecallContended: the recall lost a bounded read-contention race; back off and reissue.
            OverflowError: a negative `top_k`.
            TypeError: an argument of the wrong type (a `time_window` that is not a tuple, a str as
                `query_embedding`).
            RuntimeError: "invalid input: ..." for an unknown `order` or a vector of the wrong width;
                "No embedder configured. ..." for a text query without an embedder; "database error:
                ..."; "VelmoraDB is closed".
        """
    def detect_embedder_window(self) -> int | None:
        """Empirically detect the attached embedder's input window, in characters. Returns None if no
        truncation was found.

        Text longer than this is stored intact but embedded only from its head, so its tail cannot be
        retrieved. Run once after attaching an embedder; `stats()` then reports the window and a count
        of writes that exceeded it.

        Returns:
            int | None: the window in characters, or None.

        Raises:
            RuntimeError: "No embedder configured. ..." without an engine-side embedder (a Python embedder
                is not probed); "database error: ..."; "VelmoraDB is closed".
        """
    def rechunk_long_records(self) -> tuple[int, int]:
        """Add chunk (window) vectors to stored records whose text overflows the embedder window.

        The deployment step for an existing corpus: `detect_embedder_window()` once, then this once.
        Every active hot record whose text overflows the window and has no chunk vectors yet gets them
        (embedded window by window, committed per record, live after one index rebuild at the end).
        Idempotent: an interrupted run continues where it stopped.

        Returns:
            tuple[int, int]: (records_chunked, chunk_vectors_written).

        Raises:
            RuntimeError: "No embedder configured. ..."; "database error: ..."; "VelmoraDB is closed".
        """
    def recall_as_of(self, as_of: float, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, namespace: str | None = None, memory_type: str | None = None) -> list[RecallHit]:
        """Bitemporal recall — what did this database believe at `as_of` (epoch seconds)?

        Records created later are excluded, supersede edges created later do not suppress, and corrected
        records roll back to their as-of state via the revision ledger. Ranking is present-day.

        Args:
            as_of: the instant, in epoch seconds.
            query: the query text.
            query_embedding: the query vector.
            top_k: the most results.
            namespace: only this namespace; None searches all.
            memory_type: only this type.

        Returns:
            list[dict]: results with the keys of `recall`.

        Raises:
            ValueError: neither `query` nor `query_embedding`; a NaN or infinite `as_of`.
            RecallContended: lost a read-contention race; reissue.
            RuntimeError: "No embedder configured. ...";
                "database error: ..."; "VelmoraDB is closed".
        """
    def record_text(self, text: str, memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None, created_at: float | None = None) -> str:
        """Record a memory whose text is embedded by the configured embedder.

        Raises RuntimeError when no embedder is configured. Callers who passed a Python embedder object at
        construction should prefer `record(text=..., embedding=None)`; with an embedder attached this
        behaves like that call.

        Args:
            text: the memory's text.
            memory_type, importance, valence, half_life, metadata, namespace, certainty, domain, source,
            emotional_state, created_at: as for `record`.

        Returns:
            str: the new memory's rid.

        Raises:
            ProvenanceInconsistent, Backpressure: as for `record`.
            TypeError: an argument of the wrong type.
            RuntimeError: "No embedder configured. ..."; "invalid input: ..."; "database error: ...";
                "VelmoraDB is closed".
        """
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: Literal[False] = False) -> list[RecallHit]:
        """Recall memories by text query; the query is embedded with the engine's configured embedder.

        Unfiltered calls use no time window, no memory_type filter and skip_reinforce=False.

        The keyword-only `namespace`, `domain` and `source` filters isolate retrieval to one subspace
        without the full `recall()` surface. Skills, for example, are stored by convention as records in
        namespace "skill_substrate" with `metadata.record_type` "skill"; to search only them:

        ```python
        # not run by the tests: a fragment; `db` is an open VelmoraDB
        hits = db.recall_text("how do I rotate the deploy keys?", top_k=5, namespace="skill_substrate")
        ```

        Richer filtering (memory_type, time window, include_consolidated and the rest) stays with
        `recall(query=...)`. The three filters are keyword-only so that `recall_text(query, 5)` keeps its
        meaning.

        `skip_reinforce=True` lets a gate or probe observe the store without changing `access_count`, so
        repeated identical queries do not see a store changed by their predecessors.

        `explain=True` returns `{"results": [...], "explain": {...}}`: explain carries the candidate pool
        (after boosts and reserve, before the diversification cut: the set that enters final selection),
        per-row lane-admission sets and stable rids, per-lane ran or never-ran provenance, and the bm25
        degeneracy ratio.

        Args:
            query: the query text.
            top_k: the most results.
            namespace, domain, source, skip_reinforce: as for `recall`.
            explain: also return how the results were chosen.

        Returns:
            list[dict]: results with the keys of `recall`; with `explain=True` a dict {"results",
            "explain"}.

        Raises:
            RecallContended: lost a read-contention race; reissue.
            RuntimeError: "No embedder configured. ..."; "database error: ..."; "VelmoraDB is closed".
        """
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: Literal[True]) -> RecallExplained:
        """Recall memories by text query; the query is embedded with the engine's configured embedder.

        Unfiltered calls use no time window, no memory_type filter and skip_reinforce=False.

        The keyword-only `namespace`, `domain` and `source` filters isolate retrieval to one subspace
        without the full `recall()` surface. Skills, for example, are stored by convention as records in
        namespace "skill_substrate" with `metadata.record_type` "skill"; to search only them:

        ```python
        # not run by the tests: a fragment; `db` is an open VelmoraDB
        hits = db.recall_text("how do I rotate the deploy keys?", top_k=5, namespace="skill_substrate")
        ```

        Richer filtering (memory_type, time window, include_consolidated and the rest) stays with
        `recall(query=...)`. The three filters are keyword-only so that `recall_text(query, 5)` keeps its
        meaning.

        `skip_reinforce=True` lets a gate or probe observe the store without changing `access_count`, so
        repeated identical queries do not see a store changed by their predecessors.

        `explain=True` returns `{"results": [...], "explain": {...}}`: explain carries the candidate pool
        (after boosts and reserve, before the diversification cut: the set that enters final selection),
        per-row lane-admission sets and stable rids, per-lane ran or never-ran provenance, and the bm25
        degeneracy ratio.

        Args:
            query: the query text.
            top_k: the most results.
            namespace, domain, source, skip_reinforce: as for `recall`.
            explain: also return how the results were chosen.

        Returns:
            list[dict]: results with the keys of `recall`; with `explain=True` a dict {"results",
            "explain"}.

        Raises:
            RecallContended: lost a read-contention race; reissue.
            RuntimeError: "No embedder configured. ..."; "database error: ..."; "VelmoraDB is closed".
        """
    @overload
    def recall_text(self, query: str, top_k: int = 10, *, namespace: str | None = None, domain: str | None = None, source: str | None = None, skip_reinforce: bool = False, explain: bool = False) -> list[RecallHit] | RecallExplained:
        """Recall memories by text query; the query is embedded with the engine's configured embedder.

        Unfiltered calls use no time window, no memory_type filter and skip_reinforce=False.

        The keyword-only `namespace`, `domain` and `source` filters isolate retrieval to one subspace
        without the full `recall()` surface. Skills, for example, are stored by convention as records in
        namespace "skill_substrate" with `metadata.record_type` "skill"; to search only them:

        ```python
        # not run by the tests: a fragment; `db` is an open VelmoraDB
        hits = db.recall_text("how do I rotate the deploy keys?", top_k=5, namespace="skill_substrate")
        ```

        Richer filtering (memory_type, time window, include_consolidated and the rest) stays with
        `recall(query=...)`. The three filters are keyword-only so that `recall_text(query, 5)` keeps its
        meaning.

        `skip_reinforce=True` lets a gate or probe observe the store without changing `access_count`, so
        repeated identical queries do not see a store changed by their predecessors.

        `explain=True` returns `{"results": [...], "explain": {...}}`: explain carries the candidate pool
        (after boosts and reserve, before the diversification cut: the set that enters final selection),
        per-row lane-admission sets and stable rids, per-lane ran or never-ran provenance, and the bm25
        degeneracy ratio.

        Args:
            query: the query text.
            top_k: the most results.
            namespace, domain, source, skip_reinforce: as for `recall`.
            explain: also return how the results were chosen.

        Returns:
            list[dict]: results with the keys of `recall`; with `explain=True` a dict {"results",
            "explain"}.

        Raises:
            RecallContended: lost a read-contention race; reissue.
            RuntimeError: "No embedder configured. ..."; "database error: ..."; "VelmoraDB is closed".
        """
    def recall_with_response(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None) -> RecallResponse:
        """Recall with response including confidence scoring and refinement hints.

        The results are those of `recall` with the same arguments; the response adds how sure the store
        is and what to ask next.

        Args:
            query, query_embedding, top_k, time_window, memory_type, include_consolidated,
            expand_entities, skip_reinforce, namespace, domain, source: as for `recall`.

        Returns:
            dict: {"results": [recall dicts], "confidence": float, "certainty_reasons": [str],
            "retrieval_summary": {top_similarity, score_spread, sources_used, candidate_count}, "hints":
            [{hint_type, suggestion, related_entities}], "coverage": {namespace, memory_type,
            candidate_count, threshold_tau, top_similarity, outcome, label_request}}.

        Raises:
            ValueError, RecallContended, RuntimeError: as for `recall`.
        """
    def recall_refine(self, original_query_embedding: _Vector, refinement_text: str | None = None, refinement_embedding: _Vector | None = None, original_rids: Sequence[str] = ..., top_k: int = 10, namespace: str | None = None, domain: str | None = None, source: str | None = None) -> RecallResponse:
        """Refine a previous recall using a follow-up query.

        Searches with the original query vector moved toward the refinement, leaving out the rids
        already served.

        Args:
            original_query_embedding: the vector of the first query.
            refinement_text: the follow-up text (embedded when `refinement_embedding` is None).
            refinement_embedding: the follow-up vector.
            original_rids: the rids the first recall served, left out of the results. The `...` of the
                signature means "not given": then none are left out.
            top_k: the most results.
            namespace, domain, source: as for `recall`.

        Returns:
            dict: a response with the keys of `recall_with_response`.

        Raises:
            ValueError: neither `refinement_text` nor `refinement_embedding`.
            TypeError: `original_rids` is not a list of str.
            RuntimeError: as for `recall`.
        """
    def query(self, query: str | None = None, embedding: _Vector | None = None, top_k: int = 10, memory_type: str | None = None, namespace: str | None = None, time_window: tuple[float, float] | None = None, expand_entities: bool = False, include_consolidated: bool = False, skip_reinforce: bool = False, domain: str | None = None, source: str | None = None) -> list[RecallHit]:
        """Query builder API: composable recall with keyword arguments.

        ```python
        # not run by the tests: a fragment; `db` is an open VelmoraDB and `emb` a query vector
        results = db.query(
            embedding=emb,
            top_k=10,
            memory_type="episodic",
            namespace="work",
        )
        ```

        The same search as `recall`, with `embedding` for `query_embedding`.

        Args:
            query: the query text.
            embedding: the query vector.
            top_k, memory_type, namespace, time_window, expand_entities, include_consolidated,
            skip_reinforce, domain, source: as for `recall`.

        Returns:
            list[dict]: results with the keys of `recall`.

        Raises:
            ValueError, RecallContended, RuntimeError: as for `recall`.
        """
    def get(self, rid: str) -> Memory | None:
        """Fetch one memory by rid, or None when no memory has that rid.

        Returns the memory whatever its status: a forgotten memory is returned too, with
        consolidation_status "tombstoned". Reading a memory this way counts as using it: the recall that
        served it last (within 7 days) gets a positive ranking label; `get_memory` reads without that.

        Args:
            rid: the memory's rid.

        Returns:
            dict | None: the keys rid, type, text, created_at, importance, valence, half_life,
            last_access, access_count, consolidation_status, storage_tier, consolidated_into, metadata,
            namespace, certainty, domain, source and emotional_state; None when absent.

        Raises:
            RuntimeError: "database error: ..." or "encryption error: ..." when the row cannot be read;
                "VelmoraDB is closed".
        """
    def forget(self, rid: str) -> bool:
        """Forget a memory: tombstone it so that no read or recall returns it again.

        A tombstone is not an erasure: the memory's row stays in the file (marked tombstoned, and still
        returned by `get`) and the op-log keeps the operation that wrote it, so its text remains in this
        file and in every peer that replicated it. Its words also still show through two calls: the
        entity names extracted from it (`search_entities`) and the topics of the session it was written
        in (`session_history`). Encrypt the store (`encryption_key`) if text on disk must be unreadable.

        Args:
            rid: the memory's rid.

        Returns:
            bool: True when this call tombstoned it; False when no memory has that rid or it was already
            forgotten.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def get_memory(self, rid: str) -> Memory | None:
        """Fetch one memory by rid, or None.

        The point read for a rid that `get_conflicts`, `get_edges` or the consolidation calls returned
        (`list_memories` pages and `recall` is semantic). Returns the memory whatever its
        consolidation_status: naming a rid asks for THAT record. Unlike `get`, it records no use of the
        memory for ranking.

        Args:
            rid: the memory's rid.

        Returns:
            dict | None: the keys of `get`, whatever the status (tombstoned included); None when no
            memory has that rid.

        Raises:
            RuntimeError: "database error: ..." or "encryption error: ..."; "VelmoraDB is closed".
        """
    def list_memories(self, limit: int = 50, offset: int = 0, domain: str | None = None, memory_type: str | None = None, namespace: str | None = None, sort_by: str = "created_at") -> MemoriesPage:
        """List live memories a page at a time, with optional filters.

        Use it to enumerate a namespace; `recall` is ranked and stops at top_k. No filter selects a
        session's memories, and neither the memory dicts nor their `metadata` show the session: the
        `memories` table keeps it in the `session_id` column, so `db._conn.execute("SELECT rid FROM
        memories WHERE session_id = ?", (session_id,)).fetchall()` lists them (the README's sessions
        section shows it).

        Args:
            limit: the most memories in the page.
            offset: how many matching memories to skip.
            domain: only this domain.
            memory_type: only this type.
            namespace: only this namespace; None lists every namespace.
            sort_by: "importance" or "last_access" (highest first); anything else, "created_at"
                included, sorts newest first.

        Returns:
            dict: {"memories": [memory dicts with the keys of `get`], "total": the number of matching
            memories, "offset": the offset given}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def list_records(self, namespace: str | None = None, kind: str | None = None, drive_id: str | None = None, memory_type: str | None = None, domain: str | None = None, since_rid: str | None = None, limit: int = 50, order: ListOrder = "asc") -> RecordsPage:
        """Enumerate records by indexed metadata fields with a keyset cursor: the exact counterpart to
        similarity `recall`.

        Typed enumeration by `kind` and `drive_id` (metadata fields) with a cursor over the UUIDv7 `rid`.
        All filters are optional and AND-composed. Pass `next_cursor` back as `since_rid` to page.

        Args:
            namespace: only this namespace.
            kind: only records whose metadata "kind" equals this.
            drive_id: only records whose metadata "drive_id" equals this.
            memory_type: only this type.
            domain: only this domain.
            since_rid: the cursor: start after this rid.
            limit: the most records in the page.
            order: "asc" (oldest first, the default) or "desc" (newest first, any case); any other text
                reads as "asc".

        Returns:
            dict: {"records": [memory dicts with the keys of `get`], "next_cursor": the last rid of the
            page or None when it is the last, "limit": the limit used}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def chain_head(self, namespace: str) -> Memory | None:
        """The head (most recent entry) of a chain-shaped namespace, or None if it is empty.

        Exact and O(log n), for identity or narrative chains where `recall` cannot guarantee the latest
        entry.

        Args:
            namespace: the chain's namespace.

        Returns:
            dict | None: the newest live memory of the namespace, with the keys of `get`.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def decay(self, threshold: float = 0.01) -> list[DecayedMemory]:
        """The live memories whose decayed importance has fallen below `threshold`.

        Decayed importance is importance x 2^(-time since last access / half_life). Nothing is changed.

        Args:
            threshold: the cut.

        Returns:
            list[dict]: {rid, text, type, original_importance, current_score, days_since_access} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def correct(self, rid: str, reason: str, new_text: str | None = None, metadata_merge: dict[str, Any] | None = None, new_importance: float | None = None, new_valence: float | None = None) -> CorrectResult:
        """Correct a memory in place and keep the prior state as a revision.

        The rid stays the same; a new text is re-embedded in place. `history(rid)` lists the revisions.

        Args:
            rid: the memory to correct.
            reason: why (required, non-empty); stored with the revision.
            new_text: the corrected text, or None to keep the text.
            metadata_merge: keys to merge into the metadata, or None to keep it.
            new_importance: the new importance, or None to keep it.
            new_valence: the new valence, or None to keep it.

        Returns:
            dict: {"original_rid": rid, "corrected_rid": rid (the same rid), "original_tombstoned":
            False, "revision_num": the revision's number, from 1}.

        Raises:
            CorrectionDeferredDuringReembed: a re-embedding cutover is in flight; reissue it.
            TypeError: `metadata_merge` is not a dict.
            RuntimeError: "memory not found: ..." for an unknown rid; "invalid input: ..." for an empty
                reason, a call that changes nothing, or a non-finite number; "No embedder configured. ..." for a new text without an
                embedder; "database error: ..."; "VelmoraDB is closed".
        """
    def history(self, rid: str) -> list[Revision]:
        """The revision history of a memory, oldest first.

        Args:
            rid: the memory's rid.

        Returns:
            list[dict]: one dict per correction with the keys revision_id, rid, revision_num,
            prior_text, prior_metadata, prior_importance, prior_valence, reason, applied_at,
            origin_actor, prior_embedding_model and prior_embedding_hash; [] when never corrected.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def record_with_links(self, text: str, links: Sequence[LinkSpec], memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None) -> str:
        """Record a memory and attach record-to-record links to it.

        The record is committed before its links are made; a failing link raises after the record
        exists (use `record_with_links_partial` to get per-link outcomes instead).

        Args:
            text: the memory's text.
            links: a list of dicts: [{"target_rid": rid, "link_type": "supersedes"}, ...] with
                link_type one of advances | supersedes | contradicts | supports | questions |
                derived_from | custom:<name>.
            memory_type, importance, valence, half_life, metadata, embedding, namespace, certainty,
            domain, source, emotional_state: as for `record`.

        Returns:
            str: the rid of the new memory.

        Raises:
            ValueError: a link without "target_rid" or "link_type".
            RuntimeError: as for `record` and `link`.
        """
    def link(self, source_rid: str, target_rid: str, link_type: LinkType) -> str:
        """Add a single record-to-record link. Returns the link_id.

        Args:
            source_rid: the memory the link starts from.
            target_rid: the memory it points to.
            link_type: "advances", "supersedes", "contradicts", "supports", "questions",
                "derived_from" or "custom:<name>". A "supersedes" link makes the target superseded.

        Returns:
            str: the link's id (the existing id when the same link already exists). Neither rid is
            looked up: a link to a rid the store does not hold is stored as given.

        Raises:
            RuntimeError: "invalid input: link: a record cannot link to itself"; "database error: ...";
                "VelmoraDB is closed".
        """
    def unlink(self, source_rid: str, target_rid: str, link_type: LinkType) -> bool:
        """Remove a single link. Returns True if a row was deleted.

        Args:
            source_rid: the memory the link starts from.
            target_rid: the memory it points to.
            link_type: the link's type.

        Returns:
            bool: True when the link existed and was removed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def linked_records(self, rid: str, direction: LinkDirection = "both", link_type: LinkType | None = None) -> list[LinkedRecord]:
        """Traverse links from `rid`: the records one link away.

        Args:
            rid: the memory to start from.
            direction: "outbound", "inbound" or "both".
            link_type: only links of this type; None follows all.

        Returns:
            list[dict]: one dict per neighbour, {rid, link_type, created_at, direction} where
            direction is "outbound" or "inbound".

        Raises:
            ValueError: an unknown `direction`.
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def recall_with_links(self, query: str | None = None, query_embedding: _Vector | None = None, top_k: int = 10, expand_links: int = 1, time_window: tuple[float, float] | None = None, memory_type: str | None = None, include_consolidated: bool = False, expand_entities: bool = False, skip_reinforce: bool = False, namespace: str | None = None, domain: str | None = None, source: str | None = None, certainty_min: float | None = None, order: RecallOrder | None = None) -> list[RecallHit]:
        """Recall with record-link expansion. `expand_links` is the hop budget (0 = identical to recall()).
        Mirrors `recall()` args otherwise.

        A result that a newer selected record supersedes is demoted; linked records of the results join
        the list with a share of their parent's score.

        Args:
            expand_links: how far to follow outbound links (0 does not follow).
            query, query_embedding, top_k, time_window, memory_type, include_consolidated,
            expand_entities, skip_reinforce, namespace, domain, source, certainty_min, order: as for
            `recall`.

        Returns:
            list[dict]: results with the keys of `recall`.

        Raises:
            ValueError, RecallContended, RuntimeError: as for `recall`.
        """
    def reify_supersedes_links(self) -> int:
        """Turn `metadata.supersedes` strings into Supersedes links. Idempotent.

        Returns:
            int: the number of records whose `metadata.supersedes` is now a link, those linked before
            included (a second call returns the same count and inserts nothing).

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def record_with_links_partial(self, text: str, links: Sequence[LinkSpec], memory_type: str = "episodic", importance: float = 0.5, valence: float = 0.0, half_life: float = 604800.0, metadata: dict[str, Any] | None = None, embedding: _Vector | None = None, namespace: str = "default", certainty: float = 0.8, domain: str = "general", source: str = "user", emotional_state: str | None = None) -> tuple[str, list[LinkOutcome]]:
        """Record a memory and attach links, reporting each link's outcome instead of failing fast.

        The record commits even if a link fails.

        Args:
            text: the memory's text.
            links: a list of {"target_rid": rid, "link_type": type} dicts, as for `record_with_links`.
            memory_type, importance, valence, half_life, metadata, embedding, namespace, certainty,
            domain, source, emotional_state: as for `record`.

        Returns:
            tuple[str, list[dict]]: the new rid and one dict per link with `result` ("inserted",
            "already_exists" or "failed"), `target_rid`, `link_type` and, for a failed link, `error`.

        Raises:
            ValueError: a link without "target_rid" or "link_type".
            RuntimeError: as for `record`.
        """
    def audit_leak_candidates(self, max_rids: int = 100) -> LeakAudit:
        """Windowed leak-candidate audit: in-window memories that lack both op-log and replication
        provenance.

        Returns:
            dict: {"window_floor": float | None, "candidate_count": int, "candidate_rids": [str]}.

        Args:
            max_rids: the most rids to list.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def record_batch(self, inputs: Sequence[RecordInput]) -> list[str]:
        """Write several memories in one transaction and return their rids, in input order.

        Either every item is written or none is. Each item is a dict with the keys of `record`; only
        `text` is required. An item without `embedding` is embedded first (by the engine's embedder, else
        the Python one); an item with `idempotency_key` must carry its `embedding`.

        Args:
            inputs: a list (or other sequence) of dicts: {"text": ..., "memory_type": ..., "importance":
                ..., "valence": ..., "half_life": ..., "metadata": ..., "embedding": ..., "namespace": ...,
                "certainty": ..., "domain": ..., "source": ..., "emotional_state": ...,
                "idempotency_key": ..., "created_at": ...}.

        Returns:
            list[str]: one rid per item, in the order of `inputs`.

        Raises:
            BatchDeferredDuringReembed: the whole batch was deferred and nothing written; reissue it.
            IdempotencyConflict: a keyed item was already committed with a different payload.
            InvalidIdempotencyKey: a key is empty, whitespace only, or longer than 512 bytes.
            ProvenanceInconsistent: the provenance gate refused an item.
            Backpressure: the engine is saturated; nothing was written.
            ValueError: an item without "text" ("Each input must have a 'text' key"), or a keyed item
                without "embedding".
            TypeError: `inputs` is a str or not a sequence, an item is not a dict, or a value has the
                wrong type (the message names `inputs[i]['key']`).
            RuntimeError: "invalid embedding at record_batch(): ..." for a vector of the wrong width or
                with a non-finite element; "invalid scalar at record_batch(): ..." for a non-finite number;
                "No embedder configured. ..."; "database error: ..."; "VelmoraDB is closed".
        """
    def recall_feedback(self, rid: str, feedback: FeedbackLabel, query_text: str | None = None, query_embedding: _Vector | None = None, score_at_retrieval: float | None = None, rank_at_retrieval: int | None = None) -> None:
        """Record feedback on a recall result for adaptive learning.

        Args:
            rid: the result's rid.
            feedback: "relevant" or "irrelevant".
            query_text: the query it was served for.
            query_embedding: that query's vector.
            score_at_retrieval: the score it was served with.
            rank_at_retrieval: its rank (0 for the first).

        Returns:
            None

        Raises:
            RuntimeError: "invalid input: ..." for an unknown feedback value; "database error: ...";
                "VelmoraDB is closed".
        """
    def reject_recalled(self, rids: Sequence[str]) -> int:
        """Reject served results as IRRELEVANT to the query they were served for.

        Only genuine irrelevance belongs here (redundant, already-known or wrong-granularity exclusions
        must be filtered out by the caller: they are not negatives). Rid-addressed: the engine binds each
        rejection to the rid's most recent impression within the horizon; rids the ranker never served
        bind nothing. Returns how many labels were recorded.

        Args:
            rids: the rejected rids.

        Returns:
            int: the number of labels recorded.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def run_learning(self) -> str:
        """Run the ranking-weight learning loop once, on the calling thread, and return its report
        as a JSON text with the keys outcome ("insufficient_evidence", "rejected", "swapped" or
        "rolled_back"), detail, distinct_episodes, label_counts, generation, train_loss,
        validation_loss, champion_validation_loss, semantic_anchor_drop_rate,
        engine_resurface_positive_count and expired_unlabeled_impressions.

        Each think() pass also runs it; a host that schedules learning itself calls it here. Too
        little feedback is the outcome "insufficient_evidence", a report and not an error. last_learning_report() returns
        the latest report again.

        Returns:
            str: the report, as JSON.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def last_learning_report(self) -> str | None:
        """The most recent learning report (JSON), or None if the loop has never run.

        Returns:
            str | None: the report of `run_learning`'s form.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def learned_weights(self) -> LearnedWeights:
        """Get the current learned scoring weights.

        Returns:
            dict: {"w_sim", "w_decay", "w_recency", "gate_tau", "alpha_imp", "keyword_boost": float,
            "generation": int (0 before any learning)}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def embed(self, text: str) -> list[float]:
        """Embed text using the configured embedder. Returns a list of floats.

        ```python
        # not run by the tests: a fragment; `db` is an open VelmoraDB with an embedder
        embedding = db.embed("The user prefers green tea in the morning.")
        ```

        Args:
            text: the text to embed.

        Returns:
            list[float]: the vector, `embedding_dim` long.

        Raises:
            TypeError: the Python embedder returned something that is not a vector of numbers.
            RuntimeError: "No embedder configured. ..."; "VelmoraDB is closed".
        """
    def archive(self, rid: str) -> bool:
        """Move an active memory to the cold tier: kept and readable, out of the vector index.

        Args:
            rid: the memory's rid.

        Returns:
            bool: True when it was archived; False when no active hot memory has that rid.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def hydrate(self, rid: str) -> bool:
        """Bring an archived memory back to the hot tier and the vector index.

        Args:
            rid: the memory's rid.

        Returns:
            bool: True when it was hydrated; False when no cold memory has that rid.

        Raises:
            Backpressure: the vector index is full; the memory stays cold; reissue later.
            RuntimeError: "invalid input: ..." for a vector of the wrong width; "database error: ...";
                "VelmoraDB is closed".
        """
    def evict(self, max_active: int) -> list[str]:
        """Archive the lowest-scored active memories until at most `max_active` stay hot.

        Args:
            max_active: how many active hot memories to keep.

        Returns:
            list[str]: the rids archived, in order.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def extract_ops_since(self, since_hlc: bytes | None = None, since_op_id: str | None = None, exclude_actor: str | None = None, limit: int = 1000) -> list[Op]:
        """The op-log entries a peer has not seen yet, as a list of op dicts, in the order this store
        received them.

        Pass the watermark of that peer (`since_hlc` and `since_op_id` from `get_peer_watermark`) to
        resume after the last op taken; `exclude_actor` leaves out ops that arose at that actor. A
        payload that cannot be opened or parsed raises instead of being shipped empty. The store does
        not authenticate peers: the host's transport must.

        Ops carry memories with their corrections, forgets and consolidations, links, relations,
        conflicts, triggers and patterns; sessions, turns, tasks, access counts and mounted packs stay
        local.

        Args:
            since_hlc: the 16-byte hlc of the last op taken, or None to start at the beginning.
            since_op_id: the op id of the last op taken (with `since_hlc`).
            exclude_actor: leave out ops that arose at this actor id (usually the receiver's own).
            limit: the most ops to return.

        Returns:
            list[dict]: ops with the keys op_id, op_type, timestamp, target_rid, payload, actor_id,
            hlc (bytes), embedding_hash, origin_actor and embedding; [] when nothing is new.

        Raises:
            RuntimeError: "sync error: extract_ops_since: op '...' is not in this store's op-log ..."
                when `since_op_id` names an op this store doesn't hold (pull from the first op again);
                "sync error: ..." or "encryption error: ..." for a payload that cannot be read;
                "database error: ..."; "VelmoraDB is closed".
        """
    def apply_ops(self, ops: Sequence[Op], *, peer: str | None = None, since: Watermark | NoWatermark | None = None) -> ApplyResult:
        """Apply a batch of op dicts from a peer; returns {"ops_applied", "ops_skipped"}.

        Every op is held to the rules the local call keeps (keys and types, a 16-byte hlc within the
        clock-skew bound, payload keys and values with no NaN or infinity, the id its target_rid names,
        embedding against its hash, link and consolidation endpoints, a correction only of a memory
        held here). With meta `authoritative_origin_actor` set, ops that change replicated rows from
        another origin are refused; reinforcements, thinks and other ops that change nothing here are
        stored from any origin. A bad op raises an error naming it; the ops before it are applied, it
        and the ops after it are not. To step past it, store it as the peer's watermark
        (`set_peer_watermark(peer, op["hlc"], op["op_id"])`) and pull again: it is never applied here. An op of a type the store doesn't replay (or doesn't
        know) is stored and passed on with no effect. An op already held is skipped, so a batch may be
        sent again. Received records are embedded by the store's embedder (a Python embedder too) and
        extracted like local ones. The store cannot tell who sent a batch: the host's transport must
        authenticate the peer.

        Apply one peer's batches in the order you pulled them. Pass `peer` and `since` and the store
        holds you to it: a batch pulled after a watermark this store has not reached from that peer
        would skip ops, and is refused with nothing applied; a batch that continues from it is
        applied and moves the store's watermark of the peer (`get_peer_watermark`) with the ops it
        commits, so `set_peer_watermark` is not needed. Without `peer` nothing is checked and the
        watermark is yours to keep.

        Args:
            ops: a list or tuple of op dicts, as `extract_ops_since` returns them.
            peer: the `actor_id` of the store the batch was extracted from.
            since: the watermark the batch was extracted after, as `get_peer_watermark(peer)` gave it
                (None or {} for a pull from the first op); only with `peer`.

        Returns:
            dict: {"ops_applied": int, "ops_skipped": int}.

        Raises:
            ValueError: an op without one of its keys ("Each op must have '...'"); `since` with only one
                of its keys, or without `peer`.
            TypeError: `ops` is not a list or tuple, an op is not a dict, or a key has the wrong type;
                `since` is not a dict.
            Backpressure: the engine is saturated; nothing was applied; reissue the batch.
            RuntimeError: "sync error: apply_ops refused the batch from peer ..." for a batch that would
                skip ops (the message names the batch's `since` and the store's watermark);
                "invalid input: apply_ops refused op ..." for an op the checks refuse (the message names
                it and says how to step past it; the ops before it were applied); "replicated `...` op
                rejected: origin ..." for an op from another origin than the authoritative one; an
                error of an op's replay, naming it ("... (apply_ops stopped at op ...)"); "invalid input:
                apply_ops: op N changed while the batch was applied ..." for an op dict changed (by a
                payload value's __str__ or the embedder) after the batch was read, the slices of 1,000
                ops before it applied; "invalid input: ..." for an empty `peer` or a
                `since` whose hlc is not 16 bytes; "database error: ..."; "VelmoraDB is closed".
        """
    def get_peer_watermark(self, peer_actor: str) -> Watermark | None:
        """The stored watermark of a peer as {"hlc", "op_id"}, or None.

        Args:
            peer_actor: the peer's `actor_id`.

        Returns:
            dict | None: {"hlc": bytes, "op_id": str}; None when nothing was stored for that peer.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def set_peer_watermark(self, peer_actor: str, hlc: bytes, op_id: str) -> None:
        """Store the watermark of a peer: the hlc and op_id of the last op taken from it.

        It replaces the stored one, also with an earlier op (the ops after it are pulled again and
        skipped). Not needed when `apply_ops` is given `peer`: it moves the watermark itself.

        Args:
            peer_actor: the peer's `actor_id`.
            hlc: the 16-byte `hlc` of the last op applied from that peer.
            op_id: its `op_id`.

        Returns:
            None

        Raises:
            TypeError: `hlc` is not bytes.
            RuntimeError: "invalid input: ..." for an hlc that is not 16 bytes; "database error: ...";
                "VelmoraDB is closed".
        """
    def rebuild_vec_index(self) -> int:
        """Rebuild the vector index from the stored vectors.

        Returns:
            int: the number of vectors indexed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def rebuild_graph_index(self) -> int:
        """Rebuild the in-memory knowledge-graph index from the stored entities and edges.

        Returns:
            int: the number of entities indexed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def repair_tool_call_artifacts(self, dry_run: bool = True) -> RepairReport:
        """Repair memories whose stored text carries a leaked tool-call serialization artifact (a closing
        text tag followed by invoke or parameter markup, or a short function-call block at the end).

        Call with `dry_run=True` first to see the scope, then `dry_run=False` to apply: the text is cut
        before the artifact, re-embedded with the engine's embedder and written back.

        Args:
            dry_run: report without writing.

        Returns:
            dict: {dry_run, scanned, artifacts_found, repaired, skipped_concurrent_modification,
            stripped_bytes, sample_rids, errors: [{rid, message}]}.

        Raises:
            RuntimeError: "No embedder configured. ..." when applying without an engine embedder;
                "database error: ..."; "VelmoraDB is closed".
        """
    def refresh_embeddings(self, namespace: str | None = None, dry_run: bool = True) -> RefreshReport:
        """Re-encode records whose stored vectors are missing or unusable, with the embedder already active.

        This is not a re-embed: it changes no model, fingerprint, dimension or generation. It gives
        vectors to records that arrived without one (through replication, for example).
        `namespace=None` sweeps the whole store. Call with `dry_run=True` first, which reports without
        writing.

        Args:
            namespace: only this namespace; None sweeps all.
            dry_run: report without writing.

        Returns:
            dict: {dry_run, namespace, scanned, unusable_found, refreshed,
            skipped_concurrent_modification, sample_rids, errors: [{rid, message}]}.

        Raises:
            RuntimeError: "No embedder configured. ..." when applying with no embedder at all (the
                engine's, else the Python embedder, encodes the texts); "database error: ..."; "VelmoraDB is closed".
        """
    def recalibrate_unused_importance(self, dry_run: bool = True) -> ImportanceReport:
        """Revert stale, unused, high-importance memories toward baseline (use it or lose it).

        Background maintenance: call with `dry_run=True` first.

        Args:
            dry_run: report without writing.

        Returns:
            dict: {dry_run, scanned, adjusted, total_drift, sample_rids}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def split_oversized_episodes(self, dry_run: bool = True, min_chars: int = 1500) -> SplitReport:
        """Split oversized episodic memories into atomic semantic facts linked back to the source episode.

        Background maintenance: call with `dry_run=True` first. `min_chars` is the plaintext length (in
        characters) at which an episode becomes a candidate.

        Args:
            dry_run: report without writing.
            min_chars: the length from which an episode is split.

        Returns:
            dict: {dry_run, episodes_scanned, episodes_split, atomic_facts_created, sample_parent_rids,
            errors: [{rid, message}]}.

        Raises:
            RuntimeError: "No embedder configured. ..." when applying without an embedder; "database
                error: ..."; "VelmoraDB is closed".
        """
    def auto_resolve_conflicts(self, dry_run: bool = True) -> AutoResolveReport:
        """Settle the unambiguous open conflicts (the newer memory wins) and leave the rest for an operator.

        Only low and medium conflicts of the types minor, temporal, preference and consolidation between
        two live memories are settled; every other open conflict counts as routed_to_operator. Dry-run
        first.

        Args:
            dry_run: report without writing.

        Returns:
            dict: {dry_run, open_before, auto_resolved, routed_to_operator, sample_resolved, errors:
            [{rid, message}]}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def prune_triggers(self, dry_run: bool = True, max_pending: int = 64) -> PruneReport:
        """Bound the pending-trigger backlog: expire overdue triggers and evict the lowest-urgency excess
        over `max_pending`. Dry-run first.

        Args:
            dry_run: report without writing.
            max_pending: the most pending triggers to keep.

        Returns:
            dict: {dry_run, pending_before, expired_overdue, expired_over_cap, pending_after}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def skill_outcome_count(self) -> int:
        """Total skill outcomes recorded in the durable timeline (the `skill_outcomes` table).

        Returns:
            int: the number of outcomes.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def run_maintenance_cycle(self, run_think: bool = True, burn_down_conflicts: bool = True, prune_triggers: bool = True, max_pending_triggers: int = 64, recalibrate_importance: bool = True, backfill_entities: bool = True, auto_relate: bool = True, max_auto_relate_edges: int = 500, split_oversized: bool = False, split_min_chars: int = 1500, repair_artifacts: bool = False, dry_run: bool = False) -> str:
        """Run one maintenance cycle, "the sleep cycle": drive the enabled hygiene passes once and return a
        JSON summary string.

        The heavier corpus-rewriting passes (split, repair) are opt-in. The engine owns no timer: a host
        schedules this itself, for example from `maintenance_debt()`.

        Args:
            run_think: run a `think` pass.
            burn_down_conflicts: run `auto_resolve_conflicts`.
            prune_triggers: run `prune_triggers` with `max_pending_triggers`.
            max_pending_triggers: the backlog bound.
            recalibrate_importance: run `recalibrate_unused_importance`.
            backfill_entities: run `backfill_memory_entities`.
            auto_relate: run `auto_relate` with `max_auto_relate_edges`.
            max_auto_relate_edges: the most edges auto_relate may write.
            split_oversized: run `split_oversized_episodes` with `split_min_chars`.
            split_min_chars: its length threshold.
            repair_artifacts: run `repair_tool_call_artifacts`.
            dry_run: run every pass as a dry run.

        Returns:
            str: the cycle's summary, as JSON (also kept for `last_maintenance_cycle`).

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def last_maintenance_cycle(self) -> str | None:
        """The last persisted maintenance-cycle summary (JSON), or None.

        Returns:
            str | None: the summary `run_maintenance_cycle` returned last.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def maintenance_debt(self) -> MaintenanceDebt:
        """The maintenance-debt ledger: how overdue is cognition?

        A dict with exactly the keys `writes_since_think` (memory writes committed since cognition last
        completed a pass), `last_think_at` (epoch float, None if cognition has never run), `open_conflicts`
        and `pending_triggers`. Read-only and cheap. A reactive host surfaces it to the calling language
        model, which acts as the scheduler that the passive engine does not own.

        Returns:
            dict: {writes_since_think, last_think_at, open_conflicts, pending_triggers}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def session_digest(self, narrative_namespace: str | None = None, max_decisions: int = 8, max_conflicts: int = 5, max_triggers: int = 5, snippet_chars: int = 240, namespace: str | None = None, include_superseded: bool = False) -> str:
        """Materialize the session-start digest: narrative chain head, top live decisions, open conflicts,
        pending triggers and the last maintenance summary, in one call that a host injects at boot.

        Args:
            narrative_namespace: the namespace of the narrative chain; None leaves it out.
            max_decisions: the most decisions.
            max_conflicts: the most open conflicts.
            max_triggers: the most pending triggers.
            snippet_chars: the longest text quoted per item.
            namespace: only this namespace; None covers all.
            include_superseded: also list superseded decisions.

        Returns:
            str: the digest, as JSON.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def what_changed_since(self, since: float, namespace: str | None = None, snippet_chars: int = 240, *, cursor: str | None = None) -> str:
        """What changed since `since` (epoch seconds): records created and status transitions
        (supersessions) committed after that instant, optionally scoped to a namespace.

        Args:
            since: the instant, in epoch seconds; a NaN matches nothing (empty lists, `since` null).
            namespace: only this namespace; None covers all.
            snippet_chars: the longest text quoted per record.
            cursor: the `next_cursor` of the previous page (with the same `since` and `namespace`), or
                None for the first page.

        Returns:
            str: JSON with `new_records` and `status_transitions`, each oldest first (ties in rid / link
            order) and at most 1000 long, and `next_cursor`: null when both lists are complete, otherwise
            a text to pass back as `cursor` for the next page.

        Raises:
            ValueError: a cursor no call returned, or one made for another `since` or `namespace`.
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def draft_memories_from_summary(self, summary: str, namespace: str = "default", domain: str = "general") -> list[str]:
        """End-of-session auto-capture: atomize an agent-provided session summary into provisional
        candidate memories.

        Args:
            summary: the session summary text.
            namespace: where the candidates go.
            domain: their domain.

        Returns:
            list[str]: the new rids.

        Raises:
            RuntimeError: "No embedder configured. ..." without an engine-side embedder (a Python
                embedder is not used here); "database error: ..."; "VelmoraDB is closed".
        """
    def auto_relate(self, dry_run: bool = True, max_edges: int = 500) -> AutoRelateReport:
        """Auto-relate co-occurring entities to raise graph density. Dry-run first; returns a report dict.

        Co-mentioned entity pairs become "co_occurs_with" relations.

        Args:
            dry_run: report without writing.
            max_edges: the most relations to write.

        Returns:
            dict: {dry_run, pairs_considered, edges_upserted}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def record_turn(self, namespace: str, role: str, content: str, max_turns: int = 10) -> int:
        """Append a raw conversation turn to the namespace's working-memory ring buffer, pruned to the last
        `max_turns` turns (0 keeps every turn). Verbatim, not embedded. Returns the turn id.

        Turns are a per-namespace buffer, separate from sessions and from memories: they are never
        recalled and replication does not carry them.

        Args:
            namespace: the buffer's namespace.
            role: who spoke ("user", "assistant", ...).
            content: the turn's text.
            max_turns: how many turns to keep; 0 keeps all.

        Returns:
            int: the turn's id.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def recent_turns(self, namespace: str, limit: int = 10) -> list[Turn]:
        """The last `limit` turns of a namespace, oldest-first, ready to prepend to a prompt as recent
        context.

        Args:
            namespace: the buffer's namespace.
            limit: the most turns to return.

        Returns:
            list[dict]: {"role", "content", "created_at"} per turn, oldest first.

        Raises:
            RuntimeError: "database error: ..." or "encryption error: ..."; "VelmoraDB is closed".
        """
    def clear_turns(self, namespace: str) -> int:
        """Clear a namespace's conversation buffer. Returns the number of rows removed.

        Args:
            namespace: the buffer's namespace.

        Returns:
            int: how many turns were removed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def knowledge_gaps(self, min_count: int = 3, max_avg_top_score: float = 0.4, limit: int = 20, namespace: str | None = None) -> list[KnowledgeGap]:
        """Queries the store keeps answering poorly: asked at least `min_count` times with a low top score.

        Recorded from recalls that carried a query text (not on an encrypted store). Unlike `recall`,
        where namespace=None searches every namespace, here namespace=None reads the queries that were
        recalled without a namespace filter; a namespace reads those filtered to it.

        Args:
            min_count: the fewest times a query was asked.
            max_avg_top_score: the highest average top score that counts as poor.
            limit: the most gaps.
            namespace: whose queries to read.

        Returns:
            list[dict]: {query, count, avg_top_score, avg_results, last_seen} each, most frequent first.

        Raises:
            ValueError: a NaN or infinite `max_avg_top_score`.
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def task_add(self, namespace: str, title: str, priority: TaskPriority = "medium", parent_id: str | None = None) -> str:
        """Create a task in a namespace. Returns the new task id.

        Args:
            namespace: the task's namespace.
            title: its title.
            priority: "critical", "high", "medium", "low" or a word of your own (listed after those).
            parent_id: the id of a parent task.

        Returns:
            str: the new task's id.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def task_update(self, id: str, status: TaskStatus | None = None, priority: TaskPriority | None = None) -> bool:
        """Update a task's status and/or priority. Returns whether it existed.

        Args:
            id: the task's id.
            status: the new status (a word such as "in_progress" or "done"), or None to keep it.
            priority: the new priority, or None to keep it.

        Returns:
            bool: True when the task existed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def task_list(self, namespace: str, status: TaskStatus | None = None) -> list[Task]:
        """List tasks in a namespace, optionally filtered by status, priority-ordered.

        Args:
            namespace: the tasks' namespace.
            status: only this status.

        Returns:
            list[dict]: {id, namespace, title, status, priority, parent_id, created_at, updated_at}
            each; critical, high, medium, then the rest, newest first.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def task_get(self, id: str) -> Task | None:
        """Get one task by id, or None.

        Args:
            id: the task's id.

        Returns:
            dict | None: the keys of `task_list`'s items.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def task_delete(self, id: str) -> bool:
        """Delete a task. Returns whether a row was removed.

        Args:
            id: the task's id.

        Returns:
            bool: True when the task existed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def session_start(self, namespace: str = "default", client_id: str = "default", metadata: dict[str, Any] | None = None) -> str:
        """Start a session for (namespace, client_id) and return its id.

        While a session is active, new records in its namespace are stamped with it (the one started
        last when several clients have sessions there). Sessions are local to the store: replication
        carries memories, not sessions or turns.

        Args:
            namespace: the namespace the session covers; a blank one is "default", as for records.
            client_id: who holds the session; one active session per (namespace, client_id).
            metadata: a JSON-like dict stored with the session.

        Returns:
            str: the new session's id.

        Raises:
            RuntimeError: "session conflict: active session already exists for namespace=..., ..." when
                that pair already has an active session; "database error: ..."; "VelmoraDB is closed".
        """
    def session_end(self, session_id: str, summary: str | None = None) -> SessionSummary:
        """End an active session and summarise it.

        Args:
            session_id: the id `session_start` returned.
            summary: an optional text stored with the session.

        Returns:
            dict: {"session_id", "duration_secs", "memory_count" (records stamped with the session),
            "avg_valence", "topics"}.

        Raises:
            RuntimeError: "invalid input: session_end: session ... is already ended; ..." for a session
                that already ended or was abandoned (nothing changes);
                "memory not found: session_end: session ... does not exist" for an unknown id;
                "database error: ..."; "VelmoraDB is closed".
        """
    def active_session(self, namespace: str = "default", client_id: str = "default") -> Session | None:
        """The active session of (namespace, client_id), or None.

        Args:
            namespace: the session's namespace.
            client_id: the session's client.

        Returns:
            dict | None: the keys session_id, namespace, client_id, status, started_at, ended_at,
            summary, avg_valence, memory_count, topics and metadata; None when none is active.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def session_history(self, namespace: str = "default", client_id: str = "default", limit: int = 10) -> list[Session]:
        """The sessions of (namespace, client_id), newest first, whatever their status.

        A session's memories are the records stamped with it. No listing filters by session (a time span
        of the namespace would take in other clients' records): the `memories` table keeps the stamp in
        its `session_id` column, so `db._conn.execute("SELECT rid FROM memories WHERE session_id = ?",
        (session_id,)).fetchall()` lists them. `topics` holds entity names of those memories, kept after
        a memory is forgotten.

        Args:
            namespace: the sessions' namespace.
            client_id: the sessions' client.
            limit: the most sessions to return.

        Returns:
            list[dict]: sessions with the keys of `active_session`.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def session_abandon_stale(self, max_age_hours: float = 24.0) -> int:
        """Mark sessions left active longer than `max_age_hours` abandoned.

        Args:
            max_age_hours: the age past which an active session is abandoned.

        Returns:
            int: how many sessions were abandoned.

        Raises:
            ValueError: `max_age_hours` negative, NaN or infinite (nothing changes).
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def stale(self, days: float = 30.0, limit: int = 50, namespace: str | None = None) -> list[Memory]:
        """Important memories (importance at least 0.3) not accessed for `days` days, most important first.

        Args:
            days: how long unread.
            limit: the most memories.
            namespace: only this namespace; None covers all.

        Returns:
            list[dict]: memories with the keys of `get`.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def upcoming(self, days: float = 7.0, limit: int = 50, namespace: str | None = None) -> list[Memory]:
        """Live memories due within the next `days` days (by the due date extracted at write), soonest first.

        Args:
            days: how far ahead.
            limit: the most memories.
            namespace: only this namespace; None covers all.

        Returns:
            list[dict]: memories with the keys of `get`.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def entity_profile(self, entity: str, days: float = 90.0, namespace: str | None = None) -> EntityProfile:
        """What the store knows about one entity over the last `days` days.

        Args:
            entity: the entity's name, exactly as stored.
            days: the window.
            namespace: only memories of this namespace.

        Returns:
            dict: {entity, entity_type, mention_count, session_count, domains: [{domain, count}],
            avg_valence, valence_trend, dominant_emotion, interaction_frequency, last_mentioned_at,
            first_seen, window_days}.

        Raises:
            RuntimeError: "database error: ..." for an unknown entity ("Query returned no rows") or a
                failed read; "VelmoraDB is closed".
        """
    def relationship_depth(self, entity: str, namespace: str | None = None) -> RelationshipDepth:
        """How deep the store's relationship with one entity runs, over all time.

        Args:
            entity: the entity's name, exactly as stored.
            namespace: narrows memories_mentioning and sessions_together only.

        Returns:
            dict: {entity, entity_type, sessions_together, memories_mentioning, avg_valence,
            domains_spanning, relationship_types, connection_count, depth_score, first_seen, last_seen,
            interaction_frequency}.

        Raises:
            RuntimeError: "memory not found: entity: ..." for an unknown entity; "database error: ...";
                "VelmoraDB is closed".
        """
    def surface_procedural(self, query_embedding: _Vector, query_text: str | None = None, domain: str | None = None, top_k: int = 5, namespace: str | None = None) -> list[RecallHit]:
        """Recall procedural memories only, without reinforcing anything.

        Args:
            query_embedding: the query vector.
            query_text: the query text, for the keyword lane.
            domain: only this domain.
            top_k: the most results.
            namespace: only this namespace.

        Returns:
            list[dict]: results with the keys of `recall`.

        Raises:
            RecallContended: lost a read-contention race; reissue.
            RuntimeError: "invalid input: ..." for a vector of the wrong width; "database error: ...";
                "VelmoraDB is closed".
        """
    def record_procedural(self, text: str, embedding: _Vector | None = None, domain: str = "general", task_context: str = "", effectiveness: float = 0.5, namespace: str = "default") -> str:
        """Record a procedure: a memory of type "procedural" whose importance is how well it worked.

        Args:
            text: the procedure.
            embedding: its vector; None embeds `text`.
            domain: its domain.
            task_context: what it is for, stored in the metadata.
            effectiveness: 0..1 (clamped), stored as the importance.
            namespace: its namespace.

        Returns:
            str: the new memory's rid.

        Raises:
            RuntimeError: "No embedder configured. ..."; "invalid scalar at record(): ..." for a NaN
                `effectiveness`; "database error: ..."; "VelmoraDB is closed".
        """
    def reinforce_procedural(self, rid: str, outcome: float) -> bool:
        """Move a procedure's effectiveness toward an outcome: 0.3 x outcome + 0.7 x the old value.

        Args:
            rid: the procedure's rid.
            outcome: 0..1, how well it worked this time.

        Returns:
            bool: True when a procedural memory with that rid was updated; False otherwise.

        Raises:
            ValueError: `outcome` NaN or infinite (nothing changes).
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def procedural_stats(self, namespace: str | None = None) -> list[ProceduralStats]:
        """Procedural memories per domain.

        Args:
            namespace: only this namespace; None covers all.

        Returns:
            list[dict]: {domain, count, avg_effectiveness} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def reclassify_conflict(self, conflict_id: str, new_type: str) -> ReclassifyResult:
        """Retype a conflict (its priority follows) and learn the substitution category it reveals.

        Args:
            conflict_id: the conflict's id.
            new_type: the new conflict type.

        Returns:
            dict: {token, category_name, is_new, conflict_id, old_type, new_type, learned_members,
            category_created}.

        Raises:
            RuntimeError: "memory not found: conflict: ..." for an unknown id; "invalid input: ..." for
                an unknown type; "database error: ..."; "VelmoraDB is closed".
        """
    def substitution_categories(self) -> list[SubstitutionCategory]:
        """The substitution categories: sets of mutually exclusive terms (databases, cloud providers, ...).

        Returns:
            list[dict]: {id, name, conflict_mode, status, member_count} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def substitution_members(self, category_name: str) -> list[SubstitutionMember]:
        """The members of one substitution category.

        Args:
            category_name: the category's name.

        Returns:
            list[dict]: {id, category_name, token_normalized, token_display, confidence, source, status}
            each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def learn_category_members(self, category_name: str, members: Sequence[str], source: str = "llm_suggested") -> int:
        """Add members to a substitution category.

        Suggestions enter pending; source="user_confirmed" enters active; "seed" is the store's own and
        is refused. A category name the store does not have yet is created.

        Args:
            category_name: the category's name.
            members: a list of (term, confidence) pairs.
            source: "llm_suggested" or "user_confirmed".

        Returns:
            int: the number of members added.

        Raises:
            TypeError: `members` is not a list of (str, float) pairs.
            RuntimeError: "invalid input: learn_category_members: source must be ..." for any other
                source; "database error: ..."; "VelmoraDB is closed".
        """
    def reset_category_to_seed(self, category_name: str) -> int:
        """Remove every member of a category that was not built in.

        Args:
            category_name: the category's name.

        Returns:
            int: the number of members removed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def relate(self, src: str, dst: str, rel_type: str = "related_to", weight: float = 1.0) -> str:
        """Relate two entities in the knowledge graph; returns the relation's id.

        Relating the same pair with the same type again updates that relation and returns the same id.
        It also links the memories whose text mentions either name. Use it for relations the extraction
        rules do not find. Names are taken as given, the empty one too.

        Args:
            src: the first entity's name.
            dst: the second entity's name.
            rel_type: the relation's type.
            weight: its weight (a finite number).

        Returns:
            str: the relation's id.

        Raises:
            RuntimeError: "invalid input: relate: weight must be a finite number, got nan" (or inf, -inf); "database error:
                ..."; "VelmoraDB is closed".
        """
    def get_edges(self, entity: str) -> list[Edge]:
        """The relations of one entity.

        Args:
            entity: the entity's name.

        Returns:
            list[dict]: {edge_id, src, dst, rel_type, weight} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def search_entities(self, pattern: str | None = None, entity_type: str | None = None, limit: int = 20) -> list[Entity]:
        """Search the knowledge graph's entities by name and type.

        Args:
            pattern: a substring of the name; None matches all.
            entity_type: only this type ("person", "tech", "unknown", ...).
            limit: the most entities.

        Returns:
            list[dict]: {name, entity_type, first_seen, last_seen, mention_count} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def link_memory_entity(self, memory_rid: str, entity_name: str) -> None:
        """Link a memory to an entity (created when missing).

        The rid is not looked up: a link to a rid the store does not hold is stored as given.

        Args:
            memory_rid: the memory's rid.
            entity_name: the entity's name.

        Returns:
            None

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def backfill_memory_entities(self) -> int:
        """Link every active memory to every entity its text names.

        Returns:
            int: the number of links made.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def seal_pack(self, dest_path: str, name: str, version: str, origin: str, namespace: str | None = None, description: str | None = None, embedder_name: str | None = None, embedder_digest: str | None = None, embedder_dim: int | None = None, constitution: Sequence[str] | None = None, coverage: Sequence[str] | None = None, recommended_top_k: int | None = None, recommended_min_similarity: float | None = None) -> PackManifest:
        """Write a sealed, mountable pack from this database.

        `namespace` scopes the export (None seals every namespace, private ones included).
        `embedder_digest` must identify the embedder whose vectors the pack carries and defaults to this
        database's own recorded identity; a pack without a digest can be mounted only with
        allow_unverified_embedder=True. Returns the sealed manifest, with the content digest and row count
        computed at seal time. An encrypted store is refused: a pack is always written in the clear.

        The pack holds the live memories of the scope, their chunks and entity mentions, and the meta
        keys of the store's format and embedding space; no op-log, revisions, feedback, peers, sessions
        or keys. A failed seal leaves nothing at `dest_path`.

        Args:
            dest_path: where to write the pack file (it must not exist yet).
            name: the pack's name; with `origin` and `version` it makes the pack id "origin@version".
            version: the pack's version text.
            origin: the publisher's name.
            namespace: the namespace to export; None exports every namespace.
            description: a free text shown in the manifest (not covered by a signature).
            embedder_name: the embedder name to record; None takes this store's identity.
            embedder_digest: the embedder digest to record; None takes this store's identity.
            embedder_dim: the vector width to record; None takes the store's.
            constitution: rules the pack asks the agent to follow (see `pack_context`).
            coverage: the topics the pack covers.
            recommended_top_k: a top_k hint for readers.
            recommended_min_similarity: a similarity floor hint for readers.

        Returns:
            dict: the manifest: path, pack_id, name, version, origin, description, namespace,
            content_digest, corpus_rows, constitution, coverage, recommended_top_k,
            recommended_min_similarity, publisher_pubkey, signed, signature_status ("unsigned", "valid" or
            "invalid"), signature_error, reembedded_from and embedder
            ({name, digest, dim}).

        Raises:
            ValueError: before anything is read or written, `name` blank, holding a control character or
                a path (".", "..", a slash or backslash); `version` or `origin` blank;
                `embedder_dim` not this store's embedding width; `embedder_digest` blank, holding white
                space or not of its scheme ("sha256:" or "blake3:" and 64 lowercase hex digits);
                `recommended_min_similarity` not a number in [-1, 1].
            OverflowError: `recommended_top_k` above 2**32-1.
            TypeError: `constitution` or `coverage` is a str or not a sequence of str.
            RuntimeError: "invalid input: ..." for an existing destination or a bad name, and
                "invalid input: seal_pack: this store is encrypted ..." on an encrypted store; "database
                error: ..."; "VelmoraDB is closed".
        """
    def mount_pack(self, path: str, allow_unverified_embedder: bool = False, skip_content_digest: bool = False) -> str:
        """Mount a sealed pack read-only and return its pack id.

        Raises PackEmbedderMismatch when the pack's vectors are not provably in this database's embedding
        space: a refusal to produce silently wrong results. allow_unverified_embedder covers unproven
        compatibility, never a proven mismatch. Mounting never writes to the database.

        Recall then searches the pack beside the store's own memories, its scores scaled by the pack's
        trust tier ("signed" with a trusted key, "unsigned", or "unverified"). The mount lasts until
        `unmount_pack` or `close`; `install_pack` makes it durable.

        Args:
            path: the pack file.
            allow_unverified_embedder: accept a pack whose embedding space cannot be proven to match.
            skip_content_digest: skip re-hashing the rows (caps the tier at unsigned).

        Returns:
            str: the pack id ("origin@version").

        Raises:
            PackEmbedderMismatch: the pack's vectors are not provably in this store's embedding space.
                Its message ends "mount with MountOptions::allow_unverified_embedder."; in Python that
                option is this method's argument, `mount_pack(path, allow_unverified_embedder=True)`,
                which accepts a pack whose space is unproven, never one proven to differ.
            PackAlreadyMounted: a pack with this id is already mounted.
            PackSignatureInvalid: the pack claims a signature that does not verify.
            RuntimeError: "pack at ... could not be opened: ..." for a file that cannot be opened as a
                pack; "invalid input: ..." for a pack that is encrypted, malformed or whose rows do not
                match the digest; "VelmoraDB is closed".
        """
    def unmount_pack(self, pack_id: str) -> bool:
        """Unmount the pack with that id; False when none was mounted. The database is not modified.

        Args:
            pack_id: the id `mount_pack` returned.

        Returns:
            bool: True when a pack was unmounted.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def unmount_all_packs(self) -> int:
        """Unmount every pack and return how many there were.

        Returns:
            int: the number of packs unmounted.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def mounted_packs(self) -> list[MountedPack]:
        """The mounted packs, in mount order, with their trust tier and row count.

        The description is shown as `pack_context` shows it: cleaned, without a trailing tool call,
        at most 300 characters (a longer one ends "… [description cut]").

        Returns:
            list[dict]: {pack_id, name, version, origin, description, path, trust ("signed",
            "unsigned" or "unverified"), rows, tier_multiplier} per pack.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def install_pack(self, path: str) -> str:
        """Copy the pack beside the database, mount it and record it, so that it is mounted again at
        every later open: the durable counterpart of `mount_pack`.

        The copy is named "{name}-{version}.vmxpack" in `pack_dir()`; a re-install is checked completely
        before it replaces the working copy.

        Args:
            path: the pack file.

        Returns:
            str: the pack id.

        Raises:
            PackEmbedderMismatch, PackAlreadyMounted, PackSignatureInvalid: as for `mount_pack`.
            RuntimeError: "invalid input: ..." for an in-memory store, a file name another pack id owns,
                or a pack that does not check; "database error: ..."; "VelmoraDB is closed".
        """
    def uninstall_pack(self, pack_id: str) -> bool:
        """Unmount the pack, forget it and delete its copy in the pack directory; False when no installed
        pack has that id.

        Args:
            pack_id: the installed pack's id.

        Returns:
            bool: True when an installed pack was removed.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def installed_packs(self) -> list[InstalledPack]:
        """The packs recorded as installed, oldest install first, whether or not they mounted in this
        session.

        Returns:
            list[dict]: {pack_id, file_name, name, version, content_digest, installed_at} per pack.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def pack_dir(self) -> str | None:
        """The directory where installed packs live (the database file's stem followed by ".packs"), or
        None for an in-memory database.

        Returns:
            str | None: the directory's path.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def remount_installed(self) -> list[RemountResult]:
        """Mount every installed pack again and report what happened to each; the same runs at every open.

        A file in the pack directory that differs from what was installed (another pack id, content
        digest or publisher key) is not mounted, with the reason; `install_pack` on it accepts it anew.

        Returns:
            list[dict]: {pack_id, mounted (bool), reason (why not, or None)} per installed pack.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    @staticmethod
    def read_pack_manifest(path: str) -> PackManifest:
        """Read a pack file's manifest without mounting it.

        The signature is checked here, nothing else: `signed` is True only when the manifest's signature
        verifies for its `publisher_pubkey` over everything but the description; `signature_status` is
        "unsigned", "valid" or "invalid" and `signature_error` says why an invalid one fails (None
        otherwise). Whether a store trusts the key is that store's decision (`trusted_publishers`, and
        the `trust` of `mounted_packs`), and the rows are not hashed against the content digest until
        the pack is mounted.

        Args:
            path: the pack file.

        Returns:
            dict: the manifest, with the keys of `seal_pack`'s result.

        Raises:
            RuntimeError: "pack at ... could not be opened: ..."; "invalid input: ..." for a manifest
                that does not parse.
        """
    @staticmethod
    def convert_pack(src: str, dest: str, embedder_name: str) -> PackManifest:
        """Re-embed a pack into a catalog model's space and write the converted copy at `dest`.

        Rows keep their ids and text, so the content digest still verifies; any publisher signature is
        dropped, and the embedder digest the pack had before is recorded in `reembedded_from`.

        Args:
            src: the pack to convert.
            dest: where to write the converted pack.
            embedder_name: a catalog model name ("potion-base-8M", "potion-base-32M").

        Returns:
            dict: the converted pack's manifest, with the keys of `seal_pack`'s result.

        Raises:
            RuntimeError: "pack at ... could not be opened: ..." for a bad source; "invalid input: ..."
                for an unknown model or one that cannot be fetched.
        """
    @staticmethod
    def generate_pack_keypair() -> tuple[str, str]:
        """Make a publisher keypair (secret_hex, public_hex); the secret key is the publisher identity and
        the engine never stores it.

        Returns:
            tuple[str, str]: the Ed25519 secret key and public key, as hex.

        Raises:
            RuntimeError: "encryption error: ..." when the system's random source fails.
        """
    @staticmethod
    def sign_pack(path: str, secret_key_hex: str) -> str:
        """Sign a sealed pack in place and return the public key; the signature covers identity, content
        digest, embedder identity, constitution and coverage: everything except the description.

        Args:
            path: the pack file.
            secret_key_hex: the publisher's secret key, as hex.

        Returns:
            str: the public key, as hex.

        Raises:
            RuntimeError: "invalid input: ..." for a malformed key or a file that is not a pack;
                "database error: ...".
        """
    @staticmethod
    def sign_bytes(secret_key_hex: str, data: bytes) -> str:
        """Sign arbitrary bytes (for example evaluation certificates) and return the signature.

        Args:
            secret_key_hex: the secret key, as hex.
            data: the bytes to sign.

        Returns:
            str: the Ed25519 signature, as hex.

        Raises:
            TypeError: `data` is not bytes.
            RuntimeError: "invalid input: ..." for a malformed key.
        """
    @staticmethod
    def verify_bytes(pubkey_hex: str, data: bytes, signature_hex: str) -> bool:
        """Whether the signature verifies over data. Raises only when a key or signature text is malformed
        (a 32-byte key that is not a usable Ed25519 point counts as malformed).

        Args:
            pubkey_hex: the public key, as hex.
            data: the signed bytes.
            signature_hex: the signature, as hex.

        Returns:
            bool: True when the signature verifies.

        Raises:
            TypeError: `data` is not bytes.
            RuntimeError: "invalid input: ..." for a malformed key or signature.
        """
    @staticmethod
    def pubkey_of(secret_key_hex: str) -> str:
        """The public key that belongs to a secret key.

        Args:
            secret_key_hex: the secret key, as hex.

        Returns:
            str: the public key, as hex.

        Raises:
            RuntimeError: "invalid input: ..." for a malformed key.
        """
    def trust_publisher(self, pubkey_hex: str, label: str | None = None) -> None:
        """Make packs validly signed by this key mount at the signed tier from now on.

        Args:
            pubkey_hex: the publisher's public key, as hex.
            label: a name to remember the key by.

        Returns:
            None

        Raises:
            RuntimeError: "invalid input: ..." for a malformed key; "database error: ...";
                "VelmoraDB is closed".
        """
    def untrust_publisher(self, pubkey_hex: str) -> bool:
        """Stop trusting a key; packs already mounted keep their tier until they are mounted again.

        Args:
            pubkey_hex: the public key, as hex.

        Returns:
            bool: True when the key was trusted; False otherwise.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def trusted_publishers(self) -> list[TrustedPublisher]:
        """The trusted publisher keys, oldest trust first.

        Returns:
            list[dict]: {pubkey, label} per key.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def pack_context(self) -> str | None:
        """The prompt block of the mounted packs (each pack's topics and requested rules, labelled as
        pack-supplied data), or None when no mounted pack declares coverage or a constitution. The
        description of a signed pack, which its signature does not cover, is shown on its own line
        labelled as unverified.

        Returns:
            str | None: the block, ready to put into a system prompt.

        Raises:
            RuntimeError: "VelmoraDB is closed".
        """
    def adopt_embedder_identity(self) -> str:
        """Record the attached engine embedder as the identity of this database's existing vectors, for a
        store filled with vectors computed elsewhere. An assertion, not a measurement: nothing checks it.

        Returns:
            str: the digest recorded.

        Raises:
            RuntimeError: "invalid input: ..." when no engine-side embedder with a fingerprint is
                attached; "database error: ..."; "VelmoraDB is closed".
        """
    def embedder_identity(self) -> EmbedderIdentity | None:
        """The embedder identity recorded on disk ({name, digest, dim}), or None.

        The identity is stamped the first time the engine encodes with a fingerprinted embedder (a
        record, a recall or `embed`), so a new store reads None until then; it is what `mount_pack`
        compares a pack's embedder against.

        Returns:
            dict | None: {"name", "digest", "dim"}; None when nothing is recorded.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def think(self, config: ThinkConfig | None = None) -> ThinkResult:
        """Run one cognition pass on the calling thread and return the triggers it stored and its counts.

        The pass drains pending work, expires overdue triggers, runs the trigger detectors (fading
        important memories, episodic memories ready to consolidate, open conflicts, old semantic facts,
        hub entities, a shift in emotional tone, entities with too many values, near-duplicate or
        contradicting memories), consolidates clusters of similar episodic memories (which retires the
        sources: status consolidated, excluded from default recall), scans for conflicts, mines patterns,
        runs the ranking-weight learner and refreshes the personality traits. A candidate trigger is
        stored unless a twin is still pending or delivered within its type's cooldown.

        `think()` returns plain dicts of stored triggers; the module functions `check_*_triggers` return
        `Trigger` objects because they only look and store nothing.

        Args:
            config: a dict of options, each optional: importance_threshold, decay_threshold,
                max_triggers, run_consolidation, run_conflict_scan, run_pattern_mining,
                min_active_memories, run_personality, consolidation_limit,
                consolidation_time_window_days, consolidation_sim_threshold, extract_attribute_claims,
                consolidation_min_cluster, consolidation_require_entity_overlap. Flags must be bool.
                Thresholds (importance_threshold, decay_threshold) lie in [0, 1],
                consolidation_sim_threshold in (0, 1], consolidation_time_window_days is finite and
                >= 0, min_active_memories >= 0 and consolidation_min_cluster >= 2. Consolidation needs
                no embedder (see `consolidate`).

        Returns:
            dict: {"triggers": [{trigger_type, reason, urgency, source_rids, suggested_action, context},
            ...] most urgent first, at most max_triggers; "consolidation_count", "conflicts_found",
            "patterns_new", "patterns_updated", "expired_triggers": ints; "personality_updated": bool;
            "duration_ms": int}.

        Raises:
            ValueError: an unknown config key ("think(): unknown config key ..."), or a value out of
                its range, naming its key; raised before the store is touched.
            OverflowError: an int out of its type's range, naming its key.
            TypeError: `config` is not a dict, or a value of the wrong type ("config value must be int,
                not str").
            Backpressure: the engine is saturated; reissue later.
            RuntimeError: "database error: ..."; "VelmoraDB is closed"; the Python embedder's own
                exception when consolidation uses it and it fails.
        """
    def deliver_trigger(self, trigger_id: str) -> bool:
        """Mark a pending trigger delivered (shown to the agent).

        Args:
            trigger_id: the trigger's id, from `get_pending_triggers` or `get_trigger_history`.

        Returns:
            bool: True when the trigger was pending and is now delivered; False otherwise (unknown id or
            another status).

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def acknowledge_trigger(self, trigger_id: str) -> bool:
        """Mark a delivered trigger acknowledged.

        Args:
            trigger_id: the trigger's id.

        Returns:
            bool: True when the trigger moved to acknowledged; False when it was in no state that allows
            it or is unknown.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def act_on_trigger(self, trigger_id: str) -> bool:
        """Mark a trigger acted on: the agent did what it suggested.

        Args:
            trigger_id: the trigger's id.

        Returns:
            bool: True when the trigger moved to acted; False when it was in no state that allows it or
            is unknown.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def dismiss_trigger(self, trigger_id: str) -> bool:
        """Dismiss a trigger: the agent chose not to act on it.

        Args:
            trigger_id: the trigger's id.

        Returns:
            bool: True when the trigger moved to dismissed; False when it was already closed or is
            unknown.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def get_pending_triggers(self, limit: int = 10) -> list[TriggerRecord]:
        """The pending triggers, most urgent first.

        Args:
            limit: the most triggers to return.

        Returns:
            list[dict]: stored triggers with the keys trigger_id, trigger_type, urgency, status, reason,
            suggested_action, source_rids, context, created_at, delivered_at, acknowledged_at, acted_at
            and expires_at.

        Raises:
            RuntimeError: "database error: ..." or "encryption error: ..."; "VelmoraDB is closed".
        """
    def get_trigger_history(self, trigger_type: str | None = None, limit: int = 50) -> list[TriggerRecord]:
        """Stored triggers of every status, newest first.

        Args:
            trigger_type: only triggers of this type; None for all.
            limit: the most triggers to return.

        Returns:
            list[dict]: stored triggers with the keys of `get_pending_triggers`.

        Raises:
            RuntimeError: "database error: ..." or "encryption error: ..."; "VelmoraDB is closed".
        """
    def get_patterns(self, pattern_type: str | None = None, status: str | None = None, limit: int = 50) -> list[Pattern]:
        """The patterns mined by `think`.

        Args:
            pattern_type: only this type.
            status: only this status.
            limit: the most patterns.

        Returns:
            list[dict]: {pattern_id, pattern_type, status, confidence, description, evidence_rids,
            entity_names, context, first_seen, last_confirmed, occurrence_count} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def get_personality(self) -> Personality:
        """The personality profile: the traits warmth, depth, energy and attentiveness, each in [0, 1].

        Returns:
            dict: {"traits": [{trait_name, score, confidence, sample_count, updated_at}], "updated_at"}.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def derive_personality(self) -> Personality:
        """Recompute the personality traits from the memories, blending 15 % towards the new values.

        Returns:
            dict: the new profile, as `get_personality` returns it.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def set_personality_trait(self, name: str, score: float) -> bool:
        """Set one personality trait's score.

        Args:
            name: "warmth", "depth", "energy" or "attentiveness".
            score: 0..1 (clamped into that range).

        Returns:
            bool: True when the trait exists and was set; False for another name.

        Raises:
            ValueError: `score` NaN or infinite (nothing changes).
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def get_conflicts(self, status: str | None = None, conflict_type: str | None = None, entity: str | None = None, priority: str | None = None, namespace: str | None = None, limit: int = 50) -> list[Conflict]:
        """The detected conflicts, critical first, then high, medium, low, newest first.

        Args:
            status: "open", "resolved" or "dismissed"; None for all.
            conflict_type: only this type.
            entity: only conflicts about this entity.
            priority: "critical", "high", "medium" or "low".
            namespace: only conflicts between memories of this namespace.
            limit: the most conflicts.

        Returns:
            list[dict]: {conflict_id, conflict_type, priority, status, memory_a, memory_b, entity,
            rel_type, detected_at, detected_by, detection_reason, resolved_at, resolved_by, strategy,
            winner_rid, resolution_note} each.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def get_conflict(self, conflict_id: str) -> Conflict | None:
        """One conflict by id, or None.

        Args:
            conflict_id: the conflict's id.

        Returns:
            dict | None: the keys of `get_conflicts`' items.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """
    def resolve_conflict(self, conflict_id: str, strategy: ResolveStrategy, winner_rid: str | None = None, new_text: str | None = None, resolution_note: str | None = None) -> ResolveResult:
        """Settle an open conflict with a strategy.

        "keep_a" / "keep_b" forget the other memory ("keep_a" with `winner_rid` names the winner, which
        must be one of the pair); "merge" writes `new_text` as a new memory (embedded) and forgets both;
        "keep_both" keeps both. Resolving a relation conflict tombstones the losing claims.

        Args:
            conflict_id: the conflict's id.
            strategy: "keep_a", "keep_b", "merge" or "keep_both".
            winner_rid: the winner, for keep_a / keep_b.
            new_text: the merged text, for merge.
            resolution_note: a note stored with the resolution.

        Returns:
            dict: {conflict_id, strategy, winner_rid, loser_tombstoned, new_memory_rid}.

        Raises:
            RuntimeError: "sync error: conflict ... is already resolved"; "sync error: unknown
                resolution strategy: ..."; "memory not found: conflict: ..." for an unknown id; "No embedder configured. ..." for a
                merge without an embedder; "database error: ..."; "VelmoraDB is closed".
        """
    def dismiss_conflict(self, conflict_id: str, note: str | None = None) -> None:
        """Dismiss an open conflict: not a contradiction.

        Args:
            conflict_id: the conflict's id.
            note: why.

        Returns:
            None

        Raises:
            RuntimeError: "memory not found: conflict: ..." for an unknown id; a refusal for a settled
                one; "database error: ..."; "VelmoraDB is closed".
        """
    def scan_conflicts(self) -> list[Conflict]:
        """Run conflict detection now: record the new conflicts (at most 50) and return them.

        Detection finds relation claims that cannot both hold (from the extraction rules' relation
        phrases, such as "is the CEO of"), contradicting preferences, and two consolidations of one
        source. Local writes start no detection.

        Returns:
            list[dict]: the new conflicts, with the keys of `get_conflicts`' items.

        Raises:
            RuntimeError: "database error: ..."; "VelmoraDB is closed".
        """


@final
class TenantManager:
    """Python multi-tenant manager. Creates isolated VelmoraDB instances per tenant.

    Each tenant gets a separate SQLite database file under `base_dir/`.
    Optional per-tenant encryption keys provide defense-in-depth.

    Usage:
        mgr = TenantManager("/data/tenants", embedding_dim=384)
        mgr.register_tenant("acme", encryption_key=os.urandom(32))
        db = mgr.get("acme", embedder=my_embedder)
        db.record(...)

    Args:
        base_dir: the folder of the tenant files (created when missing).
        embedding_dim: the default vector width of new tenant stores.

    Raises:
        OSError: the base folder cannot be created or read.
        ValueError: an `embedding_dim` of 0 or above 65536.
    """
    def __new__(cls, base_dir: str, embedding_dim: int = 384) -> TenantManager: ...
    def register_tenant(self, tenant_id: str, encryption_key: bytes | None = None, embedding_dim: int | None = None) -> None:
        """Register a tenant with optional encryption key and embedding dimension.

        Args:
            tenant_id: a plain file name ([A-Za-z0-9._-], at most 128 characters).
            encryption_key: 32 bytes, to open the tenant's store encrypted.
            embedding_dim: the tenant's vector width; None takes the manager's.

        Returns:
            None

        Raises:
            ValueError: a key that is not 32 bytes.
            RuntimeError: "borrow conflict" while another call holds the manager.
        """
    def get(self, tenant_id: str, embedder: Any = None) -> VelmoraDB:
        """Get a VelmoraDB object for a tenant.

        While an object returned for the tenant is still open, the next call shares its engine (one
        set of connections, caches and background threads per tenant file); otherwise the call opens
        the tenant's DB file, creating it when missing. If the tenant has a registered encryption key,
        the DB is opened encrypted; a registration changed while objects are open raises ValueError.
        An embedder given is checked against the embedder identity the database records.

        Args:
            tenant_id: the tenant's id.
            embedder: a Python embedder for this object (see `VelmoraDB.set_embedder`).

        Returns:
            VelmoraDB: the tenant's store.

        Raises:
            ValueError: an id that is not a plain file name, or a registration that differs from the
                open engine's.
            RuntimeError: as for the `VelmoraDB` constructor.
        """
    def discovered_tenants(self) -> list[str]:
        """List all tenant DB files discovered in the base directory.

        Returns:
            list[str]: the tenant ids (file names without ".db"), sorted.

        Raises:
            OSError: the base folder cannot be read.
        """


@final
class Trigger:
    """Python-visible Trigger class.

    A trigger a detector suggested, with the read-only attributes trigger_type, reason, urgency,
    source_rids, suggested_action and context. The module functions check_decay_triggers,
    check_consolidation_triggers and check_all_triggers return these: they only look and store
    nothing, so a Trigger has no id. VelmoraDB.think stores its triggers and returns them as
    dicts, which get_pending_triggers and the trigger moves address by trigger_id.
    """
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
    """Thin proxy exposing execute() and commit() on the underlying connection.
    Exists for callers that use `db._conn.execute(...)` directly: the path for inspecting a
    store with SQL. Holds a shared engine reference and takes the connection lock on each call.
    Statements run in SQLite's defensive mode with ATTACH and DETACH refused; values are always
    bound. A write here bypasses the engine's indexes and op-log.
    """
    def execute(self, sql: str, params: tuple[Any, ...] | None = None) -> CursorProxy:
        """Run one SQL statement with bound parameters and return a cursor holding its rows.

        Args:
            sql: one statement; "?" or "?N" placeholders.
            params: a tuple of values (None, int, float, str, bytes), one per placeholder.

        Returns:
            CursorProxy: its `fetchall()` and `fetchone()` give the rows as dicts.

        Raises:
            TypeError: `params` is not a tuple, or a value of another type.
            RuntimeError: SQLite's error (with `sqlite_errorcode` and `sqlite_errorname`), "not
                authorized" for ATTACH or DETACH; "VelmoraDB is closed".
        """
    def executescript(self, sql: str) -> None:
        """Run several SQL statements, separated by semicolons, without parameters.

        The statements run in order and their rows are dropped; the first that fails stops the script,
        the statements before it having run.

        Args:
            sql: the statements.

        Returns:
            None

        Raises:
            RuntimeError: SQLite's error (with `sqlite_errorcode` and `sqlite_errorname`); "VelmoraDB is
                closed".
        """
    def commit(self) -> None:
        """Commit the transaction that caller SQL opened with BEGIN; nothing when none is open.

        Each statement outside a BEGIN commits by itself; a transaction left open would be discarded at
        close.

        Returns:
            None

        Raises:
            RuntimeError: SQLite's error when the commit fails (with `sqlite_errorcode`); "VelmoraDB is
                closed".
        """


@final
class CursorProxy:
    """A cursor-like object returned by ConnectionProxy.execute().
    Holds the result rows so fetchall()/fetchone() can return them.
    """
    def fetchall(self) -> list[dict[str, Any]]:
        """Every row of the statement, as dicts keyed by column name.

        The rows were read when the statement ran; each call returns all of them again.

        Returns:
            list[dict]: the rows ([] for a statement without result columns).

        Raises:
            Nothing.
        """
    def fetchone(self) -> dict[str, Any] | None:
        """The first row of the statement as a dict keyed by column name, or None when it has none.

        Each call returns the same first row; use `fetchall()` to read them all.

        Returns:
            dict | None: the row.

        Raises:
            Nothing.
        """
    @property
    def rowcount(self) -> int:
        """The number of rows a statement without result columns changed (SQLite's change count); 0 for a
        query.
        """


def check_decay_triggers(db: VelmoraDB, importance_threshold: float = 0.5, decay_threshold: float = 0.1, max_triggers: int = 10) -> list[Trigger]:
    """Look for important memories that have decayed, without storing anything.

    Args:
        db: the store to inspect.
        importance_threshold: only memories at least this important.
        decay_threshold: report those whose decayed score fell below this.
        max_triggers: the most triggers to return.

    Returns:
        list[Trigger]: read-only `Trigger` objects, most urgent first. These are suggestions that no
        table holds, which is why they are objects; `VelmoraDB.think` stores its triggers and returns
        dicts with their ids.

    Raises:
        ValueError: a threshold that is not in [0, 1].
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "database error: ..."; "VelmoraDB is closed".
    """

def check_consolidation_triggers(db: VelmoraDB, min_active_memories: int = 10) -> list[Trigger]:
    """Look for episodic memories ready to consolidate, without storing anything.

    Args:
        db: the store to inspect.
        min_active_memories: the fewest active memories before consolidation is suggested.

    Returns:
        list[Trigger]: read-only `Trigger` objects (see `check_decay_triggers`).

    Raises:
        ValueError: `min_active_memories` is negative.
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "database error: ..."; "VelmoraDB is closed".
    """

def check_all_triggers(db: VelmoraDB, importance_threshold: float = 0.5, decay_threshold: float = 0.1, max_triggers: int = 10) -> list[Trigger]:
    """Run every trigger detector once, without storing the triggers.

    The redundancy detector still records the conflicts it finds between memories naming two members
    of one substitution category.

    Args:
        db: the store to inspect.
        importance_threshold, decay_threshold, max_triggers: as for `check_decay_triggers`.

    Returns:
        list[Trigger]: read-only `Trigger` objects, most urgent first, at most `max_triggers`.

    Raises:
        ValueError: a threshold that is not in [0, 1].
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "database error: ..."; "VelmoraDB is closed".
    """

def consolidate(db: VelmoraDB, sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, limit: int = 100, dry_run: bool = False) -> list[dict[str, Any]]:
    """Run the full consolidation pipeline.

    Finds clusters of similar active episodic memories (cosine similarity >= `sim_threshold`, within
    `time_window_days` of each other, at least `min_cluster_size` members, at most 10) and writes one
    summary memory per cluster; the sources are retired (status consolidated, excluded from default
    recall, importance cut). Candidates are read in pages of `limit` memories, oldest first, skipping
    former consolidations; the clusters of the first page that has any are written, so calling again
    reaches the memories that can still fold. The summary is embedded with the engine's embedder
    (else the Python embedder); with neither, the new memory carries the mean of its members'
    vectors. `dry_run=True` reports the clusters without writing.

    Args:
        db: the store.
        sim_threshold: the least cosine similarity inside a cluster.
        time_window_days: the widest time span of a cluster.
        min_cluster_size: the fewest memories in a cluster.
        limit: the memories read per page of candidates.
        dry_run: report without writing.

    Returns:
        list[dict]: one dict per cluster: {cluster_size, consolidated_rid, embedded_from_text,
        entities_linked, importance, source_rids, summary}; in a dry run {cluster_size,
        preview_summary, source_rids, texts}.

    Raises:
        ValueError: before anything is read, `sim_threshold` not in (0, 1], `time_window_days`
            negative or not finite, or `min_cluster_size` below 2.
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "database error: ..."; "VelmoraDB is closed".
    """

def find_consolidation_candidates(db: VelmoraDB, sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, limit: int = 100) -> list[list[ConsolidationMemory]]:
    """Find consolidation candidates.

    The clusters `consolidate` would write, as lists of memory dicts; nothing is written. Same paging
    as `consolidate`.

    Args:
        db, sim_threshold, time_window_days, min_cluster_size, limit: as for `consolidate`.

    Returns:
        list[list[dict]]: the clusters, each a list of memories with the keys rid, type, text,
        embedding, created_at, importance, valence, half_life, last_access and metadata.

    Raises:
        ValueError: settings out of range, as for `consolidate`.
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "database error: ..."; "VelmoraDB is closed".
    """

def consolidate_cluster(db: VelmoraDB, source_rids: Sequence[str], text: str, embedding: _Vector | None = None) -> dict[str, Any]:
    """Consolidate an explicit cluster into one memory with the caller's text, retiring its sources.

    The sources get status consolidated (excluded from default recall) and their importance is cut to
    0.3 times; `summarize_cluster` keeps them live instead. At least 2 distinct memories are named
    (a rid named twice counts once).

    Args:
        db: the store.
        source_rids: the memories to consolidate.
        text: the consolidated memory's text.
        embedding: its vector; None lets the engine embed `text`.

    Returns:
        dict: {cluster_size, consolidated_rid, embedded_from_text, entities_linked, importance,
        source_rids, summary}, as an element of `consolidate`.

    Raises:
        TypeError: `db` is not a VelmoraDB or `source_rids` is not a list of str.
        RuntimeError: "memory not found: ..." for an unknown rid; "No embedder configured. ...";
            "database error: ..."; "VelmoraDB is closed".
    """

def summarize_cluster(db: VelmoraDB, source_rids: Sequence[str], text: str, embedding: _Vector | None = None) -> dict[str, Any]:
    """Consolidate an explicit cluster with text supplied by the caller.

    The default `consolidate` writes an extractive join of the cluster's texts, which costs accuracy through
    embedding dilution: no content is lost, but many precise vectors collapse into one that matches no query
    well. This function lets the caller supply a real synthesis, for example from a small local model, whose
    vector describes the text actually written.

    `embedding`: omit it to let the engine embed `text` (which needs an engine-side embedder); callers whose
    embedder is Python-side must pass the vector they computed for `text`.

    Returns the same dict shape as the elements of `consolidate`, with `embedded_from_text` reporting which
    path produced the vector. The synthesis is stored beside its sources and every source stays live, which is
    the whole difference from `consolidate_cluster`: that one retires its sources (status consolidated, which
    the default recall filter excludes, and their importance cut to 0.3 times); this one does not, so that an
    abstraction can be added over a cluster without losing the verbatim detail underneath.

    Args:
        db: the store.
        source_rids: the memories the synthesis covers.
        text: the synthesis.
        embedding: its vector, or None to embed `text` with the engine's embedder.

    Returns:
        dict: {cluster_size, consolidated_rid, embedded_from_text, entities_linked, importance,
        source_rids, summary}.

    Raises:
        TypeError: `db` is not a VelmoraDB.
        RuntimeError: "memory not found: ..."; "No embedder configured. ..."; "database error: ...";
            "VelmoraDB is closed".
    """

def _cosine_similarity(a: _Vector, b: _Vector) -> float:
    """Compute cosine similarity between two vectors.

    Args:
        a: a vector.
        b: a vector of the same length.

    Returns:
        float: the cosine similarity, 0.0 when either vector is zero.

    Raises:
        TypeError: an argument is not a vector of numbers.
    """

def tuning_fingerprint() -> str:
    """The retrieval tuning actually in force in THIS process, as one line.

    A parameter sweep cannot otherwise tell a parameter that had no effect from one that never
    reached the engine. Stamp this line into result metadata beside the scores.

    Returns:
        str: the tuning line.

    Raises:
        Nothing.
    """

def _extractive_summary(memories: Sequence[dict[str, Any]]) -> str:
    """Generate an extractive summary from a list of memory dicts.

    Args:
        memories: dicts with a "text" key.

    Returns:
        str: the summary text.

    Raises:
        TypeError: an item is not a dict with a str "text".
    """

def _find_clusters(memories: Sequence[dict[str, Any]], sim_threshold: float = 0.6, time_window_days: float = 7.0, min_cluster_size: int = 2, max_cluster_size: int = 10) -> list[list[dict[str, Any]]]:
    """Find clusters of related memories.

    Args:
        memories: memory dicts with "embedding" and "created_at".
        sim_threshold, time_window_days, min_cluster_size: as for `consolidate`.
        max_cluster_size: the most memories in a cluster.

    Returns:
        list[list[dict]]: the clusters.

    Raises:
        TypeError: an item lacks its keys or has values of the wrong type.
    """

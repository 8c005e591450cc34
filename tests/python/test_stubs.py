"""The type stubs are what tools/gen_stubs.py writes from the method table, and they describe the
module that is installed: the same names, the same parameters and defaults, exception types with
their bases, and result dictionaries whose keys are the TypedDicts' keys."""

import ast
import difflib
import importlib.util
import inspect
from pathlib import Path

import pytest

import velmoradb
from velmoradb import VelmoraDB

ROOT = Path(__file__).resolve().parents[2]
DIM = 8


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stubs", ROOT / "tools" / "gen_stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


GEN = load_generator()
STUB = ast.parse(GEN.outputs()[GEN.NATIVE_STUB])


def stub_classes():
    return {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}


def typed_dict_nodes():
    return {name: node for name, node in stub_classes().items()
            if any(isinstance(b, ast.Name) and b.id == "TypedDict" for b in node.bases)}


def typed_dicts():
    """TypedDict name -> (required keys, all keys)."""
    out = {}
    for name, node in typed_dict_nodes().items():
        total = all(not (k.arg == "total" and ast.literal_eval(k.value) is False) for k in node.keywords)
        keys, required = [], []
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                keys.append(item.target.id)
                if total and "NotRequired" not in ast.unparse(item.annotation):
                    required.append(item.target.id)
        out[name] = (set(required), set(keys))
    return out


def field_annotations():
    """TypedDict name -> {key: annotation text}."""
    return {name: {item.target.id: ast.unparse(item.annotation) for item in node.body
                   if isinstance(item, ast.AnnAssign)}
            for name, node in typed_dict_nodes().items()}


SCALARS = {"str": str, "int": int, "float": (float, int), "bool": bool, "None": type(None), "bytes": bytes}


def value_fits(annotation: str, value) -> bool | None:
    """Whether `value` fits an annotation made of scalars, None and unions of them; None for an
    annotation this check does not read (containers, TypedDicts, Literals, Any)."""
    kinds = []
    for part in annotation.removeprefix("NotRequired[").removesuffix("]").split(" | "):
        if part not in SCALARS:
            return None
        kinds.append(SCALARS[part])
    return any(isinstance(value, k) and not (k is int and isinstance(value, bool)) for k in kinds)


def test_stub_files_match_the_generator():
    stale = []
    for path, text in GEN.outputs().items():
        have = path.read_text(encoding="utf-8") if path.exists() else ""
        if have != text:
            diff = "".join(list(difflib.unified_diff(have.splitlines(True), text.splitlines(True), str(path),
                                                     "generated"))[:40])
            stale.append(diff or str(path))
    assert not stale, f"stubs out of date; regenerate with: {GEN.REGENERATE}\n" + "\n".join(stale)


def test_all_and_exception_bases_match_the_module():
    stub_all = next(node for node in STUB.body if isinstance(node, ast.Assign)
                    and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets))
    assert ast.literal_eval(stub_all.value) == list(velmoradb.__all__)
    classes = stub_classes()
    for name in velmoradb.__all__:
        value = getattr(velmoradb, name)
        if isinstance(value, type) and issubclass(value, BaseException):
            bases = [ast.unparse(b) for b in classes[name].bases]
            assert bases == [b.__name__ for b in value.__bases__], name


def proxy_types():
    db = VelmoraDB(":memory:", embedding_dim=DIM)
    try:
        conn = db._conn
        cursor = conn.execute("SELECT 1 AS one", ())
        return {"ConnectionProxy": type(conn), "CursorProxy": type(cursor)}
    finally:
        del conn, cursor
        db.close()


RUNTIME_CLASSES = {"VelmoraDB": VelmoraDB, "TenantManager": velmoradb.TenantManager, "Trigger": velmoradb.Trigger,
                   **proxy_types()}
STUB_ONLY = {"__new__"}


def stub_params(fn: ast.FunctionDef):
    """[(name, default text or None, keyword-only)] of a stub function, without self."""
    args = fn.args
    positional = args.args[1:] if args.args and args.args[0].arg in ("self", "cls") else args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = [(a.arg, d, False) for a, d in zip(positional, defaults)]
    out += [(a.arg, None if d is None else ast.unparse(d), True) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def runtime_params(obj):
    out = []
    for p in inspect.signature(obj).parameters.values():
        if p.name == "self":
            continue
        default = None if p.default is inspect.Parameter.empty else repr(p.default)
        out.append((p.name, default, p.kind is inspect.Parameter.KEYWORD_ONLY))
    return out


def normalise_default(text):
    # ast.unparse writes strings with single quotes, repr() does too; `...` is Ellipsis.
    return {"Ellipsis": "...", None: None}.get(text, text)


@pytest.mark.parametrize("cls_name", sorted(RUNTIME_CLASSES))
def test_class_members_and_signatures_match_the_module(cls_name):
    cls = RUNTIME_CLASSES[cls_name]
    node = stub_classes()[cls_name]
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            members.setdefault(item.name, item)   # an overloaded method: its first variant
    runtime = {n for n in vars(cls) if not n.startswith("__")}
    assert set(members) - STUB_ONLY == runtime
    for name, fn in members.items():
        if name in STUB_ONLY:
            continue
        value = inspect.getattr_static(cls, name)
        if type(value).__name__ == "getset_descriptor":
            assert any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list), name
            continue
        want = [(n, normalise_default(d), k) for n, d, k in stub_params(fn)]
        have = [(n, normalise_default(d), k) for n, d, k in runtime_params(getattr(cls, name))]
        assert want == have, f"{cls_name}.{name}"
    if "__new__" in members:
        want = [(n, normalise_default(d), k) for n, d, k in stub_params(members["__new__"])]
        assert want == [(n, normalise_default(d), k) for n, d, k in runtime_params(cls)]


def test_module_functions_match_the_module():
    functions = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
    names = [n for n in velmoradb.__all__ if callable(getattr(velmoradb, n))
             and not isinstance(getattr(velmoradb, n), type)]
    assert sorted(functions) == sorted(names)
    for name in names:
        want = [(n, normalise_default(d), k) for n, d, k in stub_params(functions[name])]
        have = [(n, normalise_default(d), k) for n, d, k in runtime_params(getattr(velmoradb, name))]
        assert want == have, name


def return_annotation(cls_name, method):
    node = stub_classes()[cls_name]
    fn = next(i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == method)
    return ast.unparse(fn.returns)


class Encoder:
    """Deterministic vectors: one dimension per word hash, so that related texts share dimensions."""

    def encode(self, text):
        v = [0.0] * DIM
        for word in text.lower().split():
            v[sum(map(ord, word)) % DIM] += 1.0
        v[0] += 0.5
        return v


@pytest.fixture
def store(tmp_path):
    db = VelmoraDB(str(tmp_path / "store.db"), embedding_dim=DIM, embedder=Encoder())
    texts = ["Alice Moreau joined Acme as CEO.", "Bob prefers green tea.", "Acme moved to Paris.",
             "Alice Moreau likes the Paris office.", "The deploy keys rotate monthly."]
    rids = [db.record(t, importance=0.7) for t in texts]
    db.link(rids[1], rids[0], "supports")
    db.relate("Alice Moreau", "Acme", "works_at")
    sid = db.session_start("work", "planner")
    db.record_turn("work", "user", "hello")
    task = db.task_add("work", "Write notes")
    db.correct(rids[2], "moved again", new_text="Acme moved to Lyon.")
    yield db, rids, sid, task, tmp_path
    db.close()


def result_cases(db, rids, sid, task, tmp_path):
    """(method, result) for calls whose results are dictionaries (or lists of them)."""
    pack = str(tmp_path / "faq.vmxpack")
    cases = [
        ("get", db.get(rids[0])),
        ("get_memory", db.get_memory(rids[0])),
        ("recall", db.recall(query="Alice Acme", top_k=3)),
        ("recall_with_response", db.recall_with_response(query="Alice Acme", top_k=3)),
        ("list_memories", db.list_memories(limit=2)),
        ("list_records", db.list_records(limit=2)),
        ("correct", db.correct(rids[0], "typo", new_text="Alice Moreau joined Acme as its CEO.")),
        ("history", db.history(rids[2])),
        ("linked_records", db.linked_records(rids[0])),
        ("record_with_links_partial", db.record_with_links_partial("Carol joined.", [
            {"target_rid": rids[0], "link_type": "supports"}, {"target_rid": "nope", "link_type": "supports"}])[1]),
        ("audit_leak_candidates", db.audit_leak_candidates()),
        ("stats", db.stats()),
        ("decay", db.decay(threshold=1.0)),
        ("session_end", db.session_end(sid, summary="done")),
        ("session_history", db.session_history("work", "planner")),
        ("recent_turns", db.recent_turns("work")),
        ("task_list", db.task_list("work")),
        ("task_get", db.task_get(task)),
        ("think", db.think()),
        ("get_pending_triggers", db.get_pending_triggers()),
        ("get_trigger_history", db.get_trigger_history()),
        ("get_personality", db.get_personality()),
        ("get_edges", db.get_edges("Alice Moreau")),
        ("search_entities", db.search_entities()),
        ("entity_profile", db.entity_profile("Alice Moreau")),
        ("relationship_depth", db.relationship_depth("Alice Moreau")),
        ("learned_weights", db.learned_weights()),
        ("maintenance_debt", db.maintenance_debt()),
        ("recalibrate_unused_importance", db.recalibrate_unused_importance()),
        ("prune_triggers", db.prune_triggers()),
        ("repair_tool_call_artifacts", db.repair_tool_call_artifacts()),
        ("refresh_embeddings", db.refresh_embeddings()),
        ("split_oversized_episodes", db.split_oversized_episodes(min_chars=10)),
        ("auto_resolve_conflicts", db.auto_resolve_conflicts()),
        ("auto_relate", db.auto_relate()),
        ("substitution_categories", db.substitution_categories()),
        ("substitution_members", db.substitution_members(db.substitution_categories()[0]["name"])),
        ("extract_ops_since", db.extract_ops_since(limit=5)),
        ("seal_pack", db.seal_pack(pack, "faq", "1", "acme")),
        ("read_pack_manifest", VelmoraDB.read_pack_manifest(pack)),
        ("procedural_stats", db.procedural_stats()),
    ]
    ops = db.extract_ops_since(limit=5)
    peer = VelmoraDB(":memory:", embedding_dim=DIM, embedder=Encoder())
    try:
        cases.append(("apply_ops", peer.apply_ops(ops)))
        peer.set_peer_watermark(db.actor_id, ops[-1]["hlc"], ops[-1]["op_id"])
        cases.append(("get_peer_watermark", peer.get_peer_watermark(db.actor_id)))
        peer.mount_pack(pack, allow_unverified_embedder=True)
        cases.append(("mounted_packs", peer.mounted_packs()))
    finally:
        peer.close()
    return cases


def dicts_in(value):
    """The dictionaries a result holds: itself, or the items of a list."""
    if isinstance(value, dict):
        return [value]
    if isinstance(value, list):
        return [v for v in value if isinstance(v, dict)]
    return []


def shape_of(annotation, shapes):
    """The TypedDict a return annotation names (through list[...] and ... | None), or None."""
    for name in sorted(shapes, key=len, reverse=True):
        if annotation in (name, f"{name} | None", f"list[{name}]"):
            return name
    if annotation == "tuple[str, list[LinkOutcome]]":
        return "LinkOutcome"
    return None


def test_result_dictionaries_have_their_typed_keys(store):
    db, rids, sid, task, tmp_path = store
    shapes = typed_dicts()
    annotations = field_annotations()
    checked = 0
    for method, result in result_cases(db, rids, sid, task, tmp_path):
        annotation = return_annotation("VelmoraDB", method)
        name = shape_of(annotation, shapes)
        if name is None or result is None:
            continue
        items = dicts_in(result)
        required, allowed = shapes[name]
        for item in items:
            assert required <= set(item) <= allowed, f"{method} -> {name}: {sorted(item)}"
            for key, value in item.items():
                fits = value_fits(annotations[name][key], value)
                assert fits is not False, f"{method} -> {name}[{key!r}]: {value!r} is not {annotations[name][key]}"
            checked += 1
    assert checked >= 30


def test_nested_dictionaries_have_their_typed_keys(store):
    db, *_ = store
    shapes = typed_dicts()
    hit = db.recall(query="Alice Acme", top_k=1)[0]
    assert set(hit["scores"]) == shapes["RecallScores"][1]
    assert set(hit["scores"]["contributions"]) == shapes["ScoreContributions"][1]
    response = db.recall_with_response(query="Alice Acme", top_k=1)
    assert set(response["retrieval_summary"]) == shapes["RetrievalSummary"][1]
    assert set(response["coverage"]) == shapes["RecallCoverage"][1]
    for hint in response["hints"]:
        assert set(hint) == shapes["RefinementHint"][1]
    for trait in db.get_personality()["traits"]:
        assert set(trait) == shapes["Trait"][1]
    for trigger in db.think({"max_triggers": 5})["triggers"]:
        assert set(trigger) == shapes["FiredTrigger"][1]


def runtime_doc(obj) -> str:
    """The docstring help() shows: the text after the signature header, cleaned as a stub's is."""
    return inspect.cleandoc(obj.__doc__ or "")


def test_stub_docstrings_are_the_whole_runtime_docstrings():
    # An editor's hover shows the stub's docstring: it must be all of help()'s text (Args,
    # Returns, Raises), for every class, exception, method, attribute and function.
    checked = 0
    for name, node in stub_classes().items():
        runtime = RUNTIME_CLASSES.get(name) or getattr(velmoradb, name, None)
        if runtime is None:
            continue  # a TypedDict: no runtime object to compare with
        assert ast.get_docstring(node) == runtime_doc(runtime), name
        checked += 1
        for item in node.body:
            if isinstance(item, ast.FunctionDef) and item.name in vars(runtime) and item.name != "__new__":
                value = inspect.getattr_static(runtime, item.name)
                target = value if type(value).__name__ == "getset_descriptor" else getattr(runtime, item.name)
                assert (ast.get_docstring(item) or "") == runtime_doc(target), f"{name}.{item.name}"
                checked += 1
    for node in STUB.body:
        if isinstance(node, ast.FunctionDef):
            assert (ast.get_docstring(node) or "") == runtime_doc(getattr(velmoradb, node.name)), node.name
            checked += 1
    assert checked >= 150  # the loop reached the classes and functions


def test_every_exception_and_class_has_a_docstring():
    for name in velmoradb.__all__:
        value = getattr(velmoradb, name)
        if isinstance(value, type):
            assert ast.get_docstring(stub_classes()[name]), name

"""docs/api.md is what tools/gen_api_docs.py writes from the installed module: a method, a
signature or a docstring changed without regenerating the page fails here."""

import difflib
import importlib.util
from pathlib import Path

import velmoradb

ROOT = Path(__file__).resolve().parents[2]


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_api_docs", ROOT / "tools" / "gen_api_docs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_api_page_matches_the_module():
    gen = load_generator()
    want = gen.render()
    page = ROOT / "docs" / "api.md"
    have = page.read_text(encoding="utf-8") if page.exists() else ""
    if have != want:
        diff = "".join(list(difflib.unified_diff(have.splitlines(True), want.splitlines(True), "docs/api.md",
                                                 "generated"))[:60])
        raise AssertionError(f"docs/api.md is out of date; regenerate it with: {gen.REGENERATE}\n{diff}")


def test_api_page_names_every_public_name_and_method():
    # The page is generated, so this guards the generator: nothing public may fall out of it.
    page = load_generator().render()
    for name in velmoradb.__all__:
        assert f"`velmoradb.{name}" in page or f"## {name}\n" in page, name
    for cls in (velmoradb.VelmoraDB, velmoradb.TenantManager, velmoradb.Trigger):
        for member in vars(cls):
            if not member.startswith("_"):
                assert f"`{cls.__name__}.{member}" in page, f"{cls.__name__}.{member}"
    assert "`VelmoraDB.record(text, " in page        # a signature, without its $self
    assert "## ConnectionProxy" in page and "`ConnectionProxy.execute(sql, params=None)`" in page

/*
 * Pins how a record's source is checked against the kind and confidence_basis in its metadata.
 * engine_in opens an in-memory engine and sets its gate mode, and check_provenance then judges by
 * that mode: an inconsistent write gives an error under Enforce, a true result plus a diagnostic
 * under Warn, and a plain false under Off. The last two tests call the parsers for
 * confidence_basis and kind directly, without an engine.
 */
#include "engine/write_rows/provenance.hpp"

#include <gtest/gtest.h>

#include "base/diag.hpp"
#include "engine/engine.hpp"
#include "support/engine_support.hpp"

namespace velmoradb {
namespace {

using nlohmann::json;

// Shared by the Enforce rows and the Warn test, so both modes must word this finding identically.
constexpr const char* kKindFact =
    "provenance rejected at source/kind: source=inference cannot claim kind=fact without confidence_basis in "
    "{confirmation, verification} or an explicit override_kind";
constexpr const char* kBasisObservation =
    "provenance rejected at source/confidence_basis: source=inference cannot have confidence_basis=observation (you "
    "did not observe an inference)";

EngineRef engine_in(ProvenanceGateMode mode) {
  EngineRef e = testing_support::open_memory_engine(4);
  // Throws instead of asserting: gtest's ASSERT macros need a function that returns void, and this
  // one returns the engine.
  if (auto st = set_provenance_gate_mode(*e, mode); !st) throw std::runtime_error(st.error().message);
  return e;
}

TEST(ProvenanceGate, EnforceTable) {
  struct Case {
    const char* name;
    const char* source;
    json metadata;
    const char* refusal;  // nullptr: passes
  };
  // Source and kind are trimmed and lower-cased first, so "Inference " falls under the inference
  // rules and " Observation " appears as kind=observation in the message. override_kind counts
  // only as the JSON boolean true, and it lifts the kind rule but not the ban on an observation
  // basis. A source outside the known set, like "api", passes even with a malformed basis.
  const Case kCases[] = {
      {"inference_kind_fact", "Inference ", {{"kind", "fact"}}, kKindFact},
      {"inference_kind_observation", "inference",
       {{"kind", " Observation "}},
       "provenance rejected at source/kind: source=inference cannot claim kind=observation without "
       "confidence_basis in {confirmation, verification} or an explicit override_kind"},
      {"verified_fact", "inference", {{"kind", "fact"}, {"confidence_basis", "Verification"}}, nullptr},
      {"confirmed_fact", "inference", {{"kind", "fact"}, {"confidence_basis", "confirmation"}}, nullptr},
      {"observation_basis_not_lifted_by_override", "inference",
       {{"confidence_basis", "observation"}, {"override_kind", true}}, kBasisObservation},
      {"override_string_does_not_count", "inference", {{"kind", "fact"}, {"override_kind", "true"}}, kKindFact},
      {"override_true_passes", "inference", {{"kind", "fact"}, {"override_kind", true}}, nullptr},
      {"asserted_fact_refused", "inference", {{"kind", "fact"}, {"confidence_basis", "asserted"}}, kKindFact},
      {"learned_fact_refused", "inference", {{"kind", "fact"}, {"confidence_basis", "learned(m1)"}}, kKindFact},
      {"inference_kind_other_passes", "inference", {{"kind", "hunch"}}, nullptr},
      {"malformed_basis_any_known_source", "user", {{"confidence_basis", "made-up"}},
       "provenance rejected at confidence_basis: unknown confidence_basis 'made-up' "
       "(expected observation|asserted|confirmation|verification|inference|assumption|learned(<model>))"},
      {"unknown_source_not_judged", "api", {{"confidence_basis", "made-up"}, {"kind", "fact"}}, nullptr},
      {"user_fact_passes", "user", {{"kind", "fact"}}, nullptr},
      {"metadata_not_object", "inference", json::array({"kind", "fact"}), nullptr},
      {"basis_not_string_is_absent", "inference", {{"confidence_basis", 3}, {"kind", "fact"}}, kKindFact},
  };
  EngineRef e = engine_in(ProvenanceGateMode::Enforce);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = check_provenance(*e, c.source, c.metadata);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      // The value says whether the write was flagged; under Enforce a refusal is an error, so a
      // passing row must hold false.
      EXPECT_FALSE(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::ProvenanceInconsistent);
      EXPECT_EQ(r.error().message, c.refusal);
    }
  }
}

TEST(ProvenanceGate, WarnFlagsAndOffSkips) {
  // Carries a malformed basis along with kind=fact. For source user the fact is allowed, so the
  // basis alone triggers the Warn finding below.
  const json bad = {{"kind", "fact"}, {"confidence_basis", "nonsense-basis"}};
  {
    EngineRef e = engine_in(ProvenanceGateMode::Warn);
    diag::CaptureSink sink;
    auto r = check_provenance(*e, "inference", json{{"kind", "fact"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto events = sink.find("provenance gate (warn): flagged an inconsistent write");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, diag::Level::Warn);
    EXPECT_EQ(std::get<std::string>(*diag::field(events[0], "reason")), kKindFact);
    // A malformed basis is flagged without its text reaching the event.
    sink.clear();
    r = check_provenance(*e, "user", bad);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    events = sink.find("provenance gate (warn): flagged an inconsistent write");
    ASSERT_EQ(events.size(), 1u);
    // Enforce quotes the bad basis back to the caller ('made-up' in the table above), but the
    // event's reason must leave that text out.
    EXPECT_EQ(std::get<std::string>(*diag::field(events[0], "reason")).find("nonsense"), std::string::npos);
  }
  {
    EngineRef e = engine_in(ProvenanceGateMode::Off);
    auto r = check_provenance(*e, "inference", bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(ProvenanceGate, ConfidenceBasisParse) {
  struct Case {
    const char* in;
    bool ok;
    ConfidenceBasis::Kind kind;
    const char* model;
  };
  using K = ConfidenceBasis::Kind;
  const std::string model64(64, 'm');
  const std::string model65(65, 'm');
  const std::string l64 = "learned(" + model64 + ")";
  const std::string l65 = "learned(" + model65 + ")";
  // The keyword matches in any case, while the model name keeps its own: LEARNED(Model-7.b_2)
  // gives Model-7.b_2. A model name of 64 characters passes; an empty one, one of 65 or one with a
  // blank inside is refused. The long rows point into l64, l65 and model64, which must outlive the
  // table.
  const Case kCases[] = {
      {"LEARNED(Model-7.b_2)", true, K::Learned, "Model-7.b_2"},
      {" learned(x) ", true, K::Learned, "x"},
      {l64.c_str(), true, K::Learned, model64.c_str()},
      {"learned()", false, K::Learned, ""},
      {l65.c_str(), false, K::Learned, ""},
      {"learned(a b)", false, K::Learned, ""},
      {"learned(a", false, K::Learned, ""},
      {" ASSUMPTION", true, K::Assumption, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = parse_confidence_basis(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->model, c.model);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::ProvenanceInconsistent);
    }
  }
}

TEST(ProvenanceGate, ClaimKindParse) {
  using K = ClaimKind::Kind;
  // A missing kind and a blank one both read as Absent; unrecognised text is kept in other,
  // trimmed but with its case.
  EXPECT_EQ(parse_claim_kind(std::nullopt).kind, K::Absent);
  EXPECT_EQ(parse_claim_kind("  ").kind, K::Absent);
  EXPECT_EQ(parse_claim_kind("FACT").kind, K::Fact);
  EXPECT_EQ(parse_claim_kind(" My Guess ").other, "My Guess");
}

}  // namespace
}  // namespace velmoradb

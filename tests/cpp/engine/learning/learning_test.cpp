/*
 * Checks how feedback labels turn into ranking weights. Labels joined to the impressions they
 * judge form episodes of positive and negative pairs, fitting lowers the loss over those pairs,
 * and a learning pass either swaps the result in, rejects it or rolls the live weights back. The
 * earlier tests hand built samples straight to the fitting functions; the later ones write rows
 * through LearningStore and run whole passes. Weights, generation history and evidence watermark
 * live in the database, so the order of writes, clock moves and passes decides what a pass sees.
 */
#include "engine/learning/learning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/rng.hpp"
#include "base/sqlite.hpp"
#include "engine/engine.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/learning/weights.hpp"
#include "support/engine_support.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

using testing_support::ClockOverride;
using testing_support::open_memory_engine;
using Strings = std::vector<std::string>;

constexpr double kNow = 1'800'000'000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- fixtures -------------------------------------------------------------------------------

struct Label {
  std::string source;
  // 1 for a preferred result, -1 for a rejected one; pairs are formed between the two signs.
  int polarity;
  double weight;
};

// One served result of an episode: its stored factors and the labels it earned.
struct Served {
  std::string rid;
  // Equal defaults make two results differ just in what a test sets, usually the similarity. A
  // valence of 0 leaves the score unchanged.
  double sim = 0.5, decay = 0.5, recency = 0.5, importance = 0.5, valence = 0.0;
  bool kw = false;
  std::vector<Label> labels;
};

// The default source and weight are those an explicit verdict earns; neg below uses those of a
// refine rejection, 0.5.
Served pos(std::string rid, double sim, std::string source = "explicit", double weight = 1.0) {
  Served s;
  s.rid = std::move(rid);
  s.sim = sim;
  s.labels = {{std::move(source), 1, weight}};
  return s;
}
Served neg(std::string rid, double sim, std::string source = "rejected_refine", double weight = 0.5) {
  Served s;
  s.rid = std::move(rid);
  s.sim = sim;
  s.labels = {{std::move(source), -1, weight}};
  return s;
}

struct LearningStore {
  double now = kNow;
  // Declared before the engine, so the engine opens under the test clock and is destroyed before
  // the override ends.
  ClockOverride clock{[this] { return now; }};
  EngineRef e = open_memory_engine(4);
  int episodes = 0;

  void exec(const std::string& sql) const { testing_support::exec(*e, sql); }
  Strings rows(const std::string& sql) const { return testing_support::rows(*e, sql); }
  std::string one(const std::string& sql) const {
    Strings r = rows(sql);
    // A wrong number of rows becomes readable text, so the comparison in the test fails and shows
    // how many came back.
    return r.size() == 1 ? r.front() : fmt::format("<{} rows>", r.size());
  }

  // Impressions served at `served_at` (ranks in order) and their labels written at `label_at`,
  // under a fresh episode id that sorts after every earlier one.
  std::string episode(double served_at, double label_at, const std::vector<Served>& served) {
    // Zero padding makes text order equal creation order: ep-000009 sorts before ep-000010, which
    // ep-9 and ep-10 would not.
    const std::string id = fmt::format("ep-{:06d}", episodes++);
    // Held until the return, so callers must not hold the writer lock themselves when they add an
    // episode.
    auto w = e->lock_writer();
    for (std::size_t rank = 0; rank < served.size(); ++rank) {
      const Served& s = served[rank];
      // Score and weight generation are fixed at 0 and the query hash is the same in all these
      // rows, so what tells results apart is their factors.
      auto imp = w->prepare(
          "INSERT INTO recall_impressions (episode_id, rid, rank, f_similarity, f_decay, f_recency, f_importance, "
          "f_valence, keyword_boosted, score, weight_generation, namespace, query_hash, created_at) VALUES (?1, ?2, "
          "?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, 0, NULL, 'h', ?10)");
      // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
      // returns a value.
      EXPECT_TRUE(imp);
      imp->bind(1, id).bind(2, s.rid).bind(3, static_cast<std::int64_t>(rank)).bind(4, s.sim).bind(5, s.decay);
      imp->bind(6, s.recency).bind(7, s.importance).bind(8, s.valence).bind(9, s.kw).bind(10, served_at);
      EXPECT_TRUE(imp->exec());
      for (const Label& l : s.labels) {
        auto lab = w->prepare(
            "INSERT INTO ranking_labels (label_id, episode_id, rid, source, polarity, weight, created_at) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        EXPECT_TRUE(lab);
        // The source is part of the id, so one result can carry labels from two sources in the
        // same episode.
        lab->bind(1, id + "/" + s.rid + "/" + l.source).bind(2, id).bind(3, s.rid).bind(4, l.source);
        lab->bind(5, static_cast<std::int64_t>(l.polarity)).bind(6, l.weight).bind(7, label_at);
        EXPECT_TRUE(lab->exec());
      }
    }
    return id;
  }

  LearningReport learn() {
    auto r = run_learning(*e);
    EXPECT_TRUE(r) << r.error().message;
    // On an error the failure is already recorded; an empty report lets the test go on without
    // reading a value that isn't there.
    return r ? *r : LearningReport{};
  }
  LearnedWeights live() const {
    auto w = learned_weights(*e);
    EXPECT_TRUE(w);
    return w ? *w : LearnedWeights{};
  }
};

TrainingSample sample(std::string episode, int polarity, double weight, std::string source = "explicit") {
  TrainingSample s;
  s.episode_id = std::move(episode);
  s.polarity = polarity;
  s.weight = weight;
  s.source = std::move(source);
  s.f_similarity = 0.5;
  return s;
}

// The result points into eps, so the vector must outlive it and must not grow or be reordered
// meanwhile.
EpisodeRefs refs(const std::vector<TrainingEpisode>& eps) {
  EpisodeRefs out;
  for (const TrainingEpisode& ep : eps) out.push_back(&ep);
  return out;
}

// Euclidean distance over six fitted values; the generation is left out because it is a number of
// a version, not a taste.
double distance(const LearnedWeights& a, const LearnedWeights& b) {
  const double d[] = {a.w_sim - b.w_sim,         a.w_decay - b.w_decay,         a.w_recency - b.w_recency,
                      a.gate_tau - b.gate_tau,   a.alpha_imp - b.alpha_imp,     a.keyword_boost - b.keyword_boost};
  double sum = 0.0;
  for (double x : d) sum += x * x;
  return std::sqrt(sum);
}

// --- training episodes ----------------------------------------------------------------------

TEST(TrainingEpisodes, PairWeightsArePerEpisodeShares) {
  struct Case {
    const char* name;
    std::vector<TrainingSample> samples;
    std::size_t episodes;
    std::vector<double> pair_weights;
  };
  // Episodes without both signs give no pairs and are dropped. Otherwise the pair weights sum to 1
  // if the episode has an explicit label and to 0.5 if not: two equal pairs get 0.5 or 0.25 each.
  // Unequal positives share by raw weight, 0.3 / 1.3 = 0.231 and 1.0 / 1.3 = 0.769, as the common
  // negative cancels out. A raw sum of 0 can't be divided by, so those pairs keep weight 0.
  const Case kCases[] = {
      {"all_positive", {sample("a", 1, 1.0), sample("a", 1, 1.0)}, 0, {}},
      {"all_negative", {sample("a", -1, 1.0, "rejected_refine")}, 0, {}},
      {"explicit_against_two",
       {sample("a", 1, 1.0), sample("a", -1, 1.0, "rejected_refine"), sample("a", -1, 1.0, "rejected_refine")},
       1,
       {0.5, 0.5}},
      {"implicit_against_two",
       {sample("a", 1, 1.0, "caller_used"), sample("a", -1, 1.0, "rejected_refine"),
        sample("a", -1, 1.0, "rejected_refine")},
       1,
       {0.25, 0.25}},
      {"unequal_raw_weights",
       {sample("a", 1, 0.3, "caller_used"), sample("a", 1, 1.0), sample("a", -1, 0.5, "rejected_refine")},
       1,
       {0.3 / 1.3, 1.0 / 1.3}},
      {"zero_weights_stay_raw", {sample("a", 1, 0.0), sample("a", -1, 0.0, "rejected_refine")}, 1, {0.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<TrainingEpisode> eps = build_training_episodes(c.samples);
    ASSERT_EQ(eps.size(), c.episodes);
    // The one-sided cases end here, since there is no first episode to look into.
    if (eps.empty()) continue;
    ASSERT_EQ(eps[0].pairs.size(), c.pair_weights.size());
    for (std::size_t idx = 0; idx < c.pair_weights.size(); ++idx)
      EXPECT_NEAR(eps[0].pairs[idx].weight, c.pair_weights[idx], 1e-12);
  }
}

TEST(TrainingEpisodes, OrderTimesAndSelfPairs) {
  TrainingSample late_label = sample("b", 1, 1.0);
  late_label.label_created_at = -5.0;
  late_label.impression_created_at = 30.0;
  TrainingSample other = sample("b", -1, 1.0, "rejected_refine");
  other.label_created_at = -1.0;
  other.impression_created_at = kNaN;
  // Episode b comes first in the input but a is expected first in the result, so the order follows
  // the episode id.
  std::vector<TrainingSample> samples = {late_label, other, sample("a", 1, 1.0, "caller_used"),
                                         sample("a", -1, 1.0, "rejected_refine")};
  std::vector<TrainingEpisode> eps = build_training_episodes(samples);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].samples[0].episode_id, "a");
  EXPECT_FALSE(eps[0].has_explicit);
  ASSERT_EQ(eps[0].pairs.size(), 1u);
  // The two ends of a pair are indexes into the samples of the same episode, not into the input.
  EXPECT_EQ(eps[0].pairs[0].positive, 0u);
  EXPECT_EQ(eps[0].pairs[0].negative, 1u);
  EXPECT_TRUE(eps[1].has_explicit);
  // The latest label time has a floor of 0: labels at -5 and -1 give 0, not -1.
  EXPECT_EQ(eps[1].last_label_at, 0.0);  // every label time below 0
  EXPECT_EQ(eps[1].first_impression_at, 30.0);  // NaN skipped
}

TEST(TrainingEpisodes, LoadJoinsLabelsToImpressionsFromTheEpoch) {
  LearningStore s;
  // A single result with labels of both signs. The join yields one sample per label, so this
  // impression becomes two samples that form a pair.
  Served both = pos("r1", 0.7, "caller_used", 0.3);
  both.labels.push_back({"rejected_refine", -1, 0.5});
  s.episode(100.0, 200.0, {both});                                  // one impression, two labels
  s.episode(500.0, 600.0, {pos("r2", 0.9), neg("r3", 0.1)});        // after the epoch below
  // There is no impression to take factors from, so this label can add no sample and the counts
  // below stay as they are.
  s.exec("INSERT INTO ranking_labels VALUES ('orphan', 'ep-gone', 'r9', 'explicit', 1, 1.0, 1.0)");
  struct Case {
    const char* name;
    const char* epoch;  // nullptr: no meta row
    std::size_t episodes;
  };
  // The epoch 300 lies between the impressions at 100 and 500, so a value that is accepted drops
  // the first episode. Letters, a leading blank or a missing row act as epoch 0 and keep both.
  const Case kCases[] = {
      {"default_zero", "0", 2}, {"letters", "soon", 2}, {"leading_blank", " 300", 2},
      {"missing", nullptr, 2},  {"numeric", "300", 1},  {"exponent", "3e2", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.epoch) s.exec(fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('ranking_feature_epoch', '{}')", c.epoch));
    else s.exec("DELETE FROM meta WHERE key = 'ranking_feature_epoch'");
    auto eps = load_training_episodes(*s.e);
    ASSERT_TRUE(eps) << eps.error().message;
    ASSERT_EQ(eps->size(), c.episodes);
    // The episode served at 500 is later than all these epochs, so it is present in each case and
    // sorts last.
    const TrainingEpisode& last = eps->back();
    EXPECT_EQ(last.samples.size(), 2u);
    EXPECT_DOUBLE_EQ(last.last_label_at, 600.0);
    if (c.episodes == 2) {
      ASSERT_EQ(eps->front().pairs.size(), 1u);  // the impression's two labels pair with each other
      // Neither label is explicit, so the single pair holds the whole implicit share of 0.5,
      // whatever its raw weights.
      EXPECT_DOUBLE_EQ(eps->front().pairs[0].weight, 0.5);
    }
  }
  // SQLite can keep text in a numeric column. Loading has to fail on it instead of reading the
  // weight as 0.
  s.exec("UPDATE ranking_labels SET weight = 'heavy' WHERE rid = 'r2'");
  auto broken = load_training_episodes(*s.e);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Database);
}

TEST(TrainingEpisodes, ANegativeEpochKeepsItsSign) {
  LearningStore s;
  s.episode(-50.0, -40.0, {pos("r1", 0.7), neg("r2", 0.1)});  // before the epoch 0
  s.episode(500.0, 600.0, {pos("r3", 0.9), neg("r4", 0.1)});
  struct Case {
    const char* epoch;
    std::size_t episodes;
  };
  // Epoch 0 hides the episode at -50, while -100, -1e2 and minus infinity let it in. A doubled
  // sign is not a number, so +-100 and --100 fall back to 0 and leave one episode.
  const Case kCases[] = {{"0", 1},      {"-100", 2},     {"-1e2", 2},  {"-inf", 2},
                         {"-INFINITY", 2}, {"+-100", 1}, {"--100", 1}, {"+300", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.epoch);
    s.exec(fmt::format("INSERT OR REPLACE INTO meta (key, value) VALUES ('ranking_feature_epoch', '{}')", c.epoch));
    auto eps = load_training_episodes(*s.e);
    ASSERT_TRUE(eps) << eps.error().message;
    EXPECT_EQ(eps->size(), c.episodes);
  }
}

// --- fitting --------------------------------------------------------------------------------

TEST(WeightFitting, SampleScoreIsRecallsScore) {
  const LearnedWeights w;
  TrainingSample s = sample("a", 1, 1.0);
  s.f_similarity = 0.8;
  s.f_decay = 0.4;
  s.f_recency = 0.6;
  s.f_importance = 0.7;
  // Fitting scores stored samples and recall scores live candidates. If the two formulas drifted
  // apart, the fit would tune weights for a ranking that recall does not produce.
  EXPECT_DOUBLE_EQ(sample_score(w, s), score_candidate(0.8, 0.4, 0.6, 0.7, 0.0, 0.0, w));
  struct Case {
    const char* name;
    double sim;
    double valence;
    bool kw;
    double factor;  // against the same sample with valence 0 and no keyword
    double added;   // in units of keyword_boost
  };
  // The numbers fit a valence factor of 1 + 0.3 * |valence| with the size capped at 1: 2.0 gives
  // 1.3, -0.5 gives 1.15, and NaN counts as none. The keyword bonus shrinks as similarity grows
  // but not below a fifth: 1 - 0.5 = 0.5, while 1 - 0.95 = 0.05 is raised to 0.2.
  const Case kCases[] = {
      {"valence_over_one", 0.8, 2.0, false, 1.3, 0.0},   {"negative_valence", 0.8, -0.5, false, 1.15, 0.0},
      {"nan_valence", 0.8, kNaN, false, 1.0, 0.0},        {"keyword_near_match", 0.95, 0.0, true, 1.0, 0.2},
      {"keyword_half_match", 0.5, 0.0, true, 1.0, 0.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TrainingSample base = s;
    base.f_similarity = c.sim;
    TrainingSample varied = base;
    varied.f_valence = c.valence;
    varied.keyword_boosted = c.kw;
    const double plain = sample_score(w, base);
    EXPECT_NEAR(sample_score(w, varied), plain * c.factor + c.added * w.keyword_boost, 1e-12);
  }
  // With both freshness weights at 0 the stored decay and recency must not matter. The comparison
  // also rules out NaN, which is never equal to itself.
  LearnedWeights no_fresh = w;
  no_fresh.w_decay = 0.0;
  no_fresh.w_recency = 0.0;
  TrainingSample stale = s;
  stale.f_decay = 0.0;
  stale.f_recency = 0.0;
  EXPECT_DOUBLE_EQ(sample_score(no_fresh, s), sample_score(no_fresh, stale));  // freshness is 0 either way
}

TEST(WeightFitting, LossOfPairs) {
  const LearnedWeights w;
  std::vector<TrainingEpisode> equal = build_training_episodes({sample("a", 1, 1.0), sample("a", -1, 1.0)});
  auto [ok, loss] = learning_loss(w, refs(equal));
  ASSERT_TRUE(ok);
  // Equal scores leave a gap of 0, and ln(1 + e^0) is ln 2, the loss of weights that can't tell
  // the pair apart.
  EXPECT_NEAR(loss, std::log(2.0), 1e-15);
  // The flag tells "nothing to measure" from a loss of 0; callers must look at it before they use
  // the number.
  EXPECT_FALSE(learning_loss(w, {}).first);
  // Pairs exist here, but their total weight is 0, so there is no weighted mean to take.
  std::vector<TrainingEpisode> zero = build_training_episodes({sample("a", 1, 0.0), sample("a", -1, 0.0)});
  EXPECT_FALSE(learning_loss(w, refs(zero)).first);
  // A far better positive costs almost nothing; a far worse one costs about the gap.
  TrainingSample hi = sample("b", 1, 1.0);
  hi.f_similarity = 50.0;
  TrainingSample lo = sample("b", -1, 1.0);
  lo.f_similarity = 0.0;
  std::vector<TrainingEpisode> easy = build_training_episodes({hi, lo});
  EXPECT_LT(learning_loss(w, refs(easy)).second, 1e-9);
  // Exchanging the signs keeps the scores and reverses the gap. For a large gap ln(1 + e^gap) is
  // nearly the gap itself, which a naive exponential could overflow on.
  hi.polarity = -1;
  lo.polarity = 1;
  std::vector<TrainingEpisode> hard = build_training_episodes({hi, lo});
  const double gap = sample_score(w, hi) - sample_score(w, lo);
  EXPECT_NEAR(learning_loss(w, refs(hard)).second, gap, 1e-9);  // no overflow on either branch
}

TEST(WeightFitting, SearchBudgetAndStart) {
  LearnedWeights champion;
  // The three weights sum to 2, so the start divides them by 2: 1.0, 0.5, 0.5 become 0.5, 0.25,
  // 0.25.
  champion.w_sim = 1.0;
  champion.w_decay = 0.5;
  champion.w_recency = 0.5;
  champion.gate_tau = 0.05;  // outside the fitting range: the start keeps it unclamped
  champion.generation = 7;
  // The counter keeps running between calls, so it is set back before each fit that is measured.
  reset_loss_evaluations_for_test();
  // Without episodes the loss has no usable value, so the search stops after one evaluation and
  // returns the start, with the champion's generation.
  LearnedWeights start = fit_learned_weights({}, champion);
  EXPECT_EQ(loss_evaluations_for_test(), 1u);
  EXPECT_DOUBLE_EQ(start.w_sim, 0.5);
  EXPECT_DOUBLE_EQ(start.w_decay, 0.25);
  EXPECT_DOUBLE_EQ(start.w_recency, 0.25);
  EXPECT_DOUBLE_EQ(start.gate_tau, 0.05);
  EXPECT_EQ(start.generation, 7);

  TrainingSample p = sample("a", 1, 1.0);
  p.f_similarity = 0.9;
  TrainingSample n = sample("a", -1, 1.0);
  n.f_similarity = 0.2;
  std::vector<TrainingEpisode> eps = build_training_episodes({p, n});
  reset_loss_evaluations_for_test();
  LearnedWeights fitted = fit_learned_weights(refs(eps), LearnedWeights{});
  // One evaluation for the start, as above, and 120 for the search. A change to the search steps
  // shows up here.
  EXPECT_EQ(loss_evaluations_for_test(), 121u);
  EXPECT_LT(learning_loss(fitted, refs(eps)).second, learning_loss(LearnedWeights{}, refs(eps)).second);
}

TEST(WeightFitting, ClampWindowThenRange) {
  LearnedWeights champion;
  champion.gate_tau = 0.12;
  LearnedWeights fitted = champion;
  // The window is the champion's value plus or minus 0.05, so 0.7 comes down to 0.55 and -3.0 up
  // to 0.26. The value 0.79 is already inside and stays as it is.
  fitted.w_sim = 0.7;
  fitted.gate_tau = 0.05;
  fitted.alpha_imp = 0.79;
  fitted.keyword_boost = -3.0;
  fitted.generation = 4;
  LearnedWeights c = clamp_learned_weights(fitted, champion, 0.05);
  EXPECT_DOUBLE_EQ(c.w_sim, 0.55);
  EXPECT_DOUBLE_EQ(c.gate_tau, 0.1);  // the window allows 0.07, the range does not
  EXPECT_DOUBLE_EQ(c.alpha_imp, 0.79);
  EXPECT_DOUBLE_EQ(c.keyword_boost, 0.26);
  // The generation is taken from the fitted weights and is not clamped.
  EXPECT_EQ(c.generation, 4);
}

TEST(WeightFitting, SemanticAnchorGuard) {
  // Four samples; the two most similar share 0.9, so the later one (position 3) is the anchor.
  auto four = [](double anchor_importance) {
    std::vector<TrainingSample> s;
    const double sims[] = {0.9, 0.5, 0.5, 0.9};
    for (int idx = 0; idx < 4; ++idx) {
      // The anchor itself is labelled negative: it is picked by similarity, whatever its label
      // says.
      TrainingSample x = sample("a", idx == 0 ? 1 : -1, 1.0);
      x.f_similarity = sims[idx];
      // Zero importance weakens the anchor, so a keyword bonus on the others is able to push it
      // down.
      x.f_importance = idx == 3 ? anchor_importance : 1.0;
      x.keyword_boosted = idx == 1 || idx == 2;
      s.push_back(x);
    }
    return build_training_episodes(s);
  };
  std::vector<TrainingEpisode> eps = four(0.0);
  LearnedWeights champion;
  champion.keyword_boost = 0.0;
  LearnedWeights challenger = champion;
  challenger.keyword_boost = 1.0;  // lifts the two keyword samples above the anchor
  EXPECT_TRUE(anchor_rank_check(eps[0], 3, champion));
  // At similarity 0.5 the bonus is 1.0 * (1 - 0.5) = 0.5 for both keyword samples, enough to drop
  // the anchor out of the accepted ranks.
  EXPECT_FALSE(anchor_rank_check(eps[0], 3, challenger));
  EXPECT_FALSE(anchor_rank_check(eps[0], 0, challenger) && anchor_rank_check(eps[0], 3, challenger));
  auto [eligible, rate] = semantic_anchor_drops(challenger, champion, refs(eps));
  EXPECT_TRUE(eligible);
  // The single episode passes under the champion and fails under the challenger: one drop out of
  // one. Measured against itself, the champion has none.
  EXPECT_DOUBLE_EQ(rate, 1.0);
  EXPECT_DOUBLE_EQ(semantic_anchor_drops(champion, champion, refs(eps)).second, 0.0);
  std::vector<TrainingEpisode> three = build_training_episodes(
      {sample("b", 1, 1.0), sample("b", -1, 1.0), sample("b", -1, 1.0)});
  // Three samples are too few for the check, so the episode is not eligible and no rate may be
  // read from it.
  EXPECT_FALSE(semantic_anchor_drops(challenger, champion, refs(three)).first);
}

TEST(WeightFitting, ChronologicalOrder) {
  std::vector<TrainingSample> samples;
  const struct {
    const char* id;
    double at;
  } kEpisodes[] = {{"c", 5.0}, {"b", 1.0}, {"a", 5.0}, {"d", -0.0}};
  for (const auto& ep : kEpisodes) {
    TrainingSample p = sample(ep.id, 1, 1.0);
    p.impression_created_at = ep.at;
    TrainingSample n = sample(ep.id, -1, 1.0);
    n.impression_created_at = ep.at;
    samples.push_back(p);
    samples.push_back(n);
  }
  // Building leaves the episodes in id order a, b, c, d, so the sort has real work to do.
  std::vector<TrainingEpisode> eps = build_training_episodes(samples);
  EpisodeRefs order = refs(eps);
  sort_chronologically(order);
  Strings ids;
  for (const TrainingEpisode* ep : order) ids.push_back(ep->samples[0].episode_id);
  // By time d (-0.0) precedes b (1.0); a and c tie at 5.0 and the id decides.
  EXPECT_EQ(ids, (Strings{"d", "b", "a", "c"}));
}

// --- weight generations ---------------------------------------------------------------------

LearnedWeights gen(std::int64_t g, double w_sim = 0.6) {
  LearnedWeights w;
  w.w_sim = w_sim;
  w.generation = g;
  return w;
}

// The champion loss is left unset, which must reach the history as NULL. The detail text matters
// for a rejected generation but not for a swap, which records its own reason.
LearningReport evidence(std::string detail = "why not") {
  LearningReport r;
  r.train_loss = 0.5;
  r.validation_loss = 0.4;
  r.label_counts = {{"explicit", 9}, {"caller_used", 4}};
  r.distinct_episodes = 30;
  r.detail = std::move(detail);
  return r;
}

TEST(WeightGenerations, SwapRejectAndRollBack) {
  LearningStore s;
  ASSERT_TRUE(weight_swap(*s.e, gen(1), evidence(), 10.0));
  // The label counts come out in key order, caller_used before explicit, although they were given
  // the other way round.
  EXPECT_EQ(s.rows("SELECT generation, status, swap_reason, label_counts_json, distinct_queries, "
                   "champion_validation_loss, evidence_watermark FROM learned_weights_history"),
            Strings{"1|active|held-out improvement|{\"caller_used\":4,\"explicit\":9}|30|NULL|10.0"});
  EXPECT_EQ(s.live(), gen(1));
  // Recording a generation writes history and leaves the live weights alone.
  ASSERT_TRUE(record_weight_generation(*s.e, gen(2, 0.7), evidence("not good enough"), 20.0));
  EXPECT_EQ(s.live(), gen(1));
  ASSERT_TRUE(weight_swap(*s.e, gen(2, 0.8), evidence(), 15.0));  // replaces the rejected row 2
  EXPECT_EQ(s.rows("SELECT generation, status, swap_reason FROM learned_weights_history ORDER BY generation"),
            (Strings{"1|superseded|held-out improvement", "2|active|held-out improvement"}));
  {
    auto w = s.e->lock_writer();
    // The highest watermark is 15 and not 20, because the swap replaced the rejected row that
    // carried 20.
    EXPECT_EQ(max_evidence_watermark(w).value_or(-1), 15.0);
    auto active = active_generation_row(w, 2);
    ASSERT_TRUE(active && *active);
    EXPECT_EQ(learned_weights_from_json((*active)->first).value_or(LearnedWeights{}), gen(2, 0.8));
    // Superseded generation 1 still counts as good, while nothing comes before generation 1
    // itself. The odd fallback values keep an error from looking like an empty result.
    EXPECT_EQ(last_good_weights_row(w, 2).value_or(std::nullopt), learned_weights_to_json(gen(1)));
    EXPECT_EQ(last_good_weights_row(w, 1).value_or("x"), std::nullopt);
    EXPECT_EQ(active_generation_row(w, 0).value_or(std::pair<std::string, double>{"x", 0}), std::nullopt);
  }
  // The block above has ended, so the writer lock is free again for the rollback.
  ASSERT_TRUE(roll_back_generation(*s.e, 2, gen(1)));
  EXPECT_EQ(s.live(), gen(2, 0.6));  // the last good values under the live number
  EXPECT_EQ(s.one("SELECT status FROM learned_weights_history WHERE generation = 2"), "rolled_back");
  auto w = s.e->lock_writer();
  EXPECT_EQ(active_generation_row(w, 2).value_or(std::pair<std::string, double>{"x", 0}), std::nullopt);
  // Generation 1 is now rejected and generation 2 rolled back, so nothing good is left below 3.
  ASSERT_TRUE(w->exec("UPDATE learned_weights_history SET status = 'rejected' WHERE generation = 1"));
  EXPECT_EQ(last_good_weights_row(w, 3).value_or("x"), std::nullopt);  // rejected and rolled back are skipped
}

TEST(WeightGenerations, FailedSwapChangesNothing) {
  struct Case {
    const char* name;
    const char* sabotage;
    const char* error_part;
  };
  // The first case fails on the history insert, the second after all the writes have gone through.
  // Both triggers fire for generation 2 alone, so generation 1 can be swapped in first as the
  // state to preserve.
  const Case kCases[] = {
      {"insert_fails",
       "CREATE TRIGGER sabotage BEFORE INSERT ON learned_weights_history WHEN NEW.generation = 2 BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END",
       "injected"},
      // A deferred foreign key is checked when the savepoint commits: the RELEASE itself fails.
      {"release_fails",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE child (p INTEGER REFERENCES parent(id) "
       "DEFERRABLE INITIALLY DEFERRED); CREATE TRIGGER sabotage AFTER UPDATE ON learned_weights WHEN NEW.generation "
       "= 2 BEGIN INSERT INTO child VALUES (42); END",
       "FOREIGN KEY"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LearningStore s;
    ASSERT_TRUE(weight_swap(*s.e, gen(1), evidence(), 1.0));
    s.exec(c.sabotage);
    auto st = weight_swap(*s.e, gen(2, 0.9), evidence(), 2.0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Database);
    // The text proves that the planted failure was hit and not some other database error.
    EXPECT_NE(st.error().message.find(c.error_part), std::string::npos) << st.error().message;
    EXPECT_EQ(s.live(), gen(1));
    EXPECT_EQ(s.rows("SELECT generation, status FROM learned_weights_history"), Strings{"1|active"});
    {
      auto w = s.e->lock_writer();
      // In SQLite a savepoint whose RELEASE fails stays open. If the swap didn't roll it back,
      // later writes would land in a transaction that never commits.
      EXPECT_FALSE(w->in_transaction());
    }
    // The writer goes on working: a later write commits for good.
    s.exec("DROP TRIGGER sabotage");
    ASSERT_TRUE(weight_swap(*s.e, gen(2, 0.9), evidence(), 2.0));
    EXPECT_EQ(s.live(), gen(2, 0.9));
  }
}

// --- the pass -------------------------------------------------------------------------------

TEST(LearningPass, FreshStoreReportsInsufficientEvidenceAndStoresIt) {
  LearningStore s;
  LearningReport r = s.learn();
  const std::string json = learning_report_to_json(r);
  // The whole text is compared, so the key order and null for losses that were not computed are
  // part of the contract.
  EXPECT_EQ(json,
            "{\"outcome\":\"insufficient_evidence\",\"detail\":\"0 preference-bearing episodes < 50 required "
            "(implicit-only path)\",\"distinct_episodes\":0,\"label_counts\":{},\"generation\":0,\"train_loss\":null,"
            "\"validation_loss\":null,\"champion_validation_loss\":null,\"semantic_anchor_drop_rate\":null,"
            "\"engine_resurface_positive_count\":0,\"expired_unlabeled_impressions\":0}");
  // A pass that learns nothing still stores its report, yet it adds no generation to the history.
  EXPECT_EQ(last_learning_report(*s.e).value_or(std::nullopt), json);
  EXPECT_EQ(s.one("SELECT count(*) FROM learned_weights_history"), "0");
  auto w = learned_weights(*s.e);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, LearnedWeights{});
}

TEST(LearningPass, EvidenceGates) {
  struct Case {
    const char* name;
    int episodes;
    bool with_explicit;
    int distinct_rids;  // positives and negatives cycle through this many rids
    const char* detail;
  };
  // One explicit label lowers the required count from 50 episodes to 20. The third case meets that
  // count and then fails on variety, since its 40 results use just 7 rids.
  const Case kCases[] = {
      {"implicit_49", 49, false, 100, "49 preference-bearing episodes < 50 required (implicit-only path)"},
      {"explicit_19", 19, true, 100, "19 preference-bearing episodes < 20 required (explicit path)"},
      {"rid_diversity", 20, true, 7, "rid diversity 7 < 8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LearningStore s;
    for (int idx = 0; idx < c.episodes; ++idx) {
      // Neighbouring numbers never collide under modulo 7 or 100, so positive and negative differ
      // within an episode: index 3 with 7 rids gives r6 and r0.
      const std::string p = fmt::format("r{}", (2 * idx) % c.distinct_rids);
      const std::string n = fmt::format("r{}", (2 * idx + 1) % c.distinct_rids);
      // A single explicit label in the first episode is enough to put the whole store on the
      // explicit path.
      const bool first = idx == 0;
      s.episode(kNow - 1000 + idx, kNow - 500 + idx,
                {pos(p, 0.8, c.with_explicit && first ? "explicit" : "caller_used", c.with_explicit && first ? 1.0 : 0.3),
                 neg(n, 0.3)});
    }
    LearningReport r = s.learn();
    EXPECT_EQ(r.outcome, "insufficient_evidence");
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.distinct_episodes, static_cast<std::uint64_t>(c.episodes));
    EXPECT_EQ(r.label_counts["rejected_refine"], c.episodes);
    EXPECT_EQ(s.one("SELECT count(*) FROM learned_weights_history"), "0");
  }
}

// Twenty explicit episodes whose positive and negative carry equal factors: every weight set
// has the loss ln 2, so no challenger can improve.
void flat_episodes(LearningStore& s, int n, double label_base) {
  for (int idx = 0; idx < n; ++idx)
    s.episode(label_base - 100 + idx, label_base + idx,
              {pos(fmt::format("p{}", idx), 0.6), neg(fmt::format("n{}", idx), 0.6)});
}

TEST(LearningPass, RejectionKeepsTheLiveWeightsAndSetsTheWatermark) {
  LearningStore s;
  flat_episodes(s, 20, 5000.0);
  // An impression without a label from long before the clock's time; it adds no episode and shows
  // up in the expired count.
  s.exec("INSERT INTO recall_impressions VALUES ('old', 'rx', 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, 'h', 1.0)");
  LearningReport r = s.learn();
  EXPECT_EQ(r.outcome, "rejected");
  // The ten held-out episodes all tie, so none is worse, but a gain of 0 misses the required 0.02.
  EXPECT_EQ(r.detail, "improves=false (\u0394=0.0000 vs 0.02), no_worse=10/10, explicit_regressed=false");
  // The report names the live generation, still 0, while the refused candidate takes number 1 in
  // the history.
  EXPECT_EQ(r.generation, 0);
  EXPECT_EQ(r.expired_unlabeled_impressions, 1);
  ASSERT_TRUE(r.validation_loss && r.champion_validation_loss && r.train_loss);
  EXPECT_NEAR(*r.validation_loss, std::log(2.0), 1e-12);
  EXPECT_EQ(s.live(), LearnedWeights{});
  // The watermark is the newest label time, 5000 + 19. distinct_queries holds the episode count
  // 20, although the rows share one query hash.
  EXPECT_EQ(s.rows("SELECT generation, status, swap_reason, evidence_watermark, distinct_queries FROM "
                   "learned_weights_history"),
            Strings{"1|rejected|" + r.detail + "|5019.0|20"});
  // Nothing newer than the watermark: the next pass does not fit again.
  LearningReport again = s.learn();
  // At least five episodes need labels newer than the watermark; without that gate each pass would
  // refit and refuse the same evidence.
  EXPECT_EQ(again.outcome, "insufficient_evidence");
  EXPECT_EQ(again.detail, "0 episodes with labels beyond watermark 5019 < 5");
  EXPECT_EQ(last_learning_report(*s.e).value_or(std::nullopt), learning_report_to_json(again));
}

TEST(LearningPass, UnusableValidationSliceIsRejected) {
  LearningStore s;
  flat_episodes(s, 10, 5000.0);
  // Validation uses the newest episodes, so these ten fill it. Their pairs weigh 0 and yield no
  // loss, and a challenger that can't be measured is turned down.
  for (int idx = 0; idx < 10; ++idx)  // the newest ten carry labels of weight 0
    s.episode(9000 + idx, 9500 + idx,
              {pos(fmt::format("zp{}", idx), 0.9, "explicit", 0.0), neg(fmt::format("zn{}", idx), 0.1, "rejected_refine", 0.0)});
  LearningReport r = s.learn();
  EXPECT_EQ(r.outcome, "rejected");
  EXPECT_EQ(r.detail, "validation slice produced no usable pairs");
  EXPECT_FALSE(r.validation_loss);
  EXPECT_EQ(s.one("SELECT status, swap_reason FROM learned_weights_history"),
            "rejected|validation slice produced no usable pairs");
}

// The post-swap check: a generation in force with a tiny w_sim separates nothing, so on
// episodes whose positives are far more similar it does worse than the defaults before it.
TEST(LearningPass, PostSwapRegressionRollsBackAtTwentyEpisodes) {
  // One episode below the minimum and exactly at it; the rest of the setup is the same.
  for (int post : {19, 20}) {
    SCOPED_TRACE(post);
    LearningStore s;
    // The swap is stamped 10,000, ahead of the impressions from 20,000 and the labels from 30,000,
    // so all the episodes count as evidence after the swap.
    s.now = 10'000.0;
    LearnedWeights bad;
    bad.w_sim = 0.05;
    bad.generation = 1;
    ASSERT_TRUE(weight_swap(*s.e, bad, evidence(), 0.0));
    s.now = kNow;
    for (int idx = 0; idx < post; ++idx)
      s.episode(20'000.0 + idx, 30'000.0 + idx, {pos(fmt::format("p{}", idx), 0.9), neg(fmt::format("n{}", idx), 0.1)});
    LearningReport r = s.learn();
    if (post == 19) {
      EXPECT_NE(r.outcome, "rolled_back");
      EXPECT_EQ(s.live(), bad);
      EXPECT_EQ(s.one("SELECT status FROM learned_weights_history WHERE generation = 1"), "active");
      continue;
    }
    EXPECT_EQ(r.outcome, "rolled_back");
    // In a rollback report validation_loss belongs to the weights in force and
    // champion_validation_loss to the last good ones, so here the first is the larger.
    ASSERT_TRUE(r.validation_loss && r.champion_validation_loss);
    EXPECT_GE(*r.validation_loss - *r.champion_validation_loss, 0.02);
    EXPECT_EQ(r.detail, fmt::format("post-swap loss {:.4f} vs last-good {:.4f} over 20 episodes", *r.validation_loss,
                                    *r.champion_validation_loss));
    EXPECT_EQ(r.distinct_episodes, 20u);
    EXPECT_EQ(r.generation, 1);
    EXPECT_TRUE(r.label_counts.empty());
    // No generation precedes number 1, so the defaults come back, and they keep the live number 1.
    LearnedWeights restored;
    restored.generation = 1;
    EXPECT_EQ(s.live(), restored);
    EXPECT_EQ(s.one("SELECT status FROM learned_weights_history WHERE generation = 1"), "rolled_back");
  }
}

// --- simulation -----------------------------------------------------------------------------

// Feedback as a caller who ranks by `ideal` would give it: in each recall of five results the
// best under `ideal` is marked relevant and the two worst are rejected.
void simulate(LearningStore& s, Xoshiro256pp& rng, const LearnedWeights& ideal, int n, double t0) {
  for (int idx = 0; idx < n; ++idx) {
    std::vector<Served> served(5);
    std::vector<std::pair<double, std::size_t>> by_score;
    for (std::size_t k = 0; k < served.size(); ++k) {
      Served& x = served[k];
      // The start time is part of the rid, so batches simulated at different times never share a
      // record.
      x.rid = fmt::format("t{}-{}-{}", static_cast<long long>(t0), idx, k);
      // One keyword match per recall, found by its words rather than its vector: its
      // similarity is lower than the others'.
      x.kw = k == static_cast<std::size_t>(idx) % served.size();
      // Keyword matches get a similarity from 0.05 up to 0.30, the others from 0.3 up to 0.95.
      // Weights led by similarity thus tend to bury the result that a keyword-loving caller wants.
      x.sim = x.kw ? 0.05 + 0.25 * rng.next_f64() : 0.3 + 0.65 * rng.next_f64();
      x.importance = rng.next_f64();
      x.recency = rng.next_f64();
      x.decay = x.importance * x.recency;
      x.valence = 2.0 * rng.next_f64() - 1.0;
      // The probe carries the same factors that are stored with the impression, so the caller's
      // choice can be explained by weights the fit is able to reach.
      TrainingSample probe;
      probe.f_similarity = x.sim;
      probe.f_decay = x.decay;
      probe.f_recency = x.recency;
      probe.f_importance = x.importance;
      probe.f_valence = x.valence;
      probe.keyword_boosted = x.kw;
      by_score.emplace_back(sample_score(ideal, probe), k);
    }
    // Best score first. The stored ranks still follow the order of creation, not this one.
    std::sort(by_score.begin(), by_score.end(), std::greater<>());
    // Second and third place stay unlabelled, so an episode gives one positive against two
    // negatives: two pairs of weight 0.5.
    served[by_score[0].second].labels = {{"explicit", 1, 1.0}};
    served[by_score[3].second].labels = {{"rejected_refine", -1, 0.5}};
    served[by_score[4].second].labels = {{"rejected_refine", -1, 0.5}};
    s.episode(t0 + 10.0 * idx, t0 + 10.0 * idx + 5.0, served);
  }
}

TEST(LearningSimulation, LearnsTowardTheIdealThenRollsBackARegression) {
  LearningStore s;
  // A fixed seed makes each run draw the same factors, so the thresholds below can't pass or fail
  // by chance.
  Xoshiro256pp rng = Xoshiro256pp::from_seed(20261215);
  // A caller who values a keyword match far above vector similarity.
  LearnedWeights ideal;
  ideal.w_sim = 0.05;
  ideal.keyword_boost = 1.0;
  const LearnedWeights champion = s.live();
  // Feedback batches start at 100,000, 300,000 and 500,000 and passes run at 200,000, 400,000 and
  // 600,000. Each pass therefore sees new labels, and the swap made in the first one predates the
  // later batches.
  simulate(s, rng, ideal, 80, 100'000.0);

  s.now = 200'000.0;
  LearningReport first = s.learn();
  ASSERT_EQ(first.outcome, "swapped") << first.detail;
  ASSERT_TRUE(first.validation_loss && first.champion_validation_loss);
  EXPECT_GE(*first.champion_validation_loss - *first.validation_loss, 0.02);
  EXPECT_EQ(first.generation, 1);
  const LearnedWeights learned = s.live();
  EXPECT_EQ(learned.generation, 1);
  // The test asks for progress toward the ideal, not for reaching it in one generation.
  EXPECT_LT(distance(learned, ideal), distance(champion, ideal));
  EXPECT_EQ(s.one("SELECT swap_reason, status FROM learned_weights_history WHERE generation = 1"),
            "held-out improvement|active");

  // Newer feedback from callers with the default taste: the challenger, fitted mostly on the
  // older keyword-loving episodes, loses on the newest ones and is refused.
  simulate(s, rng, champion, 40, 300'000.0);
  s.now = 400'000.0;
  // The 40 new episodes also follow the first swap, more than the 20 the rollback check needs.
  // Ending in "rejected" shows that the learned weights got through that check.
  LearningReport second = s.learn();
  EXPECT_EQ(second.outcome, "rejected");
  EXPECT_TRUE(second.detail.starts_with("improves=false")) << second.detail;
  EXPECT_EQ(s.live(), learned);
  EXPECT_EQ(s.one("SELECT status FROM learned_weights_history WHERE generation = 2"), "rejected");

  // A regression injected into the generation in force: the next passes judge it on the
  // episodes labelled after its swap and put the last good weights back.
  const LearnedWeights before_injection = s.live();
  LearnedWeights broken = before_injection;
  broken.w_sim = 0.05;
  broken.keyword_boost = 0.0;
  // Overwrites the live weights under the same generation number and leaves the history as it is,
  // so the check must judge the weights really in force.
  ASSERT_TRUE(store_learned_weights(*s.e, broken));
  simulate(s, rng, ideal, 25, 500'000.0);
  s.now = 600'000.0;
  LearningReport third = s.learn();
  EXPECT_EQ(third.outcome, "rolled_back") << third.detail;
  LearnedWeights last_good = champion;  // no generation before the first swap: the defaults
  last_good.generation = before_injection.generation;
  const LearnedWeights after = s.live();
  EXPECT_EQ(after, last_good);
  // The rollback marks generation 1, the one in force, although the history already holds the
  // rejected number 2.
  EXPECT_EQ(s.one(fmt::format("SELECT status FROM learned_weights_history WHERE generation = {}", after.generation)),
            "rolled_back");
}

}  // namespace
}  // namespace velmoradb

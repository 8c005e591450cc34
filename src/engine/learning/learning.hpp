// Learning the ranking weights from feedback.
//
// Training data: every ranking label joined to the impression it labels is one sample; the
// samples of one recall call (one episode id) with at least one positive and one negative
// label make a training episode, whose positive-against-negative pairs the pairwise loss
// compares. Pair weights are normalised per episode: an episode with an explicit label weighs
// 1.0 in the loss, one without weighs 0.5, whatever its number of pairs.
//
// Fitting: a coordinate search over the six weights from the live weights (the champion), a
// clamp that limits how far one fit may move any weight, and the guard that counts validation
// episodes whose most similar sample the challenger pushes out of the top three. These are
// pure computations on values in memory: they read no table and take no lock, and the training
// score they use is recall's own candidate score on the factors stored at serving time.
//
// The pass (`run_learning`): first the post-swap check of the generation in force (rolled back
// when it has done worse since its swap than the weights before it), then the evidence gates
// (enough episodes, enough distinct labelled records, enough labels newer than the evidence
// watermark, room for a validation slice), the fit on the older episodes and the held-out
// judgement on the newest ones: swapped in, or recorded as rejected. Every completed pass
// stores its report in meta `last_learning_report`. The writer lock is taken per statement,
// never across a pass, so none of these may be called with it held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/scoring.hpp"

namespace velmoradb {

struct VelmoraDB;

// One label joined to its impression.
struct TrainingSample {
  std::string episode_id;
  double impression_created_at = 0.0;
  double f_similarity = 0.0;
  double f_decay = 0.0;
  double f_recency = 0.0;
  double f_importance = 0.0;
  double f_valence = 0.0;
  bool keyword_boosted = false;
  std::int32_t polarity = 0;
  double weight = 0.0;
  std::string source;
  double label_created_at = 0.0;
};

struct TrainingPair {
  std::size_t positive = 0;  // index into the episode's samples
  std::size_t negative = 0;
  double weight = 0.0;
};

struct TrainingEpisode {
  std::vector<TrainingSample> samples;  // by ascending impression rank
  std::vector<TrainingPair> pairs;      // positives outer, negatives inner, in sample order
  double first_impression_at = 0.0;
  double last_label_at = 0.0;
  bool has_explicit = false;
};

using EpisodeRefs = std::vector<const TrainingEpisode*>;

// Groups samples (in query order: episode id, then rank) into episodes, ascending episode id
// (bytes); groups without both a positive and a negative label are dropped.
[[nodiscard]] std::vector<TrainingEpisode> build_training_episodes(std::vector<TrainingSample> samples);
// Every label joined to its impression, for impressions from meta `ranking_feature_epoch` on
// (0 when the key is missing or does not parse), built into episodes. Database, also for a
// column of the wrong storage class. Takes the writer lock for the two reads; caller holds none.
[[nodiscard]] Result<std::vector<TrainingEpisode>> load_training_episodes(VelmoraDB& e);

// --- fitting (pure) ---

// Recall's candidate score on the stored factors (query sentiment 0) plus the keyword boost at
// lexical strength 1 with the weights' own keyword_boost.
[[nodiscard]] double sample_score(const LearnedWeights& w, const TrainingSample& s);
// (valid, weighted mean of ln(1 + e^-d) over every pair); not valid without positive pair weight.
[[nodiscard]] std::pair<bool, double> learning_loss(const LearnedWeights& w, const EpisodeRefs& episodes);
// Ten sweeps of coordinate search (steps 0.16 halving) from the champion with its three
// similarity and freshness weights renormalised; at most 121 loss evaluations. Keeps the
// champion's generation.
[[nodiscard]] LearnedWeights fit_learned_weights(const EpisodeRefs& episodes, const LearnedWeights& champion);
// Each weight limited to champion +/- max_step, then into its fitting range. The fitted
// generation is kept; nothing is renormalised.
[[nodiscard]] LearnedWeights clamp_learned_weights(const LearnedWeights& fitted, const LearnedWeights& champion,
                                                   double max_step);
// True when the sample at `position` is among the first three of the episode re-ranked under `w`.
[[nodiscard]] bool anchor_rank_check(const TrainingEpisode& ep, std::size_t position, const LearnedWeights& w);
// (eligible, share of episodes of four or more samples whose most similar sample the champion
// ranks in its top three and the challenger does not).
[[nodiscard]] std::pair<bool, double> semantic_anchor_drops(const LearnedWeights& challenger,
                                                            const LearnedWeights& champion,
                                                            const EpisodeRefs& episodes);
// Ascending first_impression_at (IEEE total order), ties by the first sample's episode id.
void sort_chronologically(EpisodeRefs& episodes);
// Test hook: the number of learning_loss evaluations since the last reset on this thread.
[[nodiscard]] std::uint64_t loss_evaluations_for_test();
void reset_loss_evaluations_for_test();

// --- the pass ---

struct LearningReport {
  std::string outcome;  // "insufficient_evidence", "rejected", "swapped" or "rolled_back"
  std::string detail;
  std::uint64_t distinct_episodes = 0;
  std::map<std::string, std::int64_t> label_counts;  // ascending byte order of the sources
  std::int64_t generation = 0;
  std::optional<double> train_loss;
  std::optional<double> validation_loss;
  std::optional<double> champion_validation_loss;
  std::optional<double> semantic_anchor_drop_rate;
  std::int64_t engine_resurface_positive_count = 0;
  std::int64_t expired_unlabeled_impressions = 0;
};

// Compact JSON, the eleven keys in field order; an absent or non-finite value as null.
[[nodiscard]] std::string learning_report_to_json(const LearningReport& r);
// `label_counts` alone as a compact JSON object.
[[nodiscard]] std::string label_counts_to_json(const std::map<std::string, std::int64_t>& counts);

// One learning pass; see the top of this file. At most one swap, rejection or rollback, then
// the report in meta (best effort). Database or Serialization from any read or write of the
// pass, which then stores no report. Caller holds no engine lock.
[[nodiscard]] Result<LearningReport> run_learning(VelmoraDB& e);

}  // namespace velmoradb

/*
 * Fits the six ranking weights to labelled recall results and decides whether the fitted set, the
 * challenger, replaces the set in force, the champion. run_learning drives the pass: it first
 * checks whether the generation in force must be rolled back, then joins labels and impressions
 * into episodes of positive-negative pairs, fits on the older episodes and compares both sets on
 * the newer ones. The loss is computed on flat copies in PackedPairs, which refer to no episode
 * once built. The writer lock is taken for short steps and released before the fitting, so a long
 * fit does not hold up writers.
 */
#include "engine/learning/learning.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "base/total_order.hpp"
#include "engine/engine.hpp"
#include "engine/learning/feedback.hpp"
#include "engine/learning/weights.hpp"

// Per-thread state: t_loss_evaluations, how many loss evaluations the fits run on this thread
// made since the last reset_loss_evaluations_for_test; tests read it to see how much work a fit
// did. Every thread that runs the learning loop has one, counting for the thread's life (one
// integer, nothing to trim). Per thread so that a test counts its own fits and not those of a
// pass on another thread, and the loss loop pays for no atomic.
namespace velmoradb {
namespace {

// Fitting ranges of the six weights, in field order.
struct Range {
  double lo, hi;
};
// These ranges lie inside the load bounds of feedback.cpp but are narrower for most weights, so a
// champion read from the store can start outside them, such as a w_decay of 0.0.
constexpr std::array<Range, 6> kRanges = {{{0.05, 0.9}, {0.05, 0.9}, {0.05, 0.9}, {0.1, 0.5}, {0.1, 1.5}, {0.0, 1.0}}};

// The index order must match kRanges, and the first three indexes must stay the mix weights,
// because fit_learned_weights renormalises after a change to an index below 3.
double& weight_at(LearnedWeights& w, std::size_t idx) {
  switch (idx) {
    case 0: return w.w_sim;
    case 1: return w.w_decay;
    case 2: return w.w_recency;
    case 3: return w.gate_tau;
    case 4: return w.alpha_imp;
    default: return w.keyword_boost;
  }
}

// NaN fails both comparisons and comes back unchanged.
double clamp_to(double v, Range r) { return v < r.lo ? r.lo : (v > r.hi ? r.hi : v); }

void renormalise_mix(LearnedWeights& w) {
  const double sum = w.w_sim + w.w_decay + w.w_recency;
  if (sum > 0.0) {
    w.w_sim /= sum;
    w.w_decay /= sum;
    w.w_recency /= sum;
  }
}

thread_local std::uint64_t t_loss_evaluations = 0;

// The stored factors of one labelled impression.
struct Factors {
  double similarity, decay, recency, importance, valence;
  bool keyword_boosted;
};

// Recall's candidate score on stored factors (query sentiment 0), plus the keyword boost at
// lexical strength 1 with the weights' own boost: the score the learner fits is recall's.
double factor_score(const LearnedWeights& w, const Factors& f) {
  double score = score_candidate(f.similarity, f.decay, f.recency, f.importance, f.valence, 0.0, w);
  if (f.keyword_boosted) score += keyword_boost_value(w.keyword_boost, f.similarity, 1.0, -1.0);
  return score;
}

// The samples and pairs of a list of episodes laid out flat: one evaluation scores every sample
// once, in order, then walks the pairs; the episodes themselves (strings and all) are not
// touched again, so the cost of an evaluation is linear in the labels and cache-friendly.
class PackedPairs {
 public:
  // Pair indexes count from the start of their own episode, so they are shifted by the number of
  // samples already packed. After a first episode of 3 samples, the pair (0, 2) of the second
  // becomes (3, 5).
  explicit PackedPairs(const EpisodeRefs& episodes) {
    for (const TrainingEpisode* ep : episodes) {
      const auto base = static_cast<std::uint32_t>(samples_.size());
      for (const TrainingSample& s : ep->samples)
        samples_.push_back(
            Factors{s.f_similarity, s.f_decay, s.f_recency, s.f_importance, s.f_valence, s.keyword_boosted});
      for (const TrainingPair& p : ep->pairs)
        pairs_.push_back(Pair{base + static_cast<std::uint32_t>(p.positive), base + static_cast<std::uint32_t>(p.negative),
                              p.weight});
    }
    // Sized once here, so that an evaluation allocates nothing.
    scores_.resize(samples_.size());
  }

  // Gives the weighted mean pair loss. The flag is false when the pair weights do not sum to more
  // than zero, as with no pairs; the number is then 0/0, so callers must look at the flag first.
  std::pair<bool, double> loss(const LearnedWeights& w) const {
    ++t_loss_evaluations;
    for (std::size_t idx = 0; idx < samples_.size(); ++idx) scores_[idx] = factor_score(w, samples_[idx]);
    double sum = 0.0;
    double total = 0.0;
    for (const Pair& p : pairs_) {
      // A positive difference means the pair is ranked the right way round. The loss falls
      // smoothly with it: d = 1 costs about 0.313, d = 0 about 0.693 and d = -1 about 1.313, so a
      // badly inverted pair keeps pulling on the fit.
      const double d = scores_[p.positive] - scores_[p.negative];
      // ln(1 + e^-d) in the branch that cannot overflow.
      const double l = d > 0.0 ? std::log(std::exp(-d) + 1.0) : std::log(std::exp(d) + 1.0) - d;
      sum += l * p.weight;
      total += p.weight;
    }
    return {total > 0.0, sum / total};
  }

 private:
  struct Pair {
    std::uint32_t positive, negative;
    double weight;
  };
  std::vector<Factors> samples_;
  std::vector<Pair> pairs_;
  // Scratch space that the const loss() overwrites, so one object must not be evaluated from two
  // threads at once.
  mutable std::vector<double> scores_;
};

// --- fixed values of the pass ---
constexpr double kExpiryHorizonSecs = 604800.0;
constexpr std::size_t kPostSwapEpisodes = 20;
// Both loss margins are absolute differences of the mean pair loss, not percentages.
constexpr double kRegression = 0.02;
constexpr double kImprovement = 0.02;
constexpr std::size_t kExplicitRequired = 20;
constexpr std::size_t kImplicitRequired = 50;
constexpr std::size_t kRidDiversity = 8;
constexpr std::size_t kBeyondWatermark = 5;
constexpr std::size_t kMinValidation = 10;
constexpr std::size_t kMinTraining = 10;
// The largest change of one weight in one pass. Evidence with an explicit label may move a weight
// further than implicit labels alone.
constexpr double kExplicitStep = 0.05;
constexpr double kImplicitStep = 0.03;
constexpr double kNoWorseTolerance = 1e-12;
constexpr double kNoWorseShare = 0.6;

// The epoch as the standard decimal syntax (inf, infinity and nan in any case); nothing for
// anything else, blanks around the number included.
std::optional<double> parse_epoch(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double v = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus but no plus: one leading plus is skipped, and a sign after it refused.
  if (*first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(first, last, v);
  // The number must fill the whole text and fit a double: a trailing blank leaves ptr short of the
  // end, and 1e999 is reported as out of range, so both give nothing.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return v;
}

Result<double> column_f64(const Stmt& st, int col, const char* name) {
  const int t = st.column_type(col);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER)
    return std::unexpected(err::database(fmt::format("training row column {} is not a number", name)));
  return st.real(col);
}

// The column numbers follow the SELECT in load_training_episodes, and a change to that list must
// be repeated here. Column 1, the rid, is not read. Types are checked before values because SQLite
// would convert a wrong type silently.
Result<TrainingSample> sample_of(const Stmt& st) {
  TrainingSample s;
  if (st.column_type(0) != SQLITE_TEXT || st.column_type(11) != SQLITE_TEXT)
    return std::unexpected(err::database("training row: episode_id and source must be TEXT"));
  if (st.column_type(7) != SQLITE_INTEGER || st.column_type(9) != SQLITE_INTEGER)
    return std::unexpected(err::database("training row: keyword_boosted and polarity must be INTEGER"));
  const std::int64_t polarity = st.int64(9);
  // Checked while still 64 bits wide: the narrowing cast below could otherwise change the sign and
  // turn a negative label into a positive one.
  if (polarity < INT32_MIN || polarity > INT32_MAX)
    return std::unexpected(err::database("training row: polarity outside the 32-bit range"));
  s.episode_id = st.text(0);
  struct F {
    int col;
    const char* name;
    double* out;
  };
  // The pointers lead into the local sample, so the loop below fills it in place and a failure can
  // name the column.
  const F fields[] = {{2, "f_similarity", &s.f_similarity}, {3, "f_decay", &s.f_decay},
                      {4, "f_recency", &s.f_recency},       {5, "f_importance", &s.f_importance},
                      {6, "f_valence", &s.f_valence},       {8, "created_at", &s.impression_created_at},
                      {10, "weight", &s.weight},            {12, "label created_at", &s.label_created_at}};
  for (const F& f : fields) {
    auto v = column_f64(st, f.col, f.name);
    if (!v) return std::unexpected(v.error());
    *f.out = *v;
  }
  s.keyword_boosted = st.int64(7) != 0;
  s.polarity = static_cast<std::int32_t>(polarity);
  s.source = st.text(11);
  return s;
}

// With a single episode the total pair weight cancels out of the mean, so an implicit episode's
// loss is on the same scale as an explicit one's.
std::pair<bool, double> loss_of(const LearnedWeights& w, const TrainingEpisode& ep) {
  EpisodeRefs one{&ep};
  return learning_loss(w, one);
}

std::string json_number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return "null";
  return nlohmann::json(*v).dump();
}

LearnedWeights default_weights() { return LearnedWeights{}; }

// The lock is held for one count, so two counts in a pass may see the store at different moments.
// Without a bound the SQL must have no parameter to fill.
Result<std::int64_t> count_under_lock(VelmoraDB& e, std::string_view sql, std::optional<double> bound) {
  auto w = e.lock_writer();
  auto st = w->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (bound) st->bind(1, *bound);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || st->column_type(0) != SQLITE_INTEGER) return std::unexpected(err::database("count returned no integer"));
  return st->int64(0);
}

// Counts rids over the whole label table, including labels whose impressions are older than the
// feature epoch or whose episodes yield no pairs.
Result<std::set<std::string>> labelled_rids(VelmoraDB& e) {
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT DISTINCT rid FROM ranking_labels");
  if (!st) return std::unexpected(st.error());
  std::set<std::string> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
    if (row.column_type(0) != SQLITE_TEXT) return fail(err::database("ranking_labels.rid is not TEXT"));
    out.insert(row.text(0));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

void store_report(VelmoraDB& e, const LearningReport& r) {
  auto w = e.lock_writer();
  auto st = w->prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('last_learning_report', ?1)");
  if (!st) return;
  st->bind(1, learning_report_to_json(r));
  (void)st->exec();  // best effort: the pass's outcome stands without it
}

// The post-swap check: the rollback report when the generation in force has done worse since
// its swap than the last good weights, else nothing.
Result<std::optional<LearningReport>> post_swap_check(VelmoraDB& e, const LearnedWeights& champion) {
  const std::int64_t g = champion.generation;
  // Generation 0 stands for the defaults of a store without a weights row, so there is no swap to
  // judge.
  if (g == 0) return std::optional<LearningReport>{};
  std::optional<std::pair<std::string, double>> active;
  std::optional<std::string> last_good_text;
  {
    // Each of these guards ends with its block, before load_training_episodes takes the writer
    // lock itself.
    auto w = e.lock_writer();
    auto row = active_generation_row(w, g);
    if (!row) return std::unexpected(row.error());
    active = std::move(*row);
  }
  if (!active) return std::optional<LearningReport>{};
  {
    auto w = e.lock_writer();
    auto row = last_good_weights_row(w, g);
    if (!row) return std::unexpected(row.error());
    last_good_text = std::move(*row);
  }
  // The defaults serve as the fallback both when no last good row is found and when its JSON does
  // not parse, so a damaged row does not stop the check.
  LearnedWeights last_good = default_weights();
  if (last_good_text) {
    if (auto parsed = learned_weights_from_json(*last_good_text)) last_good = *parsed;
  }
  auto episodes = load_training_episodes(e);
  if (!episodes) return std::unexpected(episodes.error());
  EpisodeRefs post;
  // Strictly later: an episode whose newest label carries exactly the activation time is not
  // counted as evidence after the swap.
  for (const TrainingEpisode& ep : *episodes)
    if (ep.last_label_at > active->second) post.push_back(&ep);
  if (post.size() < kPostSwapEpisodes) return std::optional<LearningReport>{};
  const auto [live_ok, live_loss] = learning_loss(champion, post);
  const auto [good_ok, good_loss] = learning_loss(last_good, post);
  // Written as a negated >= so that a NaN difference leaves the generation in place. A live loss
  // of 0.71 against 0.68 rolls back; 0.69 against 0.68 does not, being under 0.02.
  if (!live_ok || !good_ok || !(live_loss - good_loss >= kRegression)) return std::optional<LearningReport>{};
  if (Status st = roll_back_generation(e, g, last_good); !st) return std::unexpected(st.error());
  LearningReport r;
  r.outcome = "rolled_back";
  r.detail = fmt::format("post-swap loss {:.4f} vs last-good {:.4f} over {} episodes", live_loss, good_loss, post.size());
  r.distinct_episodes = post.size();
  // In a rollback report the two loss fields are reused: validation_loss is that of the generation
  // being removed and champion_validation_loss that of the weights put back. The generation is the
  // removed one.
  r.validation_loss = live_loss;
  r.champion_validation_loss = good_loss;
  r.generation = g;
  return std::optional<LearningReport>(std::move(r));
}

}  // namespace

// --- training episodes ---

std::vector<TrainingEpisode> build_training_episodes(std::vector<TrainingSample> samples) {
  std::unordered_map<std::string, std::vector<TrainingSample>> groups;
  std::vector<std::string> keys;
  for (TrainingSample& s : samples) {
    auto [it, fresh] = groups.try_emplace(s.episode_id);
    // The id is copied into the key list before the sample is moved away on the next line.
    if (fresh) keys.push_back(s.episode_id);
    it->second.push_back(std::move(s));
  }
  // The map's iteration order is unspecified; walking sorted keys makes the result the same from
  // run to run. Samples inside an episode keep their input order.
  std::sort(keys.begin(), keys.end());
  std::vector<TrainingEpisode> out;
  for (const std::string& key : keys) {
    TrainingEpisode ep;
    ep.samples = std::move(groups[key]);
    std::vector<std::size_t> pos, neg;
    for (std::size_t idx = 0; idx < ep.samples.size(); ++idx) {
      if (ep.samples[idx].polarity > 0) pos.push_back(idx);
      else if (ep.samples[idx].polarity < 0) neg.push_back(idx);
    }
    // An episode needs a label on each side to express a preference. A polarity of 0 joins neither
    // side but stays among the samples, where it still takes part in the anchor ranking.
    if (pos.empty() || neg.empty()) continue;
    ep.has_explicit = std::any_of(ep.samples.begin(), ep.samples.end(),
                                  [](const TrainingSample& s) { return s.source == "explicit"; });
    // The pair weights of an episode are scaled to sum to this value, so a long result list does
    // not outvote a short one. Two positives of weight 1.0 and one negative of 0.5 give raw
    // weights 0.5 and 0.5; with an explicit label they stay 0.5 each, and without one they become
    // 0.25 each.
    const double m = ep.has_explicit ? 1.0 : 0.5;
    double sum = 0.0;
    for (std::size_t p : pos)
      for (std::size_t n : neg) {
        const double raw = ep.samples[p].weight * ep.samples[n].weight;
        ep.pairs.push_back(TrainingPair{p, n, raw});
        sum += raw;
      }
    if (sum > 0.0)
      for (TrainingPair& pair : ep.pairs) pair.weight = pair.weight / sum * m;
    // NaN times are skipped below. An episode with no usable impression time therefore stays at
    // infinity and is sorted as the newest.
    ep.first_impression_at = std::numeric_limits<double>::infinity();
    ep.last_label_at = 0.0;
    for (const TrainingSample& s : ep.samples) {
      if (!std::isnan(s.impression_created_at)) ep.first_impression_at = std::min(ep.first_impression_at, s.impression_created_at);
      if (!std::isnan(s.label_created_at)) ep.last_label_at = std::max(ep.last_label_at, s.label_created_at);
    }
    out.push_back(std::move(ep));
  }
  return out;
}

Result<std::vector<TrainingEpisode>> load_training_episodes(VelmoraDB& e) {
  std::vector<TrainingSample> samples;
  {
    auto w = e.lock_writer();
    // The epoch leaves out impressions recorded before it. If the meta row is missing, unreadable
    // or not a number, the epoch stays 0.0 and the load goes on without an error.
    double epoch = 0.0;
    if (auto st = w->prepare("SELECT value FROM meta WHERE key = 'ranking_feature_epoch'")) {
      auto row = st->step();
      if (row && *row && st->column_type(0) == SQLITE_TEXT)
        if (auto v = parse_epoch(st->text(0))) epoch = *v;
    }
    // The order by rank fixes the sample order within an episode, which later settles equal scores
    // in anchor_rank_check and equal similarities in semantic_anchor_drops.
    auto st = w->prepare(
        "SELECT i.episode_id, i.rid, i.f_similarity, i.f_decay, i.f_recency, i.f_importance, i.f_valence, "
        "i.keyword_boosted, i.created_at, l.polarity, l.weight, l.source, l.created_at FROM ranking_labels l JOIN "
        "recall_impressions i ON i.episode_id = l.episode_id AND i.rid = l.rid WHERE i.created_at >= ?1 ORDER BY "
        "i.episode_id, i.rank");
    if (!st) return std::unexpected(st.error());
    st->bind(1, epoch);
    Status walked = for_each_row(*st, [&](const Stmt& row) -> Status {
      auto s = sample_of(row);
      if (!s) return fail(s.error());
      samples.push_back(std::move(*s));
      return {};
    });
    if (!walked) return fail(walked.error());
  }
  // Grouping and pairing run after the lock is released, on rows already copied out.
  return build_training_episodes(std::move(samples));
}

// --- fitting ---

double sample_score(const LearnedWeights& w, const TrainingSample& s) {
  return factor_score(w, Factors{s.f_similarity, s.f_decay, s.f_recency, s.f_importance, s.f_valence, s.keyword_boosted});
}

// Lays the episodes out anew on each call, which suits single evaluations; a loop over many weight
// sets should keep one PackedPairs, as fit_learned_weights does.
std::pair<bool, double> learning_loss(const LearnedWeights& w, const EpisodeRefs& episodes) {
  return PackedPairs(episodes).loss(w);
}

// A coordinate search: each of 10 sweeps tries one step up and one step down on each of the 6
// weights, which with the starting evaluation makes 1 + 10 * 6 * 2 = 121. The step halves after
// each sweep, from 0.16 down to 0.0003125 in the last.
LearnedWeights fit_learned_weights(const EpisodeRefs& episodes, const LearnedWeights& champion) {
  const PackedPairs packed(episodes);  // one layout for all 121 evaluations
  LearnedWeights current = champion;
  renormalise_mix(current);
  auto [valid, best] = packed.loss(current);
  // Without usable pairs there is nothing to fit, and the champion comes back with its mix
  // renormalised.
  if (!valid) return current;
  double step = 0.16;
  for (int sweep = 0; sweep < 10; ++sweep) {
    for (std::size_t idx = 0; idx < 6; ++idx) {
      for (double direction : {1.0, -1.0}) {
        LearnedWeights cand = current;
        weight_at(cand, idx) = clamp_to(weight_at(cand, idx) + direction * step, kRanges[idx]);
        // Only the proportions of the mix are searched, so a larger w_sim lowers the other two.
        // The other three weights leave the mix untouched.
        if (idx < 3) renormalise_mix(cand);
        const auto [ok, loss] = packed.loss(cand);
        // Strictly lower, so a tie keeps the weights already held. An accepted step takes effect
        // at once, and the next direction or weight starts from it.
        if (ok && loss < best) {
          current = cand;
          best = loss;
        }
      }
    }
    step /= 2.0;
  }
  current.generation = champion.generation;
  return current;
}

LearnedWeights clamp_learned_weights(const LearnedWeights& fitted, const LearnedWeights& champion, double max_step) {
  LearnedWeights out = fitted;
  LearnedWeights champ = champion;
  for (std::size_t idx = 0; idx < 6; ++idx) {
    const double c = weight_at(champ, idx);
    // The step limit comes first and the range last, so the range wins. With a limit of 0.05, a
    // champion at 0.50 and a fit at 0.62 give 0.55. With a limit of 0.03, a champion w_decay of
    // 0.0 allows at most 0.03, which the range then raises to 0.05. The mix is not renormalised
    // afterwards and may not sum to exactly 1.
    const double v = std::clamp(weight_at(out, idx), c - max_step, c + max_step);
    weight_at(out, idx) = clamp_to(v, kRanges[idx]);
  }
  out.generation = fitted.generation;
  return out;
}

// Tells whether the sample at this position is among the three best scores. The sort is stable, so
// equal scores keep the sample order, and it compares keys because raw doubles with a NaN among
// them have no consistent order.
bool anchor_rank_check(const TrainingEpisode& ep, std::size_t position, const LearnedWeights& w) {
  std::vector<std::pair<std::size_t, double>> ranked;
  ranked.reserve(ep.samples.size());
  for (std::size_t idx = 0; idx < ep.samples.size(); ++idx) ranked.emplace_back(idx, sample_score(w, ep.samples[idx]));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  for (std::size_t rank = 0; rank < ranked.size() && rank < 3; ++rank)
    if (ranked[rank].first == position) return true;
  return false;
}

std::pair<bool, double> semantic_anchor_drops(const LearnedWeights& challenger, const LearnedWeights& champion,
                                              const EpisodeRefs& episodes) {
  std::size_t eligible = 0;
  std::size_t drops = 0;
  for (const TrainingEpisode* ep : episodes) {
    // With three samples or fewer the anchor is in the top three whatever the weights, so such an
    // episode could not show a drop and would only dilute the rate.
    if (ep->samples.size() < 4) continue;
    ++eligible;
    std::size_t anchor = 0;
    for (std::size_t idx = 1; idx < ep->samples.size(); ++idx)
      // >= : among equal highest similarities the later sample is the anchor.
      if (total_order_key(ep->samples[idx].f_similarity) >= total_order_key(ep->samples[anchor].f_similarity))
        anchor = idx;
    // An anchor the champion already ranked below third is not held against the challenger. With 8
    // eligible episodes and 2 drops the rate is 0.25. The acceptance test in run_learning does not
    // use it.
    if (anchor_rank_check(*ep, anchor, champion) && !anchor_rank_check(*ep, anchor, challenger)) ++drops;
  }
  return {eligible > 0, eligible > 0 ? static_cast<double>(drops) / static_cast<double>(eligible) : 0.0};
}

void sort_chronologically(EpisodeRefs& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(), [](const TrainingEpisode* a, const TrainingEpisode* b) {
    const auto ka = total_order_key(a->first_impression_at);
    const auto kb = total_order_key(b->first_impression_at);
    if (ka != kb) return ka < kb;
    // Equal times fall back to the episode id, so the split into training and validation is
    // repeatable. front() needs a non-empty episode, which build_training_episodes provides by
    // requiring two opposite labels.
    return a->samples.front().episode_id < b->samples.front().episode_id;
  });
}

std::uint64_t loss_evaluations_for_test() { return t_loss_evaluations; }
void reset_loss_evaluations_for_test() { t_loss_evaluations = 0; }

// --- the report ---

std::string label_counts_to_json(const std::map<std::string, std::int64_t>& counts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [source, n] : counts) {
    if (!first) out += ",";
    first = false;
    // A source is whatever text the labels table holds: never let bad bytes throw here.
    out += nlohmann::json(source).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ":" +
           std::to_string(n);
  }
  return out + "}";
}

std::string learning_report_to_json(const LearningReport& r) {
  // The outcome and detail are dumped in strict mode, which throws on invalid UTF-8, so they must
  // stay text composed in this code. Text from the store needs the replacing handler used for the
  // label counts.
  return fmt::format(
      "{{\"outcome\":{},\"detail\":{},\"distinct_episodes\":{},\"label_counts\":{},\"generation\":{},"
      "\"train_loss\":{},\"validation_loss\":{},\"champion_validation_loss\":{},\"semantic_anchor_drop_rate\":{},"
      "\"engine_resurface_positive_count\":{},\"expired_unlabeled_impressions\":{}}}",
      nlohmann::json(r.outcome).dump(), nlohmann::json(r.detail).dump(), r.distinct_episodes,
      label_counts_to_json(r.label_counts), r.generation, json_number_or_null(r.train_loss),
      json_number_or_null(r.validation_loss), json_number_or_null(r.champion_validation_loss),
      json_number_or_null(r.semantic_anchor_drop_rate), r.engine_resurface_positive_count,
      r.expired_unlabeled_impressions);
}

// --- the pass ---

Result<LearningReport> run_learning(VelmoraDB& e) {
  auto champion = learned_weights(e);
  if (!champion) return std::unexpected(champion.error());
  LearningReport r;
  r.generation = champion->generation;
  auto resurfaced = count_under_lock(
      e, "SELECT COUNT(*) FROM ranking_labels WHERE source NOT IN ('explicit', 'rejected_refine', 'caller_used')",
      std::nullopt);
  if (!resurfaced) return std::unexpected(resurfaced.error());
  r.engine_resurface_positive_count = *resurfaced;
  // The horizon of 604,800 seconds is 7 days: this counts impressions older than that which have
  // no label.
  auto expired = count_under_lock(e,
                                  "SELECT COUNT(*) FROM recall_impressions i WHERE i.created_at < ?1 AND NOT EXISTS "
                                  "(SELECT 1 FROM ranking_labels l WHERE l.episode_id = i.episode_id AND l.rid = i.rid)",
                                  now_secs() - kExpiryHorizonSecs);
  if (!expired) return std::unexpected(expired.error());
  r.expired_unlabeled_impressions = *expired;

  auto rolled = post_swap_check(e, *champion);
  if (!rolled) return std::unexpected(rolled.error());
  // Stores the report and returns it. Paths that return an error do not come through here, so the
  // report of an earlier pass stays in meta.
  auto finish = [&](LearningReport report) -> Result<LearningReport> {
    store_report(e, report);
    return report;
  };
  // A rollback ends the pass, because the champion read at the start is no longer the set to fit
  // from.
  if (*rolled) return finish(std::move(**rolled));

  auto loaded = load_training_episodes(e);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<TrainingEpisode>& episodes = *loaded;
  const std::size_t n = episodes.size();
  bool explicit_path = false;
  for (const TrainingEpisode& ep : episodes) {
    // One explicit label in any paired episode switches the whole pass: 20 episodes suffice
    // instead of 50, and the step limit rises from 0.03 to 0.05. The label counts cover the paired
    // episodes alone, not the whole table.
    explicit_path = explicit_path || ep.has_explicit;
    for (const TrainingSample& s : ep.samples) ++r.label_counts[s.source];
  }
  r.distinct_episodes = n;
  const std::size_t required = explicit_path ? kExplicitRequired : kImplicitRequired;
  // Ends the pass without recording a generation, so the same labels can count again once more
  // have arrived.
  auto insufficient = [&](std::string detail) {
    r.outcome = "insufficient_evidence";
    r.detail = std::move(detail);
    return finish(r);
  };
  if (n < required)
    return insufficient(fmt::format("{} preference-bearing episodes < {} required ({})", n, required,
                                    explicit_path ? "explicit path" : "implicit-only path"));
  auto rids = labelled_rids(e);
  if (!rids) return std::unexpected(rids.error());
  if (rids->size() < kRidDiversity) return insufficient(fmt::format("rid diversity {} < {}", rids->size(), kRidDiversity));
  double watermark = 0.0;
  {
    auto w = e.lock_writer();
    auto wm = max_evidence_watermark(w);
    if (!wm) return std::unexpected(wm.error());
    watermark = *wm;
  }
  // Requires labels newer than the stored watermark, so that a pass does not fit and judge the
  // same evidence again.
  const auto beyond = static_cast<std::size_t>(std::count_if(
      episodes.begin(), episodes.end(), [&](const TrainingEpisode& ep) { return ep.last_label_at > watermark; }));
  if (beyond < kBeyondWatermark)
    return insufficient(
        fmt::format("{} episodes with labels beyond watermark {:.0f} < {}", beyond, watermark, kBeyondWatermark));
  // These are pointers into the loaded vector, which must stay alive and unchanged until the pass
  // ends.
  EpisodeRefs ordered;
  for (const TrainingEpisode& ep : episodes) ordered.push_back(&ep);
  sort_chronologically(ordered);
  // A quarter of the episodes, but at least 10, is held out: 20 episodes split into 10 and 10, and
  // 60 into 45 and 15. The held-out ones are the newest, so the challenger is judged on results
  // later than those it was fitted to.
  const std::size_t v = std::max(n / 4, kMinValidation);
  if (n < v + kMinTraining)
    return insufficient(fmt::format("{} episodes cannot fund a {}-episode validation split", n, v));
  const EpisodeRefs train(ordered.begin(), ordered.end() - static_cast<std::ptrdiff_t>(v));
  const EpisodeRefs validation(ordered.end() - static_cast<std::ptrdiff_t>(v), ordered.end());

  // The limits are applied before any loss is measured, so the comparison judges the weights that
  // would go into force and not the raw fit.
  LearnedWeights challenger = clamp_learned_weights(fit_learned_weights(train, *champion), *champion,
                                                    explicit_path ? kExplicitStep : kImplicitStep);
  challenger.generation = champion->generation + 1;
  auto defined = [](std::pair<bool, double> l) { return l.first ? std::optional<double>(l.second) : std::nullopt; };
  r.train_loss = defined(learning_loss(challenger, train));
  r.validation_loss = defined(learning_loss(challenger, validation));
  r.champion_validation_loss = defined(learning_loss(*champion, validation));
  const auto [anchor_ok, anchor_rate] = semantic_anchor_drops(challenger, *champion, validation);
  if (anchor_ok) r.semantic_anchor_drop_rate = anchor_rate;
  // Taken over training and validation episodes alike, and passed on for a rejected challenger
  // too, since both outcomes have used up this evidence.
  double new_watermark = watermark;
  for (const TrainingEpisode& ep : episodes)
    if (!std::isnan(ep.last_label_at)) new_watermark = std::max(new_watermark, ep.last_label_at);

  if (!r.validation_loss || !r.champion_validation_loss) {
    r.outcome = "rejected";
    r.detail = "validation slice produced no usable pairs";
    if (Status st = record_weight_generation(e, challenger, r, new_watermark); !st) return std::unexpected(st.error());
    return finish(r);
  }
  const double delta = *r.champion_validation_loss - *r.validation_loss;
  const bool improves = delta >= kImprovement;
  std::size_t evaluated = 0, no_worse = 0;
  bool explicit_regressed = false;
  for (const TrainingEpisode* ep : validation) {
    const auto [c_ok, c_loss] = loss_of(challenger, *ep);
    const auto [k_ok, k_loss] = loss_of(*champion, *ep);
    // An episode without a defined loss under both sets says nothing about either, so it is left
    // out of the share.
    if (!c_ok || !k_ok) continue;
    ++evaluated;
    // The tolerance lets losses that differ by rounding alone count as no worse. Beyond it, a
    // single episode with an explicit label that gets worse is enough to refuse the challenger.
    if (c_loss <= k_loss + kNoWorseTolerance) ++no_worse;
    else if (ep->has_explicit) explicit_regressed = true;
  }
  // The test for evaluated episodes stands first because it guards the division. All the
  // conditions must hold: a mean loss going from 0.69 to 0.66 clears the 0.02 margin, and 6 of 10
  // episodes no worse just reaches the share of 0.6.
  const bool accept = evaluated > 0 &&
                      static_cast<double>(no_worse) / static_cast<double>(evaluated) >= kNoWorseShare && improves &&
                      !explicit_regressed;
  if (accept) {
    // The swap comes before the outcome is set, so a failed swap returns its error and no report
    // claims that it took place.
    if (Status st = weight_swap(e, challenger, r, new_watermark); !st) return std::unexpected(st.error());
    r.outcome = "swapped";
    r.detail = fmt::format("held-out loss {:.4f} -> {:.4f} ({} of {} validation episodes no worse)",
                           *r.champion_validation_loss, *r.validation_loss, no_worse, evaluated);
    r.generation = challenger.generation;
    return finish(r);
  }
  r.outcome = "rejected";
  r.detail = fmt::format("improves={} (\u0394={:.4f} vs {}), no_worse={}/{}, explicit_regressed={}", improves, delta,
                         kImprovement, no_worse, evaluated, explicit_regressed);
  // The refused challenger is recorded under its own number, while the report keeps the champion's
  // generation, which remains in force.
  if (Status st = record_weight_generation(e, challenger, r, new_watermark); !st) return std::unexpected(st.error());
  return finish(r);
}

}  // namespace velmoradb

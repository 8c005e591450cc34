// The store's personality profile: four traits in [0, 1] (warmth, depth, energy,
// attentiveness) derived from signals of the store and blended into the stored scores, so a
// trait moves slowly once it has history.
//
// A trait row starts seeded (score 0.5, sample_count 0; the base schema re-seeds a deleted row
// at every open). The first derivation replaces the score by the derived value; each later one
// moves it 15 % of the way towards the new value (score x 0.85 + derived x 0.15), and
// confidence grows by 0.05 per derivation up to 1. Local to the store: no op-log row.
//
// Locking: every statement runs on the writer under the writer lock, taken here; the caller
// holds no engine lock. derive_personality holds it once across the four read-and-update steps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {
struct VelmoraDB;
}

namespace velmoradb::cognition {

struct PersonalityTrait {
  std::string trait_name;
  double score = 0.0;
  double confidence = 0.0;
  std::int64_t sample_count = 0;
  double updated_at = 0.0;
  bool operator==(const PersonalityTrait&) const = default;
};

struct PersonalityProfile {
  std::vector<PersonalityTrait> traits;
  double updated_at = 0.0;
};

// Every trait row in byte order of the names; updated_at is the largest of the rows' (0.0 for
// none). Database.
[[nodiscard]] Result<PersonalityProfile> get_personality(VelmoraDB& e);
// Recomputes and stores warmth, depth, energy, attentiveness (in that order) and returns them.
// Database; a failure while reading the signals writes nothing, one in the update steps leaves
// the traits before it updated. A missing trait row among the four is Database.
[[nodiscard]] Result<PersonalityProfile> derive_personality(VelmoraDB& e);
// Stores the score clamped to [0, 1] (a NaN stays NaN and the NOT NULL column refuses it:
// Database); confidence and sample_count stay. False for an unknown name.
[[nodiscard]] Result<bool> set_personality_trait(VelmoraDB& e, std::string_view name, double score);

}  // namespace velmoradb::cognition

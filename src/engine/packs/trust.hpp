// The host's list of trusted publisher keys (table trusted_publishers). A verified signature
// proves only who signed a pack; whether that key earns the Signed tier is the host's decision,
// kept here key by key. Nothing is trusted automatically.
//
// Keys are compared as text in one letter case: the list stores the lower-case form, and every
// lookup lower-cases the key it is given, so a key trusted in upper case matches the lower-case
// key that sign_pack writes into manifests.
//
// Every operation takes the engine's writer lock for its one statement; the caller holds no
// engine lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmoradb {

struct VelmoraDB;

struct TrustedPublisher {
  std::string pubkey;
  std::optional<std::string> label;
  bool operator==(const TrustedPublisher&) const = default;
};

// Trusts a key (again): its label and added_at are replaced. InvalidInput "publisher key must be
// 64 hex chars (32 bytes)" for a malformed text, and "publisher key is not a valid Ed25519
// point: ..." for 32 bytes that are not a usable public key; Database.
[[nodiscard]] Status trust_publisher(VelmoraDB& e, std::string_view pubkey_hex, const std::optional<std::string>& label);
// Whether a row was removed. Any text is looked up; Database.
[[nodiscard]] Result<bool> untrust_publisher(VelmoraDB& e, std::string_view pubkey_hex);
// Oldest trust first. Database.
[[nodiscard]] Result<std::vector<TrustedPublisher>> trusted_publishers(VelmoraDB& e);
// Whether the key is trusted (in the host's own table only). Database.
[[nodiscard]] Result<bool> is_trusted_publisher(VelmoraDB& e, std::string_view pubkey_hex);

}  // namespace velmoradb

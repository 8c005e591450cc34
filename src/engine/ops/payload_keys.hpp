// Reading an op payload into its typed value. A key counts only when it holds the JSON type its
// reader asks for; any other value, or no member at all, reads as absent so that the caller's
// default applies. Payloads come from peers: nothing here trusts a member's type.
#pragma once

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velmoradb::payload {

// A decoder's report of a member it cannot take: the key and the kind it must be.
[[nodiscard]] inline std::unexpected<std::string> bad_key(const char* key, const char* want) {
  return std::unexpected(fmt::format("payload key '{}' must be {}", key, want));
}

// The member when it is a JSON string.
[[nodiscard]] inline std::optional<std::string> text(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member when it is a non-empty JSON string.
[[nodiscard]] inline std::optional<std::string> nonempty_text(const nlohmann::json& p, const char* key) {
  auto v = text(p, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The member when it is a JSON number (integer or float), as a 64-bit float.
[[nodiscard]] inline std::optional<double> number(const nlohmann::json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The member as a finite number: nothing when it is missing (or null, when `null_is_absent`),
// and what is wrong with it when it is anything but a finite JSON number.
[[nodiscard]] inline std::expected<std::optional<double>, std::string> finite_number(const nlohmann::json& p,
                                                                                     const char* key,
                                                                                     bool null_is_absent = false) {
  const auto it = p.find(key);
  if (it == p.end() || (null_is_absent && it->is_null())) return std::optional<double>{};
  if (!it->is_number() || !std::isfinite(it->get<double>())) return bad_key(key, "a finite number");
  return std::optional<double>(it->get<double>());
}

// The string elements of the member when it is a JSON array, in array order.
[[nodiscard]] inline std::vector<std::string> strings(const nlohmann::json& p, const char* key) {
  std::vector<std::string> out;
  if (!p.is_object()) return out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  for (const nlohmann::json& el : *it)
    if (el.is_string()) out.push_back(el.get<std::string>());
  return out;
}

// The compact JSON text of the member, `fallback` when it is missing or cannot be written.
[[nodiscard]] inline std::string json_text(const nlohmann::json& p, const char* key, const char* fallback) {
  if (!p.is_object()) return fallback;
  auto it = p.find(key);
  if (it == p.end()) return fallback;
  try {
    return it->dump();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace velmoradb::payload

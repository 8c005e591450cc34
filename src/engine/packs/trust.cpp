/*
 * Adds, removes, looks up and lists publisher keys, each with one SQL statement run under the
 * writer lock, reads included. Adding checks the key before it is stored; removal and lookup take
 * any text, so a malformed key simply matches no row. The label is sealed on the way in and opened
 * on the way out with the engine's cipher.
 */
#include "engine/packs/trust.hpp"

#include <cctype>

#include "base/sqlite.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "engine/packs/signing.hpp"
#include "engine/store/sealing.hpp"

namespace velmoradb {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 127 can be.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Status trust_publisher(VelmoraDB& e, std::string_view pubkey_hex, const std::optional<std::string>& label) {
  auto key = decode_hex_exact(pubkey_hex, 32);
  if (!key) return fail(err::invalid_input("publisher key must be 64 hex chars (32 bytes)"));
  // Decoding settles only the length and the digits; 32 well-formed bytes can still fail as a
  // curve point.
  if (auto fault = ed25519_point_fault(*key))
    return fail(err::invalid_input("publisher key is not a valid Ed25519 point: " + *fault));
  // decode_hex_exact accepts either case, so the text is folded here: "AB12..." and "ab12..." must
  // end up as one row.
  const std::string stored = lower_ascii(pubkey_hex);
  // The key is what the store looks up and stays readable; the label is the caller's note
  // about it and is sealed like one.
  auto stored_label = seal_optional_note_field(e.cipher_ptr(), label);
  if (!stored_label) return fail(stored_label.error());
  auto w = e.lock_writer();
  const double now = now_secs();
  auto st = w->prepare("INSERT OR REPLACE INTO trusted_publishers (pubkey, label, added_at) VALUES (?1, ?2, ?3)");
  if (!st) return fail(st.error());
  st->bind(1, stored).bind(2, *stored_label).bind(3, now);
  return st->exec();
}

Result<bool> untrust_publisher(VelmoraDB& e, std::string_view pubkey_hex) {
  auto w = e.lock_writer();
  auto st = w->prepare("DELETE FROM trusted_publishers WHERE pubkey = ?1");
  if (!st) return fail(st.error());
  st->bind(1, lower_ascii(pubkey_hex));
  if (auto done = st->exec(); !done) return fail(done.error());
  // Read while the writer lock is still held, so the count belongs to this DELETE and not to
  // another thread's write.
  return w->changes() > 0;
}

Result<std::vector<TrustedPublisher>> trusted_publishers(VelmoraDB& e) {
  auto w = e.lock_writer();
  // rowid breaks ties of equal added_at: the later trust comes later.
  auto st = w->prepare("SELECT pubkey, label FROM trusted_publishers ORDER BY added_at, rowid");
  if (!st) return fail(st.error());
  std::vector<TrustedPublisher> out;
  Status walked = for_each_row(*st, [&](const Stmt& row) { out.push_back({row.text(0), row.opt_text(1)}); });
  if (!walked) return fail(walked.error());
  // Labels are opened only after the walk has ended. A row without a label is left alone, and one
  // label that fails to open fails the whole list.
  for (TrustedPublisher& p : out) {
    if (!p.label) continue;
    auto label = open_note_field(e.cipher_ptr(), *p.label);
    if (!label) return fail(label.error());
    p.label = std::move(*label);
  }
  return out;
}

Result<bool> is_trusted_publisher(VelmoraDB& e, std::string_view pubkey_hex) {
  auto w = e.lock_writer();
  auto st = w->prepare("SELECT COUNT(*) FROM trusted_publishers WHERE pubkey = ?1");
  if (!st) return fail(st.error());
  st->bind(1, lower_ascii(pubkey_hex));
  auto has = st->step();
  if (!has) return fail(has.error());
  // COUNT(*) yields a row even when nothing matches, so an unknown key comes back as 0 and gives
  // false, not an error.
  return *has && st->int64(0) > 0;
}

}  // namespace velmoradb

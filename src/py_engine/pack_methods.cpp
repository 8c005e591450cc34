// The memory-pack methods of VelmoraDB: sealing, reading, converting and signing pack files,
// the publisher key toolkit, mounting and installing packs, publisher trust, the prompt block and
// the durable embedder identity. Each checks and copies its arguments, calls one engine
// operation and converts the result; the static methods never touch the receiver's engine.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/index/search_state.hpp"
#include "engine/packs/context.hpp"
#include "engine/open/convert_pack.hpp"
#include "engine/packs/install.hpp"
#include "engine/packs/mount.hpp"
#include "engine/packs/seal.hpp"
#include "engine/packs/signing.hpp"
#include "engine/packs/trust.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"
#include "py_engine/py_types.hpp"

namespace velmoradb::py {
namespace {

// The class half of each Binding below. The anonymous namespace keeps it private to this source,
// so the constant of the same name in memory.cpp does not clash with it.
constexpr const char* kCls = "VelmoraDB";

// Unsigned on purpose: a value of 2^63 or more stays positive in Python, where a signed conversion
// would turn it negative. It returns a new reference, or nullptr with the Python error set.
PyObject* py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* embedder_to_dict(const PackEmbedder& m) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The && chain stops at the first entry that fails, so no later value is built while an
  // exception is pending.
  const bool ok = dict_put(o, "name", py_str_or_none(m.name)) && dict_put(o, "digest", py_str_or_none(m.digest)) &&
                  dict_put(o, "dim", py_u64(m.dim));
  // On success release() hands the dict to the caller; on failure the Ref drops the half-filled
  // dict and nullptr reports the pending error.
  return ok ? d.release() : nullptr;
}

// The manifest dict, `path` as the caller gave it. `signed` is True only for a signature that
// verifies over the canonical manifest for its publisher_pubkey: a forged or broken one reads
// as "invalid", with the verifier's reason. No store's trusted list is consulted here.
PyObject* manifest_to_dict(const PackManifest& m, const std::string& path) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // The result has two layers: an outer error means the verifier refused, and an inner optional
  // without a value means it found nothing to vouch for. Only when both layers hold a value is the
  // pack reported as signed.
  const auto verified = verify_pack_signature(m, m.pack_id());
  // Either field alone counts as carrying a signature, so a manifest with a publisher key but no
  // signature does not read as "unsigned".
  const bool carries = m.signature.has_value() || m.publisher_pubkey.has_value();
  const bool valid = verified && verified->has_value();
  const char* status = !carries ? "unsigned" : (valid ? "valid" : "invalid");
  // The reason follows the verifier's outcome alone, not the status text. None is taken with
  // Py_NewRef so that both branches yield an owned reference; the same holds for top_k below.
  PyObject* reason = verified ? Py_NewRef(Py_None) : py_str(verified.error().message);
  PyObject* top_k = m.recommended_top_k ? py_u64(*m.recommended_top_k) : Py_NewRef(Py_None);
  const bool ok =
      dict_put(o, "path", py_str(path)) && dict_put(o, "pack_id", py_str(m.pack_id())) &&
      dict_put(o, "name", py_str(m.name)) && dict_put(o, "version", py_str(m.version)) &&
      dict_put(o, "origin", py_str(m.origin)) && dict_put(o, "description", py_str_or_none(m.description)) &&
      dict_put(o, "namespace", py_str_or_none(m.namespace_)) &&
      dict_put(o, "content_digest", py_str_or_none(m.content_digest)) &&
      dict_put(o, "corpus_rows", py_u64(m.corpus_rows)) && dict_put(o, "constitution", py_str_list(m.constitution)) &&
      dict_put(o, "coverage", py_str_list(m.coverage)) && dict_put(o, "recommended_top_k", top_k) &&
      dict_put(o, "recommended_min_similarity", py_float_or_none(m.recommended_min_similarity)) &&
      dict_put(o, "publisher_pubkey", py_str_or_none(m.publisher_pubkey)) &&
      dict_put(o, "signed", PyBool_FromLong(valid ? 1 : 0)) && dict_put(o, "signature_status", py_str(status)) &&
      dict_put(o, "signature_error", reason) &&
      dict_put(o, "reembedded_from", py_str_or_none(m.reembedded_from)) &&
      dict_put(o, "embedder", embedder_to_dict(m.embedder));
  return ok ? d.release() : nullptr;
}

// A sequence of str (not a str itself) or None; None is an empty list.
bool to_str_seq(const Args& a, std::size_t idx, std::vector<std::string>& out) {
  PyObject* v = a.opt(idx);
  // Cleared before the early return, so an omitted argument gives an empty list even if the
  // caller's vector held something.
  out.clear();
  if (v == nullptr || v == Py_None) return true;
  // A str is itself a Python sequence: without this test "abc" would be accepted as the three
  // items "a", "b" and "c".
  if (PyUnicode_Check(v) || !PySequence_Check(v)) {
    raise(PyExc_TypeError, fmt::format("argument '{}': Can't extract `str` to `Vec`", a.name(idx)));
    return false;
  }
  // A negative size means that the object's own length call failed; its exception is already set
  // and is passed on unchanged.
  const Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return false;
  for (Py_ssize_t pos = 0; pos < n; ++pos) {
    // PySequence_GetItem gives a new reference, which the Ref drops at the end of each turn. The
    // length was read once, so a list that shrinks meanwhile ends in an IndexError here, not in a
    // read past its end.
    Ref item(PySequence_GetItem(v, pos));
    if (!item) return false;
    std::string s;
    // Positions in the message count from zero: a bad third entry of coverage is named "item 2 of
    // 'coverage'".
    if (!value_to_string(item.get(), fmt::format("item {} of '{}'", pos, a.name(idx)), s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// A bytes object (bytearray and memoryview are refused).
bool to_bytes(const Args& a, std::size_t idx, std::string& out) {
  PyObject* v = a[idx];
  // The null test comes first because PyBytes_Check reads the object's type and must not be given
  // a null pointer.
  if (v == nullptr || !PyBytes_Check(v)) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': expected bytes, got {}", a.name(idx), v == nullptr ? "nothing" : type_name(v)));
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size as well lets the data hold zero bytes; without a size pointer this call
  // raises ValueError on them. The pointer it returns is borrowed from the bytes object.
  if (PyBytes_AsStringAndSize(v, &data, &size) != 0) return false;
  // Copied by length, not up to a terminator, so b"a\0b" arrives as three bytes. The copy no
  // longer depends on the Python object.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// The manifest's own words are checked before anything is read: a pack's name becomes part of
// the file names it is installed under, and a declared embedder other than the store's would
// seal vectors no mount can search.
bool blank_or_control(std::string_view s) {
  // Starts true, so an empty string counts as blank. "   " is refused as blank, "a\tb" is refused
  // at the tab (0x09), and "my pack" passes because a space only fails when nothing else is there.
  bool blank = true;
  // Read as unsigned so that the bytes of non-ASCII UTF-8 text, all 0x80 or above, are not
  // negative and mistaken for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
    if (c != ' ') blank = false;
  }
  return blank;
}

// An empty string is not hex, and neither are the capitals A to F, so a given digest has one
// accepted spelling.
bool is_lower_hex(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The numbers passed to refuse and a.name are positions in the seal_pack signature: 1 name, 2
// version, 3 origin, 7 embedder_digest, 8 embedder_dim, 12 recommended_min_similarity. They must
// move together with that signature, or a message names the wrong argument. The first failing
// check decides the error.
bool check_seal_args(const Args& a, const PackManifest& m, const std::optional<std::string>& emb_digest,
                     const std::optional<std::uint64_t>& emb_dim, const std::optional<double>& min_sim,
                     std::size_t store_dim) {
  // Raises and returns false in one step, so each check can leave with "return refuse(...)" and no
  // failure returns without an exception set.
  const auto refuse = [&](std::size_t idx, std::string why) {
    raise(PyExc_ValueError, fmt::format("{}() argument '{}' {}", a.spec().qualname, a.name(idx), why));
    return false;
  };
  if (blank_or_control(m.name)) return refuse(1, "must be a non-blank name without control characters");
  // The dot names are compared whole, so "v1..2" is still a valid name. Both slash kinds are
  // refused on every platform, so acceptance does not depend on where the pack is sealed.
  if (m.name == "." || m.name == ".." || m.name.find_first_of("/\\") != std::string::npos)
    return refuse(1, fmt::format("must be a plain name, not a path: {}", quote_for_message(m.name)));
  if (blank_or_control(m.version)) return refuse(2, "must be a non-blank version without control characters");
  if (blank_or_control(m.origin)) return refuse(3, "must be a non-blank origin without control characters");
  if (emb_digest) {
    const std::string_view d = *emb_digest;
    // Unlike a name, a digest may not hold a space anywhere: the bound is <= 0x20 here and < 0x20
    // in blank_or_control.
    const bool spaced = std::any_of(d.begin(), d.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
    // These limits hold for a digest of any scheme: not empty, no whitespace or control bytes, at
    // most 256 bytes.
    bool malformed = d.empty() || spaced || d.size() > 256;
    // The schemes this system writes fix their form: a hex digest of 32 bytes.
    for (std::string_view scheme : {std::string_view("sha256:"), std::string_view("blake3:")})
      if (d.starts_with(scheme))
        malformed = malformed || d.size() != scheme.size() + 64 || !is_lower_hex(d.substr(scheme.size()));
    // Both known prefixes are 7 characters long, so such a digest must have exactly 7 + 64 = 71
    // characters. A digest with another prefix, or none, is held only to the general limits above.
    if (malformed) return refuse(7, fmt::format("is not an embedder digest: {}", quote_for_message(*emb_digest)));
  }
  // The caller may leave the width out or repeat the store's own, but not change it: with a store
  // width of 384, a declared 768 is refused.
  if (emb_dim && *emb_dim != store_dim)
    return refuse(8, fmt::format("must be the store's embedding width {}, not {}", store_dim, *emb_dim));
  // The qualified method and argument name go into the check itself, which is why this branch
  // returns false directly and does not go through refuse.
  if (min_sim && !check_f64_in(fmt::format("{}() argument '{}'", a.spec().qualname, a.name(12)), *min_sim, -1.0, 1.0))
    return false;
  return true;
}

// seal_pack($self, dest_path, name, version, origin, namespace, description, embedder_name,
//           embedder_digest, embedder_dim, constitution, coverage, recommended_top_k,
//           recommended_min_similarity)
PyObject* seal_pack_body(PyObject* self, Args& a) {
  std::string dest;
  PackManifest m;
  // These stay outside the manifest for now, because an omitted embedder field has to be told
  // apart from a given one when the defaults are filled in below.
  std::optional<std::string> ns, emb_name, emb_digest;
  std::optional<std::uint64_t> emb_dim;
  std::optional<std::uint32_t> top_k;
  std::optional<double> min_sim;
  // The conversions run left to right and stop at the first failure. They come before the engine
  // is looked up, so a wrong argument type is reported even when the store is closed.
  if (!to_string(a, 0, dest) || !to_string(a, 1, m.name) || !to_string(a, 2, m.version) ||
      !to_string(a, 3, m.origin) || !to_opt_string(a, 4, ns) || !to_opt_string(a, 5, m.description) ||
      !to_opt_string(a, 6, emb_name) || !to_opt_string(a, 7, emb_digest) || !to_opt_u64(a, 8, emb_dim) ||
      !to_str_seq(a, 9, m.constitution) || !to_str_seq(a, 10, m.coverage) || !to_opt_u32(a, 11, top_k) ||
      !to_opt_f64(a, 12, min_sim))
    return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // This has to wait for the open engine, because the declared width is compared with the store's.
  if (!check_seal_args(a, m, emb_digest, emb_dim, min_sim, e->dim)) return nullptr;
  // The lambda bounds the writer lock: it is released when the lambda returns, before any Python
  // error is raised and before seal_pack is called. A lock taken in the method body would be held
  // until the method ended.
  Result<std::optional<EmbedderIdentity>> recorded = [&]() -> Result<std::optional<EmbedderIdentity>> {
    auto w = e->lock_writer();
    return read_embedder_identity(*w);
  }();
  if (!recorded) return raise_engine_error(recorded.error());
  const std::optional<EmbedderIdentity>& id = *recorded;
  // Each embedder field falls back separately: the caller's value, then the store's recorded
  // identity. If the caller gives only a name and the store recorded digest D and width 384, the
  // pack gets the caller's name with D and 384. With neither source, the name and digest stay
  // empty.
  m.embedder.name = emb_name ? emb_name : (id ? id->name : std::nullopt);
  // The recorded digest is a plain string, so it is wrapped in an optional to give both branches
  // one type.
  m.embedder.digest = emb_digest ? emb_digest : (id ? std::optional<std::string>(id->digest) : std::nullopt);
  // A width given by the caller has already been matched with e->dim; the store's width is the
  // last resort when no identity is recorded.
  m.embedder.dim = emb_dim ? *emb_dim : (id ? id->dim : e->dim);
  m.recommended_top_k = top_k;
  m.recommended_min_similarity = min_sim;
  // The namespace goes to the engine as its own argument and is not written into m here.
  Result<PackManifest> sealed = seal_pack(*e, dest, m, ns);
  if (!sealed) return raise_engine_error(sealed.error());
  // The dict is built from the manifest the engine returned, not from m, so it shows what sealing
  // filled in.
  return manifest_to_dict(*sealed, dest);
}

// read_pack_manifest(path)
PyObject* read_pack_manifest_body(PyObject*, Args& a) {
  std::string path;
  if (!to_string(a, 0, path)) return nullptr;
  // An error here means the manifest could not be read. A signature that does not verify is no
  // error at this point: manifest_to_dict reports it as "invalid" in the returned dict.
  Result<PackManifest> m = read_pack_manifest(path);
  if (!m) return raise_engine_error(m.error());
  return manifest_to_dict(*m, path);
}

// convert_pack(src, dest, embedder_name)
PyObject* convert_pack_body(PyObject*, Args& a) {
  std::string src, dest, name;
  // All three strings are converted before the engine is called, so a wrong type raises before any
  // pack is opened or written.
  if (!to_string(a, 0, src) || !to_string(a, 1, dest) || !to_string(a, 2, name)) return nullptr;
  Result<PackManifest> m = convert_pack(src, dest, name);
  if (!m) return raise_engine_error(m.error());
  // The path reported is the destination, since the manifest describes the converted pack and not
  // the source.
  return manifest_to_dict(*m, dest);
}

PyObject* generate_pack_keypair_body(PyObject*, Args&) {
  auto pair = generate_pack_keypair();
  if (!pair) return raise_engine_error(pair.error());
  // The order is part of the result: secret key first, public key second.
  Ref secret(py_str(pair->first));
  Ref pub(py_str(pair->second));
  if (!secret || !pub) return nullptr;
  // PyTuple_Pack takes its own references, so the two Refs still drop theirs when the method
  // returns.
  return PyTuple_Pack(2, secret.get(), pub.get());
}

// pubkey_of(secret_key_hex)
PyObject* pubkey_of_body(PyObject*, Args& a) {
  std::string key;
  if (!to_string(a, 0, key)) return nullptr;
  // The key's form is not checked here; what the engine function refuses comes back as its error
  // and is raised.
  auto pub = pubkey_of(key);
  if (!pub) return raise_engine_error(pub.error());
  return py_str(*pub);
}

// sign_pack(path, secret_key_hex)
PyObject* sign_pack_body(PyObject*, Args& a) {
  std::string path, key;
  // Both arguments are converted first, so a key that is not a string raises before the pack file
  // is touched.
  if (!to_string(a, 0, path) || !to_string(a, 1, key)) return nullptr;
  auto pub = sign_pack(path, key);
  if (!pub) return raise_engine_error(pub.error());
  return py_str(*pub);
}

// sign_bytes(secret_key_hex, data)
PyObject* sign_bytes_body(PyObject*, Args& a) {
  std::string key, data;
  if (!to_string(a, 0, key) || !to_bytes(a, 1, data)) return nullptr;
  // as_bytes is given the local copy, which outlives the call, so the engine does not read from
  // the caller's Python object.
  auto sig = sign_bytes(key, as_bytes(data));
  if (!sig) return raise_engine_error(sig.error());
  return py_str(*sig);
}

// verify_bytes(pubkey_hex, data, signature_hex)
PyObject* verify_bytes_body(PyObject*, Args& a) {
  std::string key, data, sig;
  if (!to_string(a, 0, key) || !to_bytes(a, 1, data) || !to_string(a, 2, sig)) return nullptr;
  // ok only tells whether the check could be carried out; the verdict is *ok. A false verdict is
  // returned as False and raises nothing, so a Python caller must test the return value.
  auto ok = verify_bytes(key, as_bytes(data), sig);
  if (!ok) return raise_engine_error(ok.error());
  return PyBool_FromLong(*ok ? 1 : 0);
}

// mount_pack($self, path, allow_unverified_embedder, skip_content_digest)
PyObject* mount_pack_body(PyObject* self, Args& a) {
  std::string path;
  MountOptions opts;
  if (!to_string(a, 0, path)) return nullptr;
  // An omitted flag is left alone, so its default comes from MountOptions and is not repeated
  // here.
  if (a[1] != nullptr && !to_bool(a, 1, opts.allow_unverified_embedder)) return nullptr;
  if (a[2] != nullptr && !to_bool(a, 2, opts.skip_content_digest)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto id = mount_pack(*e, path, opts);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// unmount_pack($self, pack_id)
PyObject* unmount_pack_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // This engine call returns a plain bool with no error to convert, so a false outcome reaches
  // Python as False and not as an exception.
  return PyBool_FromLong(unmount_pack(*e, id) ? 1 : 0);
}

PyObject* unmount_all_packs_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  return py_u64(unmount_all_packs(*e));
}

PyObject* mounted_pack_to_dict(const MountedPackInfo& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // A copy of our own, because the tier name is lower-cased in place for Python.
  std::string trust(trust_tier_name(p.trust));
  // The cast to unsigned char is required: std::tolower has undefined behaviour for a negative
  // char.
  for (char& c : trust) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool ok = dict_put(o, "pack_id", py_str(p.pack_id)) && dict_put(o, "name", py_str(p.name)) &&
                  dict_put(o, "version", py_str(p.version)) && dict_put(o, "origin", py_str(p.origin)) &&
                  dict_put(o, "description", py_str_or_none(p.description)) && dict_put(o, "path", py_str(p.path)) &&
                  dict_put(o, "trust", py_str(trust)) && dict_put(o, "rows", py_u64(p.rows)) &&
                  dict_put(o, "tier_multiplier", PyFloat_FromDouble(p.tier_multiplier));
  return ok ? d.release() : nullptr;
}

PyObject* mounted_packs_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // The temporary list lives until the whole return expression is done, so the converter may read
  // its elements by reference.
  return py_list_of(mounted_packs(*e), mounted_pack_to_dict);
}

PyObject* pack_context_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto block = pack_context(*e);
  // No block gives None, which Python code can tell apart from an empty string.
  if (!block) Py_RETURN_NONE;
  return py_str(*block);
}

// install_pack($self, path)
PyObject* install_pack_body(PyObject* self, Args& a) {
  std::string path;
  if (!to_string(a, 0, path)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto id = install_pack(*e, path);
  if (!id) return raise_engine_error(id.error());
  return py_str(*id);
}

// uninstall_pack($self, pack_id)
PyObject* uninstall_pack_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto removed = uninstall_pack(*e, id);
  if (!removed) return raise_engine_error(removed.error());
  // removed says that the operation ran and *removed whether it took anything out; returning the
  // first would make every call without an error read as True.
  return PyBool_FromLong(*removed ? 1 : 0);
}

PyObject* installed_pack_to_dict(const InstalledPack& p) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // Name, version and content digest may be None in an installed entry, so callers should identify
  // a pack by pack_id or file_name.
  const bool ok = dict_put(o, "pack_id", py_str(p.pack_id)) && dict_put(o, "file_name", py_str(p.file_name)) &&
                  dict_put(o, "name", py_str_or_none(p.name)) && dict_put(o, "version", py_str_or_none(p.version)) &&
                  dict_put(o, "content_digest", py_str_or_none(p.content_digest)) &&
                  dict_put(o, "installed_at", PyFloat_FromDouble(p.installed_at));
  return ok ? d.release() : nullptr;
}

PyObject* installed_packs_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto rows = installed_packs(*e);
  // Unlike mounted_packs, this listing can fail, and its error must be raised before *rows is
  // read.
  if (!rows) return raise_engine_error(rows.error());
  return py_list_of(*rows, installed_pack_to_dict);
}

PyObject* remount_to_dict(const RemountOutcome& r) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "pack_id", py_str(r.pack_id)) && dict_put(o, "mounted", PyBool_FromLong(r.mounted ? 1 : 0)) &&
                  dict_put(o, "reason", py_str_or_none(r.reason));
  return ok ? d.release() : nullptr;
}

PyObject* remount_installed_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // There is no error result to convert: the outcome of each pack is in its own dict. A pack that
  // could not be mounted therefore raises nothing, and callers have to look at "mounted" and
  // "reason".
  return py_list_of(remount_installed(*e), remount_to_dict);
}

PyObject* pack_dir_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto dir = pack_dir(*e);
  if (!dir) Py_RETURN_NONE;
  // Kept in a named variable because the decoder below is given a pointer into it.
  const std::string text = dir->string();
  // With "replace", bytes that are not valid UTF-8 become U+FFFD and do not raise. For such a path
  // the returned text no longer names the directory exactly.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// trust_publisher($self, pubkey_hex, label)
PyObject* trust_publisher_body(PyObject* self, Args& a) {
  std::string key;
  std::optional<std::string> label;
  if (!to_string(a, 0, key) || !to_opt_string(a, 1, label)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // Success carries no value, so the method returns None; a refused key or a failed write shows
  // only as an exception.
  if (auto st = trust_publisher(*e, key, label); !st) return raise_engine_error(st.error());
  Py_RETURN_NONE;
}

// untrust_publisher($self, pubkey_hex)
PyObject* untrust_publisher_body(PyObject* self, Args& a) {
  std::string key;
  if (!to_string(a, 0, key)) return nullptr;
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto removed = untrust_publisher(*e, key);
  if (!removed) return raise_engine_error(removed.error());
  return PyBool_FromLong(*removed ? 1 : 0);
}

PyObject* trusted_to_dict(const TrustedPublisher& t) {
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  const bool ok = dict_put(o, "pubkey", py_str(t.pubkey)) && dict_put(o, "label", py_str_or_none(t.label));
  return ok ? d.release() : nullptr;
}

PyObject* trusted_publishers_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto rows = trusted_publishers(*e);
  if (!rows) return raise_engine_error(rows.error());
  return py_list_of(*rows, trusted_to_dict);
}

PyObject* embedder_identity_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  // As in seal_pack, the lambda keeps the writer lock to the read alone; the dict is built after
  // it has been released.
  Result<std::optional<EmbedderIdentity>> id = [&]() -> Result<std::optional<EmbedderIdentity>> {
    auto w = e->lock_writer();
    return read_embedder_identity(*w);
  }();
  if (!id) return raise_engine_error(id.error());
  // Three outcomes are kept apart: a failed read raises, a store without a recorded identity gives
  // None, and a recorded one gives the dict.
  if (!*id) Py_RETURN_NONE;
  Ref d(PyDict_New());
  if (!d) return nullptr;
  PyObject* o = d.get();
  // A recorded identity has a digest, so only the name can be None here, while the embedder dict
  // of a manifest may lack both.
  const bool ok = dict_put(o, "name", py_str_or_none((*id)->name)) && dict_put(o, "digest", py_str((*id)->digest)) &&
                  dict_put(o, "dim", py_u64((*id)->dim));
  return ok ? d.release() : nullptr;
}

PyObject* adopt_embedder_identity_body(PyObject* self, Args&) {
  VelmoraDB* e = open_engine_of(self);
  if (e == nullptr) return nullptr;
  auto digest = adopt_embedder_identity(*e);
  if (!digest) return raise_engine_error(digest.error());
  // Returns the digest the engine reports for the adopted identity.
  return py_str(*digest);
}

// The bindings are constexpr because each one is used as a template argument in the table below,
// where it produces the entry function for its body.
constexpr Binding kSealPack{kCls, "seal_pack", seal_pack_body};
constexpr Binding kReadPackManifest{kCls, "read_pack_manifest", read_pack_manifest_body};
constexpr Binding kConvertPack{kCls, "convert_pack", convert_pack_body};
constexpr Binding kGeneratePackKeypair{kCls, "generate_pack_keypair", generate_pack_keypair_body};
constexpr Binding kPubkeyOf{kCls, "pubkey_of", pubkey_of_body};
constexpr Binding kSignPack{kCls, "sign_pack", sign_pack_body};
constexpr Binding kSignBytes{kCls, "sign_bytes", sign_bytes_body};
constexpr Binding kVerifyBytes{kCls, "verify_bytes", verify_bytes_body};
constexpr Binding kMountPack{kCls, "mount_pack", mount_pack_body};
constexpr Binding kUnmountPack{kCls, "unmount_pack", unmount_pack_body};
constexpr Binding kUnmountAllPacks{kCls, "unmount_all_packs", unmount_all_packs_body};
constexpr Binding kMountedPacks{kCls, "mounted_packs", mounted_packs_body};
constexpr Binding kPackContext{kCls, "pack_context", pack_context_body};
constexpr Binding kInstallPack{kCls, "install_pack", install_pack_body};
constexpr Binding kUninstallPack{kCls, "uninstall_pack", uninstall_pack_body};
constexpr Binding kInstalledPacks{kCls, "installed_packs", installed_packs_body};
constexpr Binding kRemountInstalled{kCls, "remount_installed", remount_installed_body};
constexpr Binding kPackDir{kCls, "pack_dir", pack_dir_body};
constexpr Binding kTrustPublisher{kCls, "trust_publisher", trust_publisher_body};
constexpr Binding kUntrustPublisher{kCls, "untrust_publisher", untrust_publisher_body};
constexpr Binding kTrustedPublishers{kCls, "trusted_publishers", trusted_publishers_body};
constexpr Binding kEmbedderIdentity{kCls, "embedder_identity", embedder_identity_body};
constexpr Binding kAdoptEmbedderIdentity{kCls, "adopt_embedder_identity", adopt_embedder_identity_body};

// The wrapper must fit the method: method_entry for a receiver with arguments, noargs_entry for a
// receiver alone, static_entry for arguments alone, function_noargs_entry for neither. The cast to
// void* removes the function type, so the compiler cannot catch a wrong choice. Each name here
// repeats the one in its Binding and has to stay equal to it.
const MethodEntry kEntries[] = {
    {"seal_pack", reinterpret_cast<void*>(&method_entry<kSealPack>)},
    {"read_pack_manifest", reinterpret_cast<void*>(&static_entry<kReadPackManifest>)},
    {"convert_pack", reinterpret_cast<void*>(&static_entry<kConvertPack>)},
    {"generate_pack_keypair", reinterpret_cast<void*>(&function_noargs_entry<kGeneratePackKeypair>)},
    {"pubkey_of", reinterpret_cast<void*>(&static_entry<kPubkeyOf>)},
    {"sign_pack", reinterpret_cast<void*>(&static_entry<kSignPack>)},
    {"sign_bytes", reinterpret_cast<void*>(&static_entry<kSignBytes>)},
    {"verify_bytes", reinterpret_cast<void*>(&static_entry<kVerifyBytes>)},
    {"mount_pack", reinterpret_cast<void*>(&method_entry<kMountPack>)},
    {"unmount_pack", reinterpret_cast<void*>(&method_entry<kUnmountPack>)},
    {"unmount_all_packs", reinterpret_cast<void*>(&noargs_entry<kUnmountAllPacks>)},
    {"mounted_packs", reinterpret_cast<void*>(&noargs_entry<kMountedPacks>)},
    {"pack_context", reinterpret_cast<void*>(&noargs_entry<kPackContext>)},
    {"install_pack", reinterpret_cast<void*>(&method_entry<kInstallPack>)},
    {"uninstall_pack", reinterpret_cast<void*>(&method_entry<kUninstallPack>)},
    {"installed_packs", reinterpret_cast<void*>(&noargs_entry<kInstalledPacks>)},
    {"remount_installed", reinterpret_cast<void*>(&noargs_entry<kRemountInstalled>)},
    {"pack_dir", reinterpret_cast<void*>(&noargs_entry<kPackDir>)},
    {"trust_publisher", reinterpret_cast<void*>(&method_entry<kTrustPublisher>)},
    {"untrust_publisher", reinterpret_cast<void*>(&method_entry<kUntrustPublisher>)},
    {"trusted_publishers", reinterpret_cast<void*>(&noargs_entry<kTrustedPublishers>)},
    {"embedder_identity", reinterpret_cast<void*>(&noargs_entry<kEmbedderIdentity>)},
    {"adopt_embedder_identity", reinterpret_cast<void*>(&noargs_entry<kAdoptEmbedderIdentity>)},
};

}  // namespace

// The span points at the static table, so it stays valid for the life of the process and the
// caller has nothing to free.
std::span<const MethodEntry> pack_entries() { return kEntries; }

}  // namespace velmoradb::py

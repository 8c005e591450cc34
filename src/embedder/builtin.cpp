#include "embedder/builtin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "base/codec.hpp"
#include "base/diag.hpp"

extern "C" {
extern const std::uint8_t velmoradb_builtin_model_safetensors[];
extern const std::uint8_t velmoradb_builtin_model_safetensors_end[];
extern const std::uint8_t velmoradb_builtin_tokenizer_json[];
extern const std::uint8_t velmoradb_builtin_tokenizer_json_end[];
extern const std::uint8_t velmoradb_builtin_config_json[];
extern const std::uint8_t velmoradb_builtin_config_json_end[];
extern const std::uint8_t velmoradb_builtin_modules_json[];
extern const std::uint8_t velmoradb_builtin_modules_json_end[];
}

namespace velmoradb {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velmoradb::embedder";
// Fixed for good: recorded digests compare against it. Exactly 21 bytes.
constexpr std::string_view kDigestTag = "velmoradb.builtin.v1:";
static_assert(kDigestTag.size() == 21);

std::span<const std::uint8_t> blob(const std::uint8_t* begin, const std::uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

std::string sys_error(int code) { return std::strerror(code); }

// A folder this process may keep its files in: a real directory (lstat: not a link) owned
// by this user and closed to everyone else.
bool is_private_dir(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A parent in which nobody else can rename or replace our entries: owned by this user and
// not writable by group or others, or a sticky folder (the system temporary folder).
bool is_safe_parent(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return true;
  return (st.st_mode & S_ISVTX) != 0 && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

// True when `path` is a regular file (not followed through a link) whose bytes hash to
// `want`.
bool holds_bytes(const fs::path& path, std::size_t size, const Blake3Digest& want) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == size;
  if (ok) {
    Blake3Hasher h;
    std::array<std::uint8_t, 1 << 16> buf;
    std::size_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      h.update(ByteView(buf.data(), static_cast<std::size_t>(n)));
      total += static_cast<std::size_t>(n);
    }
    ok = ok && total == size && h.finalize() == want;
  }
  ::close(fd);
  return ok;
}

std::expected<void, std::string> write_one(const fs::path& folder, const BuiltinFile& file) {
  const fs::path final_path = folder / std::string(file.name);
  const fs::path partial = folder / fmt::format("{}.{}.partial", file.name, ::getpid());
  // A partial file left by a crashed process of the same id is ours to replace.
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", partial.string(), sys_error(errno)));
  std::size_t done = 0;
  while (done < file.bytes.size()) {
    const ssize_t n = ::write(fd, file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? std::string("write accepted zero bytes") : sys_error(errno);
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", partial.string(), why));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("sync {}: {}", partial.string(), sys_error(e)));
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("sync {}: {}", partial.string(), sys_error(errno)));
  // rename replaces whatever sits at the final name (a link included) without following it.
  if (::rename(partial.c_str(), final_path.c_str()) != 0)
    return std::unexpected(fmt::format("publish {}: {}", final_path.string(), sys_error(errno)));
  return {};
}

// Picks the private folder for this process, creating it; see the header for the rules.
std::expected<fs::path, std::string> make_folder(const fs::path& temp_root) {
  const fs::path base = temp_root / "velmoradb";
  std::error_code ec;
  fs::create_directories(temp_root, ec);
  if (ec) return std::unexpected(fmt::format("create temp dir {}: {}", base.string(), ec.message()));
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create temp dir {}: {}", base.string(), sys_error(errno)));
  const fs::path named = base / fmt::format("potion-2M-{}", ::getpid());
  const bool base_safe = is_safe_parent(base);
  if (base_safe) {
    if (::mkdir(named.c_str(), 0700) == 0) return named;
    const int e = errno;
    if (e == EEXIST && is_private_dir(named)) return named;
    if (e != EEXIST) return std::unexpected(fmt::format("create temp dir {}: {}", named.string(), sys_error(e)));
  }
  // The expected name is taken by something we cannot trust, or its parent is open to
  // others: use a fresh folder that only this process can have made.
  const fs::path parent = base_safe ? base : temp_root;
  std::string tmpl = (parent / fmt::format("{}potion-2M-{}-XXXXXX", base_safe ? "" : "velmoradb-", ::getpid())).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return std::unexpected(fmt::format("create temp dir {}: {}", tmpl, sys_error(errno)));
  diag::emit(diag::Level::Warn, kTarget, "builtin model folder name taken; using a fresh private folder", {});
  return fs::path(tmpl);
}

const std::array<Blake3Digest, 4>& carried_hashes() {
  static const std::array<Blake3Digest, 4> hashes = [] {
    std::array<Blake3Digest, 4> out{};
    const auto files = builtin_model_files();
    for (std::size_t k = 0; k < files.size(); ++k) out[k] = blake3(files[k].bytes);
    return out;
  }();
  return hashes;
}

}  // namespace

std::span<const BuiltinFile> builtin_model_files() {
  static const std::array<BuiltinFile, 4> files = {
      BuiltinFile{"model.safetensors",
                  blob(velmoradb_builtin_model_safetensors, velmoradb_builtin_model_safetensors_end)},
      BuiltinFile{"tokenizer.json", blob(velmoradb_builtin_tokenizer_json, velmoradb_builtin_tokenizer_json_end)},
      BuiltinFile{"config.json", blob(velmoradb_builtin_config_json, velmoradb_builtin_config_json_end)},
      BuiltinFile{"modules.json", blob(velmoradb_builtin_modules_json, velmoradb_builtin_modules_json_end)},
  };
  return files;
}

const std::string& builtin_embedder_digest() {
  static const std::string digest = [] {
    Blake3Hasher h;
    h.update(kDigestTag);
    h.update(kBuiltinName);
    for (const BuiltinFile& f : builtin_model_files()) {
      std::array<std::uint8_t, 8> size_le{};
      const std::uint64_t n = f.bytes.size();
      for (int b = 0; b < 8; ++b) size_le[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(n >> (8 * b));
      h.update(ByteView(size_le));
      h.update(f.bytes);
    }
    const Blake3Digest d = h.finalize();
    return "blake3:" + hex_encode(ByteView(d));
  }();
  return digest;
}

std::expected<fs::path, std::string> write_builtin_model_files(const fs::path& temp_root) {
  auto folder = make_folder(temp_root);
  if (!folder) return folder;
  const auto files = builtin_model_files();
  const auto& hashes = carried_hashes();
  std::size_t written = 0;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (holds_bytes(*folder / std::string(files[k].name), files[k].bytes.size(), hashes[k])) continue;
    auto ok = write_one(*folder, files[k]);
    if (!ok) return std::unexpected(ok.error());
    ++written;
  }
  if (written > 0) {
    const int dfd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);  // best effort: the renames survive a crash
      ::close(dfd);
    }
  }
  diag::emit(diag::Level::Debug, kTarget, "builtin model files ready",
             {diag::f("written", written), diag::f("reused", files.size() - written)});
  return folder;
}

struct BuiltinModelCell::State {
  fs::path root;
  std::once_flag once;
  std::expected<std::shared_ptr<const StaticModel>, std::string> result = std::unexpected(std::string("not loaded"));
  std::atomic<int> loads{0};
};

BuiltinModelCell::BuiltinModelCell(fs::path temp_root) : state_(std::make_shared<State>()) {
  state_->root = std::move(temp_root);
}

const std::expected<std::shared_ptr<const StaticModel>, std::string>& BuiltinModelCell::get() const {
  State& s = *state_;
  std::call_once(s.once, [&s] {
    s.loads.fetch_add(1);
    auto folder = write_builtin_model_files(s.root);
    if (!folder) {
      s.result = std::unexpected(folder.error());
    } else if (auto model = StaticModel::load(*folder); !model) {
      s.result = std::unexpected(fmt::format("load builtin model: {}", model.error()));
    } else {
      s.result = std::move(*model);
    }
    if (!s.result) diag::emit(diag::Level::Warn, kTarget, "builtin model load failed", {});
  });
  return s.result;
}

int BuiltinModelCell::loads() const { return state_->loads.load(); }

namespace {

std::shared_ptr<BuiltinModelCell> process_cell() {
  static const std::shared_ptr<BuiltinModelCell> cell = [] {
    std::error_code ec;
    fs::path root = fs::temp_directory_path(ec);
    if (ec) root = "/tmp";
    return std::make_shared<BuiltinModelCell>(root);
  }();
  return cell;
}

}  // namespace

BuiltinEmbedder::BuiltinEmbedder() : cell_(process_cell()) {}
BuiltinEmbedder::BuiltinEmbedder(std::shared_ptr<BuiltinModelCell> cell) : cell_(std::move(cell)) {}

std::unique_ptr<BuiltinEmbedder> BuiltinEmbedder::with_temp_root_for_test(fs::path temp_root) {
  return std::unique_ptr<BuiltinEmbedder>(new BuiltinEmbedder(std::make_shared<BuiltinModelCell>(std::move(temp_root))));
}

EmbedResult<std::vector<float>> BuiltinEmbedder::embed(std::string_view text) const {
  const auto& model = cell_->get();
  if (!model) return embed_fail(model.error());
  auto v = (*model)->encode_one(text);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

EmbedResult<std::vector<std::vector<float>>> BuiltinEmbedder::embed_batch(std::span<const std::string> texts) const {
  const auto& model = cell_->get();
  if (!model) return embed_fail(model.error());
  auto v = (*model)->encode(texts);
  if (!v) return embed_fail(v.error());
  return std::move(*v);
}

}  // namespace velmoradb

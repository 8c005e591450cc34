#include "embedder/downloaded.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "base/codec.hpp"
#include "base/diag.hpp"
#include "base/version.hpp"
#include "embedder/downloaded_internal.hpp"

namespace velmoradb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmoradb::embedder::download";
constexpr int kMaxAttempts = 4;
constexpr std::size_t kBodyReserve = 67'108'864;  // 64 MiB
// A body past this size is refused as a read failure: the archive is held whole in memory,
// and no catalog model comes near it, so only a broken or hostile server gets here.
constexpr std::size_t kBodyLimit = std::size_t{2} << 30;

// Release assets of the model repository. seam: the pins below are placeholders that match
// no archive (every real download is refused as a digest mismatch) until the model archives
// are published at this base and their SHA-256 digests are pinned here.
constexpr std::string_view kReleaseBase = "https://github.com/velmoradb/velmoradb-models/releases/download/";
constexpr std::string_view kUnpublishedPin = "0000000000000000000000000000000000000000000000000000000000000000";

constexpr CatalogEntry kCatalog[] = {
    {"potion-base-8M", "v0.1.0", "potion-base-8M.tar.gz", kUnpublishedPin, 256},
    {"potion-base-32M", "v0.1.0", "potion-base-32M.tar.gz", kUnpublishedPin, 512},
    {"potion-multilingual-128M", "v0.2.0", "potion-multilingual-128M.tar.gz", kUnpublishedPin, 256},
};

constexpr const char* kModelFiles[] = {"model.safetensors", "tokenizer.json", "config.json", "modules.json"};

std::mutex g_hooks_mu;  // guards g_hooks
std::optional<CatalogHooksForTest> g_hooks;

std::optional<CatalogHooksForTest> hooks_snapshot() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

std::string sys_error(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

}  // namespace

namespace {

// Creates `dir` and its missing parents, owner-only for the folders it creates.
Status make_dirs(const fs::path& dir, std::string_view label) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(err::invalid_input(fmt::format("{} {}: {}", label, dir.string(), sys_error(errno))));
    }
  }
  if (!fs::is_directory(dir, ec)) {
    return fail(err::invalid_input(fmt::format("{} {}: {}", label, dir.string(), sys_error(ENOTDIR))));
  }
  return {};
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // never follows links: a link is removed, not its target
}

// --- download ---

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Body {
  std::vector<std::uint8_t> bytes;
  bool overflow = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * nmemb;
  if (body->bytes.size() + n > kBodyLimit) {
    body->overflow = true;
    return 0;  // makes the transfer fail with a write error
  }
  body->bytes.insert(body->bytes.end(), reinterpret_cast<std::uint8_t*>(data),
                     reinterpret_cast<std::uint8_t*>(data) + n);
  return n;
}

enum class AttemptOutcome { Ok, Retryable, Fatal };

struct Attempt {
  AttemptOutcome outcome;
  std::string error;  // the last-error text when not Ok
};

Attempt attempt_download(const std::string& url, const std::string& ca_file, Body& body) {
  static CurlGlobal global;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {AttemptOutcome::Retryable, fmt::format("download {}: {}", url, "curl init failed")};
  char errbuf[CURL_ERROR_SIZE] = {0};
  body.bytes.clear();
  body.bytes.reserve(kBodyReserve);
  body.overflow = false;

  // Every option must take: a client that could not be limited to HTTPS, or told to check the
  // peer, must not download at all.
  const char* refused = nullptr;
  CURLcode set_rc = CURLE_OK;
  auto set = [&](const char* name, CURLcode rc) {
    if (refused == nullptr && rc != CURLE_OK) refused = name, set_rc = rc;
  };
  const std::string user_agent(kUserAgent);
  set("CURLOPT_URL", curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
  set("CURLOPT_USERAGENT", curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()));
  set("CURLOPT_HTTPGET", curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
  set("CURLOPT_ERRORBUFFER", curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf));
  set("CURLOPT_FAILONERROR", curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L));
  set("CURLOPT_NOSIGNAL", curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  // Only HTTPS, also after a redirect (release assets redirect to a storage host), and the
  // peer's certificate and host name are always checked.
  set("CURLOPT_PROTOCOLS_STR", curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set("CURLOPT_REDIR_PROTOCOLS_STR", curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set("CURLOPT_FOLLOWLOCATION", curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
  set("CURLOPT_MAXREDIRS", curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L));
  set("CURLOPT_SSL_VERIFYPEER", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set("CURLOPT_SSL_VERIFYHOST", curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!ca_file.empty()) set("CURLOPT_CAINFO", curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()));
  // Proxies come from the environment (https_proxy, all_proxy, no_proxy), which libcurl
  // reads by itself when no proxy option is set.
  set("CURLOPT_WRITEFUNCTION", curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body));
  set("CURLOPT_WRITEDATA", curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body));
  if (refused != nullptr) {
    curl_easy_cleanup(curl);
    return {AttemptOutcome::Fatal,
            fmt::format("download {}: the HTTP client refused {}: {}", url, refused, curl_easy_strerror(set_rc))};
  }

  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  const std::string client_text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OK) return {AttemptOutcome::Ok, {}};
  if (rc == CURLE_HTTP_RETURNED_ERROR || status >= 400) {
    const std::string text = fmt::format("download {}: {}", url, client_text);
    const bool retryable = status >= 500 || status == 429;
    return {retryable ? AttemptOutcome::Retryable : AttemptOutcome::Fatal, text};
  }
  if (status > 0) {
    // The response was accepted and failed while its body was read.
    const std::string why = body.overflow ? fmt::format("response exceeds {} bytes", kBodyLimit) : client_text;
    return {AttemptOutcome::Retryable, fmt::format("read body: {}", why)};
  }
  return {AttemptOutcome::Retryable, fmt::format("download {}: {}", url, client_text)};
}

Result<std::vector<std::uint8_t>> download_with_retry(const std::string& url, const CatalogHooksForTest* hooks) {
  Body body;
  std::string last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (hooks != nullptr && hooks->on_request) hooks->on_request(url);
    const Attempt a = attempt_download(url, hooks != nullptr ? hooks->ca_file : std::string(), body);
    if (a.outcome == AttemptOutcome::Ok) return std::move(body.bytes);
    last_error = a.error;
    if (a.outcome == AttemptOutcome::Fatal) return fail(err::invalid_input(last_error));
    if (attempt < kMaxAttempts) {
      const std::uint64_t backoff = std::uint64_t{1} << (attempt - 1);
      diag::emit(diag::Level::Warn, kTarget, "artifact download failed; retrying",
                 {diag::f("url", url), diag::f("attempt", static_cast<std::uint64_t>(attempt)),
                  diag::f("of", static_cast<std::uint64_t>(kMaxAttempts)), diag::f("backoff_secs", backoff),
                  diag::f("error", last_error)});
      const auto pause = std::chrono::seconds(backoff);
      if (hooks != nullptr && hooks->sleep) hooks->sleep(pause);
      else std::this_thread::sleep_for(pause);
    }
  }
  return fail(err::invalid_input(fmt::format("{} (after {} attempts)", last_error, kMaxAttempts)));
}

// --- extraction ---

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct ArchiveGuard {
  archive* a;
  ~ArchiveGuard() { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown error");
}

// The entry's path below the destination, or nothing when the entry is skipped.
std::optional<std::vector<std::string>> relative_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::string_view part = path.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!part.empty()) parts.emplace_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  // Checked before the first component is dropped: "../evil" would otherwise lose its ".."
  // with the dropped folder name and be written as "evil".
  if (std::ranges::find(parts, "..") != parts.end()) return std::nullopt;
  if (parts.size() >= 2) parts.erase(parts.begin());
  std::vector<std::string> out;
  for (std::string& p : parts) {
    if (p != ".") out.push_back(std::move(p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Walks (creating as needed) the folders of `dirs` below `root_fd` without following any
// link: each step must be a real directory. Returns the fd of the last folder.
std::expected<int, int> open_parent_dirs(int root_fd, std::span<const std::string> dirs) {
  int cur = ::dup(root_fd);
  if (cur < 0) return std::unexpected(errno);
  for (const std::string& d : dirs) {
    FdGuard hold(cur);
    if (::mkdirat(cur, d.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    const int next = ::openat(cur, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(errno);
    cur = next;
  }
  return cur;
}

Status write_entry(archive* a, int root_fd, const std::vector<std::string>& parts, const fs::path& target) {
  const auto unpack_error = [&](std::string why) {
    return fail(err::invalid_input(fmt::format("tar unpack {}: {}", target.string(), why)));
  };
  const auto parent = open_parent_dirs(root_fd, std::span(parts).first(parts.size() - 1));
  if (!parent) return unpack_error(sys_error(parent.error()));
  FdGuard dir(*parent);
  const std::string& leaf = parts.back();
  // Replacing a file of that name: remove what is there (a link is removed, never followed),
  // then create afresh so the write can only land in a new regular file.
  if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return unpack_error(sys_error(errno));
  FdGuard out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return unpack_error(sys_error(errno));
  for (;;) {
    const void* buf = nullptr;
    std::size_t len = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &buf, &len, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return unpack_error(archive_text(a));
    if (::lseek(out.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return unpack_error(sys_error(errno));
    const auto* p = static_cast<const char*>(buf);
    while (len > 0) {
      const ssize_t n = ::write(out.get(), p, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return unpack_error(n < 0 ? sys_error(errno) : std::string("write accepted no bytes"));
      p += n;
      len -= static_cast<std::size_t>(n);
    }
  }
  if (::close(out.release()) != 0) return unpack_error(sys_error(errno));
  return {};
}

}  // namespace

std::span<const CatalogEntry> model_catalog() { return kCatalog; }

const CatalogEntry* find_catalog_entry(std::string_view name) {
  for (const CatalogEntry& e : kCatalog) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void set_catalog_hooks_for_test(CatalogHooksForTest hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void clear_catalog_hooks_for_test() {
  std::lock_guard lock(g_hooks_mu);
  g_hooks.reset();
}

std::optional<fs::path> user_cache_dir() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".cache";
  return std::nullopt;
}

std::optional<fs::path> models_dir() {
  if (const auto hooks = hooks_snapshot(); hooks && hooks->cache_dir) return *hooks->cache_dir / "velmoradb" / "models";
  const auto base = user_cache_dir();
  if (!base) return std::nullopt;
  return *base / "velmoradb" / "models";
}

bool model_folder_complete(const fs::path& folder) {
  for (const char* file : kModelFiles) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(folder / file, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    const auto size = fs::file_size(folder / file, ec);
    if (ec || size == 0) return false;
  }
  return true;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr);
  return hex_encode(ByteView(md, md_len));
}

Status extract_model_archive(std::span<const std::uint8_t> bytes, const fs::path& dest) {
  ArchiveGuard guard{archive_read_new()};
  archive* a = guard.a;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return fail(err::invalid_input(fmt::format("tar open: {}", archive_text(a))));
  }
  FdGuard root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    return fail(err::invalid_input(fmt::format("tar unpack {}: {}", dest.string(), sys_error(errno))));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(err::invalid_input(fmt::format("tar entry: {}", archive_text(a))));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) return fail(err::invalid_input(fmt::format("tar path: {}", archive_text(a))));
    // Links, devices, fifos and hard links carry no model bytes and could point a later
    // write elsewhere; only regular files are written.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    const auto parts = relative_components(raw_path);
    if (!parts) continue;  // absolute, climbing or empty: the completeness check catches a missing file
    fs::path target = dest;
    for (const std::string& p : *parts) target /= p;
    if (auto st = write_entry(a, root.get(), *parts, target); !st) return st;
  }
  return {};
}

namespace embedder_internal {

Result<PreparedModel> prepare_model_folder(std::string_view name) {
  const CatalogEntry* entry = find_catalog_entry(name);
  if (entry == nullptr) {
    std::string known;
    for (const CatalogEntry& e : kCatalog) {
      if (!known.empty()) known += ", ";
      known += e.name;
    }
    return fail(err::invalid_input(fmt::format("unknown embedder name {}; known: {}", quote_for_message(name), known)));
  }
  const auto hooks = hooks_snapshot();
  std::string pin(entry->sha256);
  if (hooks) {
    if (const auto it = hooks->pins.find(std::string(name)); it != hooks->pins.end()) pin = it->second;
  }
  const auto models = models_dir();
  if (!models) return fail(err::invalid_input("could not resolve user cache dir; set XDG_CACHE_HOME or HOME"));
  const std::string leaf = fmt::format("{}-{}", entry->name, entry->version);
  const fs::path model_dir = *models / leaf;
  PreparedModel prepared{entry, pin, model_dir};
  if (model_folder_complete(model_dir)) return prepared;

  const std::string base = hooks && !hooks->base_url.empty() ? hooks->base_url : std::string(kReleaseBase);
  const std::string url = fmt::format("{}{}/{}", base, entry->version, entry->archive);
  diag::emit(diag::Level::Info, kTarget, "downloading model artifact",
             {diag::f("name", entry->name), diag::f("url", url), diag::f("sha256", pin)});
  auto body = download_with_retry(url, hooks ? &*hooks : nullptr);
  if (!body) return fail(body.error());

  const std::string got = sha256_hex(*body);
  if (got != pin) {
    return fail(err::invalid_input(fmt::format(
        "model {}: SHA-256 mismatch \u2014 expected {}, got {}. Refusing to load (corrupted download or upstream "
        "tampering). Try again or fall back to set_embedder() with your own implementation.",
        entry->name, pin, got)));
  }

  const fs::path parent = model_dir.parent_path();
  if (parent.empty()) return fail(err::invalid_input("cache dir has no parent"));
  if (auto st = make_dirs(parent, "mkdir"); !st) return fail(st.error());

  const fs::path tmp = parent / fmt::format("{}.tmp.{}", leaf, static_cast<long>(::getpid()));
  remove_tree_quietly(tmp);
  if (::mkdir(tmp.c_str(), 0700) != 0) {
    return fail(err::invalid_input(fmt::format("mkdir tmp {}: {}", tmp.string(), sys_error(errno))));
  }
  if (auto st = extract_model_archive(*body, tmp); !st) {
    remove_tree_quietly(tmp);
    return fail(st.error());
  }

  if (model_folder_complete(model_dir)) {
    remove_tree_quietly(tmp);  // another process finished first
  } else {
    // An incomplete folder left in place (an emptied or missing file) would make the rename
    // fail for good, and the model could never be repaired by fetching it again; move it
    // aside first so the fresh copy can take its name.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(model_dir, ec))) {
      const fs::path stale = parent / fmt::format("{}.stale.{}", leaf, static_cast<long>(::getpid()));
      remove_tree_quietly(stale);
      fs::rename(model_dir, stale, ec);
      remove_tree_quietly(stale);
    }
    if (::rename(tmp.c_str(), model_dir.c_str()) != 0) {
      const int e = errno;
      if (!model_folder_complete(model_dir)) {
        return fail(err::invalid_input(
            fmt::format("rename {} -> {}: {}", tmp.string(), model_dir.string(), sys_error(e))));
      }
      remove_tree_quietly(tmp);  // lost a race to a process that put a complete copy in place
    }
  }
  if (!model_folder_complete(model_dir)) {
    return fail(err::invalid_input(fmt::format("after extract, expected files missing in {}", model_dir.string())));
  }
  diag::emit(diag::Level::Info, kTarget, "model ready",
             {diag::f("name", entry->name), diag::f("cache_dir", model_dir.string())});
  return prepared;
}

}  // namespace embedder_internal

Result<fs::path> ensure_model_folder(std::string_view name) {
  auto prepared = embedder_internal::prepare_model_folder(name);
  if (!prepared) return fail(prepared.error());
  return prepared->folder;
}

}  // namespace velmoradb

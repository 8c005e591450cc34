// Catalog-model fetch against a loopback HTTPS server that each test starts and stops: a
// test CA and server certificate are made with the openssl tool, the archives with
// tools/make_test_model_archives.py, the server is tools/https_test_server.py.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cmath>
#include <regex>

#include "base/diag.hpp"
#include "embedder/downloaded.hpp"
#include "embedder_test_support.hpp"
#include "engine/engine.hpp"
#include "engine/index/search_state.hpp"
#include "engine/open/open.hpp"
#include "support/test_support.hpp"

namespace velmoradb {
namespace {

namespace fs = std::filesystem;

// Two parent_path steps climb from the compiled-in data folder to the folder that holds tools/:
// /src/tests/data gives /src/tests, then /src. The path must not end in a slash, since the first
// step would then only strip the slash.
const fs::path kSourceRoot = fs::path(VELMORADB_TEST_DATA_DIR).parent_path().parent_path();

using embedder_test_support::read_file;

// Converts the text of read_file to bytes, the form in which sha256_hex and extract_model_archive
// are called here.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return {s.begin(), s.end()};
}

// Goes through the shell with all output thrown away. The result is a wait status rather than a
// plain exit code, so callers only compare it with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Shared, read-only material for the suite: certificates and archives.
struct Material {
  // Parent of all the other paths here, so removing it clears the keys, certificates and archives
  // in one step.
  fs::path dir;
  fs::path ca_pem, server_cert, server_key;  // server cert signed by the test CA
  fs::path other_ca_pem;                     // a CA that did not sign the server cert
  // Besides the .tar.gz files this holds a "model" folder with the same files unpacked, which the
  // tests compare extracted files against.
  fs::path archives;
};

// Set only as the last step of SetUpTestSuite, so null means that the setup stopped at a failed
// assertion. Teardown resets it to null, which lets the derived ArchiveExtract suite build its own
// material.
Material* g_material = nullptr;

// Gives each test its own work folder, server process and counters on top of the shared material.
// The usual order is serve_as_8m, start_server, install_hooks: the hooks copy the base URL, which
// needs the port that start_server reads. Tests without a server leave out the first two.
class CatalogDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto* m = new Material;
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vdb-dl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m->dir = tmpl;
    m->ca_pem = m->dir / "ca.pem";
    m->server_cert = m->dir / "server.pem";
    m->server_key = m->dir / "server.key";
    m->other_ca_pem = m->dir / "other-ca.pem";
    m->archives = m->dir / "archives";
    const std::string d = m->dir.string();
    // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted, so openssl
    // does not stop to ask for a passphrase. Both CAs get the same subject and differ in their
    // keys.
    const std::string mk_ca = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=velmoradb-test-ca ";
    ASSERT_EQ(run(mk_ca + "-keyout " + d + "/ca.key -out " + d + "/ca.pem"), 0);
    ASSERT_EQ(run(mk_ca + "-keyout " + d + "/other-ca.key -out " + d + "/other-ca.pem"), 0);
    // Only a signing request at this point; the first CA turns it into server.pem below, once the
    // extension file exists.
    ASSERT_EQ(run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
                  "/server.csr"),
              0);
    {
      // The inner scope closes the stream, so the text is on disk before openssl reads it. The
      // address is given as a subjectAltName because clients match an IP address in a URL against
      // that field, and base_url uses 127.0.0.1.
      std::ofstream ext(m->dir / "ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    ASSERT_EQ(run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -extfile " + d + "/ext.cnf -out " + d + "/server.pem"),
              0);
    ASSERT_EQ(run("python3 " + (kSourceRoot / "tools/make_test_model_archives.py").string() + " " +
                  m->archives.string()),
              0);
    // A second set of archives whose model is 8 wide, for the case where a cached model does not
    // match the catalog's 256.
    ASSERT_EQ(run("python3 " + (kSourceRoot / "tools/make_test_model_archives.py").string() + " " +
                  (m->dir / "archives-dim8").string() + " --dim 8"),
              0);
    // Published last: an ASSERT above returns early from this function and leaves the pointer
    // null, which SetUp reports for each test.
    g_material = m;
  }
  // Has to cope with a setup that never published its material. The error_code overload keeps a
  // failed removal from throwing.
  static void TearDownTestSuite() {
    if (g_material != nullptr) {
      std::error_code ec;
      fs::remove_all(g_material->dir, ec);
      delete g_material;
      g_material = nullptr;
    }
  }

  // A failed assertion here makes gtest skip the test body. The cache folder is only named, not
  // created, because some tests check that nothing has appeared in it.
  void SetUp() override {
    ASSERT_NE(g_material, nullptr);
    char tmpl[] = "/tmp/vdb-dlcase-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    cache_ = work_ / "cache";
    root_ = work_ / "www";
    log_ = work_ / "requests.log";
    // Mirrors the release path in the URL, so /v0.1.0/potion-base-8M.tar.gz maps to a file below
    // root_.
    fs::create_directories(root_ / "v0.1.0");
  }

  // The server goes first because it serves from and logs into work_. The hooks must be cleared
  // before the fixture dies, as their callbacks hold its this pointer. Both steps also work when a
  // test started no server or has already stopped it.
  void TearDown() override {
    stop_server();
    clear_catalog_hooks_for_test();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  // Serves `archive` (a file of the archive folder) as potion-base-8M's release asset.
  void serve_as_8m(const std::string& archive, const fs::path& from = {}) {
    // The served name stays the same whichever archive is chosen, so a test can serve contents
    // that differ from the pinned ones. An empty `from` means the shared archive folder.
    fs::copy_file((from.empty() ? g_material->archives : from) / archive, root_ / "v0.1.0" / "potion-base-8M.tar.gz",
                  fs::copy_options::overwrite_existing);
  }

  // Starts the server as a child process and returns only after it has reported its port, so no
  // request can come too early. The first fail_first requests are answered with fail_status;
  // short_body_first does the same for cut-off bodies. A running server must be stopped first,
  // because pid_ is overwritten.
  void start_server(int fail_first = 0, int fail_status = 503, int short_body_first = 0) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // All argument strings are built before the fork, so the child has nothing to allocate and
    // only needs dup2, close and exec.
    const std::string script = (kSourceRoot / "tools/https_test_server.py").string();
    const std::string cert_s = g_material->server_cert.string();
    const std::string key_s = g_material->server_key.string();
    const std::string ff = std::to_string(fail_first), fs_ = std::to_string(fail_status);
    const std::string sb = std::to_string(short_body_first);
    const std::string root_s = root_.string(), log_s = log_.string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // In the child, standard output becomes the write end of the pipe. execlp returns only on
    // failure; _exit then ends the child without running the exit handlers and destructors copied
    // from the test process.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), "--root", root_s.c_str(), "--cert", cert_s.c_str(), "--key",
               key_s.c_str(), "--log", log_s.c_str(), "--fail-first", ff.c_str(), "--fail-status", fs_.c_str(),
               "--short-body-first", sb.c_str(), "--max-seconds", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so if the child dies without printing, fgets sees
    // end of file and returns null instead of blocking. The stream takes over the descriptor, and
    // fclose closes it.
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr) << "test server did not start";
    std::fclose(f);
    // The first line names the port the server listens on: "PORT 43121" sets port_ to 43121.
    ASSERT_EQ(std::sscanf(line, "PORT %d", &port_), 1) << line;
  }

  // May be called repeatedly: pid_ goes back to -1, and TearDown calls this again after tests that
  // stop the server themselves. The guard matters because kill with pid -1 would signal every
  // process the user may signal.
  void stop_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure that it is gone, so its port no longer answers when
      // this returns.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // Ends in a slash because the version and archive name are appended directly. Still valid after
  // stop_server, which leaves port_ alone.
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Installs the seam with the pin of `pinned_archive` for potion-base-8M, recording sleeps
  // and requests.
  void install_hooks(const std::string& pinned_archive = "good.tar.gz", const fs::path& ca = {},
                     const fs::path& from = {}) {
    // Call after start_server, since the URL is copied here; a server started later has another
    // port and needs the hooks installed again.
    CatalogHooksForTest h;
    h.base_url = base_url();
    // The pin is the hash of the archive named by the caller, not of the one being served. Equal
    // names make the hash check pass, different names make it fail.
    h.pins["potion-base-8M"] = sha256_hex(read_bytes((from.empty() ? g_material->archives : from) / pinned_archive));
    h.ca_file = (ca.empty() ? g_material->ca_pem : ca).string();
    h.cache_dir = cache_;
    // Records the delay and returns at once, so the 1, 2 and 4 second pauses are checked without
    // waiting 7 seconds.
    h.sleep = [this](std::chrono::seconds s) { sleeps_.push_back(static_cast<int>(s.count())); };
    // Counts attempts on the client side, including those that never reach a server;
    // logged_requests counts only what the server handled.
    h.on_request = [this](const std::string&) { ++requests_; };
    set_catalog_hooks_for_test(std::move(h));
  }

  // One entry per handled request, in order. A log that does not exist yet gives an empty list,
  // because getline fails on an unopened stream.
  std::vector<std::string> logged_requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The folder the code under test should choose below the hooked cache folder, named after the
  // model and its version.
  fs::path model_dir() const { return cache_ / "velmoradb" / "models" / "potion-base-8M-v0.1.0"; }

  fs::path work_, cache_, root_, log_;
  // -1 means that no server is running.
  pid_t pid_ = -1;
  int port_ = 0;
  // Whole seconds, in the order the download code asked for them. Tests that loop over cases clear
  // this and requests_ themselves.
  std::vector<int> sleeps_;
  int requests_ = 0;
};

// Equal sizes plus a successful lookup of each distinct name show that the catalog holds these
// models and no others.
TEST(CatalogTable, NamesVersionsAndDims) {
  struct Row {
    const char* name;
    const char* version;
    const char* archive;
    std::size_t dim;
  };
  const Row kRows[] = {{"potion-base-8M", "v0.1.0", "potion-base-8M.tar.gz", 256},
                       {"potion-base-32M", "v0.1.0", "potion-base-32M.tar.gz", 512},
                       {"potion-multilingual-128M", "v0.2.0", "potion-multilingual-128M.tar.gz", 256}};
  ASSERT_EQ(model_catalog().size(), std::size(kRows));
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const CatalogEntry* e = find_catalog_entry(r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->version, r.version);
    EXPECT_EQ(e->archive, r.archive);
    EXPECT_EQ(e->dim, r.dim);
    // 32 hash bytes written as hex give 64 characters.
    EXPECT_EQ(e->sha256.size(), 64u);
  }
  EXPECT_EQ(find_catalog_entry("Potion-Base-8M"), nullptr);  // case-sensitive
  EXPECT_EQ(find_catalog_entry("potion-base-8m"), nullptr);
}

TEST(Sha256, PublishedVectors) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(sha256_hex(bytes("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes of input: with the padding byte and the 8-byte length that makes 65, so the hash has
  // to run over a second 64-byte block.
  EXPECT_EQ(sha256_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST_F(CatalogDownload, UnknownNameFailsWithoutAnyRequest) {
  install_hooks();  // no server: a request would fail, and the counter would see it
  struct Case {
    const char* name;
    const char* shown;
  };
  const Case kCases[] = {{"potion-base-9M", "\"potion-base-9M\""},
                         {"", "\"\""},
                         {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ensure_model_folder(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message, std::string("invalid input: unknown embedder name ") + c.shown +
                                     "; known: potion-base-8M, potion-base-32M, potion-multilingual-128M");
  }
  EXPECT_EQ(requests_, 0);
}

// Three failures are the most that four attempts can absorb, so the download succeeds on the last
// one.
TEST_F(CatalogDownload, RetriesServerErrorsWithBackoffThenInstalls) {
  serve_as_8m("good.tar.gz");
  start_server(/*fail_first=*/3, /*fail_status=*/503);
  install_hooks();
  // Must exist before the call whose events it is to capture.
  diag::CaptureSink sink;
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, model_dir());
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 4}));

  const auto warns = sink.find("artifact download failed; retrying");
  ASSERT_EQ(warns.size(), 3u);
  for (std::size_t idx = 0; idx < warns.size(); ++idx) {
    SCOPED_TRACE(idx);
    EXPECT_EQ(warns[idx].level, diag::Level::Warn);
    EXPECT_EQ(warns[idx].target, "velmoradb::embedder::download");
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(warns[idx], "attempt")), idx + 1);
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(warns[idx], "of")), 4u);
    // The delay doubles with each failure: 1 << 0, 1 << 1 and 1 << 2 give 1, 2 and 4 seconds,
    // matching the recorded sleeps.
    EXPECT_EQ(std::get<std::uint64_t>(*diag::field(warns[idx], "backoff_secs")), std::uint64_t{1} << idx);
    EXPECT_NE(std::get<std::string>(*diag::field(warns[idx], "error")).find("503"), std::string::npos);
  }
  ASSERT_EQ(sink.find("downloading model artifact").size(), 1u);
  ASSERT_EQ(sink.find("model ready").size(), 1u);

  const auto reqs = logged_requests();
  ASSERT_EQ(reqs.size(), 4u);
  // A log line is the request path, a tab, and the name and version the client sends. The literal
  // has to follow the program's version.
  for (const std::string& line : reqs) EXPECT_EQ(line, "/v0.1.0/potion-base-8M.tar.gz\tvelmoradb/0.15.6");

  // The top folder of the archive is dropped; nested entries keep their folders.
  for (const char* f : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
    EXPECT_EQ(read_file(model_dir() / f), read_file(g_material->archives / "model" / f)) << f;
  }
  EXPECT_TRUE(fs::is_regular_file(model_dir() / "1_Normalize" / "config.json"));
  // Only the model folder is left: no unpack folder.
  std::vector<std::string> siblings;
  for (const auto& e : fs::directory_iterator(model_dir().parent_path())) siblings.push_back(e.path().filename());
  EXPECT_EQ(siblings, (std::vector<std::string>{"potion-base-8M-v0.1.0"}));

  // A complete folder is reused offline: no request at all.
  stop_server();
  // With the server stopped a request would also fail, so the reuse is shown both by the success
  // and by the zero count.
  requests_ = 0;
  auto again = ensure_model_folder("potion-base-8M");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(requests_, 0);
}

// Client errors end the download at once, while 429 and 5xx use up all four attempts. The "(after
// 4 attempts)" suffix appears only where retries took place.
TEST_F(CatalogDownload, StatusRules) {
  struct Case {
    const char* name;
    // 1 for the statuses that must not be retried: a second request would get the good archive, so
    // a wrong retry would show up as a success. 9 is more than the four attempts, so the retried
    // cases never see a good answer.
    int fail_first;
    int status;
    int want_requests;
    std::vector<int> want_sleeps;
    const char* want_suffix;
  };
  const Case kCases[] = {
      {"404 fails at once", 1, 404, 1, {}, "returned error: 404"},
      {"403 fails at once", 1, 403, 1, {}, "returned error: 403"},
      {"429 is retried", 9, 429, 4, {1, 2, 4}, "returned error: 429 (after 4 attempts)"},
      {"500 is retried", 9, 500, 4, {1, 2, 4}, "returned error: 500 (after 4 attempts)"},
  };
  serve_as_8m("good.tar.gz");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the counters would otherwise add up across them.
    sleeps_.clear();
    requests_ = 0;
    // A fresh server per case restarts its failure count and may listen on a new port, hence the
    // new hooks right after it.
    start_server(c.fail_first, c.status);
    install_hooks();
    auto r = ensure_model_folder("potion-base-8M");
    stop_server();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    const std::string prefix = "invalid input: download " + base_url() + "v0.1.0/potion-base-8M.tar.gz: ";
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(c.want_suffix)) << r.error().message;
    EXPECT_EQ(requests_, c.want_requests);
    EXPECT_EQ(sleeps_, c.want_sleeps);
    // Also needed by the next case: a complete folder left here would be reused and no request
    // would be made.
    EXPECT_FALSE(fs::exists(model_dir()));
  }
}

TEST_F(CatalogDownload, TransportFailuresAreRetriedFourTimes) {
  // A port that nobody listens on: every attempt fails before any response.
  start_server();
  // Starting and stopping the server yields a port that was in use a moment ago and now has no
  // listener.
  const int dead_port = port_;
  stop_server();
  port_ = dead_port;
  install_hooks();
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message;
  EXPECT_EQ(msg.rfind("invalid input: download " + base_url() + "v0.1.0/potion-base-8M.tar.gz: ", 0), 0u) << msg;
  // Only the start and the end of the message are compared; the text between them comes from the
  // failed connection.
  EXPECT_TRUE(msg.ends_with(" (after 4 attempts)")) << msg;
  EXPECT_EQ(requests_, 4);
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 4}));
}

// Only the first body is cut short, so one pause of 1 second is followed by a complete download.
TEST_F(CatalogDownload, CutOffBodyIsARetryableReadFailure) {
  serve_as_8m("good.tar.gz");
  start_server(/*fail_first=*/0, 503, /*short_body_first=*/1);
  install_hooks();
  diag::CaptureSink sink;
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sleeps_, (std::vector<int>{1}));
  const auto warns = sink.find("artifact download failed; retrying");
  ASSERT_EQ(warns.size(), 1u);
  const std::string& error = std::get<std::string>(*diag::field(warns[0], "error"));
  // The prefix tells a failure while reading the body from a bad status or a failed connection.
  EXPECT_EQ(error.rfind("read body: ", 0), 0u) << error;
  EXPECT_TRUE(model_folder_complete(model_dir()));
}

TEST_F(CatalogDownload, UntrustedCertificateIsRefused) {
  serve_as_8m("good.tar.gz");
  start_server();
  // The pin is right and only the CA is wrong, so the certificate alone decides the outcome.
  install_hooks("good.tar.gz", g_material->other_ca_pem);
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("invalid input: download ", 0), 0u) << r.error().message;
  EXPECT_FALSE(fs::exists(model_dir()));
  // The TLS handshake failed before any request reached the handler.
  EXPECT_TRUE(logged_requests().empty());
}

TEST_F(CatalogDownload, OneBitChangeIsRefusedAndNothingIsUnpacked) {
  serve_as_8m("flipped.tar.gz");
  start_server();
  // Pins the good archive while the flipped one is served, so the message must name the good hash
  // as expected and the flipped one as received.
  install_hooks("good.tar.gz");
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_FALSE(r);
  const std::string want_pin = sha256_hex(read_bytes(g_material->archives / "good.tar.gz"));
  const std::string got = sha256_hex(read_bytes(g_material->archives / "flipped.tar.gz"));
  EXPECT_EQ(r.error().message,
            "invalid input: model potion-base-8M: SHA-256 mismatch \u2014 expected " + want_pin + ", got " + got +
                ". Refusing to load (corrupted download or upstream tampering). Try again or fall back to "
                "set_embedder() with your own implementation.");
  EXPECT_EQ(logged_requests().size(), 1u);  // never retried
  EXPECT_FALSE(fs::exists(cache_ / "velmoradb"));  // not even the models folder
}

TEST_F(CatalogDownload, IncompleteArchiveReportsMissingFiles) {
  serve_as_8m("incomplete.tar.gz");
  start_server();
  // Pinned to the incomplete archive itself, so that the hash check passes and the later check for
  // missing files is reached.
  install_hooks("incomplete.tar.gz");
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_FALSE(r);
  // The message names the final model folder, not a folder used for unpacking.
  EXPECT_EQ(r.error().message,
            "invalid input: after extract, expected files missing in " + model_dir().string());
}

TEST_F(CatalogDownload, FolderWithAnEmptyFileIsFetchedAgainAndRepaired) {
  fs::create_directories(model_dir());
  for (const char* f : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
    fs::copy_file(g_material->archives / "model" / f, model_dir() / f);
  }
  // The file still exists but has size 0, so a check for existence alone would accept the folder.
  // The assertion below confirms that it counts as incomplete before the fetch starts.
  std::ofstream(model_dir() / "tokenizer.json", std::ios::trunc).close();  // emptied
  ASSERT_FALSE(model_folder_complete(model_dir()));
  serve_as_8m("good.tar.gz");
  start_server();
  install_hooks();
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(logged_requests().size(), 1u);
  EXPECT_TRUE(model_folder_complete(model_dir()));
  EXPECT_EQ(read_file(model_dir() / "tokenizer.json"), read_file(g_material->archives / "model" / "tokenizer.json"));
}

// No hooks are installed, because their cache_dir would take the place of the lookup through the
// environment that is tested here.
TEST_F(CatalogDownload, CacheFolderResolution) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    // nullopt when neither variable gives a usable folder.
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"xdg wins", "/x/cache", "/h", "/x/cache/velmoradb/models"},
      {"relative xdg ignored", "rel/cache", "/h", "/h/.cache/velmoradb/models"},
      {"home fallback", nullptr, "/h", "/h/.cache/velmoradb/models"},
      {"neither", nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::EnvVar xdg("XDG_CACHE_HOME", c.xdg);
    testing_support::EnvVar home("HOME", c.home);
    const auto got = models_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
  testing_support::EnvVar no_xdg("XDG_CACHE_HOME", nullptr);
  testing_support::EnvVar no_home("HOME", nullptr);
  // With both variables unset the call must fail on the cache folder itself, before it has
  // anywhere to put a model.
  auto r = ensure_model_folder("potion-base-8M");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid input: could not resolve user cache dir; set XDG_CACHE_HOME or HOME");
}

TEST_F(CatalogDownload, FetchLoadsAReadyEmbedder) {
  serve_as_8m("good.tar.gz");
  start_server();
  install_hooks();
  auto model = fetch_named_model("potion-base-8M");
  ASSERT_TRUE(model) << model.error().message;
  const Embedder& emb = **model;
  EXPECT_EQ(emb.name(), "potion-base-8M");
  EXPECT_EQ(emb.dim(), 256u);
  const std::string pin = sha256_hex(read_bytes(g_material->archives / "good.tar.gz"));
  // The digest is the archive's pin with a prefix, not a hash of the unpacked files, so here it
  // follows the pin set by install_hooks.
  EXPECT_EQ(emb.digest(), "sha256:" + pin);
  EXPECT_TRUE(std::regex_match(*emb.digest(), std::regex("sha256:[0-9a-f]{64}")));

  auto one = emb.embed("the quick brown fox");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 256u);
  // The sum of squares is compared without a square root, as a length of 1 has a square of 1 too.
  double norm = 0;
  for (float x : *one) norm += static_cast<double>(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);  // the configuration asks for normalised output
  const std::vector<std::string> texts = {"the quick brown fox", "lazy dog", "omega tundra basalt"};
  auto batch = emb.embed_batch(texts);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  // Exact float equality on purpose: a text must give the same vector alone and in a batch.
  EXPECT_EQ((*batch)[0], *one);
  EXPECT_NE((*batch)[1], (*batch)[2]);
}

// Both folders hold all four files, none of them empty, so they count as complete and are not
// downloaded again. The refusal therefore has to come from loading the model.
TEST_F(CatalogDownload, BrokenOrForeignCachedModelIsRefusedAtLoad) {
  struct Case {
    const char* name;
    fs::path source;
    const char* broken_file;  // replaced by junk, or nullptr
    // nullptr when only the prefix of the message is checked, since the rest is the loader's own
    // wording.
    const char* want_suffix;
  };
  const Case kCases[] = {
      {"junk tensor file", g_material->archives / "model", "model.safetensors", nullptr},
      {"model of another width", g_material->dir / "archives-dim8" / "model", nullptr,
       ": the model has 8 dimensions, potion-base-8M expects 256"},
  };
  install_hooks();  // no server: a complete folder needs none
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(model_dir(), ec);
    fs::create_directories(model_dir());
    for (const char* f : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
      fs::copy_file(c.source / f, model_dir() / f);
    }
    if (c.broken_file != nullptr) {
      // The junk must not be empty: an empty file would make the folder incomplete and lead to a
      // download instead of a load error.
      std::ofstream(model_dir() / c.broken_file, std::ios::trunc) << "not a tensor file at all";
    }
    auto r = fetch_named_model("potion-base-8M");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    const std::string prefix = "invalid input: static model load from " + model_dir().string() + ": ";
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    if (c.want_suffix != nullptr) {
      EXPECT_TRUE(r.error().message.ends_with(c.want_suffix)) << r.error().message;
    }
  }
  EXPECT_EQ(requests_, 0);
}

// The width is compared with the catalog entry first, so a store of the wrong width is refused
// without fetching anything. The same call on a 256-wide store then downloads and attaches the
// model.
TEST_F(CatalogDownload, SetEmbedderNamedChecksTheEngineWidth) {
  serve_as_8m("good.tar.gz");
  start_server();
  install_hooks();
  {
    auto e = open_inner(":memory:", 64, std::nullopt);
    ASSERT_TRUE(e);
    auto st = set_embedder_named(**e, "potion-base-8M");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(st.error().message,
              "invalid input: embedder \"potion-base-8M\" dim=256 but engine was opened with dim=64; either reopen "
              "with `VelmoraDB(path, embedding_dim=256)` or pick a differently-dimensioned named embedder");
    EXPECT_FALSE(has_embedder(**e));
    EXPECT_TRUE(logged_requests().empty()) << "the catalog width refuses the store before any download";
    // The store is still 64 wide, yet an unknown name is reported as such and not as a width
    // mismatch.
    auto unknown = set_embedder_named(**e, "nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message.rfind("invalid input: unknown embedder name \"nope\"", 0), 0u);
  }
  auto e = open_inner(":memory:", 256, std::nullopt);
  ASSERT_TRUE(e);
  ASSERT_TRUE(set_embedder_named(**e, "potion-base-8M"));
  // Keeps one loaded state for both checks, so the embedder and its name are read from the same
  // snapshot.
  const auto snap = (*e)->search_state.load();
  ASSERT_TRUE(snap->embedder);
  EXPECT_EQ(snap->attached_embedder_name, "potion-base-8M");
  auto v = embed(**e, "memory agent store");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->size(), 256u);
  EXPECT_EQ(logged_requests().size(), 1u);  // the second fetch used the cache
}

// --- extraction on its own ---

class ArchiveExtract : public CatalogDownload {};

TEST_F(ArchiveExtract, LayoutsAndHostileEntries) {
  // Cleared first, so that a leftover from an earlier run cannot fail the final check.
  const fs::path outside_marker = "/tmp/velmoradb-escape-target";
  std::error_code ec;
  fs::remove(outside_marker, ec);
  struct Case {
    const char* archive;
    std::vector<std::string> want_files;  // relative, sorted
  };
  const std::vector<std::string> model = {"config.json", "model.safetensors", "modules.json", "tokenizer.json"};
  std::vector<std::string> nested = model;
  // Placed in front to keep the list sorted, as the digit 1 sorts before the letter c.
  nested.insert(nested.begin(), "1_Normalize/config.json");
  std::vector<std::string> hostile = model;
  // The file below evil-link is expected inside the destination, with evil-link as an ordinary
  // folder and not a link. Index 1 keeps the order: config, evil-link, model.
  hostile.insert(hostile.begin() + 1, "evil-link/through-link.txt");
  const Case kCases[] = {{"good.tar.gz", nested}, {"flat.tar.gz", model}, {"hostile.tar.gz", hostile}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.archive);
    const fs::path dest = work_ / (std::string("x-") + c.archive);
    fs::create_directories(dest);
    // This is work_, and its parent is /tmp: the places that one and two ".." steps from the
    // destination would reach.
    const fs::path sentinel_parent = dest.parent_path();
    auto st = extract_model_archive(read_bytes(g_material->archives / c.archive), dest);
    ASSERT_TRUE(st) << st.error().message;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      // The iterator does not descend into linked folders by default, so a link has to be caught
      // here as an entry of its own.
      EXPECT_FALSE(e.is_symlink()) << e.path();
      if (e.is_regular_file()) {
        files.push_back(fs::relative(e.path(), dest).string());
      } else {
        EXPECT_TRUE(e.is_directory()) << e.path();
      }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.want_files);
    for (const std::string& f : model) {
      EXPECT_EQ(read_file(dest / f), read_file(g_material->archives / "model" / f)) << f;
    }
    for (const char* escape : {"abs-escape.txt", "climb-escape.txt", "climb2-escape.txt"}) {
      EXPECT_FALSE(fs::exists(sentinel_parent / escape)) << escape;
      EXPECT_FALSE(fs::exists(sentinel_parent.parent_path() / escape)) << escape;
    }
    EXPECT_FALSE(fs::exists(fs::path("/") / "abs-escape.txt"));
  }
  // symlink_status looks at the path itself without following it, so even a dangling link would
  // count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside_marker)));
}

// Opening the existing name for writing would follow the link and overwrite the victim file. The
// link itself has to be replaced, leaving the victim's text as it was and a regular file in the
// destination.
TEST_F(ArchiveExtract, ExistingLinkInDestinationIsReplacedNotFollowed) {
  const fs::path dest = work_ / "dest";
  fs::create_directories(dest);
  const fs::path victim = work_ / "victim.txt";
  { std::ofstream(victim) << "keep me"; }
  fs::create_symlink(victim, dest / "config.json");
  ASSERT_TRUE(extract_model_archive(read_bytes(g_material->archives / "flat.tar.gz"), dest));
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dest / "config.json")));
  EXPECT_EQ(read_file(dest / "config.json"), read_file(g_material->archives / "model" / "config.json"));
}

// A gzip-compressed tar of regular files, written here so that any entry name can be used.
std::vector<std::uint8_t> tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  // libarchive writes into this fixed 1 MiB buffer and does not grow it, so the compressed result
  // has to fit. `used` receives the number of bytes written.
  std::vector<std::uint8_t> buf(std::size_t{1} << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  EXPECT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_open_memory(a, buf.data(), buf.size(), &used), ARCHIVE_OK);
  for (const auto& [path, body] : files) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The tar header stores the size ahead of the data, so it must be set before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << path;
    EXPECT_EQ(archive_write_data(a, body.data(), body.size()), static_cast<la_ssize_t>(body.size())) << path;
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and the gzip trailer, so `used` is final only after this and
  // the resize must come later.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// "../evil" used to be written as "evil": its ".." went with the dropped first component.
TEST_F(ArchiveExtract, EntriesWithADotDotComponentAnywhereAreSkipped) {
  // Two levels below work_, so that entries climbing one or two steps still land inside work_,
  // where the scan below finds them.
  const fs::path dest = work_ / "a" / "dest";
  fs::create_directories(dest);
  // The rule goes by the components of the name, not by where it would end up: "pkg/../ok" would
  // stay inside the destination and is skipped all the same. Only the last two entries are free of
  // "..".
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"../evil", "1"},         {"x/../../evil2", "2"},    {"pkg/../ok", "3"},     {"../../evil3", "4"},
      {"../pkg/evil4", "5"},    {"pkg/sub/../../evil5", "6"}, {"pkg/..", "7"},     {"..", "8"},
      {"pkg/config.json", "c"}, {"pkg/sub/kept.txt", "k"},
  };
  ASSERT_TRUE(extract_model_archive(tar_gz(entries), dest));
  std::vector<std::string> files;
  // Scans from work_ rather than dest, so escaped files are listed too.
  for (const auto& e : fs::recursive_directory_iterator(work_)) {
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), work_).string());
  }
  std::sort(files.begin(), files.end());
  // The first component is dropped from the entries that are kept: "pkg/sub/kept.txt" becomes
  // "sub/kept.txt".
  EXPECT_EQ(files, (std::vector<std::string>{"a/dest/config.json", "a/dest/sub/kept.txt"}));
}

TEST_F(ArchiveExtract, GarbageIsATarError) {
  const fs::path dest = work_ / "dest";
  fs::create_directories(dest);
  // Empty input, plain text, and a gzip header cut off after five bytes. Their sizes 0, 11 and 5
  // differ, so the trace tells them apart.
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, {'n', 'o', 't', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}, {0x1f, 0x8b, 0x08, 0x00, 0x01}};
  for (const auto& bytes : inputs) {
    SCOPED_TRACE(bytes.size());
    auto st = extract_model_archive(bytes, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::InvalidInput);
    const std::string& m = st.error().message;
    // Bad input may be noticed when the archive is opened or only when its first entry is read, so
    // either prefix is accepted.
    EXPECT_TRUE(m.rfind("invalid input: tar open: ", 0) == 0 || m.rfind("invalid input: tar entry: ", 0) == 0) << m;
  }
  // Checked after the loop, since the inputs share one destination and none of them may leave a
  // file behind.
  EXPECT_TRUE(fs::is_empty(dest));
}

}  // namespace
}  // namespace velmoradb

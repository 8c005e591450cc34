#include "embedder/builtin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/blake3.hpp"
#include "base/codec.hpp"
#include "embedder_test_support.hpp"

#include <fmt/format.h>

namespace velmoradb {
namespace {

namespace fs = std::filesystem;

using embedder_test_support::read_file;
using embedder_test_support::write_file;

const fs::path kDataDir = VELMORADB_DATA_DIR;

std::string as_string(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

class BuiltinFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vdb_builtin_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    named_ = root_ / "velmoradb" / ("potion-2M-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "velmoradb", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void expect_complete(const fs::path& folder) {
    for (const BuiltinFile& f : builtin_model_files()) {
      SCOPED_TRACE(std::string(f.name));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / std::string(f.name))));
      EXPECT_EQ(read_file(folder / std::string(f.name)), as_string(f.bytes));
    }
  }
  fs::path root_;
  fs::path named_;
};

// The carried bytes are the committed data files, in the layout the runtime reads.
TEST(BuiltinModel, CarriesTheDataFilesByteForByte) {
  const auto files = builtin_model_files();
  ASSERT_EQ(files.size(), 4u);
  const char* order[] = {"model.safetensors", "tokenizer.json", "config.json", "modules.json"};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(files[k].name, order[k]);
    EXPECT_EQ(as_string(files[k].bytes), read_file(kDataDir / order[k])) << order[k];
  }
  const auto& st = files[0].bytes;
  ASSERT_GE(st.size(), 8u);
  EXPECT_EQ(st[0], 80);  // header length 80, little-endian
  EXPECT_EQ(st.size(), 8u + 80u + 29528u * 64u * 4u);
}

TEST(BuiltinModel, DigestFormatAndInputs) {
  const std::string& d = builtin_embedder_digest();
  EXPECT_TRUE(std::regex_match(d, std::regex("blake3:[0-9a-f]{64}"))) << d;
  EXPECT_EQ(&d, &builtin_embedder_digest());
  // Recomputed from the files on disk with the fixed 21-byte tag: the digest covers every
  // carried byte and changes with any of them.
  Blake3Hasher h;
  h.update(std::string_view("velmoradb.builtin.v1:"));
  h.update(std::string_view("potion-base-2M"));
  for (const char* name : {"model.safetensors", "tokenizer.json", "config.json", "modules.json"}) {
    const std::string bytes = read_file(kDataDir / name);
    std::uint8_t size_le[8];
    for (int b = 0; b < 8; ++b) size_le[b] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes.size()) >> (8 * b));
    h.update(ByteView(size_le, 8));
    h.update(std::string_view(bytes));
  }
  EXPECT_EQ(d, "blake3:" + hex_encode(ByteView(h.finalize())));
  const BuiltinEmbedder a, b;
  EXPECT_EQ(a.digest(), b.digest());
  EXPECT_EQ(a.digest(), d);
  EXPECT_EQ(a.name(), "potion-base-2M");
  EXPECT_EQ(a.dim(), 64u);
}

TEST_F(BuiltinFiles, WritesPrivateFolderAndReusesVerifiedFiles) {
  auto folder = write_builtin_model_files(root_);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, named_);
  EXPECT_EQ(mode_of(named_), 0700u);
  expect_complete(named_);
  const ino_t before = inode_of(named_ / "model.safetensors");
  auto again = write_builtin_model_files(root_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, named_);
  EXPECT_EQ(inode_of(named_ / "model.safetensors"), before) << "a verified file is kept, not rewritten";
  for (const auto& e : fs::directory_iterator(named_)) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
}

// Size alone never vouches for a file: same-size bytes that differ, a wrong size, or a link
// where a file should be are all replaced through a fresh partial file; the link's target
// is never written.
TEST_F(BuiltinFiles, ReplacesTamperedFilesWithoutFollowingLinks) {
  fs::create_directories(named_.parent_path());
  ASSERT_EQ(::mkdir(named_.c_str(), 0700), 0);
  const auto files = builtin_model_files();
  std::string same_size = as_string(files[1].bytes);
  same_size[same_size.size() / 2] ^= 0x20;
  write_file(named_ / "tokenizer.json", same_size);
  write_file(named_ / "config.json", "{}");
  const fs::path victim = root_ / "victim.json";
  write_file(victim, "do not touch");
  fs::create_symlink(victim, named_ / "modules.json");
  fs::create_symlink(victim, named_ / fmt::format("model.safetensors.{}.partial", ::getpid()));

  auto folder = write_builtin_model_files(root_);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, named_);
  expect_complete(named_);
  EXPECT_EQ(read_file(victim), "do not touch");
}

// Two processes at once: each writes and loads its own folder, named with its own id.
TEST_F(BuiltinFiles, EachProcessGetsItsOwnFolder) {
  ASSERT_TRUE(write_builtin_model_files(root_).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto folder = write_builtin_model_files(root_);
    const bool ok = folder && folder->filename() == "potion-2M-" + std::to_string(::getpid()) &&
                    StaticModel::load(*folder).has_value();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const fs::path theirs = root_ / "velmoradb" / ("potion-2M-" + std::to_string(child));
  expect_complete(theirs);
  expect_complete(named_);
}

struct Untrusted {
  const char* name;
  void (*make)(const fs::path& root, const fs::path& named);
};
const Untrusted kUntrusted[] = {
    {"folder_open_to_others",
     [](const fs::path&, const fs::path& named) {
       fs::create_directories(named);
       ::chmod(named.c_str(), 0777);
     }},
    {"folder_is_a_link",
     [](const fs::path& root, const fs::path& named) {
       fs::create_directories(root / "elsewhere");
       fs::create_directories(named.parent_path());
       fs::create_symlink(root / "elsewhere", named);
     }},
    {"parent_open_to_others",
     [](const fs::path&, const fs::path& named) {
       fs::create_directories(named.parent_path());
       ::chmod(named.parent_path().c_str(), 0777);
     }},
};

// A predictable name that someone else could have prepared is not used; a fresh private
// folder takes its place and nothing lands where the other party pointed.
TEST_F(BuiltinFiles, UntrustedFolderIsNotUsed) {
  for (const Untrusted& c : kUntrusted) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::permissions(root_ / "velmoradb", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
    c.make(root_, named_);
    auto folder = write_builtin_model_files(root_);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_NE(*folder, named_);
    EXPECT_NE(folder->filename().string().find("potion-2M-" + std::to_string(::getpid()) + "-"), std::string::npos)
        << *folder;
    EXPECT_EQ(mode_of(*folder), 0700u);
    expect_complete(*folder);
    if (fs::exists(root_ / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    }
  }
}

TEST_F(BuiltinFiles, UncreatableFolderFailsOnceWithTheSameText) {
  write_file(root_ / "plain_file", "x");
  auto emb = BuiltinEmbedder::with_temp_root_for_test(root_ / "plain_file" / "tmp");
  auto first = emb->embed("hello");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message.rfind("create temp dir ", 0), 0u) << first.error().message;
  auto second = emb->embed_batch(std::vector<std::string>{"a", "b"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());
  EXPECT_EQ(inference_error(first.error()).message, "inference error: " + first.error().message);
}

TEST_F(BuiltinFiles, EmbedsConcurrentlyWithTheRuntime) {
  auto emb = BuiltinEmbedder::with_temp_root_for_test(root_);
  const std::vector<std::string> texts = {"the cat sat on the mat", "", "stock prices fell sharply", "東京"};
  std::vector<std::thread> threads;
  std::vector<EmbedResult<std::vector<float>>> singles(texts.size());
  for (std::size_t k = 0; k < texts.size(); ++k) threads.emplace_back([&, k] { singles[k] = emb->embed(texts[k]); });
  for (auto& t : threads) t.join();
  auto batch = emb->embed_batch(texts);
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  const auto reference = StaticModel::load(kDataDir);
  ASSERT_TRUE(reference.has_value());
  for (std::size_t k = 0; k < texts.size(); ++k) {
    ASSERT_TRUE(singles[k].has_value()) << singles[k].error().message;
    EXPECT_EQ(singles[k]->size(), 64u);
    EXPECT_EQ(*singles[k], (*batch)[k]);
    EXPECT_EQ(*singles[k], (*reference)->encode_one(texts[k]).value());
  }
  double dot = 0;
  for (std::size_t d = 0; d < 64; ++d) dot += double{(*batch)[0][d]} * (*batch)[2][d];
  EXPECT_LT(dot, 0.5) << "unrelated texts should not look alike";
}

}  // namespace
}  // namespace velmoradb

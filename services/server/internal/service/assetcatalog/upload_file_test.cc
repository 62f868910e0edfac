// The upload spool against real staged files: the bytes and hash of a stream cut into
// pieces in every way that meets the spool's blocks differently, the first bytes kept for
// sniffing, write errors, and a spool dropped half way.
#include "services/server/internal/service/assetcatalog/upload_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/eventually.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetcatalog/library_test_support.h"

namespace pluvo::service::assetcatalog {
namespace {

std::string FileBytes(int fd) {
  std::string out;
  char buffer[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    at += n;
  }
}

// Spools made in a directory of the test's own, so that it sees what they leave.
class UploadSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }

  std::unique_ptr<UploadSpool> NewSpool() {
    Result<assetstorage::StagedFile> file = assetstorage::NewTemporaryStagedFile();
    EXPECT_TRUE(file.ok()) << file.error().Message();
    if (!file.ok()) return nullptr;
    Result<std::unique_ptr<UploadSpool>> spool = UploadSpool::New(std::move(*file));
    EXPECT_TRUE(spool.ok()) << spool.error().Message();
    return spool.ok() ? std::move(*spool) : nullptr;
  }
  bool DirIsEmpty() const { return std::filesystem::is_empty(dir_.path()); }

  testsupport::TempDir dir_{"pluvo-spool"};
  std::string old_tmpdir_;
};

TEST_F(UploadSpoolTest, KeepsTheBytesAndTheirHashWhateverThePieces) {
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    size_t size;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"no bytes", 0, 1},
      {"single bytes", 3000, 1},
      {"socket-sized pieces", 3 * kMiB + 5, 16 << 10},
      {"pieces of a block", 3 * kMiB, kMiB},
      {"odd pieces across blocks", 2 * kMiB + 17, 100003},
      {"one piece of many blocks", 5 * kMiB + 3, 8 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testing::VaryingBytes(c.size);
    std::unique_ptr<UploadSpool> spool = NewSpool();
    ASSERT_NE(spool, nullptr);
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      PLUVO_ASSERT_OK(spool->Write(std::string_view(bytes).substr(at, c.piece)));
    }
    PLUVO_ASSERT_OK(spool->Finish());
    EXPECT_EQ(spool->size(), static_cast<int64_t>(c.size));
    EXPECT_EQ(spool->sha256_hex(), crypto::Sha256Hex(bytes));
    EXPECT_EQ(spool->head(), bytes.substr(0, kSniffLength));
    EXPECT_TRUE(FileBytes(spool->file().fd()) == bytes);
  }
  EXPECT_TRUE(DirIsEmpty());
}

size_t Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Many uploads open at once, each begun fast and then slowed to a trickle (clients that
// stopped sending halfway): only a few have threads at any time, none keeps them once it
// slowed down, and each still keeps its bytes and their hash.
TEST_F(UploadSpoolTest, UploadsThatSlowDownKeepNoThreadsAndFewHaveThemAtOnce) {
  constexpr int kSpools = 24;
  constexpr size_t kFast = (2 << 20) + 123;
  const size_t before = Threads();
  std::vector<std::unique_ptr<UploadSpool>> spools;
  std::vector<std::string> bytes;
  size_t most = before;
  for (int i = 0; i < kSpools; ++i) {
    spools.push_back(NewSpool());
    ASSERT_NE(spools.back(), nullptr);
    bytes.push_back(testing::VaryingBytes(kFast + i));
    for (size_t at = 0; at < kFast; at += 256 << 10) {
      const size_t n = std::min<size_t>(256 << 10, kFast - at);
      PLUVO_ASSERT_OK(spools.back()->Write(std::string_view(bytes.back()).substr(at, n)));
      most = std::max(most, Threads());
    }
  }
  EXPECT_LE(most, before + 8) << "threads while the uploads came fast";
  EXPECT_TRUE(testsupport::Eventually([&] { return Threads() <= before; }))
      << "threads left to uploads that slowed down";
  for (int i = 0; i < kSpools; ++i) {
    SCOPED_TRACE(i);
    const std::string_view rest = std::string_view(bytes[i]).substr(kFast);
    for (char c : rest) PLUVO_ASSERT_OK(spools[i]->Write(std::string_view(&c, 1)));
    PLUVO_ASSERT_OK(spools[i]->Finish());
    EXPECT_EQ(spools[i]->sha256_hex(), crypto::Sha256Hex(bytes[i]));
    EXPECT_TRUE(FileBytes(spools[i]->file().fd()) == bytes[i]);
  }
}

TEST_F(UploadSpoolTest, AWriteErrorEndsTheSpool) {
  // A staged file open only for reading takes no bytes. A small upload learns it when it
  // finishes, one longer than the blocks in flight already while it writes.
  const std::string readonly = dir_.Join("readonly");
  ASSERT_TRUE(UniqueFd(::open(readonly.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  for (size_t size : {size_t{100}, size_t{5} << 20}) {
    SCOPED_TRACE(size);
    auto spool = UploadSpool::New(assetstorage::StagedFile(
        UniqueFd(::open(readonly.c_str(), O_RDONLY | O_CLOEXEC)), /*linkable=*/false));
    PLUVO_ASSERT_OK(spool);
    const std::string bytes = testing::VaryingBytes(size);
    Error first;
    for (size_t at = 0; at < bytes.size() && !first; at += 16 << 10) {
      first = (*spool)->Write(std::string_view(bytes).substr(at, 16 << 10));
    }
    EXPECT_EQ(static_cast<bool>(first), size > (1u << 20));
    Error finished = (*spool)->Finish();
    EXPECT_TRUE(HasErrno(finished, EBADF)) << finished.Message();
    if (first) {
      EXPECT_TRUE(HasErrno(first, EBADF)) << first.Message();
    }
  }
}

TEST_F(UploadSpoolTest, ASpoolDroppedHalfWayLeavesNothing) {
  const std::string bytes = testing::VaryingBytes(5 << 20);
  for (size_t piece : {size_t{16} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    std::unique_ptr<UploadSpool> spool = NewSpool();
    ASSERT_NE(spool, nullptr);
    for (size_t at = 0; at < bytes.size() / 2; at += piece) {
      PLUVO_ASSERT_OK(spool->Write(std::string_view(bytes).substr(at, piece)));
    }
    spool.reset();
    EXPECT_TRUE(DirIsEmpty());
  }
}

}  // namespace
}  // namespace pluvo::service::assetcatalog

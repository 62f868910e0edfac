/*
 * Checks the writer through the files it leaves on disk, using caps of a few bytes so that each
 * split can be followed by hand. The default cap, the closed state and the paths that Open refuses
 * are covered as well.
 */
#include "packages/runtime/logfile/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::runtime::logfile {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void ExpectWrite(Writer& w, std::string_view data) {
  auto [n, err] = w.Write(data);
  PLUVO_EXPECT_OK(err);
  EXPECT_EQ(n, data.size());
}

TEST(LogfileWriter, SplitsAWriteAtTheCapAndKeepsOneOlderFile) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("out.log");
  auto w = Writer::Open(path, 10);
  PLUVO_ASSERT_OK(w);
  ExpectWrite(**w, "123456");
  // 4 bytes of room: 4 go to the current file, which rotates, and 6 to the new one.
  ExpectWrite(**w, "abcdefghij");
  EXPECT_EQ(ReadFile(path + ".1"), "123456abcd");
  EXPECT_EQ(ReadFile(path), "efghij");
  // A second rotation replaces the older file; there is never a ".2".
  ExpectWrite(**w, "klmnopqrstuvwxyz");
  // This write rotates twice: "klmn" fills the current file to "efghijklmn", which moves to ".1";
  // the next ten letters fill a new file, which replaces it; "yz" remains. "efghijklmn" is gone.
  EXPECT_EQ(ReadFile(path + ".1"), "opqrstuvwx");
  EXPECT_EQ(ReadFile(path), "yz");
  EXPECT_FALSE(fs::exists(path + ".2"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file checked here was created by a rotation, not by Open, and must have the same mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  PLUVO_ASSERT_OK((*w)->Close());
  PLUVO_EXPECT_OK((*w)->Close());
  auto [n, err] = (*w)->Write("late");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.SameAs(ErrClosed())) << err.Message();
}

TEST(LogfileWriter, AnOversizedFileKeepsItsTailAndRotatesAtTheFirstWrite) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("big.log");
  std::ofstream(path) << "0123456789ABCDEF";
  auto w = Writer::Open(path, 6);
  PLUVO_ASSERT_OK(w);
  EXPECT_EQ(ReadFile(path), "ABCDEF");
  // The kept tail is exactly as long as the cap, so there is no room left and a single byte is
  // enough to rotate.
  ExpectWrite(**w, "x");
  EXPECT_EQ(ReadFile(path + ".1"), "ABCDEF");
  EXPECT_EQ(ReadFile(path), "x");
}

TEST(LogfileWriter, CapOfZeroMeansEightMebibytes) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("default.log");
  auto w = Writer::Open(path, 0);
  PLUVO_ASSERT_OK(w);
  ExpectWrite(**w, std::string(8388608, 'a'));
  // Filling the file to the very last byte does not rotate it; the one byte after that does.
  EXPECT_FALSE(fs::exists(path + ".1"));
  ExpectWrite(**w, "b");
  EXPECT_EQ(fs::file_size(path + ".1"), 8388608u);
  EXPECT_EQ(ReadFile(path), "b");
}

TEST(LogfileWriter, RefusesALinkedFileAndAMissingDirectory) {
  testsupport::TempDir dir;
  std::ofstream(dir.Join("real.log")) << "";
  fs::create_symlink(dir.Join("real.log"), dir.Join("link.log"));
  // Open resolves the directory before it checks the file, so the message holds the canonical
  // path, which can differ from dir.path().
  const std::string canonical = fs::canonical(dir.path());
  auto linked = Writer::Open(dir.Join("link.log"), 10);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().Message(), "path contains a symbolic link: " + canonical + "/link.log");
  EXPECT_FALSE(Writer::Open(dir.Join("missing/x.log"), 10).ok());
}

}  // namespace
}  // namespace pluvo::runtime::logfile

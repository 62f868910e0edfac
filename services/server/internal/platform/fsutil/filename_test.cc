/*
 * Runs both name cleaners over tables of inputs and expected names. Inputs with a NUL inside are
 * built with an explicit length, since a plain literal would end at the NUL.
 */
#include "services/server/internal/platform/fsutil/filename.h"

#include <gtest/gtest.h>

namespace pluvo::platform::fsutil {
namespace {

// Control characters go before the check for dots, so a NUL between two dots leaves ".." and gives
// an empty name. A leading dot is kept here, as in ".hidden".
TEST(FilenameTest, SafeFilename) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"../a:b?.png", "a-b-.png"},
      {"dir/", "dir"},
      {"a/b/c.txt", "c.txt"},
      {"  spaced name.md  ", "spaced name.md"},
      {"x\\y|z\"<>*.txt", "x-y-z----.txt"},
      {"视频 01.mp4", "视频 01.mp4"},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
      // Nothing usable left.
      {"", ""},
      {".", ""},
      {"/", ""},
      {"///", ""},
      {"   ", ""},
      {"..", ""},
      {"...", ""},
      {" .. ", ""},
      {"a/..", ""},
      {"a/../", ""},
      // Control characters are dropped, so no NUL reaches a system call.
      {std::string("evil\0.sh", 8), "evil.sh"},
      {"line\nbreak\t.txt", "linebreak.txt"},
      {"bell\a\x7f.txt", "bell.txt"},
      {"c1\xc2\x85.txt", "c1.txt"},
      {std::string("\0\0", 2), ""},
      {std::string(".\0.", 3), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFilename(c.in), c.want) << c.in;
}

// Dots and blanks are trimmed in turns until the length stays the same: ". .x. ." becomes " .x. "
// and then "x". Segments are trimmed before the test for ".", so "a/ . /b" loses its middle one.
TEST(FilenameTest, CleanRelativeFilename) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a/b/../c", "a/b/c"},
      {"../../x", "x"},
      {".hidden/x.md", "hidden/x.md"},
      {" notes / draft .md ", "notes/draft .md"},
      {"a//b/./c", "a/b/c"},
      {"a:b/c?d", "a-b/c-d"},
      {"..secret..", "secret"},
      {"a/ . /b", "a/b"},
      {". .x. .", "x"},
      {"dir/", "dir"},
      {"/abs/path.md", "abs/path.md"},
      {std::string("a\0b/c", 5), "ab/c"},
      // Nothing left.
      {"", "untitled.md"},
      {"   ", "untitled.md"},
      {"...", "untitled.md"},
      {"///", "untitled.md"},
      {"../..", "untitled.md"},
      {" . / .. /", "untitled.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRelativeFilename(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pluvo::platform::fsutil

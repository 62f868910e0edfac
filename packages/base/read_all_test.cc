#include "packages/base/read_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/write_all.h"

namespace pluvo {
namespace {

// A pipe holding text whose writing end is closed, so that a read reaches its end.
int PipeOf(const std::string& text) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  if (WriteAll(fds[1], text) != 0) return -1;
  ::close(fds[1]);
  return fds[0];
}

TEST(ReadAllTest, ReadsToTheEndWithinItsBound) {
  const std::string large(200 * 1024, 'x');  // more than one read's buffer
  const struct {
    const char* name;
    std::string text;
    size_t max;
    int code;
    size_t kept;
  } cases[] = {
      {"empty", "", 10, 0, 0},
      {"at the bound", "0123456789", 10, 0, 10},
      {"past the bound", "0123456789a", 10, EFBIG, 11},
      {"unbounded, several reads", large, std::string::npos, 0, large.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large text does not fit a pipe's buffer: it goes through a file instead.
    char path[] = "/tmp/read-all-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    ASSERT_EQ(WriteAll(file, c.text), 0);
    ASSERT_EQ(::lseek(file, 0, SEEK_SET), 0);
    std::string out;
    EXPECT_EQ(ReadAll(file, &out, c.max), c.code);
    EXPECT_EQ(out.size(), c.kept);
    EXPECT_EQ(out, c.text.substr(0, c.kept));
    ::close(file);
  }
  const int pipe = PipeOf("piped");
  ASSERT_GE(pipe, 0);
  std::string piped;
  EXPECT_EQ(ReadAll(pipe, &piped), 0);
  EXPECT_EQ(piped, "piped");
  ::close(pipe);
  std::string none;
  EXPECT_EQ(ReadAll(-1, &none), EBADF);
}

}  // namespace
}  // namespace pluvo

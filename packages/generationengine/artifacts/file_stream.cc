/*
 * Serves an open file as a byte stream that owns the descriptor; reads continue from its current
 * offset, and zero bytes mean the end.
 */
#include "packages/generationengine/artifacts/file_stream.h"

#include <unistd.h>

#include <cerrno>

#include "packages/base/sys_error.h"

namespace pluvo::generationengine::artifacts::internal {
namespace {

class FdStream final : public ByteStream {
 public:
  explicit FdStream(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // An empty descriptor gives EBADF without a system call.
    if (!fd_) return SysError("read", "artifact", EBADF);
    for (;;) {
      ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that arrives before any data only repeats the read.
      if (errno != EINTR) return SysError("read", "artifact", errno);
    }
  }

  Error Close() override {
    if (fd_.Close() != 0) return SysError("close", "artifact", errno);
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::unique_ptr<ByteStream> FileStream(UniqueFd fd) {
  return std::make_unique<FdStream>(std::move(fd));
}

}  // namespace pluvo::generationengine::artifacts::internal

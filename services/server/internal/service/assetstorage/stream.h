// The byte streams assets move through: a Reader gives bytes in order, a ReadSeeker can
// start again (uploads that are retried or signed), a ReadCloser is a stream handed to a
// caller who closes it. StringReader and FileReader are the two sources callers have.
//
//   assetstorage::StringReader body("bytes");
//   PLUVO_TRY(store.Put(ctx, object, body, 5, "text/plain"));
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<assetstorage::ReadCloser> in, store.Open(ctx, object));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::assetstorage {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to size bytes into buffer; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

class ReadSeeker : public Reader {
 public:
  // Moves to offset bytes from the start.
  [[nodiscard]] virtual Error Seek(int64_t offset) = 0;
};

class ReadCloser : public Reader {
 public:
  // Releases the stream; reading after Close fails.
  [[nodiscard]] virtual Error Close() = 0;
};

class StringReader final : public ReadSeeker {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  Error Seek(int64_t offset) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads an open file from its current offset; owns the descriptor.
class FileReader final : public ReadSeeker {
 public:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  Error Seek(int64_t offset) override;

 private:
  UniqueFd fd_;
};

}  // namespace pluvo::service::assetstorage

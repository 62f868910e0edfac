// ReceivedUpload: an upload's bytes in a private temporary file, hashed on the way in, so
// that the stream is read once and memory stays bounded whatever its size. The file is
// removed when the object goes.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ReceivedUpload> file,
//                          ReceiveUpload(ctx, body, ".png", kMaxUploadBytes + 1));
//   if (file->size > kMaxUploadBytes) return ...;
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetcatalog {

class ReceivedUpload {
 public:
  explicit ReceivedUpload(std::string path) : path_(std::move(path)) {}
  ReceivedUpload(const ReceivedUpload&) = delete;
  ReceivedUpload& operator=(const ReceivedUpload&) = delete;
  ~ReceivedUpload();

  const std::string& path() const { return path_; }

  int64_t size = 0;
  std::string sha256_hex;  // of the bytes read
  std::string head;        // the first bytes, for sniffing the type

 private:
  std::string path_;
};

// Copies at most max_bytes of body into a new file "pluvo-upload-*" + extension in the
// system temporary directory while hashing them, through a reader that stops once ctx
// ends, then flushes and closes the file (their errors joined). A caller that needs to
// see an excess reads one byte more than it accepts.
[[nodiscard]] Result<std::unique_ptr<ReceivedUpload>> ReceiveUpload(const Context& ctx,
                                                                    assetstorage::Reader& body,
                                                                    std::string_view extension,
                                                                    int64_t max_bytes);

}  // namespace pluvo::service::assetcatalog

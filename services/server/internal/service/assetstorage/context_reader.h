// A reader that stops once its context ends: every read checks the context first, so a
// long copy notices a cancelled request or a passed deadline at the next chunk.
//
//   assetstorage::ContextReader in(ctx, body);
//   PLUVO_ASSIGN_OR_RETURN(int64_t copied, assetstorage::CopyToFile(in, fd.get(), limit));
#pragma once

#include <cstdint>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "services/server/internal/service/assetstorage/stream.h"

namespace pluvo::service::assetstorage {

class ContextReader final : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& in) : ctx_(ctx), in_(in) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  Context ctx_;
  Reader& in_;
};

// Copies from in to the file descriptor until the end of in or until limit bytes were
// copied, whichever comes first; the number of bytes copied, or the first read or write
// error.
[[nodiscard]] Result<int64_t> CopyToFile(Reader& in, int fd, int64_t limit);

}  // namespace pluvo::service::assetstorage

// Byte streams over open files and a wrapper that stops reading once a context has ended.
// Internal to the artifact store.
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/unique_fd.h"
#include "packages/generationengine/providers.h"

namespace pluvo::generationengine::artifacts::internal {

// Reads the file from where its offset stands; Close closes the descriptor.
std::unique_ptr<ByteStream> FileStream(UniqueFd fd);

// Reads of `in` that give the context's error instead once ctx has ended; `in` stays
// the caller's.
class ContextReader {
 public:
  ContextReader(const Context& ctx, ByteStream& in) : ctx_(ctx), in_(in) {}
  Result<size_t> Read(char* buffer, size_t size) {
    if (ctx_.Done()) return ctx_.Err();
    return in_.Read(buffer, size);
  }

 private:
  const Context& ctx_;
  ByteStream& in_;
};

}  // namespace pluvo::generationengine::artifacts::internal

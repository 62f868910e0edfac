// ArtifactReader: how generation results that point into the artifact store are read back.
// The store implements it; the result handling depends only on this interface.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> in, reader.Read(ctx, asset));
//   Copy(*in, out);
//   PLUVO_TRY(in->Close());
#pragma once

#include <memory>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/generationengine/providers.h"
#include "packages/generationengine/records.h"

namespace pluvo::generationengine::artifacts {

class ArtifactReader {
 public:
  virtual ~ArtifactReader() = default;
  // The verified content of a "generation-artifact://" asset, positioned at its start; the
  // caller closes it.
  virtual Result<std::unique_ptr<ByteStream>> Read(const Context& ctx, const Asset& asset) = 0;
};

}  // namespace pluvo::generationengine::artifacts

// The library's side of the asset host services, implemented by the application: which
// records plug-in code may stage and whether it may import is decided there; the session
// only checks the shape of the request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::plugintoolhost {

class AssetHost {
 public:
  virtual ~AssetHost() = default;

  // Adds the file at source_path (below the call's temporary directory) to the library
  // and gives the new asset's id.
  [[nodiscard]] virtual Result<std::string> Import(
      const Context& ctx, std::string_view project_id, std::string_view call_temp_dir,
      std::string_view source_path, std::string_view source_identity, std::string_view filename,
      std::string_view operation_id, int64_t max_bytes) = 0;

  // Copies the library record's file to target_path, created exclusively, of at most
  // max_bytes bytes.
  [[nodiscard]] virtual Error Stage(const Context& ctx, std::string_view project_id,
                                    std::string_view scope, std::string_view asset_id,
                                    std::string_view kind, std::string_view target_path,
                                    int64_t max_bytes) = 0;
};

}  // namespace pluvo::service::plugintoolhost

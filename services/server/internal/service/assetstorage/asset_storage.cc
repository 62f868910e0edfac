#include "services/server/internal/service/assetstorage/asset_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/sys_error.h"

namespace pluvo::service::assetstorage {

Result<StagedFile> AssetStorage::Stage() const { return NewTemporaryStagedFile(); }

Error AssetStorage::PutStaged(const Context& ctx, const domain::AssetObject& object,
                              StagedFile& file, int64_t size, std::string_view content_type) const {
  // A descriptor of its own, so that the reader can close it and the staged file stays.
  UniqueFd copy(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return SysError("dup", "staged asset file", errno);
  FileReader body(std::move(copy));
  PLUVO_TRY(body.Seek(0));
  return Put(ctx, object, body, size, content_type);
}

}  // namespace pluvo::service::assetstorage

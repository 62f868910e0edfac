#include "services/server/internal/service/plugintoolhost/host_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"

namespace pluvo::service::plugintoolhost {

MediaResolver SystemMediaTools(std::string dir) {
  return [dir = std::move(dir)](const Context& ctx, std::string_view name) -> Result<MediaTool> {
    if (name != "ffmpeg" && name != "ffprobe") return Error("unknown media command");
    if (Error err = ctx.Err()) return err;
    std::string path = filepath::Join(dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK)) {
      return Errorf("%s binary was not found in %s", name, dir);
    }
    return MediaTool{.ctx = ctx, .path = std::move(path), .release = [] {}};
  };
}

}  // namespace pluvo::service::plugintoolhost

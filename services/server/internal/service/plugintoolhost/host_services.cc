/*
 * Adapts shared service objects to the plain callables a session uses. Each wrapper keeps its
 * service alive through a captured shared_ptr, and a null service becomes an empty callable that
 * callers can test for. SystemMediaTools puts a lookup in one directory behind the same wrapper.
 */
#include "services/server/internal/service/plugintoolhost/host_services.h"

#include <sys/stat.h>
#include <unistd.h>

#include "packages/base/filepath.h"
#include "packages/base/format.h"

namespace pluvo::service::plugintoolhost {

namespace {

class PlatformMediaTools : public RuntimeTools {
 public:
  explicit PlatformMediaTools(std::string dir) : dir_(std::move(dir)) {}

  Result<MediaTool> AcquireMediaTool(const Context& ctx, std::string_view name) override {
    if (name != "ffmpeg" && name != "ffprobe") return Error("unknown media command");
    if (Error err = ctx.Err()) return err;
    std::string path = filepath::Join(dir_, name);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file is accepted, while a
    // directory is not.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK)) {
      return Errorf("%s binary was not found in %s", name, dir_);
    }
    // The release does nothing but is set, so callers can call it without a test.
    return MediaTool{.ctx = ctx, .path = std::move(path), .release = [] {}};
  }

 private:
  std::string dir_;
};

}  // namespace

MediaResolver MediaResolverOf(std::shared_ptr<RuntimeTools> tools) {
  // Wrapping null would give a callable that tests as set and then dereferences null.
  if (!tools) return nullptr;
  return [tools = std::move(tools)](const Context& ctx, std::string_view name) {
    return tools->AcquireMediaTool(ctx, name);
  };
}

RuntimeFactory RuntimeFactoryOf(std::shared_ptr<PluginRuntimeCalls> runtime) {
  if (!runtime) return nullptr;
  return [runtime = std::move(runtime)](const Context& ctx, std::string_view plugin_id,
                                        std::string_view work_dir, std::string_view temp) {
    return runtime->OpenPluginRuntimeCall(ctx, plugin_id, work_dir, temp);
  };
}

MediaResolver SystemMediaTools(std::string dir) {
  return MediaResolverOf(std::make_shared<PlatformMediaTools>(std::move(dir)));
}

}  // namespace pluvo::service::plugintoolhost

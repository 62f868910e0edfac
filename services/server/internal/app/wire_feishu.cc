// Module http: the Feishu bridge over the workspace's Feishu store, the app settings, the
// credential store and the workspace registry. Its loop is the first the workers start.
#include <memory>
#include <string>

#include "packages/base/env.h"
#include "packages/base/log.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/platform/feishu/client.h"
#include "services/server/internal/repository/projects/models.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/credentials/service.h"
#include "services/server/internal/service/feishu/service.h"

namespace pluvo::app {
namespace {

constexpr std::string_view kFeishuOpenBaseEnv = "QUORVEL_FEISHU_OPEN_BASE_URL";

// A loopback open-platform address for local test servers; anything else is ignored with a
// warning, so that the app secret never goes to a host other than Feishu's own.
std::string FeishuOpenBaseURL() {
  const std::string raw = strings::TrimSpaceCopy(Getenv(kFeishuOpenBaseEnv));
  if (raw.empty()) return "";
  Result<URL> url = ParseURL(raw);
  std::string host = url.ok() ? url->host : "";
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']') == std::string::npos) {
    host = host.substr(0, colon);
  }
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https") || !loopback ||
      url->user.has_value()) {
    Log().Warn("ignoring a Feishu open platform address that is not on loopback",
               {{"variable", std::string(kFeishuOpenBaseEnv)}});
    return "";
  }
  return raw;
}

}  // namespace

Error ApplicationAssembly::WireFeishu() {
  if (!workspace_repos.feishu) return Error();
  service::feishu::Dependencies deps;
  deps.store = workspace_repos.feishu;
  if (std::shared_ptr<repository::settings::AppSettingRepository> settings =
          settings_repos.app_settings) {
    deps.get_setting = [settings](std::string_view key) { return settings->GetAppSetting(key); };
    deps.set_setting = [settings](std::string_view key, std::string_view value) {
      return settings->SetAppSetting(key, value);
    };
  }
  if (std::shared_ptr<service::credentials::Service> store = credentials) {
    deps.get_credential = [store](std::string_view ref) -> Result<std::string> {
      PLUVO_ASSIGN_OR_RETURN(service::settings::StoredCredential got, store->Get(ref));
      return got.value;
    };
    deps.set_credential = [store](std::string_view ref, std::string_view secret) {
      return store->Set(ref, secret);
    };
    deps.clear_credential = [store](std::string_view ref) { return store->Clear(ref); };
  }
  if (const std::string base = FeishuOpenBaseURL(); !base.empty()) {
    deps.factory = [base](const std::string& app_id, const std::string& secret) {
      return platform::feishu::New(app_id, secret, {.base_url = base});
    };
  }
  deps.workspace_dir = workspace_paths.root;
  std::shared_ptr<repository::projects::WorkspaceRepository> registry = workspace_repos.workspace;
  deps.project_active = [registry](const std::string& id) {
    if (!registry) return false;
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    return p.ok() && p->status == "active" &&
           p->storage_mode == repository::projects::kStorageModeDocumentDB;
  };
  deps.project_name = [registry](const std::string& id) {
    if (!registry) return id;
    Result<repository::projects::WorkspaceProjectModel> p = registry->GetProject(Context(), id);
    return p.ok() ? p->name : id;
  };
  PLUVO_ASSIGN_OR_RETURN(feishu, service::feishu::Service::New(std::move(deps)));
  return Error();
}

}  // namespace pluvo::app

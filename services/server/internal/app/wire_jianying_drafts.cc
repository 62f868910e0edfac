// The JianYing export of episodes, part of the assets module once the media facade exists.
// It belongs to the generation module, which builds it over the same services once that
// module is assembled; until then the settings service it reads the drafts root from is
// one over the settings database's app settings, without credentials.
#include <memory>
#include <utility>

#include "packages/jianyingdraft/ffprobe_reader.h"
#include "services/server/internal/app/assembly.h"
#include "services/server/internal/repository/projects/document_record_repository.h"
#include "services/server/internal/repository/settings/app_setting_repository.h"
#include "services/server/internal/service/documents/episode_timelines.h"
#include "services/server/internal/service/jianyingdraft/facade_stores.h"
#include "services/server/internal/service/jianyingdraft/service.h"
#include "services/server/internal/service/media/media_assets.h"
#include "services/server/internal/service/settings/app_setting_store.h"
#include "services/server/internal/service/settings/settings.h"

namespace pluvo::app {

Error ApplicationAssembly::WireJianyingDrafts(const Context&, const kernel::ModuleContext&) {
  namespace drafts = service::jianyingdraft;
  if (!media_assets || !workspace_state || !workspace_state->Documents() || !databases ||
      !databases->workspace_db) {
    return Error();
  }
  auto timelines = std::make_shared<const service::documents::EpisodeTimelines>(
      workspace_state->Documents(),
      std::make_shared<repository::projects::DocumentRecordRepository>(databases->workspace_db));
  // Without a settings database the store is missing and the export answers 503.
  std::shared_ptr<service::settings::AppSettingStore> app_settings;
  if (settings_repos.app_settings) {
    app_settings = std::make_shared<
        service::settings::AppSettingStoreOver<repository::settings::AppSettingRepository>>(
        settings_repos.app_settings);
  }
  auto settings = std::make_shared<const service::settings::Settings>(nullptr, app_settings);
  jianying_drafts = drafts::NewService(
      drafts::NewEpisodeTimelineStore(std::move(timelines)),
      drafts::NewMediaAssetsStore(media_assets), drafts::NewSettingsServiceStore(settings),
      std::make_shared<const ::pluvo::jianyingdraft::FFProbeReader>("", media_assets->FfmpegDir()));
  return Error();
}

}  // namespace pluvo::app

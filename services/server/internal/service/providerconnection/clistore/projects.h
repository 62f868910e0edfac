// Projects: which remote canvas a studio project is bound to for a remote account, kept per
// CLI plug-in in the app setting its binding declaration names. Stored data this build
// cannot read is left as it is and every call fails until it is repaired.
//
//   clistore::Projects projects(settings, binding);
//   PLUVO_TRY(projects.Put(ctx, {.account_key = "u-1", .project_key = "p1", .canvas_id = "c9"}));
//   PLUVO_ASSIGN_OR_RETURN(generationengine::FoundProjectBinding found,
//                          projects.Get(ctx, "u-1", "p1"));
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/pluginrpc/manifest.h"
#include "packages/generationengine/providers.h"
#include "services/server/internal/service/settings/app_setting_store.h"

namespace pluvo::service::providerconnection::clistore {

inline constexpr size_t kMaxDocumentBytes = 1048576;

const Error& ErrProjectStorageUnavailable();  // "项目存储暂不可用 / Project storage unavailable"
const Error& ErrUnsupportedProjectRecords();  // "... original data is preserved"
const Error& ErrUnsupportedLegacyBindings();  // historical bindings, "... preserved"
const Error& ErrInvalidProjectBinding();      // "项目绑定无效 / Invalid project binding"
const Error& ErrProjectBoundElsewhere();      // "... bound to a different canvas"
const Error& ErrProjectStorageLimit();        // "... storage limit exceeded"

// The app settings the documents live in.
using ProjectSettingStore = ::pluvo::service::settings::AppSettingStore;

class Projects final : public generationengine::ProjectStore {
 public:
  Projects(std::shared_ptr<ProjectSettingStore> settings,
           generationengine::pluginrpc::CLIBinding binding);

  Result<generationengine::FoundProjectBinding> Get(const Context& ctx,
                                                    const std::string& account_key,
                                                    const std::string& project_key) override;
  Error Put(const Context& ctx, const generationengine::ProjectBinding& binding) override;

 private:
  struct Document;
  Result<Document> LoadLocked();
  Result<bool> HasLegacyBinding(std::string_view project_key);
  bool Valid(const generationengine::ProjectBinding& binding) const;

  std::mutex mu_;
  std::shared_ptr<ProjectSettingStore> settings_;
  generationengine::pluginrpc::CLIBinding binding_;
};

}  // namespace pluvo::service::providerconnection::clistore

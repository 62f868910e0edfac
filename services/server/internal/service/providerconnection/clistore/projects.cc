/*
 * Stores the project bindings of one CLI plug-in as a single JSON document in one app setting,
 * which is parsed and checked again on each call instead of being cached. Get and Put both take
 * the mutex, check the context and then load through LoadLocked, so a load, its change and its
 * save form one step. Put appends records and does not alter or drop existing ones. When Get finds
 * no record, it consults the older document under the legacy key, which this code reads but does
 * not write.
 */
#include "services/server/internal/service/providerconnection/clistore/projects.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/generationengine/errors.h"

namespace pluvo::service::providerconnection::clistore {

const Error& ErrProjectStorageUnavailable() {
  static const Error err = Sentinel("项目存储暂不可用 / Project storage unavailable");
  return err;
}
const Error& ErrUnsupportedProjectRecords() {
  static const Error err = Sentinel(
      "项目记录格式不受支持，原数据已保留 / Unsupported project records; original data is "
      "preserved");
  return err;
}
const Error& ErrUnsupportedLegacyBindings() {
  static const Error err = Sentinel(
      "旧项目绑定格式不受支持，原数据已保留 / Unsupported historical project bindings; original "
      "data is preserved");
  return err;
}
const Error& ErrInvalidProjectBinding() {
  static const Error err = Sentinel("项目绑定无效 / Invalid project binding");
  return err;
}
const Error& ErrProjectBoundElsewhere() {
  static const Error err =
      Sentinel("项目已绑定其他画布，不能自动替换 / Project is bound to a different canvas");
  return err;
}
const Error& ErrProjectStorageLimit() {
  static const Error err =
      Sentinel("项目绑定超过存储限制 / Project binding storage limit exceeded");
  return err;
}

namespace {

// The optional list tells an absent or null one from an empty one: {"version":1,"bindings":[]}
// loads as no bindings, while {"version":1} is refused.
struct StoredDocument {
  int64_t version = 0;
  std::optional<std::vector<generationengine::ProjectBinding>> bindings;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("version", &StoredDocument::version),
                      json::Field("bindings", &StoredDocument::bindings));
};

// An entry of the older document names no account, so it cannot be turned into a ProjectBinding.
// Just project_id is read; the other fields describe the rest of the entry's accepted shape.
struct LegacyBinding {
  std::string internal_project_id;
  std::optional<std::string> internal_project_name;
  std::string project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("internalProjectId", &LegacyBinding::internal_project_id),
      json::Field("internalProjectName", &LegacyBinding::internal_project_name, json::kOmitEmpty),
      json::Field("projectId", &LegacyBinding::project_id),
      json::Field("projectName", &LegacyBinding::project_name, json::kOmitEmpty),
      json::Field("createdAt", &LegacyBinding::created_at, json::kOmitEmpty),
      json::Field("updatedAt", &LegacyBinding::updated_at, json::kOmitEmpty));
};

struct LegacyDocument {
  std::optional<std::map<std::string, LegacyBinding>> bindings;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("bindings", &LegacyDocument::bindings));
};

}  // namespace

struct Projects::Document {
  std::vector<generationengine::ProjectBinding> bindings;
};

Projects::Projects(std::shared_ptr<ProjectSettingStore> settings,
                   generationengine::pluginrpc::CLIBinding binding)
    : settings_(std::move(settings)), binding_(std::move(binding)) {}

// Without rules no binding counts as valid: Put then refuses its input, and a stored document with
// at least one record fails to load.
bool Projects::Valid(const generationengine::ProjectBinding& binding) const {
  return binding_.rules && binding_.rules->ValidProject(binding);
}

// The caller must hold mu_, because Put writes back the list it got from here.
Result<Projects::Document> Projects::LoadLocked() {
  if (!settings_) return ErrProjectStorageUnavailable();
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw, settings_->GetAppSetting(binding_.key));
  Document doc;
  // An unset or empty setting is a fresh start, not an error, so the first Put creates the
  // document.
  if (!raw || raw->empty()) return doc;
  if (raw->size() > kMaxDocumentBytes) return ErrUnsupportedProjectRecords();
  StoredDocument stored;
  if (json::UnmarshalComplete(*raw, &stored) || stored.version != 1 || !stored.bindings) {
    return ErrUnsupportedProjectRecords();
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const generationengine::ProjectBinding& b : *stored.bindings) {
    // One invalid record or repeated (account, project) pair refuses the whole document. Skipping
    // the record instead would let the next Put save the list without it and lose it.
    if (!Valid(b) || !seen.emplace(b.account_key, b.project_key).second) {
      return ErrUnsupportedProjectRecords();
    }
  }
  doc.bindings = std::move(*stored.bindings);
  return doc;
}

// Says whether the older document names a remote project for this key. The key is trimmed first,
// so " proj-old " finds "proj-old", whereas Get compares current records exactly.
Result<bool> Projects::HasLegacyBinding(std::string_view project_key) {
  std::string key = strings::TrimSpaceCopy(project_key);
  if (binding_.legacy_key.empty() || !settings_ || key.empty()) return false;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> raw,
                         settings_->GetAppSetting(binding_.legacy_key));
  if (!raw || strings::TrimSpace(*raw).empty()) return false;
  if (raw->size() > kMaxDocumentBytes) return ErrUnsupportedLegacyBindings();
  LegacyDocument legacy;
  if (json::UnmarshalComplete(*raw, &legacy) || !legacy.bindings) {
    return ErrUnsupportedLegacyBindings();
  }
  auto it = legacy.bindings->find(key);
  // An entry whose projectId is blank counts as not bound.
  return it != legacy.bindings->end() && !strings::TrimSpace(it->second.project_id).empty();
}

Result<generationengine::FoundProjectBinding> Projects::Get(const Context& ctx,
                                                            const std::string& account_key,
                                                            const std::string& project_key) {
  std::lock_guard lock(mu_);
  // Checked after the lock is taken, so a context that ended while waiting stops the call before
  // storage is read.
  PLUVO_TRY(ctx.Err());
  PLUVO_ASSIGN_OR_RETURN(Document doc, LoadLocked());
  for (const generationengine::ProjectBinding& b : doc.bindings) {
    if (b.account_key == account_key && b.project_key == project_key) {
      return generationengine::FoundProjectBinding{.binding = b, .found = true};
    }
  }
  // Consulted last, so a project already bound for this account is returned even if the older
  // document is unreadable.
  PLUVO_ASSIGN_OR_RETURN(bool legacy, HasLegacyBinding(project_key));
  if (legacy) return generationengine::ErrProjectBindingNoAccount();
  return generationengine::FoundProjectBinding{};
}

Error Projects::Put(const Context& ctx, const generationengine::ProjectBinding& binding) {
  std::lock_guard lock(mu_);
  PLUVO_TRY(ctx.Err());
  if (!Valid(binding)) return ErrInvalidProjectBinding();
  PLUVO_ASSIGN_OR_RETURN(Document doc, LoadLocked());
  for (const generationengine::ProjectBinding& b : doc.bindings) {
    if (b.account_key == binding.account_key && b.project_key == binding.project_key) {
      // Repeating a stored binding succeeds without a write; a differing one, such as canvas c11
      // over c10, is refused.
      return b == binding ? Error() : ErrProjectBoundElsewhere();
    }
  }
  doc.bindings.push_back(binding);
  StoredDocument out{.version = 1, .bindings = std::move(doc.bindings)};
  std::string encoded = json::Marshal(out);
  // Uses the same limit as LoadLocked, so a document too large to load again is not written.
  if (encoded.size() > kMaxDocumentBytes) return ErrProjectStorageLimit();
  return settings_->SetAppSetting(binding_.key, encoded);
}

}  // namespace pluvo::service::providerconnection::clistore

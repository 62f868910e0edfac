#include "packages/runtime/catalog/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/read_all.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"
#include "packages/runtime/install/pipeline.h"
#include "packages/runtime/records/projects.h"
#include "packages/runtime/records/sources.h"

namespace pluvo::runtime::catalog {
namespace {

Result<std::string> ReadWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  if (int code = ReadAll(fd.get(), &out)) return SysError("read", path, code);
  return out;
}

// A read failure as it is; a JSON failure names the file within the catalog.
template <typename T>
Error DecodeCatalogJSON(std::string_view root, const std::string& path, T* out) {
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, ReadWhole(filepath::Join(root, path)));
  if (Error err = json::UnmarshalComplete(bytes, out, {.allow_unknown_fields = true})) {
    return Errorf("decode %s: %w", path, err);
  }
  return Error();
}

// Names of the directories at the root, in name order; plain files and links are passed
// over.
Result<std::vector<std::string>> EntryDirectories(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return SysError("open", root, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat(filepath::Join(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(name);
    }
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return SysError("readdir", root, err);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::vector<Definition>> LoadCatalog(std::string_view dir) {
  std::vector<Definition> defs;
  if (dir.empty()) return defs;
  const std::string root(dir);
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, EntryDirectories(root));
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : names) {
    Definition def;
    PLUVO_TRY(DecodeCatalogJSON(root, name + "/project.json", &def));
    PLUVO_TRY(DecodeCatalogJSON(root, name + "/adapter.json", &def.adapter));
    if (def.kind.empty()) def.kind = std::string(kKindService);
    if (def.id != name) return Errorf("catalog directory %q declares id %q", name, def.id);
    if (!seen.insert(def.id).second) return Errorf("duplicate catalog project %q", def.id);
    if (Error err = ValidateDefinition(def)) return Errorf("catalog project %q: %w", name, err);
    def.source = root;
    defs.push_back(std::move(def));
  }
  std::sort(defs.begin(), defs.end(),
            [](const Definition& a, const Definition& b) { return a.id < b.id; });
  return defs;
}

Error ValidateDefinition(const Definition& def) {
  if (!handle::IsIdentifier(def.id) || !handle::IsIdentifier(def.runtime_project_id)) {
    return Error("ids are invalid");
  }
  if (strings::TrimSpace(def.name).empty() || strings::TrimSpace(def.version).empty()) {
    return Error("name and version are required");
  }
  if (strings::TrimSpace(def.repository).empty()) return Error("repository is required");
  if (def.kind == kKindService) {
    if (!handle::IsIdentifier(def.primary_service)) return Error("primary service is invalid");
    if (!def.adapter.services.contains(def.primary_service)) {
      return Errorf("primary service %q is not declared by adapter", def.primary_service);
    }
    if (!def.entry_action.empty()) {
      return Error("service catalog projects cannot declare entry action");
    }
  } else if (def.kind == kKindStdioTool) {
    if (!def.primary_service.empty()) {
      return Error("stdio tool catalog projects cannot declare primary service");
    }
    if (!handle::IsIdentifier(def.entry_action)) return Error("entry action is invalid");
    if (!def.adapter.actions.contains(def.entry_action)) {
      return Errorf("entry action %q is not declared by adapter", def.entry_action);
    }
    if (!def.adapter.services.empty()) {
      return Error("stdio tool catalog projects cannot declare services");
    }
  } else {
    return Errorf("catalog project kind %q is unsupported", def.kind);
  }
  PLUVO_TRY(records::ValidateCatalogDataDirectories(def.data_directories));
  return install::ValidateRepositoryRequest({.id = def.runtime_project_id,
                                             .repository = def.repository,
                                             .ref = def.ref,
                                             .environment = def.environment,
                                             .tools = def.tools,
                                             .install = def.install,
                                             .adapter = def.adapter,
                                             .catalog_id = def.id,
                                             .catalog_version = def.version});
}

std::string NormalizeCatalogSource(std::string_view repository) {
  std::string out = strings::ToLowerASCII(strings::TrimSpace(repository));
  if (out.ends_with('/')) out.pop_back();
  if (out.size() > 3 && out.ends_with(".git")) out.resize(out.size() - 4);
  return out;
}

Catalog::Catalog(std::vector<Definition> definitions) : definitions_(std::move(definitions)) {}

Result<Definition> Catalog::Find(std::string_view id) const {
  const std::string_view want = strings::TrimSpace(id);
  std::shared_lock lock(mu_);
  for (const Definition& def : definitions_) {
    if (def.id == want) return def;
  }
  return handle::ErrNotFound();
}

std::vector<Definition> Catalog::Snapshot() const {
  std::shared_lock lock(mu_);
  return definitions_;
}

void Catalog::Replace(std::vector<Definition> definitions) {
  std::unique_lock lock(mu_);
  definitions_.swap(definitions);
  lock.unlock();  // the old list goes without the lock
}

Error Catalog::Update(const std::function<Error(std::vector<Definition>&)>& change) {
  std::unique_lock lock(mu_);
  std::vector<Definition> next = definitions_;
  PLUVO_TRY(change(next));
  definitions_.swap(next);
  lock.unlock();  // the old list goes without the lock
  return Error();
}

bool OwnsProject(const Definition& def, std::string_view catalog_id, std::string_view repository) {
  if (catalog_id == def.id) return true;
  return catalog_id.empty() &&
         NormalizeCatalogSource(repository) == NormalizeCatalogSource(def.repository);
}

Result<std::vector<CatalogProject>> ListCatalogProjects(handle::Runtime& rt, const Catalog& catalog,
                                                        const Context& ctx) {
  std::vector<CatalogProject> out;
  for (const Definition& def : catalog.Snapshot()) {
    CatalogProject item{.id = def.id,
                        .runtime_project_id = def.runtime_project_id,
                        .name = def.name,
                        .description = def.description,
                        .category = def.category,
                        .version = def.version,
                        .kind = def.kind,
                        .primary_service = def.primary_service,
                        .entry_action = def.entry_action,
                        .open_path = def.open_path,
                        .documentation_url = def.documentation_url,
                        .install_note = def.install_note,
                        .details = def.details};
    Result<records::Project> project = records::GetProject(rt, ctx, def.runtime_project_id);
    if (project.ok()) {
      if (!OwnsProject(def, project->catalog_id, project->repository)) {
        return Errorf("project %q conflicts with catalog project %q: %w", def.runtime_project_id,
                      def.id, handle::ErrAlreadyExists());
      }
      item.installed = true;
      item.installed_version = project->catalog_version;
      item.state = project->state;
      // Any difference offers the catalog's version, an older or a newer one alike.
      item.update_available = item.installed_version != def.version;
    } else if (!Is(project.error(), handle::ErrNotFound())) {
      return project.error();
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace pluvo::runtime::catalog

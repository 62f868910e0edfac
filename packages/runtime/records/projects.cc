/*
 * Turns rows of the state store into the project view given to callers, and replaces a stored
 * adapter. PublicProject does the conversion for every read, combining workspace paths with the
 * decoded spec_json. GetProject and ListProjects go straight from the store to that conversion.
 * The two adapter calls first register as work, then take the project's lock, then go through
 * LoadProjectSpec, which also checks for an unfinished operation.
 */
#include "packages/runtime/records/projects.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/runtime/handle/errors.h"
#include "packages/runtime/handle/patterns.h"

namespace pluvo::runtime::records {
namespace {

// Copies just the keys, so callers learn which actions and services exist but not how they are
// defined.
template <typename V>
std::vector<std::string> SortedNames(const std::map<std::string, V>& table) {
  std::vector<std::string> names;
  for (const auto& [name, value] : table) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// Any failure, from resolving a directory to decoding the specification, fails the whole project;
// no partly filled one is returned.
Result<Project> PublicProject(handle::Runtime& rt, const store::ProjectRecord& row) {
  const workspace::Workspace& ws = rt.workspace();
  PLUVO_ASSIGN_OR_RETURN(std::string root, workspace::ResolveBelow(ws.root(), row.relative_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string data,
                         workspace::ResolveBelow(ws.root(), row.data_relative_dir));
  ProjectSpec spec;
  if (Error err = json::UnmarshalComplete(row.spec_json, &spec)) {
    return Errorf("decode project capabilities: %w", err);
  }
  Project p;
  p.id = row.id;
  p.repository = row.repository;
  p.revision = row.revision;
  p.ecosystem = row.ecosystem;
  p.state = row.state;
  p.root_dir = root;
  p.source_dir = filepath::Join(root, "source");
  p.environment_dir = filepath::Join(root, "environment");
  p.cache_dir = ws.ProjectCacheDir(row.id);
  p.data_dir = data;
  p.runs_dir = filepath::Join(root, "runs");
  p.source_kind = spec.source_kind.empty() ? "managed" : spec.source_kind;
  // An external project keeps its root, environment, cache and runs directories in the workspace.
  // With root "/w/demo" and external_source "/src/demo", source_dir becomes "/src/demo" while
  // environment_dir stays "/w/demo/environment". The data directory moves only when the
  // specification names one.
  if (p.source_kind == "external") {
    p.source_dir = spec.external_source;
    if (!spec.external_data.empty()) p.data_dir = spec.external_data;
  }
  p.actions = SortedNames(spec.adapter.actions);
  p.services = SortedNames(spec.adapter.services);
  p.catalog_id = spec.catalog_id;
  p.catalog_version = spec.catalog_version;
  p.installed_at = row.installed_at;
  return p;
}

// Takes no lock and does not check the id itself; both adapter calls do so before they come here.
Result<LoadedProject> LoadProjectSpec(handle::Runtime& rt, const Context& ctx,
                                      std::string_view id) {
  const std::string journal = rt.operations().OperationPath(id);
  struct stat st {};
  // lstat does not follow links, so any entry at the journal path counts as pending, even a
  // dangling link. Only ENOENT proves there is none; another error is returned because the answer
  // is unknown.
  if (::lstat(journal.c_str(), &st) == 0) {
    return Errorf("project %q has pending recovery; reopen the Runtime workspace", id);
  } else if (errno != ENOENT) {
    return SysError("lstat", journal, errno);
  }
  auto row = rt.state().GetProject(ctx, id);
  if (!row.ok()) return handle::MapStoreError(row.error());
  LoadedProject out;
  PLUVO_ASSIGN_OR_RETURN(out.project, PublicProject(rt, *row));
  if (Error err = json::UnmarshalComplete(row->spec_json, &out.spec)) {
    return Errorf("decode project specification: %w", err);
  }
  // The row is moved last, since both decoding steps above still read from it.
  out.row = std::move(*row);
  return out;
}

// Makes no journal check, so a project with pending recovery can still be looked up here, unlike
// through the adapter calls.
Result<Project> GetProject(handle::Runtime& rt, const Context& ctx, std::string_view id) {
  if (!handle::IsIdentifier(id)) return Errorf("invalid project id %q", id);
  auto row = rt.state().GetProject(ctx, id);
  if (!row.ok()) return handle::MapStoreError(row.error());
  return PublicProject(rt, *row);
}

// Keeps the order in which the store returns the rows; nothing is sorted here.
Result<std::vector<Project>> ListProjects(handle::Runtime& rt, const Context& ctx) {
  PLUVO_ASSIGN_OR_RETURN(std::vector<store::ProjectRecord> rows, rt.state().ListProjects(ctx));
  std::vector<Project> out;
  for (const store::ProjectRecord& row : rows) {
    PLUVO_ASSIGN_OR_RETURN(Project p, PublicProject(rt, row));
    out.push_back(std::move(p));
  }
  return out;
}

Result<Adapter> GetProjectAdapter(handle::Runtime& rt, const Context& ctx, std::string_view id) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  if (!handle::IsIdentifier(id)) return Errorf("invalid project id %q", id);
  PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                         rt.locks().Lock(work.ctx, id, /*exclusive=*/false));
  // Guards run in reverse order of declaration, so the lock is released before the work is
  // reported done.
  OnExit unlock{release};
  PLUVO_ASSIGN_OR_RETURN(LoadedProject loaded, LoadProjectSpec(rt, work.ctx, id));
  return loaded.spec.adapter;
}

// The exclusive lock covers the load, the change and the write, so two concurrent updates cannot
// both start from the same old specification. Validation comes before the lock, so a rejected
// adapter never waits for it.
Result<Adapter> UpdateProjectAdapter(handle::Runtime& rt, const Context& ctx, std::string_view id,
                                     const Adapter& adapter) {
  PLUVO_ASSIGN_OR_RETURN(handle::Admission::Work work, rt.BeginWork(ctx));
  OnExit done{work.done};
  if (!handle::IsIdentifier(id)) return Errorf("invalid project id %q", id);
  PLUVO_TRY(ValidateAdapter(adapter));
  PLUVO_ASSIGN_OR_RETURN(syncutil::Keyed::Release release,
                         rt.locks().Lock(work.ctx, id, /*exclusive=*/true));
  OnExit unlock{release};
  PLUVO_ASSIGN_OR_RETURN(LoadedProject loaded, LoadProjectSpec(rt, work.ctx, id));
  // The whole specification is encoded again, so tools, catalog and source settings are written
  // back as they were loaded.
  loaded.spec.adapter = adapter;
  auto encoded = json::MarshalChecked(loaded.spec);
  if (!encoded.ok()) return Errorf("encode project specification: %w", encoded.error());
  if (Error err = rt.state().UpdateProjectSpec(work.ctx, id, *encoded)) {
    return handle::MapStoreError(err);
  }
  return loaded.spec.adapter;
}

}  // namespace pluvo::runtime::records

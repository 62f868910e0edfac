// Store: the runtime state database, state/runtime.db of the runtime directory. It records
// the installed runtime projects and the service instances that were started, so that the
// library knows its projects after a restart and can clean up after services a crash left
// running. Every statement runs on one connection; a file of another schema version or shape
// is refused and left untouched.
//
//   PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<store::Store> db, store::Store::Open(path));
//   PLUVO_TRY(db->CreateProject(ctx, record));   // Is(err, store::ErrRecordExists()) on a clash
//   PLUVO_ASSIGN_OR_RETURN(std::vector<store::ServiceRecord> live, db->ActiveServices(ctx));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/time_text.h"
#include "packages/sqldb/db.h"

namespace pluvo::runtime::store {

inline constexpr int kSchemaVersion = 5;

const Error& ErrRecordNotFound();  // "state record not found"
const Error& ErrRecordExists();    // "state record already exists"

struct ProjectRecord {
  std::string id;
  std::string repository;
  std::string revision;
  std::string ecosystem;
  std::string state;  // "installing", "ready" or "failed"
  std::string relative_dir;
  std::string data_relative_dir;
  std::string spec_json;  // a JSON object
  Time installed_at;
};

struct ServiceRecord {
  std::string id;
  std::string project_id;
  std::string target;
  std::string state;  // "starting", "running", "stopped", "failed" or "interrupted"
  int64_t pid = 0;
  std::string relative_dir;
  std::string endpoints_json;  // a JSON object
  Time started_at;
  Time stopped_at;  // zero while not stopped
  std::string error;
};

class Store {
 public:
  // path is a file (made absolute) or ":memory:". The caller holds the lock of the file's
  // directory (the runtime workspace's), so no other open makes the same file meanwhile.
  static Result<std::unique_ptr<Store>> Open(std::string_view path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Error Close();

  Error CreateProject(const Context& ctx, const ProjectRecord& record);
  Error ReplaceProject(const Context& ctx, const ProjectRecord& record);
  Result<ProjectRecord> GetProject(const Context& ctx, std::string_view id);
  Result<std::vector<ProjectRecord>> ListProjects(const Context& ctx);  // by id
  Error UpdateProjectSpec(const Context& ctx, std::string_view id, std::string_view spec_json);
  Error DeleteProject(const Context& ctx, std::string_view id);  // with its services rows

  Error CreateService(const Context& ctx, const ServiceRecord& record);
  // Sets state, pid, endpoints, stop time and error of the row with the record's id.
  Error UpdateService(const Context& ctx, const ServiceRecord& record);
  Result<ServiceRecord> GetService(const Context& ctx, std::string_view id);
  // Rows that are starting or running, by id.
  Result<std::vector<ServiceRecord>> ActiveServices(const Context& ctx);
  // Starting and running rows become interrupted, stopped now; an empty error is filled in.
  Error MarkServicesInterrupted(const Context& ctx);
  // The project's rows that neither start nor run, newest stop first, then larger id first.
  Result<std::vector<ServiceRecord>> CompletedServices(const Context& ctx,
                                                       std::string_view project_id);
  // Deletes the row unless it is starting or running; nothing to delete is no error.
  Error DeleteCompletedService(const Context& ctx, std::string_view id);

 private:
  explicit Store(std::shared_ptr<sqldb::DB> db) : db_(std::move(db)) {}
  std::shared_ptr<sqldb::DB> db_;
};

}  // namespace pluvo::runtime::store

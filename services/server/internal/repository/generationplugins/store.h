// Store: the durable asynchronous plug-in executions of one workspace, kept in the
// workspace database for the task manager. Each write moves an execution's row, revision
// and payload together in one transaction; a stored pair that fails its checks fails the
// read and stays as it is. While open the store holds an exclusive advisory lock on a lock
// file, so only one server process drives a workspace's executions.
//
//   PLUVO_ASSIGN_OR_RETURN(auto store, generationplugins::Store::Open(db, lock_path));
//   PLUVO_ASSIGN_OR_RETURN(auto manager, tasks::NewManager(ctx, registry, store, 1s));
//   ...
//   PLUVO_TRY(store->Close());   // the database stays open
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/generationengine/tasks/store.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/platform/filelock/filelock.h"

namespace pluvo::repository::generationplugins {

// "workspace plugin executions are already owned by another host".
const Error& ErrExecutionsOwnedElsewhere();
// "plugin execution store is closed".
const Error& ErrStoreClosed();

class Store final : public generationengine::tasks::Store,
                    public generationengine::tasks::BusyStore,
                    public generationengine::tasks::RecoveryStore {
 public:
  // Creates the lock file's directories (0700) and takes the lock without waiting.
  static Result<std::shared_ptr<Store>> Open(std::shared_ptr<sqldb::Handle> db,
                                             const std::string& lock_path);
  ~Store() override;

  // Releases the lock once in-flight operations have ended; later calls do nothing.
  Error Close();

  Error Create(const Context& ctx, const generationengine::tasks::Task& task) override;
  Result<generationengine::tasks::Task> Get(const Context& ctx, const std::string& id) override;
  // Ordered by id.
  Result<std::vector<generationengine::tasks::Task>> List(const Context& ctx) override;
  Error Update(const Context& ctx, const generationengine::tasks::Task& task,
               uint64_t expected_revision) override;
  Result<bool> Busy(const Context& ctx, const generationengine::tasks::BusyFilter& filter) override;
  Result<uint64_t> RecoveryHighWater(const Context& ctx) override;
  Result<std::vector<generationengine::tasks::Task>> RecoveryPage(const Context& ctx,
                                                                  uint64_t after,
                                                                  int limit) override;

 private:
  Store(std::shared_ptr<sqldb::Handle> db, platform::filelock::Lock lock)
      : db_(std::move(db)), lock_(std::move(lock)) {}

  Error Write(const Context& ctx, const generationengine::tasks::Task& task, uint64_t expected);
  Result<std::vector<generationengine::tasks::Task>> Read(const Context& ctx,
                                                          const std::string& where,
                                                          sqldb::Args args);

  std::shared_mutex mu_;  // shared by every operation; Close takes it exclusively
  bool closed_ = false;
  const std::shared_ptr<sqldb::Handle> db_;
  platform::filelock::Lock lock_;
};

}  // namespace pluvo::repository::generationplugins

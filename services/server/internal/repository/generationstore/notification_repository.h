// GenerationNotificationRepository: the notification rows of finished tasks. The unscoped
// value sees every row; ForAccount gives a copy whose reads and markings see only rows of
// that account (none for a blank account), and whose upserts only touch tasks it owns.
//
//   GenerationNotificationRepository mine = workspace.generation_notifications->ForAccount(a);
//   PLUVO_ASSIGN_OR_RETURN(auto rows, mine.ListGenerationNotifications(ctx, "p1", 100));
//   PLUVO_ASSIGN_OR_RETURN(auto row, mine.MarkGenerationNotificationRead(ctx, id, ""));
//
// Reads of one row return the record-not-found error itself when there is none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "services/server/internal/repository/generationstore/notification_model.h"

namespace pluvo::repository::generationstore {

class GenerationNotificationRepository {
 public:
  explicit GenerationNotificationRepository(std::shared_ptr<sqldb::Handle> db)
      : db_(std::move(db)) {}
  const std::shared_ptr<sqldb::Handle>& db() const { return db_; }
  const std::string& account_id() const { return account_id_; }
  bool account_scoped() const { return account_scoped_; }

  [[nodiscard]] GenerationNotificationRepository ForAccount(std::string_view account_id) const;

  // Inserts the row, or updates the task's row in place (keeping its id and creation time).
  // The row takes its task's owner; a task of another account, a row owner other than the
  // task's, or a project other than the task's is record-not-found and changes nothing.
  [[nodiscard]] Error UpsertGenerationNotification(const Context& ctx,
                                                   GenerationNotificationModel row) const;
  [[nodiscard]] Result<GenerationNotificationModel> GetGenerationNotification(
      const Context& ctx, std::string_view id) const;
  [[nodiscard]] Result<GenerationNotificationModel> GetGenerationNotificationByTaskID(
      const Context& ctx, std::string_view task_id) const;
  // Completed rows only, newest first; a blank project lists every project, a limit of 0
  // or less lists without a limit.
  [[nodiscard]] Result<std::vector<GenerationNotificationModel>> ListGenerationNotifications(
      const Context& ctx, std::string_view project_id, int64_t limit) const;
  // Marks the row read at the given time (now when blank or unreadable), whatever its
  // status, and reads it back.
  [[nodiscard]] Result<GenerationNotificationModel> MarkGenerationNotificationRead(
      const Context& ctx, std::string_view id, std::string_view read_at) const;
  // Marks every unread completed row read, of one project when one is given.
  [[nodiscard]] Error MarkAllGenerationNotificationsRead(const Context& ctx,
                                                         std::string_view project_id,
                                                         std::string_view read_at) const;

 private:
  // Appends the account condition of a scoped value to a WHERE clause.
  void AppendAccountScope(std::string* sql, sqldb::Args* args) const;

  std::shared_ptr<sqldb::Handle> db_;
  std::string account_id_;
  bool account_scoped_ = false;
};

}  // namespace pluvo::repository::generationstore

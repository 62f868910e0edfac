// RunCommandRepository: the commands one server instance hands to the instance that runs a
// run (agent_run_commands, PostgreSQL only). A command is taken once by its target and
// answered in its row; the row goes once its sender has read the answer, and a row nobody
// read is swept after a while.
//
//   RunCommandRepository commands(db);
//   PLUVO_TRY(commands.Insert(ctx, id, "instance-b", "instance-a", body));
//   PLUVO_ASSIGN_OR_RETURN(auto taken, commands.Take(ctx, id, "instance-b"));
//   (*taken)->body ...
//   PLUVO_TRY(commands.Answer(ctx, id, answer));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/sqldb/handle.h"
#include "packages/sqldb/row.h"

namespace pluvo::repository::agents {

// A command as its target takes it.
struct TakenRunCommand {
  std::string origin;
  std::string body;

  static auto SqlColumns() {
    return std::make_tuple(sqldb::Col("origin", &TakenRunCommand::origin),
                           sqldb::Col("body", &TakenRunCommand::body));
  }
};

class RunCommandRepository {
 public:
  explicit RunCommandRepository(std::shared_ptr<sqldb::Handle> db) : db_(std::move(db)) {}

  [[nodiscard]] Error Insert(const Context& ctx, std::string_view id, std::string_view target,
                             std::string_view origin, std::string_view body) const;
  // The command for its target, once: none when it was taken already or is not the
  // target's.
  [[nodiscard]] Result<std::optional<TakenRunCommand>> Take(const Context& ctx, std::string_view id,
                                                            std::string_view target) const;
  // The commands for target that nobody has taken yet, oldest first.
  [[nodiscard]] Result<std::vector<std::string>> Untaken(const Context& ctx,
                                                         std::string_view target) const;
  [[nodiscard]] Error Answer(const Context& ctx, std::string_view id,
                             std::string_view answer) const;
  // The command's answer; none while it has none.
  [[nodiscard]] Result<std::optional<std::string>> ReadAnswer(const Context& ctx,
                                                              std::string_view id) const;
  [[nodiscard]] Error Delete(const Context& ctx, std::string_view id) const;
  // Removes the command while its target has not taken it: true when it was removed, so that
  // it will never be carried out; false when the target has taken it.
  [[nodiscard]] Result<bool> WithdrawUntaken(const Context& ctx, std::string_view id) const;
  // Whether a session of this database carries the given application name: an instance's
  // command listener names its connection, and the server drops a killed process's session
  // at once, long before the process's leases run out.
  [[nodiscard]] Result<bool> ConnectionPresent(const Context& ctx,
                                               std::string_view application_name) const;
  // Removes the commands older than age, answered or not.
  [[nodiscard]] Error Sweep(const Context& ctx, std::chrono::seconds age) const;

 private:
  std::shared_ptr<sqldb::Handle> db_;
};

}  // namespace pluvo::repository::agents

// The flag sets of the commands, each with its usage texts, and the parsed options.
//
//   PLUVO_ASSIGN_OR_RETURN(cmd::ServeOptions options, cmd::ParseServeFlags(args, std::cerr));
//   if (!options.workspace.empty()) { ... }
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "packages/base/result.h"
#include "services/server/cmd/pluvo-server/command.h"

namespace pluvo::cmd {

inline constexpr char kRestoreUsage[] =
    "usage: pluvo-server restore-asset-layout --backup <backup-directory> --output "
    "<empty-directory>";

struct ServeOptions {
  bool describe_database = false;
  bool initialize_database = false;
  std::string postgres_endpoint;
  std::string postgres_database;
  std::string backup_postgres;
  std::string backup_postgres_object;
  std::string restore_postgres;
  bool describe_storage = false;
  std::string config;
  std::string workspace;
};

struct MCPOptions {
  std::string config;
  std::string project;  // document and generation only; passed on untrimmed
};

struct RestoreOptions {
  std::string backup;
  std::string output;
};

// Each parser writes the flag set's complaint and usage to output on a flag failure.
// Arguments left after the flags fail with "unexpected arguments: %s".
[[nodiscard]] Result<ServeOptions> ParseServeFlags(const std::vector<std::string>& args,
                                                   std::ostream& output);
// kind is one of the three MCP commands.
[[nodiscard]] Result<MCPOptions> ParseMCPFlags(CommandKind kind,
                                               const std::vector<std::string>& args,
                                               std::ostream& output);
// Missing backup or output, or leftover arguments, fail with kRestoreUsage.
[[nodiscard]] Result<RestoreOptions> ParseRestoreFlags(const std::vector<std::string>& args,
                                                       std::ostream& output);

}  // namespace pluvo::cmd

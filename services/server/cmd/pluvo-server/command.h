// The command choice of the executable: which command the arguments name and which
// arguments it gets. Words are compared whole and case-sensitively.
//
//   PLUVO_ASSIGN_OR_RETURN(cmd::Command command, cmd::ParseCommand({"mcp", "document", "-project",
//   "p"}));
//   // command.kind == CommandKind::kMCPDocument, command.args == {"-project", "p"}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::cmd {

enum class CommandKind {
  kServe,
  kMCPDocument,
  kMCPExternal,
  kMCPGeneration,
  kRestoreAssetLayout,
};

struct Command {
  CommandKind kind = CommandKind::kServe;
  std::vector<std::string> args;  // handed to the command's flag set
};

// No arguments, or a first argument beginning with "-", means serve with all of them.
[[nodiscard]] Result<Command> ParseCommand(const std::vector<std::string>& args);

std::string_view CommandName(CommandKind kind);

}  // namespace pluvo::cmd

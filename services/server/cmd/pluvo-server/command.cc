/*
 * Turns the words after the program name into a command kind plus the arguments left for that
 * command's own flag set. The first word decides the command and, after "mcp", the second decides
 * the mode. Flags are not checked here, and an unrecognised word becomes a kInvalidInput error
 * that lists the accepted ones.
 */
#include "services/server/cmd/pluvo-server/command.h"

#include "packages/base/format.h"

namespace pluvo::cmd {

Result<Command> ParseCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Command{CommandKind::kServe, {}};
  const std::string& first = args[0];
  // An empty first word is not taken for a flag; it falls through to the unknown command error.
  if (!first.empty() && first[0] == '-') return Command{CommandKind::kServe, args};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "serve") return Command{CommandKind::kServe, std::move(rest)};
  if (first == "restore-asset-layout") {
    return Command{CommandKind::kRestoreAssetLayout, std::move(rest)};
  }
  if (first == "mcp") {
    if (rest.empty()) {
      return Error("missing MCP mode: expected external, document, or generation",
                   ErrorKind::kInvalidInput);
    }
    const std::string mode = rest[0];
    // Both leading words are dropped: {"mcp", "document", "-project", "p"} leaves {"-project",
    // "p"}.
    std::vector<std::string> mode_args(rest.begin() + 1, rest.end());
    if (mode == "document") return Command{CommandKind::kMCPDocument, std::move(mode_args)};
    if (mode == "external") return Command{CommandKind::kMCPExternal, std::move(mode_args)};
    if (mode == "generation") return Command{CommandKind::kMCPGeneration, std::move(mode_args)};
    return KindErrorf(ErrorKind::kInvalidInput,
                      "unknown MCP mode %q: expected external, document, or generation", mode);
  }
  return KindErrorf(ErrorKind::kInvalidInput,
                    "unknown command %q: expected serve, mcp or restore-asset-layout", first);
}

std::string_view CommandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::kServe:
      return "serve";
    case CommandKind::kMCPDocument:
      return "mcp document";
    case CommandKind::kMCPExternal:
      return "mcp external";
    case CommandKind::kMCPGeneration:
      return "mcp generation";
    case CommandKind::kRestoreAssetLayout:
      return "restore-asset-layout";
  }
  // Reached only for a value outside the enumerators, since the switch covers each of them.
  return "serve";
}

}  // namespace pluvo::cmd

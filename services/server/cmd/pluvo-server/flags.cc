/*
 * Defines the flags of each command, parses its arguments and returns the values as a plain
 * options struct. Each parser builds a local FlagSet, defines flags, parses, checks for leftovers
 * and copies the values out before the set and its pointers go away. Only the shape of the command
 * line is checked here; whether the chosen options make sense together is left to the caller.
 */
#include "services/server/cmd/pluvo-server/flags.h"

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "services/server/cmd/pluvo-server/flag_set.h"

namespace pluvo::cmd {
namespace {

constexpr char kConfigUsage[] = "Path to YAML server config";
constexpr char kProjectUsage[] = "Quorvel Pluvo project ID";

// Call it after a successful Parse, which is what fills Args. Leftovers "a" and "b" fail with
// "unexpected arguments: a b".
Error CheckNoLeftovers(const FlagSet& flags) {
  if (flags.Args().empty()) return {};
  return KindErrorf(ErrorKind::kInvalidInput, "unexpected arguments: %s",
                    strings::JoinStrings(flags.Args(), " "));
}

}  // namespace

// A text option that was not given and one given as empty, such as "--workspace=", both come back
// as "", so callers cannot tell them apart. A request for help also comes back as an error,
// kErrHelp, after the usage was written.
Result<ServeOptions> ParseServeFlags(const std::vector<std::string>& args, std::ostream& output) {
  FlagSet flags("pluvo-server serve");
  bool* describe_database =
      flags.Bool("describe-database", false,
                 "Inspect actual database versions without starting or migrating the workspace");
  bool* initialize_database =
      flags.Bool("initialize-database", false,
                 "Initialize or migrate the selected databases without starting the server");
  std::string* postgres_endpoint =
      flags.String("postgres-endpoint", "",
                   "PostgreSQL URL without a password; credentials must come from the environment");
  std::string* postgres_database =
      flags.String("postgres-database", "",
                   "Select a PostgreSQL database using existing environment credentials (for "
                   "isolated restore/rehearsal)");
  std::string* backup_postgres =
      flags.String("backup-postgres", "",
                   "Write a new consistent PostgreSQL custom archive without starting the server");
  std::string* backup_postgres_object =
      flags.String("backup-postgres-object", "",
                   "Also upload the archive to the configured cloud store and verify its digest");
  std::string* restore_postgres = flags.String(
      "restore-postgres", "", "Restore a custom archive into a separate empty PostgreSQL database");
  bool* describe_storage = flags.Bool("describe-storage", false,
                                      "Print desktop storage paths without opening the workspace");
  std::string* config = flags.String("config", "", kConfigUsage);
  std::string* workspace =
      flags.String("workspace", "", "Workspace directory (overrides config and environment)");
  // The pointers hold the defaults until this line, so they are read only below it.
  PLUVO_TRY(flags.Parse(args, output));
  PLUVO_TRY(CheckNoLeftovers(flags));
  // The initializers must keep the order in which ServeOptions declares its fields, or this does
  // not compile.
  return ServeOptions{
      .describe_database = *describe_database,
      .initialize_database = *initialize_database,
      .postgres_endpoint = *postgres_endpoint,
      .postgres_database = *postgres_database,
      .backup_postgres = *backup_postgres,
      .backup_postgres_object = *backup_postgres_object,
      .restore_postgres = *restore_postgres,
      .describe_storage = *describe_storage,
      .config = *config,
      .workspace = *workspace,
  };
}

Result<MCPOptions> ParseMCPFlags(CommandKind kind, const std::vector<std::string>& args,
                                 std::ostream& output) {
  FlagSet flags("pluvo-server " + std::string(CommandName(kind)));
  std::string* config = flags.String("config", "", kConfigUsage);
  std::string* project = nullptr;
  // The external command does not define the flag at all, so "--project x" fails there with "flag
  // provided but not defined: -project". The null pointer then becomes an empty project in the
  // result.
  if (kind != CommandKind::kMCPExternal) project = flags.String("project", "", kProjectUsage);
  PLUVO_TRY(flags.Parse(args, output));
  PLUVO_TRY(CheckNoLeftovers(flags));
  return MCPOptions{.config = *config, .project = project ? *project : ""};
}

// Unlike the other parsers, this one has required flags and answers leftovers with the same usage
// error as a missing flag.
Result<RestoreOptions> ParseRestoreFlags(const std::vector<std::string>& args,
                                         std::ostream& output) {
  FlagSet flags("restore-asset-layout");
  std::string* backup =
      flags.String("backup", "", "Completed layout backup directory containing manifest.json");
  std::string* out = flags.String("output", "", "Existing empty offline staging directory");
  // A malformed flag returns here with its own complaint, before the check for required values.
  PLUVO_TRY(flags.Parse(args, output));
  // An empty value counts as missing: "--backup= --output d" fails. Nothing is written to output
  // in this case; the usage text travels only in the error.
  if (backup->empty() || out->empty() || !flags.Args().empty()) {
    return Error(kRestoreUsage, ErrorKind::kInvalidInput);
  }
  return RestoreOptions{.backup = *backup, .output = *out};
}

}  // namespace pluvo::cmd

/*
 * Builds and runs command lines for the PostgreSQL client programs while keeping the connection
 * password out of their arguments. PostgresTool validates the connection string, strips the
 * password from it, finds the executable, then puts the password into a filtered copy of this
 * process's environment. PostgresToolWithoutDatabase shares the lookup and the filter but takes no
 * connection string. Both return a plain command value that RunPostgresTool later executes, so
 * preparing a command starts no process. The only outside state read is the environment and the
 * file system, looked at afresh on each call.
 */
#include "services/server/internal/repository/postgres/tool.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/url.h"
#include "packages/sqldb/postgres_driver.h"
#include "services/server/internal/repository/postgres/process.h"

extern char** environ;

namespace pluvo::repository {

namespace {

// Debian keeps each installed major version's client tools here.
constexpr char kDebianVersionsRoot[] = "/usr/lib/postgresql";

// The text is fixed, and callers return it in place of the parser's own error, so no part of the
// connection string ends up in the message.
Error InvalidConfiguration() {
  return Error("invalid PostgreSQL connection configuration", ErrorKind::kInvalidInput);
}

// libpq has no environment variable for sslpassword, so it cannot be moved off the command line
// the way the main password is; the string is refused instead.
Error EncryptedClientKey() {
  return Error("encrypted client-key passwords require an operator-managed PostgreSQL backup",
               ErrorKind::kInvalidInput);
}

bool IsURLForm(std::string_view dsn) {
  return strings::HasPrefix(dsn, "postgres://") || strings::HasPrefix(dsn, "postgresql://");
}

Result<std::string> StripURL(std::string_view dsn) {
  Result<URL> parsed = ParseURL(dsn);
  if (!parsed.ok()) return InvalidConfiguration();
  URL url = std::move(*parsed);
  if (url.user) {
    url.user->password.clear();
    url.user->has_password = false;
  }
  std::vector<std::pair<std::string, std::string>> query;
  for (const std::string& piece : strings::Split(url.raw_query, "&")) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Keys are compared only after decoding, so an escaped spelling such as "pass%77ord" is
    // dropped too. A piece without "=" is all key, with an empty value.
    std::optional<std::string> key = pluvo::PercentDecode(piece.substr(0, eq));
    std::optional<std::string> value =
        eq == std::string::npos ? std::string() : pluvo::PercentDecode(piece.substr(eq + 1));
    if (!key || !value) return InvalidConfiguration();
    if (*key == "password") continue;
    if (*key == "sslpassword" && !value->empty()) return EncryptedClientKey();
    query.emplace_back(std::move(*key), std::move(*value));
  }
  // The sort is stable, so repeated keys keep their relative order and a later duplicate still
  // comes after the earlier one.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Everything but the unreserved characters escaped, so libpq reads the text back as is.
  std::string raw;
  for (const auto& [key, value] : query) {
    if (!raw.empty()) raw += "&";
    raw += EscapeUnreserved(key) + "=" + EscapeUnreserved(value);
  }
  url.raw_query = std::move(raw);
  url.force_query = false;
  return url.String();
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Removes every "password = value" pair of a key=value string, with the blank before it,
// leaving one blank in its place. Pairs are found as libpq reads them, so a quoted value
// of another keyword that happens to hold "password=" is left alone.
Result<std::string> StripKeyValue(std::string_view dsn) {
  // The word is searched for anywhere in the text, in any letter case, so an empty sslpassword is
  // refused here although StripURL accepts one.
  if (strings::Contains(strings::ToLowerASCII(dsn), "sslpassword")) return EncryptedClientKey();
  std::string out;
  size_t copied = 0;  // dsn[0, copied) is in out
  size_t i = 0;
  // Each round reads one pair, with blanks allowed around "=". Text is copied to out only when a
  // password pair is met, so all other pairs keep their exact spelling and quoting.
  while (i < dsn.size()) {
    while (i < dsn.size() && IsBlank(dsn[i])) ++i;
    if (i >= dsn.size()) break;
    size_t pair_start = i;
    while (i < dsn.size() && dsn[i] != '=' && !IsBlank(dsn[i])) ++i;
    std::string_view key = dsn.substr(pair_start, i - pair_start);
    while (i < dsn.size() && IsBlank(dsn[i])) ++i;
    if (i >= dsn.size() || dsn[i] != '=') return InvalidConfiguration();
    ++i;
    while (i < dsn.size() && IsBlank(dsn[i])) ++i;
    if (i < dsn.size() && dsn[i] == '\'') {
      ++i;
      while (i < dsn.size() && dsn[i] != '\'') i += dsn[i] == '\\' ? 2 : 1;
      // Reaching the end here means the closing quote is absent; this also covers a backslash as
      // the last character, whose two-step skip passes the end.
      if (i >= dsn.size()) return InvalidConfiguration();
      ++i;
    } else {
      while (i < dsn.size() && !IsBlank(dsn[i])) i += dsn[i] == '\\' ? 2 : 1;
      // A trailing backslash moves i one past the end: "password=ab\" has 12 characters and i
      // becomes 13. Without the clamp, copied would exceed the size and the final substr would
      // throw.
      i = std::min(i, dsn.size());
    }
    if (!strings::EqualFoldASCII(key, "password")) continue;
    size_t cut = pair_start > 0 && IsBlank(dsn[pair_start - 1]) ? pair_start - 1 : pair_start;
    out.append(dsn.substr(copied, cut - copied));
    // The blank keeps neighbours apart when a quoted value is followed directly by the next key:
    // "host=a password='x'port=5" becomes "host=a port=5", not "host=aport=5".
    out.push_back(' ');
    copied = i;
  }
  out.append(dsn.substr(copied));
  return out;
}

// Directories usually carry execute permission as well, so the regular-file test is needed beside
// access. stat follows symbolic links, so a link to a program counts.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "15" -> {15}, "9.6" -> {9, 6}; nothing for a name that is not a version.
std::optional<std::vector<int>> VersionOf(std::string_view name) {
  std::vector<int> parts;
  for (const std::string& part : strings::Split(name, ".")) {
    // Six digits at most keep atoi within int. Empty parts are rejected, which also rules out the
    // "." and ".." entries of a directory listing.
    if (part.empty() || part.size() > 6 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    parts.push_back(std::atoi(part.c_str()));
  }
  return parts;
}

// PGPASSWORD is replaced; PGPASSFILE stays so a password file still works.
constexpr const char* kAllowedNames[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "TZ",
    "TMPDIR",
    "PGHOST",
    "PGHOSTADDR",
    "PGPORT",
    "PGDATABASE",
    "PGUSER",
    "PGPASSFILE",
    "PGSERVICE",
    "PGSERVICEFILE",
    "PGSYSCONFDIR",
    "PGSSLMODE",
    "PGREQUIRESSL",
    "PGSSLCERT",
    "PGSSLKEY",
    "PGSSLROOTCERT",
    "PGSSLCRL",
    "PGSSLCRLDIR",
    "PGSSLSNI",
    "PGSSLCOMPRESSION",
    "PGSSLMINPROTOCOLVERSION",
    "PGSSLMAXPROTOCOLVERSION",
    "PGGSSENCMODE",
    "PGKRBSRVNAME",
    "PGGSSLIB",
    "PGREQUIREPEER",
    "PGREQUIREAUTH",
    "PGCHANNELBINDING",
    "PGCONNECT_TIMEOUT",
    "PGCLIENTENCODING",
    "PGTARGETSESSIONATTRS",
    "PGAPPNAME",
    "PGTZ",
    "PGLOCALEDIR",
};

// Names must match the list exactly, case included; only the locale variables are accepted by
// prefix.
bool Allowed(std::string_view name) {
  if (strings::HasPrefix(name, "LC_")) return true;
  return std::find(std::begin(kAllowedNames), std::end(kAllowedNames), name) !=
         std::end(kAllowedNames);
}

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<std::string> LocateTool(std::string_view tool) {
  std::optional<std::string> path =
      internal::FindPostgresTool(tool, Getenv("PATH"), kDebianVersionsRoot);
  if (!path) {
    return Errorf("%s is required for PostgreSQL backup and restore", tool);
  }
  return *path;
}

}  // namespace

namespace internal {

// Parsing comes first, so the strippers only see text the driver's parser accepts. They can still
// fail on their own account, for instance on sslpassword.
Result<std::string> StripPostgresPassword(std::string_view dsn) {
  if (!sqldb::ParsePostgresConnString(dsn).ok()) return InvalidConfiguration();
  return IsURLForm(dsn) ? StripURL(dsn) : StripKeyValue(dsn);
}

std::optional<std::string> FindPostgresTool(std::string_view name, std::string_view search_path,
                                            std::string_view versions_root) {
  for (const std::string& dir : strings::Split(search_path, ":")) {
    // A relative entry would find a program by the working directory: never used.
    if (dir.empty() || !filepath::IsAbs(dir)) continue;
    std::string candidate = filepath::Join(dir, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  std::vector<std::pair<std::vector<int>, std::string>> versions;
  std::string root(versions_root);
  if (DIR* d = ::opendir(root.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::optional<std::vector<int>> v = VersionOf(e->d_name)) {
        versions.emplace_back(std::move(*v), e->d_name);
      }
    }
    ::closedir(d);
  }
  // Versions compare number by number, newest first: {16} sorts ahead of {9, 6}, whereas as text
  // "9.6" would beat "16". A version lacking the tool is passed over for the next older one.
  std::sort(versions.begin(), versions.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [version, dir] : versions) {
    std::string candidate = filepath::Join(root, dir, "bin", name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// With env {"PATH=/bin", "OTHER=1", "PGPASSWORD=old"} and password "new" the result is
// {"PATH=/bin", "PGPASSWORD=new"}. The inherited PGPASSWORD is not on the list, so the name
// appears exactly once.
std::vector<std::string> PostgresToolEnv(const std::vector<std::string>& env,
                                         std::string_view password) {
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    if (Allowed(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  out.push_back("PGPASSWORD=" + std::string(password));
  return out;
}

}  // namespace internal

// Configuration errors are reported before a lookup failure, since both the parse and the
// stripping precede LocateTool. The password has to be read from params, as cleaned no longer
// holds it.
Result<PostgresToolCommand> PostgresTool(const config::DatabaseConfig& cfg, std::string_view tool,
                                         std::vector<std::string> args) {
  Result<sqldb::PostgresConnParams> params = sqldb::ParsePostgresConnString(cfg.dsn);
  if (!params.ok()) return InvalidConfiguration();
  PLUVO_ASSIGN_OR_RETURN(std::string cleaned, internal::StripPostgresPassword(cfg.dsn));
  PLUVO_ASSIGN_OR_RETURN(std::string path, LocateTool(tool));
  // The password libpq would use: the string's own, else the environment's.
  std::string password = params->Get("password").value_or(Getenv("PGPASSWORD"));
  PostgresToolCommand cmd;
  cmd.tool = std::string(tool);
  cmd.path = std::move(path);
  // With --no-password the tool fails rather than waiting at a prompt nobody would answer. The
  // caller's arguments follow these two.
  cmd.args = {"--no-password", "--dbname=" + cleaned};
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  cmd.env = internal::PostgresToolEnv(ProcessEnvironment(), password);
  return cmd;
}

Result<PostgresToolCommand> PostgresToolWithoutDatabase(std::string_view tool,
                                                        std::vector<std::string> args) {
  PLUVO_ASSIGN_OR_RETURN(std::string path, LocateTool(tool));
  PostgresToolCommand cmd;
  cmd.tool = std::string(tool);
  cmd.path = std::move(path);
  cmd.args = std::move(args);
  cmd.env = internal::PostgresToolEnv(ProcessEnvironment(), "");
  return cmd;
}

// A failure to run the child is wrapped with the tool's name and keeps its cause, while a non-zero
// exit is reported by its number alone.
Error RunPostgresTool(const Context& ctx, const PostgresToolCommand& cmd, int stdin_fd,
                      int stdout_fd) {
  ChildProcess child{.path = cmd.path, .args = cmd.args, .env = cmd.env};
  child.stdin_fd = stdin_fd;
  child.stdout_fd = stdout_fd;
  Result<int> status = RunChildProcess(ctx, child);
  if (!status.ok()) return Errorf("%s: %w", cmd.tool, status.error());
  if (*status != 0) return Errorf("%s exited with status %d", cmd.tool, *status);
  return Error();
}

}  // namespace pluvo::repository

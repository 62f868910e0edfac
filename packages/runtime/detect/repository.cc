/*
 * Works out a project's tools and install commands by looking at files at the top level of a
 * directory. The tool map is filled in layers: declared versions first, then defaults that only
 * fill gaps, then overrides that replace whatever is there. A bad ".tool-versions" ends the
 * detection with an error, while an unreadable version file or go.mod just leads to the next
 * candidate or the built-in default. Install commands depend on the markers alone, not on the tool
 * map.
 */
#include "packages/runtime/detect/repository.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::runtime::detect {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::chrono::minutes kInstallTimeout{30};

// A marker exists and is not a directory (links followed).
bool HasFile(const std::string& dir, std::string_view name) {
  struct stat st;
  const std::string path = filepath::Join(dir, name);
  // Every stat failure counts as absent, including a dangling link or a directory that may not be
  // searched.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The whole file, nothing when it is missing.
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT means missing. Other failures, such as denied permission, stay errors so that
    // ReadToolVersions can report them.
    if (errno == ENOENT) return std::optional<std::string>();
    return SysError("open", path, errno);
  }
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    // An empty file gives an empty string, which differs from the empty optional of a missing
    // file.
    if (n == 0) return std::optional<std::string>(std::move(content));
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::string WithoutV(std::string_view version) {
  return std::string(strings::TrimPrefix(version, "v"));
}

// A later line for the same tool replaces an earlier one, and fields after the second are ignored:
// "golang 1.22 extra" followed by "golang 1.23" gives 1.23. A missing file gives an empty map.
Result<std::map<std::string, std::string>> ReadToolVersions(const std::string& dir) {
  std::map<std::string, std::string> tools;
  PLUVO_ASSIGN_OR_RETURN(std::optional<std::string> content,
                         ReadOptional(filepath::Join(dir, ".tool-versions")));
  if (!content) return tools;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
    // loop would read the same line forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Measured before trimming and before the comment check, so an overlong comment is refused
    // too; exactly 65536 bytes still pass.
    if (line.size() > kMaxLine) return Error(".tool-versions: line too long");
    std::string_view trimmed = strings::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::vector<std::string> fields = strings::Fields(trimmed);
    if (fields.size() < 2) return Errorf("invalid .tool-versions line %q", trimmed);
    tools[fields[0]] = WithoutV(fields[1]);
  }
  return tools;
}

// The first of the files that can be read and holds more than white space, else fallback.
std::string VersionFile(const std::string& dir, std::initializer_list<std::string_view> names,
                        std::string_view fallback) {
  for (std::string_view name : names) {
    Result<std::optional<std::string>> content = ReadOptional(filepath::Join(dir, name));
    if (!content.ok() || !*content) continue;
    std::string_view trimmed = strings::TrimSpace(**content);
    if (!trimmed.empty()) return WithoutV(trimmed);
  }
  return WithoutV(strings::TrimSpace(fallback));
}

std::string GoDirective(const std::string& dir) {
  // Needs two or three numbers alone on the line: "go 1.22" and "go 1.21.5" match, while "go 1"
  // and "go 1.22rc1" do not and end in the default below.
  static const RE2 kDirective(R"((?m)^go\s+([0-9]+(?:\.[0-9]+){1,2})\s*$)");
  Result<std::optional<std::string>> content = ReadOptional(filepath::Join(dir, "go.mod"));
  std::string version;
  if (content.ok() && *content && RE2::PartialMatch(**content, kDirective, &version)) {
    return version;
  }
  return "1.23";
}

runner::Command Install(std::string executable, std::vector<std::string> args) {
  return {.executable = std::move(executable), .args = std::move(args), .timeout = kInstallTimeout};
}

}  // namespace

Result<Detection> Repository(std::string_view source_dir,
                             const std::map<std::string, std::string>& overrides) {
  const std::string dir(source_dir);
  Detection found;
  PLUVO_ASSIGN_OR_RETURN(found.tools, ReadToolVersions(dir));
  // Takes the version as a callable, so version files are read only when ".tool-versions" has not
  // already set the tool.
  auto set_default = [&](const std::string& tool, auto version) {
    if (!found.tools.count(tool)) found.tools[tool] = version();
  };
  std::vector<std::string> kinds;
  const bool package_json = HasFile(dir, "package.json");
  if (package_json) {
    kinds.push_back("node");
    set_default("node", [&] { return VersionFile(dir, {".node-version", ".nvmrc"}, "22"); });
  }
  // Kept in a variable because it also decides the uv command below; pyproject.toml or Pipfile
  // alone adds the tools but no install command.
  const bool requirements = HasFile(dir, "requirements.txt");
  if (HasFile(dir, "pyproject.toml") || requirements || HasFile(dir, "Pipfile")) {
    kinds.push_back("python");
    set_default("python", [&] { return VersionFile(dir, {".python-version"}, "3.12"); });
    set_default("uv", [] { return std::string("0.12.3"); });
  }
  const bool go_mod = HasFile(dir, "go.mod");
  if (go_mod) {
    kinds.push_back("go");
    set_default("go", [&] { return GoDirective(dir); });
  }
  const bool pom = HasFile(dir, "pom.xml");
  const bool gradle = HasFile(dir, "build.gradle") || HasFile(dir, "build.gradle.kts");
  if (pom || gradle) {
    kinds.push_back("java");
    set_default("java", [&] { return VersionFile(dir, {".java-version"}, "21"); });
    // With both build files present Maven wins, here and in the commands: Gradle is then neither a
    // tool nor a command.
    if (pom) {
      set_default("maven", [] { return std::string("3"); });
    } else {
      set_default("gradle", [] { return std::string("8"); });
    }
  }
  // Overrides are stored untouched, so " v3.13 " keeps its spaces and its "v".
  for (const auto& [tool, version] : overrides) found.tools[tool] = version;
  // Each ecosystem sets at least one tool, so the map is empty only with no marker, no declared
  // tool and no override.
  if (found.tools.empty()) return Error("no supported project marker or .tool-versions file found");
  found.kind = kinds.empty() ? "mise-tools" : strings::JoinStrings(kinds, "+");

  if (package_json) {
    // "npm ci" fails without a lock file, so it is chosen only when one of the two exists.
    const bool locked = HasFile(dir, "package-lock.json") || HasFile(dir, "npm-shrinkwrap.json");
    found.install_commands.push_back(Install("npm", {locked ? "ci" : "install"}));
  }
  if (requirements) {
    found.install_commands.push_back(
        Install("uv", {"pip", "install", "--system", "-r", "requirements.txt"}));
  }
  if (go_mod) found.install_commands.push_back(Install("go", {"mod", "download"}));
  if (pom) {
    found.install_commands.push_back(Install("mvn", {"-B", "-DskipTests", "package"}));
  } else if (gradle) {
    found.install_commands.push_back(Install("gradle", {"build", "-x", "test"}));
  }
  return found;
}

}  // namespace pluvo::runtime::detect

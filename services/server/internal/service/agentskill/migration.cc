// The legacy skill migration: the skill tree of the legacy agent home is copied once, all or
// nothing, into <pi home>/skills/imported-legacy, with its enable and disable settings turned
// into availability rules and the copy's warnings kept for every later listing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/service/agentskill/internal.h"
#include "services/server/internal/service/agentskill/migration_names.h"

namespace pluvo::service::agentskill {
namespace {

// Counts every file and directory that is reached, including the top directory; broken links are
// not counted. Exactly 50000 entries pass, and the next one fails the migration.
constexpr int64_t kMaxMigrationEntries = 50000;
// One GiB, summed over the sizes reported by stat and checked before each file is opened.
constexpr int64_t kMaxMigrationBytes = int64_t{1} << 30;

// A failed operation on a file: the path it named and the system's reason, so the listing can
// tell the user which file could not be reached.
struct PathError {
  std::string path;
  std::string reason;
};

// Keeps the message and kind of the system error and attaches a PathError, which SetMigrationError
// later looks up to name the file. Callers pass errno as an argument so that it is read before any
// other call can change it.
Error PathErr(std::string_view op, const std::string& path, int code) {
  Error sys = SysError(op, path, code);
  return WithPayload(sys.Message(), PathError{path, std::strerror(code)}, {sys}, sys.Kind());
}

// Walks the legacy tree recursively and writes it below temp_dir. Links are followed, so the copy
// holds real files and directories in their place. While copying, it records where each source
// will finally live, which LegacySkillRules needs to rewrite path rules.
struct Copier {
  const Context& ctx;
  std::string temp_dir;
  std::string target;
  std::vector<Issue> warnings;
  std::map<std::string, std::vector<std::string>> copied;  // resolved source -> target paths
  int64_t entries = 0;
  int64_t bytes = 0;

  Error Copy(const std::string& src, const std::string& dst, const std::set<std::string>& visited) {
    if (ctx.Done()) return ctx.Err();
    Result<std::string> rel_r = filepath::Rel(temp_dir, dst);
    // The top call has dst equal to temp_dir, which gives ".". That value also tells CopyDir that
    // the directory already exists.
    const std::string rel = rel_r.ok() ? *rel_r : ".";
    Result<std::string> resolved_r = filepath::EvalSymlinks(src);
    if (!resolved_r.ok()) {
      struct stat lst {
      }, st{};
      // Only a link whose target is missing is tolerated: lstat sees the link, and stat, evaluated
      // last so that errno is its own, reports ENOENT. It becomes a warning and nothing is written
      // for it. Other failures, such as a loop of links, stop the migration.
      if (::lstat(src.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
          ::stat(src.c_str(), &st) != 0 && errno == ENOENT) {
        warnings.push_back(
            Issue{.code = "broken_symlink",
                  .message = "旧技能链接目标已不存在，原链接保留，其他有效技能已迁移。",
                  .source = std::string(kSourcePiHome),
                  .display_path = JoinDisplayPath("$LEGACY_SKILLS", {rel})});
        return Error();
      }
      return Errorf("migrating skill %q: %w", rel, resolved_r.error());
    }
    const std::string resolved = filepath::Clean(*resolved_r);
    // Records the path below target, not below temp_dir, because the tree is renamed there at the
    // end. A source may have several copies: with skills/b linking to skills/a, the key for a
    // holds both target/a and target/b.
    copied[resolved].push_back(rel == "." ? target : filepath::Join(target, rel));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return PathErr("stat", resolved, errno);
    if (++entries > kMaxMigrationEntries) {
      return Error("legacy skills exceed migration entry limit");
    }
    // The resolved path is passed on, so the cycle check compares real directories and not the
    // link names that led to them.
    if (S_ISDIR(st.st_mode)) return CopyDir(resolved, dst, rel == ".", visited);
    return CopyFile(resolved, dst, st);
  }

  Error CopyFile(const std::string& src, const std::string& dst, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return Error("legacy skill contains a non-regular file");
    bytes += st.st_size;
    if (bytes > kMaxMigrationBytes) return Error("legacy skills exceed migration size limit");
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return PathErr("open", src, errno);
    // O_EXCL refuses to overwrite an existing file. The mask keeps only the owner's bits, so a
    // source mode of 0755 becomes at most 0700 and 0644 at most 0600.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0700));
    if (!out) return PathErr("open", dst, errno);
    const int64_t want = st.st_size;
    int64_t copied_bytes = 0;
    std::string buffer(64 * 1024, '\0');
    // Asks for up to one byte more than stat reported, to notice a file that grows meanwhile. With
    // want at 100 the first read allows 101 bytes: an unchanged file gives 100, then end of file,
    // and passes. A grown file reaches 101, which ends the loop, and a shortened one stops below
    // 100; both fail the equality check after the loop.
    while (copied_bytes <= want) {
      const size_t chunk = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(buffer.size()), want + 1 - copied_bytes));
      ssize_t n = ::read(in.get(), buffer.data(), chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathErr("read", src, errno);
      }
      if (n == 0) break;
      // write may accept only part of the data, so the rest is retried from where it stopped.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return PathErr("write", dst, errno);
        }
        done += w;
      }
      copied_bytes += n;
    }
    if (copied_bytes != want) return Error("legacy skill changed during migration");
    if (::fsync(out.get()) != 0) return PathErr("fsync", dst, errno);
    // release gives up ownership first, so the destructor does not close the descriptor a second
    // time, and an error reported by close is still returned.
    if (::close(out.release()) != 0) return PathErr("close", dst, errno);
    return Error();
  }

  Error CopyDir(const std::string& src, const std::string& dst, bool top,
                const std::set<std::string>& visited) {
    // visited holds only the ancestors of this directory, not all directories seen. A directory
    // reached through two sibling links is therefore copied twice, while a link back to an
    // ancestor is an error instead of endless recursion.
    if (visited.count(src) != 0) return Error("legacy skills contain a directory cycle");
    if (!top && ::mkdir(dst.c_str(), 0700) != 0) return PathErr("mkdir", dst, errno);
    DIR* dir = ::opendir(src.c_str());
    if (dir == nullptr) return PathErr("open", src, errno);
    // All names are read and the directory closed before descending, so open descriptors do not
    // pile up with depth.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    std::set<std::string> below = visited;
    below.insert(src);
    for (const std::string& name : names) {
      PLUVO_TRY(Copy(filepath::Join(src, name), filepath::Join(dst, name), below));
    }
    return Error();
  }
};

// Carries no PathError, so SetMigrationError shows its general message for these failures.
Error InvalidConfig(std::string_view detail) {
  return Errorf("legacy skill configuration is invalid: %w", Error(std::string(detail)));
}

// Turns config.toml into rules that hold after the move. Entry order is kept because the last
// matching rule wins. A missing config.toml gives no rules, but a malformed one fails the whole
// migration, so skills are not brought over with their disabling settings lost.
Result<std::vector<ConfigRule>> LegacySkillRules(
    const std::string& legacy_home, const std::string& legacy_skills, const std::string& target,
    const std::map<std::string, std::vector<std::string>>& copied) {
  std::vector<ConfigRule> rules;
  const std::string config_path = filepath::Join(legacy_home, "config.toml");
  Result<std::string> text = ReadCappedFile(config_path, kConfigFileLimit);
  if (!text.ok()) {
    if (IsNotExist(text.error())) return rules;
    return text.error();
  }
  toml::table doc;
  try {
    doc = toml::parse(*text, config_path);
  } catch (const toml::parse_error& err) {
    return InvalidConfig(std::string(err.description()));
  }
  // Needed to expand "~" in rule paths. The check comes after the file is read, so a home without
  // config.toml does not depend on it.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  const toml::node_view skills = doc["skills"];
  if (skills && !skills.is_table()) return InvalidConfig("skills is not a table");
  if (const toml::node_view config = skills["config"]; config) {
    const toml::array* list = config.as_array();
    if (list == nullptr) return InvalidConfig("skills.config is not an array");
    for (const toml::node& item : *list) {
      const toml::table* t = item.as_table();
      if (t == nullptr) return InvalidConfig("skills.config entry is not a table");
      ConfigRule rule;
      for (auto [key, field] : {std::pair{"path", &rule.path}, std::pair{"name", &rule.name}}) {
        if (const toml::node* n = t->get(key)) {
          std::optional<std::string> v = n->value<std::string>();
          if (!n->is_string() || !v)
            return InvalidConfig(Sprintf("skills.config %s is not text", key));
          *field = *v;
        }
      }
      if (const toml::node* n = t->get("enabled")) {
        if (!n->is_boolean()) return InvalidConfig("skills.config enabled is not a bool");
        rule.enabled = n->value<bool>();
      }
      // A rule without a path does not depend on location and is carried over unchanged.
      if (strings::TrimSpace(rule.path).empty()) {
        rules.push_back(rule);
        continue;
      }
      std::optional<std::string> canonical = CanonicalConfigPath(rule.path, home, legacy_home);
      if (!canonical) continue;
      // Writes the rule for the old location and then once for each copy. For example, "skills/a"
      // becomes the canonical path under legacy_home, followed by target/a. The lookup works for a
      // directory as well as for a SKILL.md file, since Copy records both under their resolved
      // paths, the same form CanonicalConfigPath produces.
      rules.push_back(ConfigRule{.path = *canonical, .name = rule.name, .enabled = rule.enabled});
      if (auto it = copied.find(*canonical); it != copied.end()) {
        for (const std::string& path : it->second) {
          rules.push_back(ConfigRule{.path = path, .name = rule.name, .enabled = rule.enabled});
        }
      }
    }
  }
  if (const toml::node_view bundled = skills["bundled"]; bundled) {
    if (!bundled.is_table()) return InvalidConfig("skills.bundled is not a table");
    if (const toml::node_view enabled = bundled["enabled"]; enabled) {
      if (!enabled.is_boolean()) return InvalidConfig("skills.bundled.enabled is not a bool");
      // Switching off the bundled skills becomes one disabling rule for each entry of .system, at
      // its new path. These rules come last and therefore override earlier entries for the same
      // skills. If .system does not exist, there is nothing to disable.
      if (!enabled.value_or(true)) {
        const std::string system_dir = filepath::Join(legacy_skills, ".system");
        DIR* dir = ::opendir(system_dir.c_str());
        if (dir == nullptr && errno != ENOENT) return PathErr("open", system_dir, errno);
        if (dir != nullptr) {
          std::vector<std::string> names;
          while (dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
          }
          ::closedir(dir);
          for (const std::string& name : names) {
            rules.push_back(
                ConfigRule{.path = filepath::Join(target, ".system", name), .enabled = false});
          }
        }
      }
    }
  }
  return rules;
}

// Creates the file exclusively with mode 0600 and syncs it before closing. If the copied tree
// already holds a file of that name, the open fails instead of replacing it.
Error WritePrivateFile(const std::string& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return PathErr("open", path, errno);
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return PathErr("fsync", path, errno);
  if (::close(fd.release()) != 0) return PathErr("close", path, errno);
  return Error();
}

}  // namespace

// Everything is built in a temporary directory and appears under the target name through one
// rename, so a failed or cancelled run leaves no partial target and can be repeated. Empty homes,
// a missing legacy skills directory and an existing target all count as success with nothing to
// do.
Error MigrateLegacySkills(const Context& ctx, std::string_view legacy_home_in,
                          std::string_view pi_home_in) {
  if (legacy_home_in.empty() || pi_home_in.empty()) return Error();
  const std::string legacy_home(legacy_home_in);
  const std::string pi_home(pi_home_in);
  const std::string source = filepath::Join(legacy_home, "skills");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return PathErr("stat", source, errno);
  }
  const std::string skills_dir = filepath::Join(pi_home, "skills");
  const std::string target = filepath::Join(skills_dir, std::string(kImportedLegacyDir));
  // The mere presence of the target marks the migration as done. lstat makes even a dangling link
  // there count, so nothing the user put in that place is replaced.
  if (::lstat(target.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return PathErr("lstat", target, errno);
  if (Error err = MkdirAll(skills_dir, 0700); err) {
    return WithPayload(err.Message(), PathError{skills_dir, std::strerror(ErrnoOf(err))}, {err},
                       err.Kind());
  }
  // The directory is made inside the pi home because rename cannot cross file systems. mkdtemp
  // fills in the X characters in place, so the name is copied only afterwards.
  std::string pattern = filepath::Join(pi_home, std::string(kMigrationTempPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return PathErr("mkdtemp", pi_home, errno);
  const std::string temp_dir = pattern;
  struct Cleanup {
    std::string dir;
    // Runs on every return. After a successful rename the old name no longer exists and nothing is
    // removed. The error_code overload keeps a failed removal from throwing out of the destructor.
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{temp_dir};

  Copier copier{.ctx = ctx, .temp_dir = temp_dir, .target = target};
  PLUVO_TRY(copier.Copy(source, temp_dir, {}));
  // Must follow the copy, because the rules are built from the source-to-target map it fills.
  PLUVO_ASSIGN_OR_RETURN(std::vector<ConfigRule> rules,
                         LegacySkillRules(legacy_home, source, target, copier.copied));
  PLUVO_ASSIGN_OR_RETURN(std::string policy, json::MarshalChecked(rules));
  PLUVO_ASSIGN_OR_RETURN(std::string report, json::MarshalChecked(copier.warnings));
  // Both files are written before the rename, so the tree never appears without the policy that
  // LoadConfig reads from it.
  PLUVO_TRY(WritePrivateFile(filepath::Join(temp_dir, std::string(kMigrationPolicyFile)), policy));
  PLUVO_TRY(WritePrivateFile(filepath::Join(temp_dir, std::string(kMigrationReportFile)), report));
  if (::rename(temp_dir.c_str(), target.c_str()) != 0) return PathErr("rename", target, errno);
  return Error();
}

// Stores the outcome as a flag and a message for the user; a success clears both. An attached
// PathError is tried first, since it can name the file, and only the last path element is shown:
// /a/b/SKILL.md appears as SKILL.md.
void Service::SetMigrationError(const Error& err) {
  migration_failed_ = static_cast<bool>(err);
  migration_message_.clear();
  if (!err) return;
  if (const PathError* path = As<PathError>(err)) {
    migration_message_ = "无法访问迁移文件 " + filepath::Base(path->path) + "：" + path->reason;
  } else if (Is(err, ErrCanceled())) {
    migration_message_ = "迁移已取消，下次启动可重试。";
  } else if (Is(err, ErrDeadlineExceeded())) {
    migration_message_ = "迁移超时，下次启动可重试。";
  } else {
    migration_message_ = "迁移未完成，请检查旧技能结构、大小限制或 config.toml 格式。";
  }
}

}  // namespace pluvo::service::agentskill

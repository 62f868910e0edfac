// The scan of the skill roots: homes, runtime home, the roots in their order, the walk of one
// root with its limits and link rules, the merge of copies, availability and the order.
#include "services/server/internal/service/agentskill/service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/agentskill/internal.h"

namespace pluvo::service::agentskill {

// Turns the skill directories on disk into one ordered inventory, rebuilt on each call that needs
// it. RunScan drives the work: it settles the home paths, builds the root list, has a Walker go
// through each root, and merges records that name the same physical file. Origins are settled
// next, then same-name counts, then availability, and sorting comes last because it reads the
// availability state. List, Get and RuntimeSkillPaths each run that scan and shape its result.
// Problems inside a root become issues in the scan, while an unusable home path fails the call.
const Error& ErrPiSkillNotFound() {
  static const Error err = Sentinel("pi skill not found", ErrorKind::kNotFound);
  return err;
}

namespace {

// A lower number wins. The same ranking picks the surviving record in ScanRoots, the primary
// origin in SettleOrigins and the listing order in SortRecords; an unlisted source ranks last with
// 4.
int SourcePriority(std::string_view source) {
  if (source == kSourceUserShared) return 0;
  if (source == kSourcePiHome) return 1;
  if (source == kSourceSystem) return 2;
  if (source == kSourceAdmin) return 3;
  return 4;
}

// An empty HOME counts as undefined, so it cannot turn into a path relative to the working
// directory.
Result<std::string> OSHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

// One place to scan: path is used for disk access, display_root stands in for it in what is shown.
// follow_symlinks governs both the root itself and the entries found below it.
struct RootSpec {
  std::string source;
  std::string path;
  std::string display_root;
  bool quorvel_visible = false;
  bool deprecated = false;
  bool follow_symlinks = false;
  bool skip_system_container = false;
};

// Swaps the root's real prefix for its display prefix: with path /h/.agents/skills shown as
// ~/.agents/skills, /h/.agents/skills/a becomes ~/.agents/skills/a. The root itself, or a path
// outside it, falls back to display_root.
std::string DisplayPathForRoot(const RootSpec& root, std::string_view path) {
  Result<std::string> rel = filepath::Rel(root.path, path);
  if (!rel.ok() || *rel == "." || *rel == ".." || strings::HasPrefix(*rel, "../")) {
    return root.display_root;
  }
  return JoinDisplayPath(root.display_root, {*rel});
}

struct RootScan {
  Root root;
  std::vector<Issue> issues;
  std::vector<InventoryRecord> records;
};

// Walks a single root. ScanRoot makes a new one per root, so the directory and entry limits apply
// to each root separately. It keeps references to the caller's objects and writes through out_, so
// it must not outlive them.
class Walker {
 public:
  Walker(const Context& ctx, const RootSpec& spec, const ServiceOptions& options, RootScan* out)
      : ctx_(ctx), spec_(spec), options_(options), out_(out) {}

  // Recurses depth first. visited holds the resolved paths of the directories on the way down to
  // dir, including dir itself, and the root counts as depth 0.
  void Walk(const std::string& dir, int depth, const std::set<std::string>& visited) {
    if (stopped_) return;
    if (ctx_.Done()) {
      return Report("Skill 来源扫描已取消，结果可能不完整。", DisplayPathForRoot(spec_, dir));
    }
    if (dirs_ >= options_.max_discovery_dirs) {
      return Report("Skill 来源达到扫描目录上限，结果可能不完整。", spec_.display_root);
    }
    ++dirs_;
    const std::string skill_file = filepath::Join(dir, "SKILL.md");
    struct stat st {};
    // lstat does not follow links, so a SKILL.md that is itself a link is not taken as a skill.
    // Finding one does not end the descent: skills nested below this directory are still
    // collected.
    if (::lstat(skill_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ParsedSkill parsed = ParseSkillDirectory(spec_.source, dir, DisplayPathForRoot(spec_, dir));
      // Frees the file text, since a scan may hold many records at once; Get obtains its preview
      // through LoadDetailPreview instead.
      parsed.raw.clear();
      parsed.raw.shrink_to_fit();
      // Copied out of parsed before the push_back below moves it away. Each record thus starts
      // with exactly one origin, which SettleOrigins relies on.
      SkillOrigin origin{.source = spec_.source,
                         .display_path = parsed.summary.display_path,
                         .linked = parsed.summary.linked,
                         .deprecated = spec_.deprecated,
                         .absolute_path = parsed.absolute_path,
                         .resolved_path = parsed.resolved_path};
      out_->records.push_back(InventoryRecord{std::move(parsed), {std::move(origin)}});
    }
    // The directory at the limit is still checked for a SKILL.md, but its children are not listed.
    // With the default of 6, a skill six levels below the root is found and one at seven is not.
    if (depth >= options_.max_discovery_depth) return;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) {
      out_->issues.push_back(MakeIssue("root_unreadable", "无法读取 Skill 来源中的子目录。",
                                       spec_.source, DisplayPathForRoot(spec_, dir)));
      return;
    }
    // Names are gathered first and the handle closed before recursing, so a deep tree does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(handle)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(handle);
    // Depth 0 is the root, so this records that the root could be opened; ScanRoot turns a value
    // still false into an error text.
    if (depth == 0) out_->root.readable = true;
    for (const std::string& name : names) {
      if (stopped_) return;
      // Hidden names and plain files count towards this limit too, because the count is raised
      // before they are filtered out.
      if (entries_ >= options_.max_discovery_entries) {
        return Report("Skill 来源达到扫描条目上限，结果可能不完整。", spec_.display_root);
      }
      ++entries_;
      if (ctx_.Done()) {
        return Report("Skill 来源扫描已取消，结果可能不完整。", DisplayPathForRoot(spec_, dir));
      }
      // Keeps the walk of <pi_home>/skills out of its .system directory, which SkillRoots lists as
      // a root of its own. The rule covers entries only, so a root such as .system may itself have
      // a hidden name.
      if (name[0] == '.') continue;
      const std::string path = filepath::Join(dir, name);
      struct stat lst {};
      // lstat sees the link itself, whereas the stat below sees what it points to; both are needed
      // to tell a broken link from an ordinary entry that cannot be examined. Only the broken link
      // is reported.
      const bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (is_link && !spec_.follow_symlinks) continue;
      struct stat fst {};
      if (::stat(path.c_str(), &fst) != 0) {
        if (is_link) {
          out_->issues.push_back(MakeIssue("broken_symlink", "Skill 来源包含无法解析的符号链接。",
                                           spec_.source, DisplayPathForRoot(spec_, path)));
        }
        continue;
      }
      if (!S_ISDIR(fst.st_mode)) continue;
      // If resolving fails, the unresolved path still serves as the key for the cycle check.
      std::string resolved = path;
      if (Result<std::string> r = filepath::EvalSymlinks(path); r.ok()) {
        if (Result<std::string> abs = filepath::Abs(*r); abs.ok()) resolved = filepath::Clean(*abs);
      }
      // Catches a link back to a directory on the current path, such as a/loop pointing to a.
      // Without it the walk would go round until a limit stopped it.
      if (visited.count(resolved) != 0) {
        out_->issues.push_back(MakeIssue("broken_symlink", "Skill 来源包含循环符号链接，已跳过。",
                                         spec_.source, DisplayPathForRoot(spec_, path)));
        continue;
      }
      // A copy for each child keeps siblings independent: two links to the same directory are both
      // walked, and ScanRoots later merges what they find into one record with two origins.
      std::set<std::string> below = visited;
      below.insert(resolved);
      Walk(path, depth + 1, below);
    }
  }

 private:
  // Ends the walk of this root: stopped_ makes the pending Walk calls return as the recursion
  // unwinds, and reported_ keeps it to one issue. Records already found are kept.
  void Report(const char* message, std::string display) {
    if (!reported_) {
      out_->issues.push_back(
          MakeIssue("root_scan_limit", message, spec_.source, std::move(display)));
      reported_ = true;
    }
    stopped_ = true;
  }

  const Context& ctx_;
  const RootSpec& spec_;
  const ServiceOptions& options_;
  RootScan* out_;
  int dirs_ = 0;
  int entries_ = 0;
  bool stopped_ = false;
  bool reported_ = false;
};

RootScan ScanRoot(const Context& ctx, const RootSpec& spec, const ServiceOptions& options) {
  RootScan out;
  out.root = Root{.source = spec.source,
                  .display_path = spec.display_root,
                  .quorvel_visible = spec.quorvel_visible,
                  .deprecated = spec.deprecated};
  // Fills the root's error and adds the matching issue, then returns a copy of out so that callers
  // can return the result directly.
  auto unreadable = [&](bool exists, const char* message) {
    out.root.exists = exists;
    out.root.readable = false;
    out.root.error = message;
    out.issues.push_back(MakeIssue("root_unreadable", message, spec.source, spec.display_root));
    return out;
  };
  struct stat lst {};
  if (::lstat(spec.path.c_str(), &lst) != 0) {
    // A root that does not exist is normal: it is listed with exists false, without an error or an
    // issue.
    if (errno == ENOENT) return out;
    return unreadable(false, "无法检查 Skill 来源。");
  }
  // Must come before stat, which would follow the link and hide it.
  if (S_ISLNK(lst.st_mode) && !spec.follow_symlinks) {
    return unreadable(true, "系统 Skill 来源为符号链接，已按安全规则跳过。");
  }
  struct stat st {};
  // A dangling link ends up here, as does a root that is a plain file: something exists at the
  // path but it cannot be scanned.
  if (::stat(spec.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return unreadable(true, "Skill 来源不是可读取目录。");
  }
  out.root.exists = true;
  std::string resolved = spec.path;
  if (Result<std::string> r = filepath::EvalSymlinks(spec.path); r.ok()) {
    if (Result<std::string> abs = filepath::Abs(*r); abs.ok()) resolved = filepath::Clean(*abs);
  }
  // The resolved root seeds the visited set, so a link inside the root that leads back to it is
  // seen as a cycle at once.
  Walker walker(ctx, spec, options, &out);
  walker.Walk(spec.path, 0, {resolved});
  if (!out.root.readable) out.root.error = "无法读取此来源。";
  return out;
}

// Two records are the same skill when this key matches. It prefers the resolved SKILL.md path, so
// copies reached through different links collapse into one.
std::string PhysicalKey(const InventoryRecord& record) {
  return filepath::Clean(record.skill.resolved_path.empty() ? record.skill.absolute_path
                                                            : record.skill.resolved_path);
}

// Reads the issues a migration left in its report file. No report means no warnings. Any other
// read failure, or an unexpected shape, drops the entries read so far and returns one
// config_unreadable issue.
std::vector<Issue> MigrationWarnings(const std::string& pi_home) {
  Result<std::string> data =
      ReadCappedFile(filepath::Join(pi_home, "skills", std::string(kImportedLegacyDir),
                                    std::string(kMigrationReportFile)),
                     kConfigFileLimit);
  if (!data.ok() && IsNotExist(data.error())) return {};
  std::vector<Issue> out;
  bool ok = data.ok();
  if (ok) {
    // With exceptions turned off, bad JSON gives a discarded value that is neither array nor null,
    // so the next line rejects it. A null document counts as an empty report.
    nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
    ok = doc.is_array() || doc.is_null();
    if (ok && doc.is_array()) {
      for (const nlohmann::json& item : doc) {
        if (!item.is_object()) {
          ok = false;
          break;
        }
        Issue issue;
        for (auto [key, field] :
             {std::pair{"code", &issue.code}, std::pair{"message", &issue.message},
              std::pair{"source", &issue.source}, std::pair{"displayPath", &issue.display_path}}) {
          auto it = item.find(key);
          // A missing or null key leaves the field empty, but a value of another type makes the
          // whole report unreadable.
          if (it == item.end() || it->is_null()) continue;
          if (!it->is_string()) {
            ok = false;
            break;
          }
          *field = it->get<std::string>();
        }
        // The break above leaves only the loop over keys, so the failure has to be tested again
        // here to stop the loop over items.
        if (!ok) break;
        out.push_back(std::move(issue));
      }
    }
  }
  if (!ok) {
    return {MakeIssue("config_unreadable", "技能迁移报告无法读取；原技能目录保留。",
                      std::string(kSourcePiHome))};
  }
  return out;
}

std::string DisplayNameOf(const SkillSummary& s) {
  return strings::TrimSpace(s.display_name).empty() ? s.name : s.display_name;
}

}  // namespace

std::string DisplayPath(std::string_view path_in, std::string_view home) {
  const std::string path = filepath::Clean(path_in);
  Result<std::string> rel = filepath::Rel(filepath::Clean(home), path);
  if (!rel.ok() || *rel == ".." || strings::HasPrefix(*rel, "../")) {
    Result<std::string> abs = filepath::Abs(path);
    return abs.ok() ? *abs : path;
  }
  if (*rel == ".") return "~";
  return "~/" + *rel;
}

std::string JoinDisplayPath(std::string_view base, const std::vector<std::string_view>& parts) {
  std::string out(base);
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // With an empty base the first part stands alone, so "" and "a" give a rather than /a.
    if (out.empty()) {
      out = std::string(p);
    } else {
      out += "/";
      out += p;
    }
  }
  return filepath::Clean(out);
}

// A relative value is anchored at base, not at the process's working directory: skills with base
// /home/u gives /home/u/skills.
Result<std::string> AbsoluteFrom(std::string_view base, std::string_view value) {
  std::string v = Trimmed(value);
  if (!strings::HasPrefix(v, "/")) v = filepath::Join(base, v);
  return filepath::Abs(v);
}

// The first 16 bytes of the digest become 32 hex digits, which with the four-character prefix
// makes the 36 characters ValidSkillID expects. The id depends on the path alone, so editing a
// skill keeps it and moving the file changes it.
std::string StableSkillID(std::string_view physical_key) {
  return "csk_" + crypto::HexEncode(crypto::Sha256(filepath::Clean(physical_key)).substr(0, 16));
}

bool ValidSkillID(std::string_view id) {
  if (id.size() != 36 || !strings::HasPrefix(id, "csk_")) return false;
  for (char c : id.substr(4)) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct Service::Scan {
  std::vector<Root> roots;
  std::vector<Issue> issues;
  std::vector<InventoryRecord> records;  // in the listing's order
};

// Fills the empty callbacks so the scan can call them without a check; runtime_home may stay empty
// and is tested in ReadRuntimeHome. A limit of zero or less means the default, not unlimited.
Service::Service(std::string_view workspace_dir, ServiceOptions options)
    : workspace_dir_(workspace_dir.empty() ? "" : filepath::Clean(workspace_dir)),
      options_(std::move(options)) {
  if (!options_.home_dir) options_.home_dir = OSHomeDir;
  if (!options_.lookup_env) options_.lookup_env = ProcessEnv();
  if (!options_.now) options_.now = [] { return Time::Now(); };
  if (options_.max_discovery_depth <= 0) options_.max_discovery_depth = 6;
  if (options_.max_discovery_dirs <= 0) options_.max_discovery_dirs = 2000;
  if (options_.max_discovery_entries <= 0) options_.max_discovery_entries = 20000;
}

Service NewServiceWithOptions(std::string_view workspace_dir, ServiceOptions options) {
  return Service(workspace_dir, std::move(options));
}

Service NewService(std::string_view workspace_dir, std::string pi_home,
                   RuntimeHomeProvider runtime_home) {
  ServiceOptions options;
  EnvLookup env = ProcessEnv();
  options.lookup_env = [pi_home = std::move(pi_home),
                        env](std::string_view name) -> std::optional<std::string> {
    // Answers even when pi_home is empty; RunScan treats a blank value as unset and uses .pi/agent
    // under the home.
    if (name == "PI_CODING_AGENT_DIR") return pi_home;
    return env(name);
  };
  options.runtime_home = std::move(runtime_home);
  return Service(workspace_dir, std::move(options));
}

namespace {

// Whether the studio's own runtime gives pi a home of its own, and whether that home shares
// the user's skills; unknown when the home cannot be described.
RuntimeFlags ReadRuntimeHome(const Context& ctx, const RuntimeHomeProvider& runtime_home,
                             const std::string& workspace_dir, const std::string& pi_home,
                             std::vector<Issue>& issues) {
  RuntimeFlags runtime;
  if (runtime_home) {
    Result<RuntimeHomeDescriptor> desc = runtime_home(ctx);
    if (!desc.ok()) {
      issues.push_back(MakeIssue("runtime_home_unavailable", "无法确认 Quorvel Pi 运行时目录。"));
      runtime.unknown = true;
    } else if (desc->isolated && !strings::TrimSpace(desc->pi_home).empty()) {
      Result<std::string> abs = AbsoluteFrom(workspace_dir, desc->pi_home);
      if (!abs.ok()) {
        issues.push_back(MakeIssue("runtime_home_unavailable", "Quorvel Pi 运行时目录无效。"));
        runtime.unknown = true;
      } else {
        // A runtime home that is the same directory as pi_home does not count as isolated, even if
        // the descriptor says so.
        runtime.isolated = filepath::Clean(*abs) != filepath::Clean(pi_home);
        runtime.shared_skills = desc->shared_skills;
      }
    }
  }
  return runtime;
}

// The roots a scan reads, in priority order, with the administrator's roots last.
std::vector<RootSpec> SkillRoots(const std::string& home, const std::string& pi_home,
                                 const std::string& pi_display, const RuntimeFlags& runtime,
                                 const std::vector<std::string>& admin_roots,
                                 std::vector<Issue>& issues) {
  // An unknown runtime sees nothing, one without its own home sees pi's skills, and an isolated
  // one sees them only if it shares them.
  const bool runtime_visible =
      runtime.unknown ? false : (runtime.isolated ? runtime.shared_skills : true);

  // The order matters for copies of equal priority: ScanRoots keeps the record from the earlier
  // root.
  std::vector<RootSpec> roots = {
      {std::string(kSourcePiHome),
       filepath::Join(pi_home, "skill-installer-home", ".agents", "skills"),
       JoinDisplayPath(pi_display, {"skill-installer-home", ".agents", "skills"}), !runtime.unknown,
       false, true, false},
      {std::string(kSourceUserShared), filepath::Join(home, ".agents", "skills"),
       DisplayPath(filepath::Join(home, ".agents", "skills"), home), !runtime.unknown, false, true,
       false},
      {std::string(kSourcePiHome), filepath::Join(pi_home, "skills"),
       JoinDisplayPath(pi_display, {"skills"}), runtime_visible, false, true, true},
      {std::string(kSourceSystem), filepath::Join(pi_home, "skills", ".system"),
       JoinDisplayPath(pi_display, {"skills", ".system"}), runtime_visible, false, false, false},
  };
  int admin_number = 0;
  for (const std::string& entry : admin_roots) {
    if (strings::TrimSpace(entry).empty()) continue;
    // Blank entries take no number but invalid ones do: "", a bad path and /b give /b the name
    // $ADMIN_SKILLS2. The real path stays out of the display text.
    ++admin_number;
    const std::string display = Sprintf("$ADMIN_SKILLS%d", admin_number);
    Result<std::string> abs = AbsoluteFrom(home, entry);
    if (!abs.ok()) {
      issues.push_back(MakeIssue("root_unreadable", "管理员 Skill 来源路径无效。",
                                 std::string(kSourceAdmin), display));
      continue;
    }
    roots.push_back({std::string(kSourceAdmin), filepath::Clean(*abs), display, !runtime.unknown,
                     false, true, false});
  }
  return roots;
}

// The records of every root, merged by the file each names: the record of the source that
// ranks first stands, with the origins of all.
std::map<std::string, InventoryRecord> ScanRoots(const Context& ctx,
                                                 const std::vector<RootSpec>& roots,
                                                 const ServiceOptions& options,
                                                 Service::Scan& scan) {
  std::map<std::string, InventoryRecord> merged;
  for (const RootSpec& spec : roots) {
    RootScan root = ScanRoot(ctx, spec, options);
    scan.roots.push_back(std::move(root.root));
    for (Issue& issue : root.issues) scan.issues.push_back(std::move(issue));
    for (InventoryRecord& record : root.records) {
      const std::string key = PhysicalKey(record);
      auto it = merged.find(key);
      if (it == merged.end()) {
        merged.emplace(key, std::move(record));
        continue;
      }
      // Taken out before the stored record may be overwritten, and the new record's origins before
      // it is moved, so no origin is lost whichever record stands.
      std::vector<SkillOrigin> origins = std::move(it->second.origins);
      for (SkillOrigin& o : record.origins) origins.push_back(std::move(o));
      // Strictly less, so on a tie the record found first stays. A user_shared copy replaces a
      // pi_home one scanned before it.
      if (SourcePriority(record.skill.summary.source) <
          SourcePriority(it->second.skill.summary.source)) {
        it->second = std::move(record);
      }
      it->second.origins = std::move(origins);
    }
    // After a cancel the results so far are kept, and the remaining roots do not appear in the
    // listing.
    if (ctx.Done()) break;
  }
  return merged;
}

// A merged record's origins in priority order without repeats; the first one is its primary.
void SettleOrigins(const std::string& key, InventoryRecord& record) {
  std::stable_sort(record.origins.begin(), record.origins.end(),
                   [](const SkillOrigin& a, const SkillOrigin& b) {
                     const int pa = SourcePriority(a.source), pb = SourcePriority(b.source);
                     if (pa != pb) return pa < pb;
                     return a.display_path < b.display_path;
                   });
  std::vector<SkillOrigin> unique;
  for (SkillOrigin& o : record.origins) {
    const bool seen = std::any_of(unique.begin(), unique.end(), [&](const SkillOrigin& u) {
      return u.source == o.source && u.display_path == o.display_path;
    });
    if (!seen) unique.push_back(std::move(o));
  }
  record.origins = std::move(unique);
  SkillSummary& s = record.skill.summary;
  // Needs at least one origin, which Walk guarantees. Source, display path and both file paths
  // come from this same origin, so they describe one way of reaching the skill; linked is true if
  // any origin is linked.
  const SkillOrigin& primary = record.origins.front();
  s.linked = std::any_of(record.origins.begin(), record.origins.end(),
                         [](const SkillOrigin& o) { return o.linked; });
  s.source = primary.source;
  s.display_path = primary.display_path;
  s.deprecated = primary.deprecated;
  record.skill.absolute_path = primary.absolute_path;
  record.skill.resolved_path = primary.resolved_path;
  s.origins = record.origins;
  // The primary counts too, so a skill reached in one way has 1.
  s.alias_count = s.same_physical_count = static_cast<int>(record.origins.size());
  s.id = StableSkillID(key);
}

// Available skills first, then by source, display name and path.
void SortRecords(std::vector<InventoryRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const InventoryRecord& ra, const InventoryRecord& rb) {
                     const SkillSummary& a = ra.skill.summary;
                     const SkillSummary& b = rb.skill.summary;
                     const bool aa = a.quorvel.state == "available";
                     const bool ba = b.quorvel.state == "available";
                     // Both sides must be compared before deciding, or two available skills would
                     // each sort before the other and break the ordering std::stable_sort
                     // requires.
                     if (aa != ba) return aa;
                     const int pa = SourcePriority(a.source), pb = SourcePriority(b.source);
                     if (pa != pb) return pa < pb;
                     const std::string na = strings::ToLower(DisplayNameOf(a));
                     const std::string nb = strings::ToLower(DisplayNameOf(b));
                     if (na != nb) return na < nb;
                     return a.display_path < b.display_path;
                   });
}

}  // namespace

// Home errors return before anything is scanned. Issues gather in a fixed order: migration report,
// runtime home, admin roots, scanned roots, then configuration or a failed migration.
Result<Service::Scan> Service::RunScan(const Context& ctx) const {
  Result<std::string> home_raw = options_.home_dir();
  if (!home_raw.ok()) return Errorf("resolving user home: %w", home_raw.error());
  if (strings::TrimSpace(*home_raw).empty()) return Error("resolving user home: empty path");
  Result<std::string> home_abs = filepath::Abs(*home_raw);
  if (!home_abs.ok()) return Errorf("normalizing user home: %w", home_abs.error());
  const std::string home = filepath::Clean(*home_abs);
  std::string pi_home = filepath::Join(home, ".pi", "agent");
  std::string pi_display = DisplayPath(pi_home, home);
  if (std::optional<std::string> env = options_.lookup_env("PI_CODING_AGENT_DIR");
      env && !strings::TrimSpace(*env).empty()) {
    // A relative override is resolved against the home, and from here on the display shows the
    // variable's name instead of the directory.
    Result<std::string> abs = AbsoluteFrom(home, *env);
    if (!abs.ok()) return Errorf("normalizing PI_CODING_AGENT_DIR: %w", abs.error());
    pi_home = filepath::Clean(*abs);
    pi_display = "$PI_CODING_AGENT_DIR";
  }

  Scan scan;
  scan.issues = MigrationWarnings(pi_home);

  const RuntimeFlags runtime =
      ReadRuntimeHome(ctx, options_.runtime_home, workspace_dir_, pi_home, scan.issues);
  const std::vector<RootSpec> roots =
      SkillRoots(home, pi_home, pi_display, runtime, options_.admin_roots, scan.issues);
  std::map<std::string, InventoryRecord> merged = ScanRoots(ctx, roots, options_, scan);
  // The map is walked in path order, so the stable sort at the end gives the same listing however
  // readdir ordered the entries.
  for (auto& [key, record] : merged) {
    SettleOrigins(key, record);
    scan.records.push_back(std::move(record));
  }
  std::map<std::string, int> names;
  // Counted after the merge, so links to one file do not count as a clash, while two separate
  // files named x each get 2. The total is known only after a full pass, hence the second loop.
  for (const InventoryRecord& r : scan.records) ++names[r.skill.summary.name];
  for (InventoryRecord& r : scan.records)
    r.skill.summary.same_name_count = names[r.skill.summary.name];

  LoadedConfig config = LoadConfig(pi_home, JoinDisplayPath(pi_display, {"settings.json"}));
  std::string unknown_reason = config.unknown_reason;
  // A failed migration takes the place of the configuration's own reason and issue, and the reason
  // it sets is handed to ApplyAvailability for every record.
  if (migration_failed_) {
    unknown_reason = "config_unreadable";
    scan.issues.push_back(MakeIssue(
        "config_unreadable",
        "旧技能迁移未完成，原始数据已保留。" + migration_message_ + " 修复前暂停技能加载。",
        std::string(kSourcePiHome)));
  } else if (config.issue) {
    scan.issues.push_back(*config.issue);
  }
  for (InventoryRecord& r : scan.records) {
    ApplyAvailability(&r, config.rules, unknown_reason, runtime, home, pi_home);
    r.skill.summary.origins = r.origins;
  }
  // Has to follow ApplyAvailability, since the quorvel state is the first sort key.
  SortRecords(scan.records);
  return scan;
}

Result<ListResponse> Service::List(const Context& ctx) const {
  PLUVO_ASSIGN_OR_RETURN(Scan scan, RunScan(ctx));
  ListResponse out;
  out.generated_at = FormatRFC3339(options_.now());
  out.roots = std::move(scan.roots);
  if (!scan.issues.empty()) out.issues = std::move(scan.issues);
  for (InventoryRecord& r : scan.records) {
    const SkillSummary& s = r.skill.summary;
    // The counters overlap: a skill available in quorvel but disabled in app_cli adds to both
    // quorvel_available and needs_attention.
    ++out.summary.total;
    if (s.quorvel.state == "available") ++out.summary.quorvel_available;
    if (s.app_cli.state == "unknown" || s.quorvel.state == "unknown") ++out.summary.unknown;
    if (s.app_cli.state == "disabled" || s.quorvel.state == "disabled" ||
        s.quorvel.state == "not_shared" || s.app_cli.state == "invalid" ||
        s.quorvel.state == "invalid") {
      ++out.summary.needs_attention;
    }
    // Last in the loop because s refers to the summary being moved.
    out.skills.push_back(std::move(r.skill.summary));
  }
  return out;
}

Result<Detail> Service::Get(const Context& ctx, std::string_view id) const {
  // Turns away malformed ids before paying for a full scan.
  if (!ValidSkillID(id)) return ErrPiSkillNotFound();
  PLUVO_ASSIGN_OR_RETURN(Scan scan, RunScan(ctx));
  for (InventoryRecord& r : scan.records) {
    if (r.skill.summary.id != id) continue;
    Detail detail;
    // Assigns just the SkillSummary part of detail; the fields Detail adds are filled in below.
    static_cast<SkillSummary&>(detail) = r.skill.summary;
    detail.absolute_path = r.skill.absolute_path;
    detail.resolved_path = r.skill.resolved_path;
    detail.dependencies = r.skill.dependencies;
    std::tie(detail.raw_content, detail.preview_available, detail.issues) = LoadDetailPreview(r);
    return detail;
  }
  return ErrPiSkillNotFound();
}

Result<std::vector<std::string>> Service::RuntimeSkillPaths(const Context& ctx) const {
  PLUVO_ASSIGN_OR_RETURN(Scan scan, RunScan(ctx));
  std::vector<std::string> out;
  for (const InventoryRecord& r : scan.records) {
    if (r.skill.summary.valid && r.skill.summary.quorvel.state == "available") {
      // absolute_path names the SKILL.md, so its parent is the skill's directory, as reached
      // through the primary origin rather than with links resolved.
      out.push_back(filepath::Dir(r.skill.absolute_path));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pluvo::service::agentskill

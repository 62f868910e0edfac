/*
 * Turns a repository string into a source tree under a target directory and returns a revision for
 * it. Prepare picks the route in a fixed order: the npm: prefix, then remote-looking addresses,
 * which go to Git, then an existing local directory, which is copied; a path that does not exist
 * also goes to Git. The Git route connects, clones without a checkout, resolves the ref to a
 * commit id, checks that id out and then fetches submodules. Git's error output runs through one
 * tail buffer that is emptied between phases, so a failure quotes the phase it happened in. On
 * failure, whatever was already written stays in the target.
 */
#include "packages/runtime/source/prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "packages/base/write_all.h"
#include "packages/runtime/fsops/fsops.h"

namespace pluvo::runtime::source {
namespace {

// Numbers are 1-based: 1 is a URL scheme, 2 a drive letter, 3 the "[user@]host:path" form, 4 an
// npm name, 5 an exact version and 10 a full object id. Slots 6 to 9 are null and must not be
// requested, since the entry is dereferenced. The expressions are compiled once, on the first
// call, and live until the process ends.
const RE2& Pattern(int number) {
  static const RE2* patterns[] = {
      new RE2("(?i)^[a-z][a-z0-9+.-]*://"),
      new RE2("(?i)^[a-z]:"),
      new RE2(R"(^(?:[^/@\\\s]+@)?[^/:\\\s]+:.+$)"),
      new RE2("^(?:@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*$"),
      new RE2(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?$)"),
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      new RE2("^[0-9a-f]{40,64}$"),
  };
  return *patterns[number - 1];
}

// The anchors inside the patterns decide how much must match: 1 and 2 test just the beginning of
// the text, while 3, 4, 5 and 10 end in $ and so cover all of it.
bool Matches(std::string_view text, int pattern, bool anywhere = false) {
  re2::StringPiece piece(text.data(), text.size());
  return anywhere ? RE2::PartialMatch(piece, Pattern(pattern))
                  : RE2::PartialMatch(piece, Pattern(pattern));
}

void Report(const Reporter& reporter, std::string message) {
  if (reporter) reporter(Progress{.message = std::move(message)});
}

// --- npm ---

Result<std::string> PrepareNpm(std::string_view repository, std::string_view ref,
                               const std::string& target, const Reporter& reporter) {
  // The checks all come before MkdirAll, so a refused source leaves no directory behind.
  if (!ref.empty()) return Error("ref cannot be used with an npm package source");
  // Drops "npm:". Prepare has already checked the prefix, which also guarantees the four
  // characters that substr needs.
  std::string_view pinned = repository.substr(4);
  const size_t at = pinned.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == pinned.size()) {
    return Error("npm source must pin an exact package version");
  }
  const std::string name(pinned.substr(0, at));
  const std::string version(pinned.substr(at + 1));
  if (!Matches(name, 4)) return Errorf("invalid npm package name %q", name);
  if (!Matches(version, 5)) return Errorf("npm package %q must use an exact semver version", name);
  Report(reporter, "正在准备 npm 包项目");
  if (Error err = MkdirAll(target, 0755)) return Errorf("create npm project directory: %w", err);
  // A braced list of pairs that start with a string becomes a JSON object, so {{name, version}}
  // turns into {"p": "1.2.3"}. Object keys are kept sorted, which makes the written file the same
  // on every run.
  nlohmann::json project = {{"dependencies", {{name, version}}},
                            {"name", "quorvel-runtime-npm-project"},
                            {"private", true},
                            {"type", "module"}};
  const std::string path = filepath::Join(target, "package.json");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Errorf("write npm project: %w", SysError("open", path, errno));
  if (int code = WriteAll(fd.get(), project.dump(2) + "\n")) {
    return Errorf("write npm project: %w", SysError("write", path, code));
  }
  // Closed by hand so that an error reported at close is not lost; release() keeps UniqueFd from
  // closing the descriptor a second time.
  if (::close(fd.release()) != 0) {
    return Errorf("write npm project: %w", SysError("close", path, errno));
  }
  return name + "@" + version;
}

// --- local copy ---

bool Within(const std::string& path, const std::string& tree) {
  // A shared prefix is not enough, because the next character must be a separator: "/a/b" is
  // within "/a", but "/ab" is not. The tree "/" already ends in its separator and is handled
  // apart. The comparison is purely textual, so both paths must be in the same canonical form.
  return path == tree || (strings::HasPrefix(path, tree) && path.size() > tree.size() &&
                          (tree == "/" || path[tree.size()] == '/'));
}

Error CopyFile(const Context& ctx, const std::string& from, const std::string& to, mode_t perm) {
  if (Error err = MkdirAll(filepath::Dir(to), 0755)) return err;
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since Directory examined
  // it.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return SysError("open", from, errno);
  // O_EXCL refuses a destination that already exists instead of overwriting it. A mode of 0
  // becomes 0644, and the process umask applies to the result. A read-only mode such as 0444 does
  // not hinder the copy, as it affects later opens and not this descriptor.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      perm == 0 ? 0644 : perm));
  if (!out) return SysError("open", to, errno);
  Error copy;
  char buffer[1 << 16];
  while (true) {
    // Cancellation is noticed between chunks of at most 64 KiB, so a large file does not delay it
    // until its end.
    if (ctx.Done()) {
      copy = ctx.Err();
      break;
    }
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy = SysError("read", from, errno);
      break;
    }
    if (n == 0) break;
    if (int code = WriteAll(out.get(), std::string_view(buffer, n))) {
      copy = SysError("write", to, code);
      break;
    }
  }
  // The output is closed after a failed copy too, and both errors are reported together.
  Error closed;
  if (::close(out.release()) != 0) closed = SysError("close", to, errno);
  return Join(copy, closed);
}

// Holds the state of one tree walk. root, target and excluded must be canonical before Directory
// runs, since Within compares them as text. ctx is a reference and must outlive the walk.
struct Copier {
  const Context& ctx;
  std::string root;
  std::string target;
  std::vector<std::string> excluded;

  bool Skipped(const std::string& path, bool is_dir, const std::string& name) const {
    for (const std::string& tree : excluded) {
      if (Within(path, tree)) return true;
    }
    // The target may lie inside the source; without this check the walk would descend into its own
    // output.
    if (Within(path, target)) return true;
    // This applies at any depth, but to directories alone: a .git file, as found in a submodule's
    // working tree, is copied.
    return is_dir && name == ".git";
  }

  // Copies the directory at rel ("" for the root) and everything below it, in name order.
  Error Directory(const std::string& rel) {
    const std::string dir = rel.empty() ? root : filepath::Join(root, rel);
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return SysError("open", dir, errno);
    // The names are collected and the handle closed before any recursion, so a deep tree does not
    // hold one open directory per level.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(handle);
    // readdir gives no fixed order; sorting makes it predictable which entry is copied, or
    // refused, first.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (ctx.Done()) return ctx.Err();
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      const std::string path = filepath::Join(root, child_rel);
      struct stat st;
      // lstat sees a link itself rather than what it points to, which the refusal below depends
      // on.
      if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
      // Skipping comes before the type checks, so a link or socket inside an excluded tree does
      // not fail the copy.
      if (Skipped(path, S_ISDIR(st.st_mode), name)) continue;
      const std::string dest = filepath::Join(target, child_rel);
      const mode_t perm = st.st_mode & 07777;
      if (S_ISLNK(st.st_mode)) return Errorf("symbolic links are not supported: %s", child_rel);
      if (S_ISDIR(st.st_mode)) {
        PLUVO_TRY(MkdirAll(dest, perm == 0 ? 0755 : perm));
        PLUVO_TRY(Directory(child_rel));
      } else if (S_ISREG(st.st_mode)) {
        PLUVO_TRY(CopyFile(ctx, path, dest, perm));
      } else {
        return Errorf("unsupported local repository file: %s", child_rel);
      }
    }
    return Error();
  }
};

Error CopyTree(const Context& ctx, const std::string& source, const std::string& target,
               const std::vector<std::string>& excluded) {
  Copier copier{.ctx = ctx};
  // Excluded trees, source and target all go through the same canonical form, because two
  // spellings of one directory would not match in Within.
  PLUVO_ASSIGN_OR_RETURN(copier.root, fsops::CanonicalPath(source));
  PLUVO_ASSIGN_OR_RETURN(copier.target, fsops::CanonicalPath(target));
  for (const std::string& tree : excluded) {
    // An empty entry means nothing to exclude and is passed over.
    if (tree.empty()) continue;
    PLUVO_ASSIGN_OR_RETURN(std::string canonical, fsops::CanonicalPath(tree));
    copier.excluded.push_back(std::move(canonical));
  }
  if (ctx.Done()) return ctx.Err();
  struct stat st;
  if (::lstat(copier.root.c_str(), &st) != 0) return SysError("lstat", copier.root, errno);
  // The top directory takes the source's own mode, as Directory does for those below it.
  PLUVO_TRY(MkdirAll(copier.target, (st.st_mode & 07777) == 0 ? 0755 : st.st_mode & 07777));
  return copier.Directory("");
}

// --- git ---

struct Hint {
  std::vector<const char*> texts;
  const char* hint;
};

// Looks for known fragments in git's output and returns the advice of the first row that matches,
// or "" if none does. Fragments must be written in lower case, because the content is lowered
// before the search.
std::string HintFor(const std::string& content) {
  static const Hint kHints[] = {
      {{"authentication required", "authentication failed", "could not read username",
        "terminal prompts disabled"},
       "仓库要求登录或当前镜像拒绝了匿名访问，请检查仓库地址和访问权限"},
      {{"repository not found"}, "仓库地址不存在，或当前账号没有访问权限"},
      {{"could not resolve host", "failed to connect", "connection timed out",
        "operation timed out", "operation too slow", "less than 1 bytes/sec"},
       "无法连接仓库服务器，请检查网络或更换下载源"},
      {{"certificate problem", "ssl certificate"},
       "仓库服务器证书校验失败，请检查系统时间或网络代理"},
  };
  const std::string lower = strings::ToLowerASCII(content);
  for (const Hint& row : kHints) {
    for (const char* text : row.texts) {
      if (strings::Contains(lower, text)) return row.hint;
    }
  }
  return "";
}

// The cause is wrapped with %w in all three shapes, so callers can still test for it with Is.
// Output that is empty after trimming adds nothing; otherwise it is appended whole, after the hint
// if there is one.
Error GitError(const std::string& action, const Error& cause, const internal::TailBuffer& tail) {
  const std::string content(strings::TrimSpace(tail.value()));
  if (content.empty()) return Errorf("Git %s失败: %w", action, cause);
  const std::string hint = HintFor(content);
  if (hint.empty()) return Errorf("Git %s失败: %w: %s", action, cause, content);
  return Errorf("Git %s失败：%s: %w: %s", action, hint, cause, content);
}

// Yields the host without its port, for the progress message: "h:8443" gives "h" and "[::1]:8443"
// gives "::1". An address that does not parse gives "", and the caller then uses a general
// wording.
std::string HostOf(std::string_view repository) {
  Result<URL> url = ParseURL(repository);
  if (!url.ok()) return "";
  std::string host = url->host;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? host : host.substr(1, close - 1);
  }
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

// The sink keeps the pointer, so the string must outlive the run it is passed to.
runner::OutputSink Capture(std::string* out) {
  return [out](std::string_view data) {
    out->append(data);
    return Error();
  };
}

// Tries the ref as written, then as a tag, a local branch and a branch of origin. The last form
// matters after a clone, where a branch other than the default, such as "dev", exists just as
// refs/remotes/origin/dev.
Result<std::string> ResolveRef(const Context& ctx, const gittool::GitRunner& git,
                               const std::string& clone, std::string_view requested) {
  std::string ref(strings::TrimSpace(requested));
  if (ref.empty()) ref = "HEAD";
  std::vector<std::string> candidates = {ref};
  if (ref != "HEAD") {
    candidates = {ref, "refs/tags/" + ref, "refs/heads/" + ref, "refs/remotes/origin/" + ref};
  }
  for (const std::string& candidate : candidates) {
    std::string out;
    // A non-null error means that this candidate did not resolve, and the next one is tried.
    // --end-of-options stops a ref that begins with '-' from being read as an option.
    if (git.Run(ctx, "", {"-C", clone, "rev-parse", "--verify", "--end-of-options", candidate},
                Capture(&out), nullptr)) {
      continue;
    }
    const std::string id(strings::TrimSpace(out));
    if (!Matches(id, 10)) continue;
    std::string commit;
    // For an annotated tag, rev-parse gives the id of the tag object; rev-list follows it to the
    // commit, which is what the caller records and checks out.
    if (git.Run(ctx, "", {"-C", clone, "rev-list", "--max-count=1", id}, Capture(&commit),
                nullptr)) {
      continue;
    }
    const std::string answer(strings::TrimSpace(commit));
    if (Matches(answer, 10)) return answer;
  }
  return Errorf("Git 找不到指定版本 %q", ref);
}

Result<std::string> PrepareGit(const Context& ctx, std::string_view repository,
                               std::string_view ref, const std::string& target,
                               const gittool::GitRunner* git, const Reporter& reporter) {
  if (git == nullptr) return Error("Git 引擎尚未准备完成");
  const std::string repo(repository);
  const std::string host = HostOf(repository);
  Report(reporter, "正在连接源码地址：" + (host.empty() ? std::string("Git 仓库") : host));

  internal::TailBuffer tail(kGitTailBytes);
  runner::OutputSink to_tail = [&tail](std::string_view data) {
    tail.Write(data);
    return Error();
  };
  // Probing is optional. With a runner that does not implement it, a connection problem shows up
  // in the clone instead.
  if (const auto* prober = dynamic_cast<const gittool::GitRepositoryProber*>(git)) {
    if (Error err = prober->Probe(ctx, repo, to_tail)) return GitError("连接仓库", err, tail);
    tail.Reset();
  }

  // git's progress goes both to the phase reports and to the tail kept for a failure.
  auto run_with_progress = [&](const std::vector<std::string>& args) {
    internal::GitProgressWriter progress(reporter);
    Error err = git->Run(ctx, "", args, nullptr, [&](std::string_view data) {
      progress.Write(data);
      tail.Write(data);
      return Error();
    });
    // The last piece of progress may lack a line ending; Flush hands it on, after a failed run as
    // well.
    progress.Flush();
    return err;
  };
  // --no-checkout avoids writing the default branch's files before the wanted commit is known, and
  // "--" keeps the address from being taken for an option.
  if (Error err = run_with_progress({"clone", "--no-checkout", "--progress", "--", repo, target})) {
    return GitError("克隆仓库", err, tail);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string commit, ResolveRef(ctx, *git, target, ref));

  Report(reporter, "正在检出指定版本");
  tail.Reset();
  if (Error err = git->Run(ctx, "", {"-C", target, "checkout", "--force", "--detach", commit},
                           nullptr, to_tail)) {
    return GitError("检出版本 " + std::string(ref), err, tail);
  }

  struct stat st;
  const std::string modules = filepath::Join(target, ".gitmodules");
  // Checked after the checkout, because whether .gitmodules exists depends on the commit. Just
  // ENOENT means that there are no submodules; any other error fails the preparation.
  if (::lstat(modules.c_str(), &st) == 0) {
    Report(reporter, "正在准备 Git 子模块");
    tail.Reset();
    if (Error err = run_with_progress(
            {"-C", target, "submodule", "update", "--init", "--recursive", "--progress"})) {
      return GitError("准备仓库子模块", err, tail);
    }
  } else if (errno != ENOENT) {
    return Errorf("inspect Git submodules: %w", SysError("lstat", modules, errno));
  }
  return commit;
}

}  // namespace

namespace internal {

// The drive letter test must come before the host form, which "c:/work/r" would also match. As a
// result, a one-letter host such as "h:r" counts as local.
bool IsRemoteGitAddress(std::string_view repository) {
  std::string_view text = strings::TrimSpace(repository);
  if (text.empty() || Matches(text, 2)) return false;
  if (Matches(text, 1)) return true;
  for (std::string_view local : {"./", "../", ".\\", "..\\"}) {
    if (strings::HasPrefix(text, local)) return false;
  }
  return Matches(text, 3);
}

}  // namespace internal

// Follows the order of Prepare and must stay in step with it. A stat error other than ENOENT
// answers false, since Prepare reports that error without reaching Git.
bool RequiresGit(std::string_view repository) {
  if (strings::HasPrefix(repository, "npm:")) return false;
  if (internal::IsRemoteGitAddress(repository)) return true;
  struct stat st;
  return ::stat(std::string(repository).c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> Prepare(const Context& ctx, std::string_view repository, std::string_view ref,
                            const std::string& target, const std::vector<std::string>& excluded,
                            const gittool::GitRunner* git, const Reporter& reporter) {
  if (strings::HasPrefix(repository, "npm:")) return PrepareNpm(repository, ref, target, reporter);
  if (!internal::IsRemoteGitAddress(repository)) {
    const std::string path(repository);
    struct stat st;
    // stat follows links, so the repository path may itself be a link to a directory, although
    // links inside the tree are refused.
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Errorf("local repository %q is not a directory", path);
      if (!ref.empty()) return Error("ref cannot be used with a local repository");
      Result<std::string> absolute = filepath::Abs(path);
      if (!absolute.ok()) return Errorf("resolve local repository: %w", absolute.error());
      Report(reporter, "正在复制本地目录");
      PLUVO_TRY(CopyTree(ctx, *absolute, target, excluded));
      return std::string("local");
    }
    if (errno != ENOENT) return Errorf("inspect repository: %w", SysError("stat", path, errno));
  }
  return PrepareGit(ctx, repository, ref, target, git, reporter);
}

}  // namespace pluvo::runtime::source

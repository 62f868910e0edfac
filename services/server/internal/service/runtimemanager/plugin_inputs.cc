/*
 * Copies the files and directories named by a plugin call into a fresh private directory below
 * temp_dir and returns their new paths with a cleanup function. Each input path is first matched
 * against the allowed roots and opened through a ConfinedRoot, then fstat on the descriptor
 * decides between a single copy and a recursive walk. One byte budget is passed by reference
 * through every copy, so all inputs of a call draw on the same total. Any failure on the way
 * removes the whole staging directory.
 */
#include "services/server/internal/service/runtimemanager/plugin_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"
#include "services/server/internal/service/runtimemanager/catalog/trees.h"

namespace pluvo::service::runtimemanager {
namespace {

// The path below root, or nothing when it is not below it.
std::optional<std::string> InputBelowRoot(const std::string& root, std::string_view path) {
  Result<std::string> rel = filepath::Rel(root, path);
  // Compares whole components, so a child named "..data" is still accepted, while ".." and "../x"
  // are not. A path equal to root gives ".", which counts as below it.
  if (!rel.ok() || filepath::IsAbs(*rel) || *rel == ".." || rel->starts_with("../")) {
    return std::nullopt;
  }
  return *rel;
}

bool ValidInputName(std::string_view name) {
  // The name must be a single path component, so anything with a slash is refused even if it is a
  // valid tree path.
  return catalog::ValidTreePath(name) && name != "." && name.find('/') == std::string_view::npos;
}

// Copies at most limit bytes, checking ctx before every read; the count copied.
Result<int64_t> CopyStagedBytes(const Context& ctx, int from, int to, int64_t limit) {
  std::string buffer(size_t{1} << 16, '\0');
  int64_t copied = 0;
  while (copied < limit) {
    PLUVO_TRY(ctx.Err());
    // The last read is cut to what is left: with a limit of 70000, full reads ask for 65536 bytes
    // and then 4464.
    const size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), limit - copied));
    const ssize_t n = ::read(from, buffer.data(), want);
    if (n < 0) {
      // An interrupted read goes back through the loop head, so a cancelled ctx is noticed before
      // the retry.
      if (errno == EINTR) continue;
      return SysError("read", "runtime input", errno);
    }
    if (n == 0) break;
    if (int code = WriteAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return SysError("write", "staged input", code);
    }
    copied += n;
  }
  return copied;
}

// Copies the open file into name below dest, created exclusively with mode 0600; the copy
// and close errors together.
Error CopyStagedFile(const Context& ctx, UniqueFd from, const ConfinedRoot& dest,
                     const std::string& name, int64_t& budget) {
  Result<UniqueFd> to = dest.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!to.ok()) return to.error();
  // Allows one byte more than the budget so that an overrun shows without copying the rest. With
  // 10 bytes left, a 10-byte file ends at 10 and passes, while a longer one stops at 11 and fails
  // below.
  Result<int64_t> copied = CopyStagedBytes(ctx, from.get(), to->get(), budget + 1);
  std::vector<Error> errors;
  if (!copied.ok()) errors.push_back(copied.error());
  // Both descriptors are released and closed by hand, even after a failed copy, because the
  // destructor could not report a close error such as a delayed write failure.
  if (::close(from.release()) != 0) errors.push_back(SysError("close", "runtime input", errno));
  if (::close(to->release()) != 0) errors.push_back(SysError("close", name, errno));
  if (!errors.empty()) return Join(errors);
  if (*copied > budget) return Error("runtime inputs exceed 20 GiB");
  // Charged only on success, by the bytes really read rather than the size from stat.
  budget -= *copied;
  return Error();
}

// Recreates one source tree below dest. The entry count belongs to a single walk, while budget
// refers to the caller's total and carries over to the next input.
struct DirectoryWalk {
  const Context& ctx;
  const ConfinedRoot& source;
  const ConfinedRoot& dest;
  int64_t& budget;
  int64_t entries = 1;  // the walk's own root counts

  // Depth first; dir is relative to both roots, so the same string names an entry in source and in
  // dest. The first error ends the walk and leaves a partial tree for the caller to remove.
  Error Visit(const std::string& dir) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> listed, source.ReadDir(dir));
    for (const DirEntry& entry : listed) {
      PLUVO_TRY(ctx.Err());
      // Counted before the type is known, so directories use up the limit too. As the count starts
      // at 1, a limit of N admits N - 1 listed entries.
      if (++entries > kMaxStagedDirectoryEntries) {
        return Error("runtime directory has too many entries");
      }
      // Top-level entries drop the "." prefix: "a" rather than "./a", then "a/b" one level down.
      const std::string rel = dir == "." ? entry.name : dir + "/" + entry.name;
      if (!catalog::ValidTreePath(rel) || entry.type == FileType::kSymlink) {
        return Error("runtime directory contains an invalid path or symbolic link");
      }
      if (entry.type == FileType::kDirectory) {
        // The directory has to exist in dest before the recursion creates anything inside it.
        PLUVO_TRY(dest.Mkdir(rel, 0700));
        PLUVO_TRY(Visit(rel));
        continue;
      }
      PLUVO_ASSIGN_OR_RETURN(struct stat st, source.Stat(rel));
      // Refuses special files and files already too large before opening them; CopyStagedFile
      // still enforces the budget on the actual bytes.
      if (!S_ISREG(st.st_mode) || st.st_size > budget) {
        return Error("invalid runtime directory file");
      }
      PLUVO_ASSIGN_OR_RETURN(UniqueFd file, source.OpenRead(rel));
      struct stat opened {};
      // The name may point to something else since the stat above, so the type is checked again on
      // the descriptor that will be read.
      if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return Error("runtime directory file changed");
      }
      PLUVO_TRY(CopyStagedFile(ctx, std::move(file), dest, rel, budget));
    }
    return Error();
  }
};

}  // namespace

// Tries the roots in order and returns the first successful open. A root that fails is skipped,
// since with nested roots such as /a and /a/b a later one may still work; the individual errors
// are dropped, so a missing file gives the same message as a path outside all roots.
Result<UniqueFd> OpenPluginInput(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Error("runtime input must use an authorized absolute path");
  }
  for (const std::string& root : roots) {
    std::optional<std::string> rel = InputBelowRoot(root, path);
    if (!rel) continue;
    Result<ConfinedRoot> confined = ConfinedRoot::Open(root);
    if (!confined.ok()) continue;
    Result<UniqueFd> file = confined->OpenRead(*rel);
    if (file.ok()) return std::move(file).value();
  }
  return Error("runtime input is outside this plugin call");
}

// Same search as OpenPluginInput, but yields a root confined to the directory itself, so a later
// walk cannot climb to its siblings.
Result<ConfinedRoot> PluginInputRoot(const std::vector<std::string>& roots, std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Error("runtime input must use an authorized absolute path");
  }
  for (const std::string& root : roots) {
    std::optional<std::string> rel = InputBelowRoot(root, path);
    if (!rel) continue;
    Result<ConfinedRoot> confined = ConfinedRoot::Open(root);
    if (!confined.ok()) continue;
    // The path is the allowed root itself, so no narrower root needs opening.
    if (*rel == ".") return std::move(confined).value();
    Result<ConfinedRoot> sub = confined->OpenRoot(*rel);
    if (sub.ok()) return std::move(sub).value();
  }
  return Error("runtime directory is outside this plugin call");
}

// On success the caller owns the staged files and must run cleanup once done with them; on error
// nothing is handed over.
Result<StagedInputs> StagePluginInputs(const Context& ctx, const std::vector<std::string>& roots,
                                       const std::string& temp_dir,
                                       const std::vector<runtime::actions::InputPath>& inputs) {
  // Creates no directory, yet sets a callable cleanup, so callers need no special case.
  if (inputs.empty()) return StagedInputs{.cleanup = [] {}};
  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string name = "inputs-" + suffix;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot temp, ConfinedRoot::Open(temp_dir));
  PLUVO_TRY(temp.Mkdir(name, 0700));
  // Shared ownership keeps the temp root open for as long as any copy of the cleanup function
  // exists, beyond this call.
  auto holder = std::make_shared<ConfinedRoot>(std::move(temp));
  std::function<void()> cleanup = [holder, name] { holder->RemoveAll(name).Ignore(); };
  // Runs cleanup on every early return below. It is declared after cleanup and so destroyed before
  // it, which keeps the pointer valid.
  struct Undo {
    std::function<void()>* fn;
    ~Undo() {
      if (fn) (*fn)();
    }
  } undo{&cleanup};

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot staging, holder->OpenRoot(name));
  const std::string staging_dir = filepath::Join(temp_dir, name);
  int64_t budget = kMaxStagedInputBytes;
  std::set<std::string, std::less<>> names;
  StagedInputs out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const runtime::actions::InputPath& input = inputs[i];
    // The insert also catches duplicates: a second input with the same name fails the call.
    if (!ValidInputName(input.name) || !names.insert(input.name).second) {
      return Error("invalid runtime input name");
    }
    // Files are stored under their index, not the given name: the first input lands in "0", the
    // second in "1". The given name travels only in the result.
    const std::string staged = std::to_string(i);
    PLUVO_ASSIGN_OR_RETURN(UniqueFd file, OpenPluginInput(roots, input.path));
    struct stat st {};
    const bool known = ::fstat(file.get(), &st) == 0;
    if (known && S_ISDIR(st.st_mode)) {
      file.reset();
      PLUVO_ASSIGN_OR_RETURN(ConfinedRoot source, PluginInputRoot(roots, input.path));
      PLUVO_TRY(staging.Mkdir(staged, 0700));
      PLUVO_ASSIGN_OR_RETURN(ConfinedRoot dest, staging.OpenRoot(staged));
      // Passing budget by reference means that bytes copied here reduce what later inputs may use.
      DirectoryWalk walk{ctx, source, dest, budget};
      PLUVO_TRY(walk.Visit("."));
    } else {
      if (!known || !S_ISREG(st.st_mode) || st.st_size > budget) {
        return Error("invalid runtime input file");
      }
      PLUVO_TRY(CopyStagedFile(ctx, std::move(file), staging, staged, budget));
    }
    out.inputs.push_back({.name = input.name, .path = filepath::Join(staging_dir, staged)});
  }
  // Everything succeeded, so the guard is disarmed before cleanup is moved out; otherwise it would
  // act on return.
  undo.fn = nullptr;
  out.cleanup = std::move(cleanup);
  return out;
}

}  // namespace pluvo::service::runtimemanager

#include "packages/runtime/actions/inputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"

namespace pluvo::runtime::actions {
namespace {

bool Escapes(const Result<std::string>& rel) {
  return !rel.ok() || *rel == ".." || strings::HasPrefix(*rel, "../");
}

Result<std::vector<std::string>> SortedEntries(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return SysError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(handle)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(handle);
  if (read_errno != 0) return SysError("readdir", dir, read_errno);
  std::sort(names.begin(), names.end());
  return names;
}

// One entry of the tree below root, rel its path from the root ("." for the root itself).
Error CopyTreeEntry(const Context& ctx, const std::string& root, const std::string& rel,
                    const std::string& destination) {
  if (ctx.Done()) return ctx.Err();
  const std::string path = rel == "." ? root : filepath::Join(root, rel);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  const std::string target = rel == "." ? destination : filepath::Join(destination, rel);
  if (S_ISLNK(st.st_mode)) return Errorf("symbolic links are not supported: %s", rel);
  if (S_ISREG(st.st_mode)) return CopyInputFile(path, target, st.st_mode & 07777);
  if (!S_ISDIR(st.st_mode)) return Errorf("unsupported input type: %s", rel);
  mode_t mode = st.st_mode & 0777;
  PLUVO_TRY(MkdirAll(target, mode == 0 ? 0755 : mode));
  PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedEntries(path));
  for (const std::string& name : names) {
    PLUVO_TRY(CopyTreeEntry(ctx, root, rel == "." ? name : filepath::Join(rel, name), destination));
  }
  return Error();
}

}  // namespace

Error StageInputs(const Context& ctx, std::string_view input_dir,
                  const std::vector<InputPath>& inputs) {
  std::set<std::string> used;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const InputPath& input = inputs[i];
    if (input.name.empty() || input.path.empty()) {
      return Errorf("input[%d] requires name and path", i);
    }
    Result<std::string> destination = InputDestination(input_dir, input.name);
    if (!destination.ok()) return Errorf("input[%d]: %w", i, destination.error());
    if (!used.insert(*destination).second) {
      return Errorf("input[%d] duplicates name %q", i, input.name);
    }
    if (Error err = CopyInputPath(ctx, input.path, *destination)) {
      return Errorf("input[%d] %q: %w", i, input.name, err);
    }
  }
  return Error();
}

Result<std::string> InputDestination(std::string_view input_dir, std::string_view name) {
  if (strings::HasPrefix(name, "/") || name.find('\\') != std::string_view::npos ||
      (name.size() > 1 && name[1] == ':')) {
    return Error("name must be relative");
  }
  std::string destination = filepath::Join(input_dir, filepath::Clean(name));
  Result<std::string> rel = filepath::Rel(input_dir, destination);
  if (Escapes(rel) || *rel == ".") return Errorf("name %q escapes the input directory", name);
  return destination;
}

Error CopyInputPath(const Context& ctx, std::string_view source_path,
                    std::string_view destination_path) {
  PLUVO_ASSIGN_OR_RETURN(std::string source, filepath::Abs(source_path));
  PLUVO_ASSIGN_OR_RETURN(std::string destination, filepath::Abs(destination_path));
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return SysError("lstat", source, errno);
  if (S_ISLNK(st.st_mode)) return Error("symbolic links are not supported");
  if (S_ISDIR(st.st_mode)) {
    if (!Escapes(filepath::Rel(source, destination))) {
      return Error("input directory cannot contain its destination");
    }
    return CopyTreeEntry(ctx, source, ".", destination);
  }
  if (!S_ISREG(st.st_mode)) return Error("unsupported input type");
  return CopyInputFile(source, destination, st.st_mode & 07777);
}

Error CopyInputFile(const std::string& source, const std::string& destination, mode_t mode) {
  PLUVO_TRY(MkdirAll(filepath::Dir(destination), 0755));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", source, errno);
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      mode == 0 ? 0644 : mode));
  if (!out) return SysError("open", destination, errno);
  Error copy_err;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = SysError("read", source, errno);
      break;
    }
    if (n == 0) break;
    if (int code = WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      copy_err = SysError("write", destination, code);
      break;
    }
  }
  Error close_err;
  if (::close(out.release()) != 0) close_err = SysError("close", destination, errno);
  return Join(copy_err, close_err);
}

}  // namespace pluvo::runtime::actions

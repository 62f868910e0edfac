// Export of a draft folder. Everything below the drafts root is reached through one open
// descriptor of it, without following links, so a link planted in the root can neither
// be replaced as if it were a draft nor lead a write or removal outside the root.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "packages/base/confined_root.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/write_all.h"
#include "packages/jianyingdraft/draft.h"
#include "packages/jianyingdraft/draft_files.h"
#include "packages/jianyingdraft/draft_ids.h"

namespace pluvo::jianyingdraft {
namespace {

constexpr std::string_view kContentFile = "draft_content.json";
constexpr std::string_view kMetaFile = "draft_meta_info.json";
constexpr std::string_view kMaterialsDir = "materials";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr size_t kCopyBuffer = 1 << 20;

// Removes the temporary folder with everything in it unless the export kept it.
class TempFolder {
 public:
  TempFolder(const ConfinedRoot& root, std::string name) : root_(root), name_(std::move(name)) {}
  ~TempFolder() {
    if (!kept_) root_.RemoveAll(name_).Ignore();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& name() const { return name_; }
  void Keep() { kept_ = true; }

 private:
  const ConfinedRoot& root_;
  std::string name_;
  bool kept_ = false;
};

bool IsRegularFileAt(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

// Only a real directory holding both draft files is a draft that may be replaced: anything
// else of that name is someone's data.
bool IsDraftFolder(int root_dir, const std::string& name) {
  UniqueFd dir(::openat(root_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  return IsRegularFileAt(dir.get(), kContentFile) && IsRegularFileAt(dir.get(), kMetaFile);
}

Error DraftExists(const std::string& draft_path) {
  return Errorf("%w: %s", ErrDraftExists, draft_path);
}

// Whether a draft of the name is there to be replaced.
Result<bool> CheckExistingDraft(int root_dir, const std::string& name,
                                const std::string& draft_path, bool replace_existing) {
  struct stat st {};
  if (::fstatat(root_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Errorf("checking draft path: %w", SysError("lstat", draft_path, errno));
  }
  if (!replace_existing || !IsDraftFolder(root_dir, name)) return DraftExists(draft_path);
  return true;
}

Error WriteNewFile(const ConfinedRoot& root, const std::string& name, std::string_view data) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, kFileMode));
  if (int code = WriteAll(fd.get(), data)) return SysError("write", name, code);
  if (fd.Close() != 0) return SysError("close", name, errno);
  return Error();
}

Error CopyFile(const Context& ctx, const std::string& source, const ConfinedRoot& root,
               const std::string& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", source, errno);
  PLUVO_ASSIGN_OR_RETURN(UniqueFd out,
                         root.OpenFile(target, O_WRONLY | O_CREAT | O_EXCL, kFileMode));
  std::string buffer(kCopyBuffer, '\0');
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", source, errno);
    if (n == 0) break;
    if (int code = WriteAll(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      return SysError("write", target, code);
    }
  }
  if (out.Close() != 0) return SysError("close", target, errno);
  return Error();
}

// The base name of source, or "<stem>-2<ext>", "-3", ... when that name is taken already.
std::string UniqueFilename(const std::string& source, std::set<std::string>& taken) {
  std::string base = strings::TrimSpaceCopy(filepath::Base(source));
  if (base.empty()) base = "shot.mp4";
  const size_t dot = base.rfind('.');
  const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  std::string name = base;
  for (int n = 2; taken.count(name) != 0; ++n) name = Sprintf("%s-%d%s", stem, n, ext);
  taken.insert(name);
  return name;
}

// Copies each distinct source into the temporary folder's materials and maps it to the
// path its copy has once the folder is renamed into place.
Result<std::map<std::string, std::string>> PrepareMedia(const Context& ctx,
                                                        const ConfinedRoot& root,
                                                        const std::string& temp,
                                                        const std::string& draft_path,
                                                        const std::vector<NormalizedShot>& shots) {
  const std::string materials = temp + "/" + std::string(kMaterialsDir);
  if (Error err = root.Mkdir(materials, kDirMode)) {
    return Errorf("creating materials directory: %w", err);
  }
  std::map<std::string, std::string> copies;
  std::set<std::string> taken;
  for (const NormalizedShot& shot : shots) {
    if (ctx.Done()) return ctx.Err();
    if (copies.count(shot.path) != 0) continue;
    const std::string name = UniqueFilename(shot.path, taken);
    if (Error err = CopyFile(ctx, shot.path, root, materials + "/" + name)) {
      return Errorf("copying media %s: %w", shot.path, err);
    }
    copies[shot.path] = filepath::Join(draft_path, kMaterialsDir, name);
  }
  return copies;
}

}  // namespace

bool IsTempDraftFolderName(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr size_t kSuffixDigits = 8;
  // ".", a name of at least one character, then the mark and the digits.
  constexpr size_t kTail = kMark.size() + kSuffixDigits;
  if (name.size() < 1 + 1 + kTail || name[0] != '.') return false;
  return IsHexTempName(name.substr(name.size() - kTail), kMark, kSuffixDigits);
}

Result<ExportResult> Draft::ExportContext(const Context& ctx, std::string_view drafts_root,
                                          bool replace_existing, bool copy_media) {
  PLUVO_TRY(ValidateOptions());
  if (shots_.empty()) return Error("at least one shot is required");
  const std::string trimmed_root = strings::TrimSpaceCopy(drafts_root);
  if (trimmed_root.empty()) return Error("drafts root is required");
  Result<std::string> root_path = filepath::Abs(trimmed_root);
  if (!root_path.ok()) return Errorf("resolving drafts root: %w", root_path.error());
  if (Error err = MkdirAll(*root_path, kDirMode)) return Errorf("creating drafts root: %w", err);
  Result<ConfinedRoot> root = ConfinedRoot::Open(*root_path);
  if (!root.ok()) return Errorf("opening drafts root: %w", root.error());
  Result<UniqueFd> root_dir = root->OpenFile(".", O_RDONLY | O_DIRECTORY);
  if (!root_dir.ok()) return Errorf("opening drafts root: %w", root_dir.error());

  const std::string name = strings::TrimSpaceCopy(options_.name);
  const std::string draft_path = filepath::Join(*root_path, name);
  PLUVO_ASSIGN_OR_RETURN(bool replacing,
                         CheckExistingDraft(root_dir->get(), name, draft_path, replace_existing));

  TempFolder temp(*root, "." + name + ".tmp-" + internal::TempFolderSuffix());
  if (Error err = root->RemoveAll(temp.name())) {
    temp.Keep();  // whatever is there was not ours to remove
    return Errorf("preparing temp draft directory: %w", err);
  }
  if (Error err = root->Mkdir(temp.name(), kDirMode)) {
    temp.Keep();
    return Errorf("creating draft directory: %w", err);
  }

  std::map<std::string, std::string> copies;
  if (copy_media) {
    PLUVO_ASSIGN_OR_RETURN(copies, PrepareMedia(ctx, *root, temp.name(), draft_path, shots_));
  }
  Result<std::string> content =
      internal::BuildContentJSON({options_.width, options_.height, options_.fps}, shots_, copies);
  if (!content.ok()) return Errorf("encoding draft content: %w", content.error());
  Result<std::string> meta = internal::BuildMetaJSON();
  if (!meta.ok()) return Errorf("encoding draft meta info: %w", meta.error());
  if (Error err = WriteNewFile(*root, temp.name() + "/" + std::string(kContentFile), *content)) {
    return Errorf("writing draft_content.json: %w", err);
  }
  if (Error err = WriteNewFile(*root, temp.name() + "/" + std::string(kMetaFile), *meta)) {
    return Errorf("writing draft_meta_info.json: %w", err);
  }

  if (replacing) {
    // Checked again: the folder may have changed while the new one was written.
    if (!IsDraftFolder(root_dir->get(), name)) return DraftExists(draft_path);
    // The two folders trade places in one step, so a failure leaves the old draft whole; the
    // old one then sits under the temporary name, which the guard removes.
    if (::renameat2(root_dir->get(), temp.name().c_str(), root_dir->get(), name.c_str(),
                    RENAME_EXCHANGE) != 0) {
      return Errorf("finalizing draft directory: %w", SysError("rename", draft_path, errno));
    }
    ::fsync(root_dir->get());
  } else {
    if (::renameat2(root_dir->get(), temp.name().c_str(), root_dir->get(), name.c_str(),
                    RENAME_NOREPLACE) != 0) {
      const int code = errno;
      if (code == EEXIST) return Errorf("finalizing draft directory: %w", DraftExists(draft_path));
      return Errorf("finalizing draft directory: %w", SysError("rename", draft_path, code));
    }
    temp.Keep();
    ::fsync(root_dir->get());
  }

  ExportResult result;
  result.draft_path = draft_path;
  result.content_path = filepath::Join(draft_path, kContentFile);
  result.meta_path = filepath::Join(draft_path, kMetaFile);
  for (const NormalizedShot& shot : shots_) result.duration += shot.duration;
  result.shot_count = static_cast<int>(shots_.size());
  return result;
}

}  // namespace pluvo::jianyingdraft

// The source of a document for an attachment: the stored Markdown of a database document,
// or the file of an older project's document, which must stay inside the documents
// directory once links are resolved, be a regular file and keep its size and time while it
// is hashed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "re2/re2.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/repository/projects/workspace_repository.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/sections/section_history.h"
#include "services/server/internal/service/documents/service.h"
#include "services/server/internal/service/documents/source_file_hook.h"
#include "services/server/internal/service/documents/source_path.h"
#include "services/server/internal/service/workspacepaths/resolve.h"

namespace pluvo::service::documents {
namespace {

// Upper limit of one read, so memory use does not grow with the file. A 150 KiB file typically
// arrives as 64, 64 and 22 KiB, followed by a read of zero bytes.
constexpr size_t kChunkBytes = 64 * 1024;

// Returns a reference to one static object, so the setter and the hashing loop share the same
// hook.
std::function<void()>& ReadHook() {
  static std::function<void()> hook;
  return hook;
}

// Closes the descriptor on every return path. A failed open leaves a negative value, which the
// destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The modification time is compared down to nanoseconds, so a rewrite that keeps the length can
// still be noticed.
bool SameStatus(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Hashes from the descriptor's current offset to the end, so it needs a freshly opened one, which
// the caller still owns and closes. An empty file gives the digest of empty input.
Result<std::string> Sha256OfFile(const Context& ctx, int fd) {
  crypto::Sha256Stream sha;
  if (!sha.ok()) return Error("sha256 is unavailable");
  std::array<char, kChunkBytes> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return SysError("read", "", errno);
    }
    if (n == 0) break;
    sha.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (ReadHook()) ReadHook()();
    // Checked after each chunk, so cancelling does not have to wait for the rest of a large file.
    if (ctx.Done()) return ctx.Err();
  }
  return sha.HexDigest();
}

}  // namespace

namespace internal {
// Passing nullptr makes an empty function, which the hashing loop tests for and skips.
void SetSourceReadHookForTesting(std::function<void()> hook) { ReadHook() = std::move(hook); }
}  // namespace internal

Result<SourceFile> Service::ResolveSourceFile(const Context& ctx, std::string_view project_id,
                                              std::string_view document_id,
                                              std::string_view section_id) const {
  if (ctx.Done()) return ctx.Err();
  if (init_error_) return init_error_;
  const std::string project = domain::CleanProjectID(project_id);
  // Held until the function returns, so the load, the row lookup and the hashing all happen under
  // it.
  ProjectLock lock = WriteProjectOrWorkspace(ctx, project);
  PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceStateResponse state, LoadUnlocked(ctx, project));
  // Points into state, which must therefore outlive it; the result receives a copy of the
  // document.
  const documentrecords::WorkspaceDocument* document =
      documentrecords::FindWorkspaceDocumentByID(state.documents, strings::TrimSpace(document_id));
  if (!document) return Error("document does not exist in this project", ErrorKind::kNotFound);
  std::optional<sections::HistorySection> section;
  if (!section_id.empty()) {
    // Compiled once, on first use. "section_a-1" matches, while "section_" and " section_a" do
    // not, because the section ID is not trimmed as the document ID is.
    static const re2::RE2 kStableSectionID("^section_[A-Za-z0-9_-]+$");
    if (!re2::RE2::FullMatch(re2::StringPiece(section_id.data(), section_id.size()),
                             kStableSectionID)) {
      return Error("invalid stable document section ID", ErrorKind::kInvalidInput);
    }
    section = sections::HistorySectionFromContent(document->content, section_id);
    if (!section) {
      return WithKind(
          Errorf("document section %s is missing or ambiguous", ClipForMessage(section_id)),
          ErrorKind::kNotFound);
    }
  }
  if (!workspace_) return Error("project store is unavailable");
  PLUVO_ASSIGN_OR_RETURN(repository::projects::WorkspaceProjectModel row,
                         workspace_->GetProject(ctx, project));

  if (row.storage_mode == repository::projects::kStorageModeDocumentDB) {
    // No file is involved here, so path keeps its default. The size counts bytes, not characters:
    // "é" in UTF-8 counts as 2.
    const std::string& text = section ? section->markdown : document->content;
    return SourceFile{.document = *document,
                      .size_bytes = static_cast<int64_t>(text.size()),
                      .sha256 = crypto::Sha256Hex(text)};
  }

  const std::string project_dir = strings::TrimSpace(row.project_dir).empty()
                                      ? std::string()
                                      : workspacepaths::ResolveWorkspaceDir(row.project_dir);
  // The documents directory of an older project, as the Markdown tree loader reads it.
  PLUVO_ASSIGN_OR_RETURN(std::string file,
                         ResolveContainedSourcePath(project_dir + "/work", document->filename));
  // Non-blocking, so that a pipe planted under the document's name cannot hang the open.
  Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  // The path came back with links resolved, so if its last component has become a link since,
  // O_NOFOLLOW makes the open fail here instead of following it.
  if (fd.fd < 0) return SysError("open", file, errno);
  struct stat before {};
  // Asks the open descriptor, not the path, so the type check and the baseline describe the very
  // file that is hashed.
  if (::fstat(fd.fd, &before) != 0) {
    return SysError("fstat", file, errno);
  }
  // Opening a directory or a pipe can succeed with these flags, so the type must be checked before
  // reading.
  if (!S_ISREG(before.st_mode)) return Error("document source is not a regular file");
  PLUVO_ASSIGN_OR_RETURN(std::string digest, Sha256OfFile(ctx, fd.fd));
  if (ctx.Done()) return ctx.Err();
  struct stat after_fd {};
  struct stat after_path {};
  // The path is looked at too: a file replaced by a rename leaves the open one unchanged.
  if (::fstat(fd.fd, &after_fd) != 0 || ::stat(file.c_str(), &after_path) != 0 ||
      !SameStatus(before, after_fd) || !SameStatus(before, after_path)) {
    // A file that grew from 100 to 120 bytes during hashing ends here, and so does a deleted one,
    // because stat on its path fails.
    return Error("document changed while preparing its reference; retry after saving");
  }
  // The size taken before hashing belongs to the digest, since both later looks matched it.
  return SourceFile{.document = *document,
                    .path = file,
                    .size_bytes = static_cast<int64_t>(before.st_size),
                    .sha256 = std::move(digest)};
}

}  // namespace pluvo::service::documents

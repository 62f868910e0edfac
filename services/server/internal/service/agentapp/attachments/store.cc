/*
 * Stores the files attached to agent sessions and finds them again, either in a directory below
 * the session or as assets of a library. BeginUpload checks access, asks the library whether it
 * takes the project, and returns an upload object that is fed through Write and ended by Finish,
 * as SaveStream does. Reads pass through GetWithContext, which chooses the source by the prefix of
 * the id and by web mode. A library upload is found again by hashing the same project, session and
 * operation ids that stored it. Upload objects keep a pointer to their store, so the store must
 * outlive them.
 */
#include "services/server/internal/service/agentapp/attachments/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/json_record.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/unique_fd.h"
#include "packages/base/url.h"
#include "services/server/internal/domain/account.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/domain/project_id.h"
#include "services/server/internal/platform/fsutil/mime.h"
#include "services/server/internal/service/assetcatalog/content_type.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/upload_file.h"
#include "services/server/internal/service/workspacepaths/project_paths.h"
#include "services/server/internal/service/workspacepaths/workspace_paths.h"

namespace pluvo::service::agentapp::attachments {
namespace {

// The leading dot keeps staging directories apart from attachments: ValidPathID refuses a dot, so
// no attachment id can address a directory that is still being filled.
constexpr std::string_view kStagingPrefix = ".upload-";

}  // namespace

// The digit count has to agree with the random suffix that BeginSessionUpload appends to the
// prefix; if one changes without the other, staging directories are no longer recognised by their
// name.
bool IsAttachmentStagingName(std::string_view name) {
  return IsHexTempName(name, kStagingPrefix, 16);
}

namespace {

// How many leading bytes SessionUpload keeps for guessing the content type. Finish also uses it to
// decide how a broken stream is reported.
constexpr size_t kSniffHead = 512;
// An upload arrives in socket-sized pieces; they are gathered into blocks this large
// before each write, so that the file takes few large writes.
constexpr size_t kCopyBuffer = 1 << 20;
// Default limit for session and attachment ids. Upload operation ids are checked against their own
// limit, which the callers pass in.
constexpr size_t kMaxPathIDLength = 64;
constexpr size_t kMaxFileNameBytes = 255;
// Both names are fixed, so the user's file name never becomes part of a path; it is kept only
// inside the record. StagingDir must unlink exactly these names before it can remove its
// directory.
constexpr std::string_view kMetadataName = "attachment.json";
constexpr std::string_view kContentName = "content";

// The record as attachment.json keeps it: without the asset id.
struct StoredAttachment {
  std::string id;
  std::string name;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string kind;
  std::string url;
  std::string sha256;

  // These keys are the format on disk: Finish writes them and ReadSessionFile parses them, so a
  // renamed key would no longer match the records already stored. An empty sha256 is left out when
  // writing.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &StoredAttachment::id), json::Field("name", &StoredAttachment::name),
      json::Field("mimeType", &StoredAttachment::mime_type),
      json::Field("sizeBytes", &StoredAttachment::size_bytes),
      json::Field("kind", &StoredAttachment::kind), json::Field("url", &StoredAttachment::url),
      json::Field("sha256", &StoredAttachment::sha256, json::kOmitEmpty));
};

// Adds a slash only where one is lacking, so "/a" and "/a/" joined with "b" both give "/a/b". An
// empty dir gives "/b", an absolute path, not a relative one.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// 1 to 64 ASCII letters, digits, "_" and "-", not beginning or ending with "-".
bool ValidPathID(std::string_view id, size_t max_length = kMaxPathIDLength) {
  if (id.empty() || id.size() > max_length || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns the trimmed id, and the check applies to that form. Callers must go on with the returned
// value: " s1 " is accepted as "s1", while the raw text would name another directory.
Result<std::string> CheckPathID(std::string_view raw, std::string_view label,
                                size_t max_length = kMaxPathIDLength) {
  std::string id = strings::TrimSpaceCopy(raw);
  if (!ValidPathID(id, max_length)) return Errorf("invalid %s", label);
  return id;
}

// Splits on the type alone: "image/png" gives "image", while "application/pdf" and an empty type
// give "file".
std::string KindOf(std::string_view mime_type) {
  return strings::HasPrefix(mime_type, "image/") ? "image" : "file";
}

std::string ErrnoText(int err) { return std::string(strerror(err)); }

// A write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// An interrupted call is repeated; any other failure ends it, possibly with part of the bytes
// already in the file.
Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("%s", ErrnoText(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// O_EXCL makes the call fail if the name exists in any form, a symlink included, so an upload
// never writes into a file it did not create. Mode 0600 leaves access to the owner alone.
Result<UniqueFd> CreateExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("creating %s: %s", path, ErrnoText(errno));
  return UniqueFd(fd);
}

// Removes a staging directory and the files the upload put into it.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  // rmdir removes only an empty directory, so both files go first. The results are ignored because
  // an upload may end before attachment.json exists. Any further file an upload writes here must
  // be unlinked too, or the directory stays behind.
  ~StagingDir() {
    if (path_.empty()) return;
    ::unlink(Join(path_, kContentName).c_str());
    ::unlink(Join(path_, kMetadataName).c_str());
    ::rmdir(path_.c_str());
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& path() const { return path_; }
  // Called after the rename succeeded. The empty path tells the destructor that nothing is left to
  // clean up.
  void Published() { path_.clear(); }

 private:
  std::string path_;
};

// Creates the directory and any missing parent, each private to the server's account.
Error MakePrivateDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("creating %s: %s", prefix, ErrnoText(errno));
    }
    if (slash == std::string::npos) return Error();
  }
}

// An empty string stands for failure, for instance when a component does not exist. Callers must
// test for it before comparing paths.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::string();
  return buffer;
}

// lstat looks at the link itself, so a symlink to a regular file answers false, as does a missing
// name.
bool RegularNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "agent-attachment-" and the SHA-256 of project, session and upload operation ids.
std::string LibraryOperationID(std::string_view project_id, std::string_view session_id,
                               std::string_view operation_id) {
  std::string joined(project_id);
  joined.push_back('\0');
  joined.append(session_id);
  joined.push_back('\0');
  joined.append(operation_id);
  return "agent-attachment-" + crypto::Sha256Hex(joined);
}

// Applies the size limit of session uploads to assets picked from the library. It is tested both
// when assets are bound and at each later read, as a record may change in between.
bool UsableLibraryAsset(const domain::CatalogRecord& record) {
  return record.database_managed && record.status == "ready" &&
         record.size_bytes <= kMaxAttachmentBytes;
}

// attachment; filename=..., quoted where the name is no token and in its UTF-8 form where
// it is not ASCII.
std::string AttachmentDisposition(std::string_view name) {
  bool token = !name.empty(), ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      token = false;
    }
  }
  if (token) return "attachment; filename=" + std::string(name);
  if (ascii) {
    std::string quoted = "attachment; filename=\"";
    for (char c : name) {
      // Inside a quoted string these two characters have a meaning of their own, so each is
      // preceded by a backslash.
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    return quoted + "\"";
  }
  return "attachment; filename*=utf-8''" + EscapeUnreserved(name);
}

}  // namespace

// Keeps what follows the last slash or backslash and turns reserved characters into "-", so
// "C:\docs\a:b?.png" becomes "a-b-.png". An empty result means the name is unusable, which
// BeginSessionUpload reports as an error; "docs/" ends that way because nothing follows the slash.
std::string SafeAttachmentFileName(std::string_view name) {
  std::string_view base = strings::TrimSpace(name);
  if (const size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base = base.substr(slash + 1);
  }
  base = strings::TrimSpace(base);
  if (base == ".") return std::string();
  std::string out;
  for (char c : base) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        out.push_back('-');
        break;
      default:
        out.push_back(c);
    }
  }
  // The limit counts bytes, not characters, so a name in a multi-byte encoding reaches it with
  // fewer letters. A name that is too long is refused, not shortened.
  if (out.empty() || out.size() > kMaxFileNameBytes) return std::string();
  return out;
}

// Weighs three sources in order: the declared type, the type sniffed from the first bytes, and the
// one from the extension. application/octet-stream counts as "unknown" for the first two.
std::string ResolveAgentAttachmentMIMEType(std::string_view file_name, std::string_view declared,
                                           std::string_view head) {
  const std::string declared_type = platform::fsutil::CanonicalMIMEType(declared);
  const std::string sniffed =
      platform::fsutil::NormalizeMIMEType(assetcatalog::SniffContentType(head));
  std::string by_extension;
  const size_t slash = file_name.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  // The dot is sought only after the last slash, so "a.b/c" has no extension. The last dot counts,
  // and case is folded: "photo.tar.GZ" is looked up as ".gz".
  if (const size_t dot = base.find_last_of('.'); dot != std::string_view::npos) {
    by_extension = platform::fsutil::NormalizeMIMEType(
        assetcatalog::TypeByExtension(strings::ToLowerASCII(base.substr(dot))));
  }
  constexpr std::string_view kOctet = "application/octet-stream";
  if (!declared_type.empty() && declared_type != kOctet) {
    // A declared type normally wins, but an image claim must not contradict the bytes: "image/png"
    // over content sniffed as "text/html" becomes "text/html". If sniffing finds nothing definite,
    // or finds another image type, the declared type stands.
    if (strings::HasPrefix(declared_type, "image/") && sniffed != kOctet &&
        !strings::HasPrefix(sniffed, "image/")) {
      return sniffed;
    }
    return declared_type;
  }
  // Without a useful declaration the bytes outrank the extension, which decides only where
  // sniffing came to nothing. A ".csv" file sniffed as "text/plain" therefore stays "text/plain".
  if (by_extension.empty()) return sniffed;
  if (sniffed == kOctet) return by_extension;
  return sniffed;
}

// An empty project leads to the route for sessions outside any project. With project p1, session
// s1 and attachment attachment-x the result is
// /api/v1/projects/p1/agent/sessions/s1/attachments/attachment-x/content.
std::string AttachmentContentURL(std::string_view project_id, std::string_view session_id,
                                 std::string_view attachment_id) {
  const std::string project = domain::CleanProjectID(project_id);
  const std::string tail =
      EscapeUnreserved(session_id) + "/attachments/" + EscapeUnreserved(attachment_id) + "/content";
  if (project.empty()) return "/api/v1/agent/sessions/" + tail;
  return "/api/v1/projects/" + EscapeUnreserved(project) + "/agent/sessions/" + tail;
}

AgentAttachmentStore::AgentAttachmentStore(AgentAttachmentStoreOptions options)
    : options_(std::move(options)) {}

// Outside web mode there is nothing to check here. In web mode a missing account, a missing
// session check and a refusal by that check all give the same error, so the caller cannot tell
// them apart, and a store set up without the check refuses every request.
Error AgentAttachmentStore::Authorize(const Context& ctx, std::string_view project_id,
                                      std::string_view session_id) const {
  if (!options_.web_mode) return Error();
  if (domain::AccountID(ctx).empty() || !options_.require_session ||
      options_.require_session(ctx, project_id, session_id)) {
    return Errorf("agent session not found");
  }
  return Error();
}

Error AgentAttachmentStore::RequireLibrarySession(const Context& ctx, std::string_view project_id,
                                                  std::string_view session_id) const {
  // The web target's session was checked against the account (Authorize), and its files
  // are never used: the library holds everything.
  if (options_.web_mode) return Error();
  // Only the error matters: resolving the directory runs the session check on the way, and the
  // path itself is dropped.
  return SessionDir(ctx, project_id, session_id).error();
}

// Works out the path without creating anything. The session check runs before any path is built,
// and the path uses the trimmed session id. A session without a project lies under the workspace,
// the others under the directory of their project.
Result<std::string> AgentAttachmentStore::SessionDir(const Context& ctx,
                                                     std::string_view project_id,
                                                     std::string_view session_id) const {
  if (!options_.sessions) return Errorf("Agent attachment store is unavailable");
  const std::string project = domain::CleanProjectID(project_id);
  PLUVO_ASSIGN_OR_RETURN(std::string session, CheckPathID(session_id, "sessionId"));
  PLUVO_TRY(options_.sessions(ctx, project, session));
  if (project.empty()) {
    return workspacepaths::WorkspacePaths{.root = options_.workspace_dir}.GlobalAgentSessionDir(
        session);
  }
  if (!options_.projects) return Errorf("project directory provider is unavailable");
  Result<std::string> dir = options_.projects->ProjectDir(ctx, project);
  if (!dir.ok()) return Errorf("resolving project Agent attachment directory: %w", dir.error());
  if (dir->empty()) return Errorf("project %s has no project directory", project);
  return workspacepaths::ProjectAgentSessionDir(*dir, session);
}

// Drives a whole upload from a stream. Each early return destroys the upload object, which for a
// session upload also removes its staging directory, so no separate cleanup is needed here.
Result<agentcontracts::AgentAttachment> AgentAttachmentStore::SaveStream(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view upload_operation_id, std::string_view file_name,
    std::string_view declared_mime_type, AttachmentStream& stream) const {
  PLUVO_ASSIGN_OR_RETURN(
      std::unique_ptr<AttachmentUpload> upload,
      BeginUpload(ctx, project_id, session_id, upload_operation_id, file_name, declared_mime_type));
  // One byte past the limit shows the excess; nothing beyond it is read.
  std::string buffer(kCopyBuffer, '\0');
  int64_t left = kMaxAttachmentBytes + 1;
  while (left > 0) {
    if (ctx.Done()) return ctx.Err();
    Result<size_t> n = stream.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(
                                                      left, static_cast<int64_t>(buffer.size()))));
    // A read failure is handed to Finish instead of being returned directly, because the upload
    // decides, by how much has arrived, which error the caller sees.
    if (!n.ok()) return upload->Finish(n.error());
    if (*n == 0) break;
    left -= static_cast<int64_t>(*n);
    if (Error err = upload->Write(std::string_view(buffer.data(), *n)); err) return err;
  }
  return upload->Finish(Error());
}

// Access is settled before any file or spool is created. The library is preferred wherever it
// takes the project; otherwise the file goes into the session's directory. The caller gets the
// same interface either way.
Result<std::unique_ptr<AttachmentUpload>> AgentAttachmentStore::BeginUpload(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view upload_operation_id, std::string_view file_name,
    std::string_view declared_mime_type) const {
  PLUVO_TRY(Authorize(ctx, project_id, session_id));
  if (options_.require_project_write) PLUVO_TRY(options_.require_project_write(ctx, project_id));
  if (ctx.Done()) return ctx.Err();
  if (options_.library) {
    PLUVO_ASSIGN_OR_RETURN(bool accepted, options_.library->Supports(ctx, project_id));
    if (accepted) {
      return BeginLibraryUpload(ctx, project_id, session_id, upload_operation_id, file_name,
                                declared_mime_type);
    }
  }
  return BeginSessionUpload(ctx, project_id, session_id, upload_operation_id, file_name,
                            declared_mime_type);
}

namespace {

// An upload into the session's directory: gathered into large writes, hashed as it is
// written, flushed once, and published with its record by one rename of its staging
// directory.
class SessionUpload final : public AttachmentUpload {
 public:
  struct Target {
    const AgentAttachmentStore* store;
    std::string project_id;
    std::string session_id;
    std::string id;
    std::string name;
    std::string declared_mime_type;
    std::string attachments_dir;
  };
  // Takes over the staging directory and the open content file, so from here on the destructor
  // cleans up after an upload that is dropped or fails. The buffer is reserved in full so that
  // gathering does not reallocate.
  SessionUpload(const Context& ctx, Target target, std::string staging_path, UniqueFd content)
      : ctx_(ctx),
        target_(std::move(target)),
        staging_(std::move(staging_path)),
        content_(std::move(content)) {
    gathered_.reserve(kCopyBuffer);
  }

  Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    // The count rises before the check, and nothing of the piece that crosses the limit is kept.
    // The failure is remembered, so later calls to Write and Finish repeat it.
    received_ += static_cast<int64_t>(bytes.size());
    if (received_ > kMaxAttachmentBytes) {
      return Fail(Errorf("attachment file exceeds %d MiB", kMaxAttachmentBytes / (1024 * 1024)));
    }
    // Collects the sniffed head across pieces: after one of 300 bytes, a second of 400 adds only
    // its first 212.
    if (head_.size() < kSniffHead) head_.append(bytes.substr(0, kSniffHead - head_.size()));
    // Fills the buffer exactly to its size and writes it when full. With 1,048,000 bytes gathered,
    // a piece of 1,000 gives up 576, the block of 1,048,576 is flushed, and the other 424 start
    // the next one.
    while (!bytes.empty()) {
      const size_t take = std::min(bytes.size(), kCopyBuffer - gathered_.size());
      gathered_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (gathered_.size() == kCopyBuffer) PLUVO_TRY(Flush());
    }
    return Error();
  }

  // Ends the upload and publishes it. Up to the rename nothing is visible under the attachment's
  // id, and each error return leaves the staging directory to the destructor.
  Result<agentcontracts::AgentAttachment> Finish(Error broken_off) override {
    if (failed_) return failed_;
    // A stream that broke off before the sniffed head answers its own failure.
    if (broken_off) {
      if (received_ < static_cast<int64_t>(kSniffHead)) return broken_off;
      return Errorf("saving attachment: %w", broken_off);
    }
    if (received_ == 0) return Errorf("attachment file is empty");
    // The last, partly filled block must go out before fsync, and also before the digest is read
    // below, since Flush is what feeds the digest.
    PLUVO_TRY(Flush());
    if (::fsync(content_.get()) != 0) return Errorf("saving attachment: %s", ErrnoText(errno));
    content_.reset();

    const std::string mime_type =
        ResolveAgentAttachmentMIMEType(target_.name, target_.declared_mime_type, head_);
    // The type can be resolved only now, as it needs the sniffed head. Size and digest come from
    // the bytes received, not from anything the client declared.
    const StoredAttachment record{
        .id = target_.id,
        .name = target_.name,
        .mime_type = mime_type,
        .size_bytes = received_,
        .kind = KindOf(mime_type),
        .url = AttachmentContentURL(target_.project_id, target_.session_id, target_.id),
        .sha256 = digest_.HexDigest()};
    PLUVO_ASSIGN_OR_RETURN(std::string encoded, json::MarshalChecked(record));
    {
      // The inner block closes the record's file before the directory is renamed. Both files have
      // been synced by then, so the published name never refers to a half-written record.
      PLUVO_ASSIGN_OR_RETURN(UniqueFd metadata,
                             CreateExclusive(Join(staging_.path(), kMetadataName)));
      PLUVO_TRY(WriteAll(metadata.get(), encoded));
      if (::fsync(metadata.get()) != 0) return Errorf("saving attachment: %s", ErrnoText(errno));
    }
    // The last point at which cancelling leaves nothing behind: after the rename the attachment
    // stays, even if the context ends while it is read back.
    if (ctx_.Done()) return ctx_.Err();

    const AgentAttachmentStore& store = *target_.store;
    const std::string target = Join(target_.attachments_dir, target_.id);
    // Renaming a directory onto one that is not empty fails, so the first upload with a given
    // operation id wins and a later one cannot replace its files.
    if (::rename(staging_.path().c_str(), target.c_str()) == 0) {
      staging_.Published();
      return store.GetWithContext(ctx_, target_.project_id, target_.session_id, target_.id);
    }
    // The error text is taken at once, because the lookup that follows makes system calls of its
    // own and would overwrite errno.
    const Error rename_error = Errorf("%s", ErrnoText(errno));
    Result<agentcontracts::AgentAttachment> existing =
        store.GetWithContext(ctx_, target_.project_id, target_.session_id, target_.id);
    if (!existing.ok()) return Errorf("publishing attachment: %w", rename_error);
    // Makes a retry harmless: a client that repeats an upload with the same operation id gets the
    // stored attachment back if digest, size, name and type all agree. Any difference means that
    // the id was reused for another file, which is an error.
    if (existing->sha256 == record.sha256 && existing->size_bytes == record.size_bytes &&
        existing->name == record.name && existing->mime_type == record.mime_type) {
      return existing;
    }
    return Errorf("upload operation ID already belongs to a different file");
  }

 private:
  Error Fail(Error err) {
    failed_ = std::move(err);
    return failed_;
  }
  // Hashes and writes the same block, so the digest covers exactly the bytes sent to the file, in
  // order. Cancellation is looked at once per block rather than for each small piece. Both kinds
  // of failure go through Fail and stick.
  Error Flush() {
    if (gathered_.empty()) return Error();
    digest_.Update(gathered_);
    if (Error err = WriteAll(content_.get(), gathered_); err) {
      return Fail(Errorf("saving attachment: %w", err));
    }
    gathered_.clear();
    if (ctx_.Done()) return Fail(ctx_.Err());
    return Error();
  }

  const Context ctx_;
  const Target target_;
  // Declared before content_, and members are destroyed in reverse order, so the file is closed
  // before the directory holding it is removed.
  StagingDir staging_;
  UniqueFd content_;
  crypto::Sha256Stream digest_;
  std::string head_;
  std::string gathered_;
  int64_t received_ = 0;
  Error failed_;
};

}  // namespace

// Checks ids, session and file name before touching the disk, so a refused request creates no
// directories.
Result<std::unique_ptr<AttachmentUpload>> AgentAttachmentStore::BeginSessionUpload(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view upload_operation_id, std::string_view file_name,
    std::string_view declared_mime_type) const {
  std::string operation = strings::TrimSpaceCopy(upload_operation_id);
  // Without an operation id a random one is made up. Such an upload cannot be matched by a retry,
  // since the next attempt gets a different id.
  if (operation.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(8));
    operation = "upload-" + random;
  }
  PLUVO_ASSIGN_OR_RETURN(
      operation, CheckPathID(operation, "upload operation ID", kMaxUploadOperationIDLength));
  PLUVO_ASSIGN_OR_RETURN(std::string session_dir, SessionDir(ctx, project_id, session_id));
  std::string name = SafeAttachmentFileName(file_name);
  if (name.empty()) return Errorf("invalid attachment filename");

  std::string attachments_dir = Join(session_dir, kAttachmentsDirName);
  PLUVO_TRY(MakePrivateDirs(attachments_dir));
  PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(8));
  // The staging directory sits beside its final place, so publishing is a rename within one parent
  // directory and needs no copying.
  std::string staging_path = Join(attachments_dir, std::string(kStagingPrefix) + random);
  if (::mkdir(staging_path.c_str(), 0700) != 0) {
    return Errorf("creating attachment staging directory: %s", ErrnoText(errno));
  }
  Result<UniqueFd> content = CreateExclusive(Join(staging_path, kContentName));
  // No SessionUpload exists yet to clean up, so the directory, still empty, is removed here.
  if (!content.ok()) {
    ::rmdir(staging_path.c_str());
    return content.error();
  }
  return std::unique_ptr<AttachmentUpload>(std::make_unique<SessionUpload>(
      ctx,
      SessionUpload::Target{.store = this,
                            .project_id = std::string(project_id),
                            .session_id = std::string(session_id),
                            .id = "attachment-" + operation,
                            .name = std::move(name),
                            .declared_mime_type = std::string(declared_mime_type),
                            .attachments_dir = std::move(attachments_dir)},
      std::move(staging_path), std::move(*content)));
}

Result<agentcontracts::AgentAttachment> AgentAttachmentStore::Get(
    std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  // This overload has no caller's context from which an account could be read, so web mode is
  // refused outright.
  if (options_.web_mode) return Errorf("agent session not found");
  return GetWithContext(Context::Background(), project_id, session_id, attachment_id);
}

// Authorisation comes before the id is looked at. "library-" ids name an asset picked from the
// library; the others are uploads, which web mode seeks in the library alone and the desktop seeks
// there first and then in the session's directory.
Result<agentcontracts::AgentAttachment> AgentAttachmentStore::GetWithContext(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  if (ctx.Done()) return ctx.Err();
  PLUVO_TRY(Authorize(ctx, project_id, session_id));
  const std::string_view id = strings::TrimSpace(attachment_id);
  if (id.size() >= 8 && strings::HasPrefix(id, "library-")) {
    return SelectedLibraryAsset(ctx, project_id, session_id, id);
  }
  if (options_.web_mode) {
    PLUVO_ASSIGN_OR_RETURN(std::optional<agentcontracts::AgentAttachment> held,
                           LibraryUpload(ctx, project_id, session_id, id));
    if (!held) return Errorf("agent session not found");
    return std::move(*held);
  }
  return ReadSessionFile(ctx, project_id, session_id, id);
}

// Tries the library before the disk, so uploads it holds and older ones in the session's directory
// answer to the same form of id. The checks on the directory then run from the outside in: the
// path, the two files, the record, the content's size.
Result<agentcontracts::AgentAttachment> AgentAttachmentStore::ReadSessionFile(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  PLUVO_ASSIGN_OR_RETURN(std::string id, CheckPathID(attachment_id, "attachmentId"));
  PLUVO_ASSIGN_OR_RETURN(std::string session_dir, SessionDir(ctx, project_id, session_id));
  PLUVO_ASSIGN_OR_RETURN(std::optional<agentcontracts::AgentAttachment> held,
                         LibraryUpload(ctx, project_id, session_id, id));
  if (held) return std::move(*held);
  const std::string dir = Join(Join(session_dir, kAttachmentsDirName), id);
  struct stat dir_stat {};
  if (::lstat(dir.c_str(), &dir_stat) != 0 && errno == ENOENT) {
    return KindErrorf(ErrorKind::kNotFound, "Agent attachment %s was not found", id);
  }
  const std::string real_session = RealPath(session_dir);
  // The session directory may itself be reached through a symlink, so its resolved path is the
  // base. Below it the path must resolve to exactly the attachments directory and the id; a link
  // at either step gives another path and is refused.
  if (real_session.empty() || RealPath(dir) != Join(Join(real_session, kAttachmentsDirName), id)) {
    return Errorf("attachment directory must not redirect through a symlink");
  }
  const std::string metadata_path = Join(dir, kMetadataName);
  const std::string content_path = Join(dir, kContentName);
  for (std::string_view name : {kMetadataName, kContentName}) {
    if (!RegularNoFollow(Join(dir, name))) {
      return Errorf("attachment %s is missing or not a regular file", name);
    }
  }

  const int metadata_fd = ::open(metadata_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (metadata_fd < 0) {
    if (errno == ENOENT)
      return KindErrorf(ErrorKind::kNotFound, "Agent attachment %s was not found", id);
    return Errorf("reading Agent attachment metadata: %s", ErrnoText(errno));
  }
  UniqueFd metadata(metadata_fd);
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(metadata.get(), chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading Agent attachment metadata: %s", ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  StoredAttachment stored;
  if (Error err = json::UnmarshalComplete(text, &stored); err) {
    return Errorf("decoding Agent attachment metadata: %w", err);
  }
  // Ties the record to the directory it was read from, so a record copied in from another
  // attachment is not served under this id.
  if (stored.id != id) return Errorf("Agent attachment metadata does not match %s", id);

  struct stat st {};
  if (::lstat(content_path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return KindErrorf(ErrorKind::kNotFound, "Agent attachment %s content was not found", id);
    }
    return Errorf("checking Agent attachment content: %s", ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("Agent attachment %s content is not a regular file", id);
  // Catches content that was cut short or extended after publishing. The digest is not recomputed
  // here, so a change that keeps the size goes unnoticed at this point.
  if (st.st_size != stored.size_bytes) {
    return Errorf("Agent attachment %s size does not match metadata", id);
  }
  return agentcontracts::AgentAttachment{
      .id = stored.id,
      .name = stored.name,
      .mime_type = platform::fsutil::CanonicalMIMEType(stored.mime_type),
      .size_bytes = stored.size_bytes,
      .kind = stored.kind,
      .url = AttachmentContentURL(project_id, session_id, id),
      .sha256 = stored.sha256,
      .file_path = content_path,
  };
}

// Turns a message's references into attachments in their given order, leasing library files that
// have no local path yet. It is all or nothing: one failure releases the leases already taken. On
// success the caller holds them and must call release where it is set.
Result<std::vector<agentcontracts::AgentAttachment>> AgentAttachmentStore::ResolveWithContext(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    const std::vector<agentcontracts::AgentAttachmentReference>& references) const {
  // Counts the references as sent, before repeated ids are dropped, so duplicates use up the
  // limit.
  if (references.size() > kMaxMessageAttachments) {
    return Errorf("a message may contain at most %d attachments", kMaxMessageAttachments);
  }
  std::vector<agentcontracts::AgentAttachment> resolved;
  std::set<std::string> seen;
  auto release_all = [&] {
    for (agentcontracts::AgentAttachment& a : resolved) {
      if (a.release) a.release();
    }
  };
  for (const agentcontracts::AgentAttachmentReference& reference : references) {
    const std::string id = strings::TrimSpaceCopy(reference.id);
    // Compares trimmed ids, so "a" and " a " count as one and the first place in the order is
    // kept. Skipping the repeat also avoids a second lease on the same file.
    if (!seen.insert(id).second) continue;
    Result<agentcontracts::AgentAttachment> attachment =
        GetWithContext(ctx, project_id, session_id, id);
    if (!attachment.ok()) {
      release_all();
      return attachment.error();
    }
    if (attachment->file_path.empty() && !attachment->asset_id.empty() && options_.library) {
      Result<assetcatalog::LibraryFileLease> lease = options_.library->AcquireFile(
          ctx, domain::CleanProjectID(project_id), attachment->asset_id, false);
      if (!lease.ok()) {
        release_all();
        return lease.error();
      }
      // The lease is shared with the release callback, so it lives on after this loop for as long
      // as the attachment, or a copy of its callback, is kept.
      auto held = std::make_shared<assetcatalog::LibraryFileLease>(std::move(lease).value());
      attachment->file_path = held->Path();
      attachment->release = [held] { held->Release(); };
    }
    resolved.push_back(std::move(attachment).value());
  }
  return resolved;
}

namespace {

// An upload into the library: the bytes go into the library's spool as they arrive, and
// the library stores the spooled file as an asset once the stream has ended.
class LibraryAttachmentUpload final : public AttachmentUpload {
 public:
  using Publish = std::function<Result<agentcontracts::AgentAttachment>(
      const Context& ctx, assetcatalog::UploadSpool& spool)>;
  LibraryAttachmentUpload(const Context& ctx, std::unique_ptr<assetcatalog::UploadSpool> spool,
                          Publish publish)
      : ctx_(ctx), spool_(std::move(spool)), publish_(std::move(publish)) {}

  Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (ctx_.Done()) return Fail(ctx_.Err());
    // One byte past the library's limit shows the excess; the rest is not taken.
    const int64_t room = assetcatalog::kMaxUploadBytes + 1 - spool_->size();
    // Bytes past the limit are accepted and dropped without an error. The spool then holds one
    // byte more than allowed, which is how Finish and the library can tell that the file was too
    // large.
    if (room <= 0) return Error();
    bytes = bytes.substr(
        0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(bytes.size()))));
    if (Error err = spool_->Write(bytes); err) return Fail(std::move(err));
    return Error();
  }

  Result<agentcontracts::AgentAttachment> Finish(Error broken_off) override {
    if (failed_) return failed_;
    // A broken stream normally reports its own error. If the spool is already over the limit the
    // break no longer matters, and the upload goes on to publish_, so that the library's answer is
    // the one returned.
    if (broken_off && spool_->size() <= assetcatalog::kMaxUploadBytes) return broken_off;
    if (spool_->size() == 0) return Errorf("attachment file is empty");
    if (ctx_.Done()) return ctx_.Err();
    return publish_(ctx_, *spool_);
  }

 private:
  Error Fail(Error err) {
    failed_ = std::move(err);
    return failed_;
  }

  const Context ctx_;
  std::unique_ptr<assetcatalog::UploadSpool> spool_;
  Publish publish_;
  Error failed_;
};

}  // namespace

// Opens a spool and prepares the step that stores it. The session is checked first, and the
// operation id is handled as in BeginSessionUpload, so both kinds of upload give ids of the same
// form.
Result<std::unique_ptr<AttachmentUpload>> AgentAttachmentStore::BeginLibraryUpload(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view upload_operation_id, std::string_view file_name,
    std::string_view declared_mime_type) const {
  PLUVO_TRY(RequireLibrarySession(ctx, project_id, session_id));
  std::string operation = strings::TrimSpaceCopy(upload_operation_id);
  if (operation.empty()) {
    PLUVO_ASSIGN_OR_RETURN(std::string random, crypto::RandomHex(8));
    operation = "upload-" + random;
  }
  PLUVO_ASSIGN_OR_RETURN(
      operation, CheckPathID(operation, "upload operation ID", kMaxUploadOperationIDLength));
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<assetcatalog::UploadSpool> spool,
                         options_.library->NewUploadSpool());
  std::string project = domain::CleanProjectID(project_id);
  std::string session = strings::TrimSpaceCopy(session_id);
  assetcatalog::ImportRequest request{
      .operation_id = LibraryOperationID(project, session, operation),
      .filename = std::string(file_name),
      .mime_type = std::string(declared_mime_type),
      .origins = {domain::CatalogOrigin{.source = "upload"}}};
  // The callback owns copies of the ids and the request because it runs at Finish, after the
  // string views passed in here may have gone. It captures this, so the store must still exist
  // then.
  return std::unique_ptr<AttachmentUpload>(std::make_unique<LibraryAttachmentUpload>(
      ctx, std::move(spool),
      [this, project = std::move(project), session = std::move(session),
       id = "attachment-" + operation, request = std::move(request)](
          const Context& ctx,
          assetcatalog::UploadSpool& spool) -> Result<agentcontracts::AgentAttachment> {
        // After storing, the attachment is read back through LibraryUpload, the path later lookups
        // take, so the caller sees the same id, address and fields as on a later read.
        PLUVO_TRY(options_.library->UploadSpooled(ctx, project, spool, request).error());
        PLUVO_ASSIGN_OR_RETURN(std::optional<agentcontracts::AgentAttachment> held,
                               LibraryUpload(ctx, project, session, id));
        if (!held) return domain::ErrCatalogRecordNotFound;
        return std::move(*held);
      }));
}

namespace {

// An attachment that is a view of a library asset.
agentcontracts::AgentAttachment FromRecord(const Context& ctx, const assetcatalog::Library& library,
                                           std::string_view project_id, std::string id,
                                           const domain::CatalogRecord& record, std::string url) {
  agentcontracts::AgentAttachment attachment{
      .asset_id = record.id,
      .id = std::move(id),
      .name = record.filename,
      .mime_type = platform::fsutil::CanonicalMIMEType(record.mime_type),
      .size_bytes = record.size_bytes,
      .url = std::move(url),
      .sha256 = record.content_hash,
  };
  attachment.kind = KindOf(attachment.mime_type);
  // A file the library cannot hand out yet is leased when a run resolves the attachment.
  if (!record.object) {
    Result<std::string> path = library.File(ctx, project_id, record.id, false);
    if (path.ok()) attachment.file_path = *path;
  }
  return attachment;
}

}  // namespace

// An empty optional means "not an upload held by the library" and lets ReadSessionFile go on to
// the disk. Real failures of the library are returned as errors, so an outage is not mistaken for
// a missing file.
Result<std::optional<agentcontracts::AgentAttachment>> AgentAttachmentStore::LibraryUpload(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  if (!options_.library || !strings::HasPrefix(attachment_id, "attachment-")) {
    return std::optional<agentcontracts::AgentAttachment>();
  }
  const std::string project = domain::CleanProjectID(project_id);
  PLUVO_ASSIGN_OR_RETURN(bool accepted, options_.library->Supports(ctx, project));
  if (!accepted) return std::optional<agentcontracts::AgentAttachment>();
  const std::string session = strings::TrimSpaceCopy(session_id);
  Result<domain::CatalogRecord> record = options_.library->UploadedRecord(
      ctx, project,
      LibraryOperationID(project, session,
                         attachment_id.substr(std::string_view("attachment-").size())));
  if (!record.ok()) {
    if (Is(record.error(), domain::ErrCatalogRecordNotFound)) {
      return std::optional<agentcontracts::AgentAttachment>();
    }
    return record.error();
  }
  // A signed-in account's browser reaches it through the attachment's own route, in the
  // account's scope; the desktop through the library's address.
  std::string url = record->url;
  if (const std::string account = domain::AccountID(ctx); !account.empty()) {
    url = AttachmentContentURL(project_id, session_id, attachment_id) +
          "?accountScope=" + QueryEscape(account);
  }
  return std::optional<agentcontracts::AgentAttachment>(FromRecord(
      ctx, *options_.library, project, std::string(attachment_id), *record, std::move(url)));
}

// The caller must already have matched the "library-" prefix, since it is cut off by length
// without another look. An asset that is not ready or is too large is answered as not found.
Result<agentcontracts::AgentAttachment> AgentAttachmentStore::SelectedLibraryAsset(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  if (!options_.library) return domain::ErrCatalogRecordNotFound;
  PLUVO_TRY(RequireLibrarySession(ctx, project_id, session_id));
  const std::string_view asset_id = attachment_id.substr(std::string_view("library-").size());
  if (!domain::ValidCatalogID(asset_id)) return domain::ErrInvalidCatalogData;
  const std::string project = domain::CleanProjectID(project_id);
  PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record,
                         options_.library->Read(ctx, project, asset_id));
  if (!UsableLibraryAsset(record)) return domain::ErrCatalogRecordNotFound;
  return FromRecord(ctx, *options_.library, project, std::string(attachment_id), record,
                    AttachmentContentURL(project_id, session_id, attachment_id));
}

// Attaches assets picked from the library to a session, linking them to its project when it has
// one. Every id is validated and read before the link is made, so one unusable asset leaves the
// project unchanged.
Result<std::vector<agentcontracts::AgentAttachment>> AgentAttachmentStore::BindLibraryAssets(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    const std::vector<std::string>& asset_ids) const {
  if (!options_.library) return Errorf("library attachment selection is unavailable");
  PLUVO_TRY(Authorize(ctx, project_id, session_id));
  PLUVO_TRY(RequireLibrarySession(ctx, project_id, session_id));
  // The limit applies to the ids as given, while the list built below drops repeats: "a, b, a"
  // counts as three and binds two, in the order of first mention.
  if (asset_ids.empty() || asset_ids.size() > kMaxLibrarySelection) {
    return Errorf("select between 1 and %d attachments", kMaxLibrarySelection);
  }
  const std::string project = domain::CleanProjectID(project_id);
  if (!project.empty() && options_.require_project_write) {
    PLUVO_TRY(options_.require_project_write(ctx, project));
  }
  std::vector<std::string> ids;
  for (const std::string& id : asset_ids) {
    if (!domain::ValidCatalogID(id)) return domain::ErrInvalidCatalogData;
    PLUVO_ASSIGN_OR_RETURN(domain::CatalogRecord record, options_.library->Read(ctx, "", id));
    if (!UsableLibraryAsset(record)) {
      return Errorf("asset is unavailable or exceeds the attachment size limit");
    }
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // Must come before the loop below, because SelectedLibraryAsset reads each asset in the scope of
  // the project, whereas the checks above read it with an empty project.
  if (!project.empty()) PLUVO_TRY(options_.library->SetProjects(ctx, "", project, ids, false));
  std::vector<agentcontracts::AgentAttachment> attachments;
  for (const std::string& id : ids) {
    PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentAttachment attachment,
                           SelectedLibraryAsset(ctx, project_id, session_id, "library-" + id));
    attachments.push_back(std::move(attachment));
  }
  return attachments;
}

// An empty string with no error means that the attachment has no library address, as with files in
// a session's directory, and the caller has to serve the content another way.
Result<std::string> AgentAttachmentStore::AccessURL(const Context& ctx, std::string_view project_id,
                                                    std::string_view session_id,
                                                    std::string_view attachment_id) const {
  PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentAttachment attachment,
                         GetWithContext(ctx, project_id, session_id, attachment_id));
  if (attachment.asset_id.empty() || !options_.library) return std::string();
  return options_.library->AccessURL(ctx, domain::CleanProjectID(project_id), attachment.asset_id,
                                     false, attachment.mime_type,
                                     AttachmentDisposition(attachment.name));
}

// The one successful outcome is the record of an attachment that the library already holds, read
// in the project's scope. An attachment kept as a session file ends in an error, and which error
// tells how far the checks got.
Result<domain::CatalogRecord> AgentAttachmentStore::ImportProjectAttachment(
    const Context& ctx, std::string_view project_id, std::string_view session_id,
    std::string_view attachment_id) const {
  if (options_.require_project_write) PLUVO_TRY(options_.require_project_write(ctx, project_id));
  const std::string project = domain::CleanProjectID(project_id);
  if (project.empty() || (!options_.library && !options_.catalog)) {
    return Errorf("project asset catalog is unavailable");
  }
  PLUVO_ASSIGN_OR_RETURN(agentcontracts::AgentAttachment attachment,
                         GetWithContext(ctx, project_id, session_id, attachment_id));
  if (!attachment.asset_id.empty() && options_.library) {
    return options_.library->Read(ctx, project, attachment.asset_id);
  }
  if (!strings::HasPrefix(attachment.mime_type, "image/")) {
    return Errorf("only image attachments are imported");
  }
  if (!options_.catalog) return Errorf("project asset catalog is unavailable");
  // The older projects' file catalog takes no writes: the import ends there, once the
  // catalog and the file are known to open.
  PLUVO_TRY(options_.catalog(ctx, project).error());
  UniqueFd file(::open(attachment.file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // errno still belongs to the failed open here, so nothing that could change it may be put
  // between the two lines.
  if (!file) return SysError("open", attachment.file_path, errno);
  return domain::ErrAssetLibraryReadOnly;
}

// Has no web-mode refusal of its own, unlike Get: each reference passes through GetWithContext,
// whose authorisation decides. Leases taken on the way pass to the caller, as with
// ResolveWithContext.
Result<std::vector<agentcontracts::AgentAttachment>> AgentAttachmentStore::Resolve(
    std::string_view project_id, std::string_view session_id,
    const std::vector<agentcontracts::AgentAttachmentReference>& references) const {
  return ResolveWithContext(Context::Background(), project_id, session_id, references);
}

}  // namespace pluvo::service::agentapp::attachments

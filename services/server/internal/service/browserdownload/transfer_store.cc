/*
 * Keeps the transfer journal and the received blobs in one directory, opened as a ConfinedRoot.
 * New content is written under a temporary name, or none, and takes its final name by a rename
 * followed by a sync of the directory, the step that Save and PublishStaged share. A reader of the
 * journal therefore finds the old version or the new one, not a part. Bytes for a blob start in
 * NewStaging and end in PublishStaged. Temporaries left by a stop carry one of two name prefixes,
 * by which SweepTemporaries finds them.
 */
#include "services/server/internal/service/browserdownload/transfer_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/sys_error.h"
#include "packages/base/write_all.h"

namespace pluvo::service::browserdownload {
namespace {

constexpr std::string_view kJournalName = "journal.json";
constexpr std::string_view kJournalTempPrefix = ".journal-";
constexpr std::string_view kStageTempPrefix = ".transfer-";

// The journal as stored: entries stays optional so that a file without them is told
// apart from one with none.
struct StoredJournal {
  int version = 0;
  std::string last_project_id;
  std::optional<BrowserTransferEntries> entries;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("version", &StoredJournal::version),
      json::Field("lastProjectId", &StoredJournal::last_project_id, json::kOmitEmpty),
      json::Field("entries", &StoredJournal::entries));
};

// 26 characters of the base32 alphabet from the secure random source.
Result<std::string> RandomPart() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  PLUVO_ASSIGN_OR_RETURN(std::string bytes, crypto::RandomBytes(26));
  std::string out;
  out.reserve(bytes.size());
  // 256 is a multiple of 32, so the remainder favours no letter: byte 200 gives 200 % 32 = 8, the
  // letter I. The loop variable must be unsigned, or bytes from 128 up could turn into bad
  // indexes.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

std::string BlobName(std::string_view id) { return std::string(id) + ".blob"; }

Error SysErr(std::string_view op, std::string_view name, int err) {
  return SysError(op, name, err);
}

}  // namespace

Result<std::string> EncodeJournal(const BrowserTransferJournal& journal) {
  StoredJournal stored{.version = journal.version,
                       .last_project_id = journal.last_project_id,
                       .entries = journal.entries};
  return json::MarshalChecked(stored);
}

Result<std::unique_ptr<BrowserTransfers>> OpenBrowserTransfers(const std::string& dir) {
  PLUVO_TRY(MkdirAll(dir, 0700));
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(dir));
  return std::make_unique<BrowserTransfers>(std::move(root));
}

// A journal that exists but cannot be read or understood is an error, never an empty history,
// because the next Save would then overwrite it.
Result<BrowserTransferJournal> BrowserTransfers::Load() const {
  Result<UniqueFd> fd = root_.OpenRead(kJournalName);
  if (!fd.ok()) {
    // Only a journal that is not there at all starts fresh.
    if (IsNotExist(fd.error())) return BrowserTransferJournal{};
    return fd.error();
  }
  struct stat st {};
  if (fstat(fd->get(), &st) != 0) return SysErr("stat", kJournalName, errno);
  if (st.st_size > kMaxJournalBytes) {
    return Error("browser transfer journal exceeds supported size");
  }
  std::string data;
  // The extra byte shows growth after fstat: a file at the limit that gained data fills the buffer
  // to limit + 1 and is refused below. A file of 100 bytes gets 101, and the loop ends when read
  // returns 0.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  while (have < data.size()) {
    ssize_t n = read(fd->get(), data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("read", kJournalName, errno);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > static_cast<size_t>(kMaxJournalBytes)) {
    return Error("browser transfer journal exceeds supported size");
  }
  data.resize(have);
  StoredJournal stored;
  PLUVO_ASSIGN_OR_RETURN(size_t used, json::UnmarshalPrefix(data, &stored));
  for (size_t i = used; i < data.size(); ++i) {
    char c = data[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Error("invalid transfer journal trailer");
    }
  }
  if (stored.version != kJournalVersion || !stored.entries) {
    return Error("unsupported transfer journal");
  }
  return BrowserTransferJournal{.version = stored.version,
                                .last_project_id = std::move(stored.last_project_id),
                                .entries = std::move(*stored.entries)};
}

Error BrowserTransfers::Save(const BrowserTransferJournal& journal) const {
  PLUVO_ASSIGN_OR_RETURN(std::string data, EncodeJournal(journal));
  // The same cap as in Load, so no journal is written that Load would refuse for its size.
  if (static_cast<int64_t>(data.size()) > kMaxJournalBytes) return ErrTransferHistoryFull;
  PLUVO_ASSIGN_OR_RETURN(std::string random, RandomPart());
  const std::string temp = std::string(kJournalTempPrefix) + random;
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root_.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  // Sync and close run even after a failed write, so the descriptor is closed in any case and each
  // failure is reported.
  std::vector<Error> failures;
  if (int code = WriteAll(fd.get(), data)) failures.push_back(SysErr("write", temp, code));
  if (fsync(fd.get()) != 0) failures.push_back(SysErr("sync", temp, errno));
  if (close(fd.release()) != 0) failures.push_back(SysErr("close", temp, errno));
  if (Error err = Join(failures); err) {
    RemoveTemporary(temp);
    return err;
  }
  Error renamed = RenameAndSync(temp, kJournalName);
  RemoveTemporary(temp);
  return renamed;
}

Result<TransferStaging> BrowserTransfers::NewStaging() const {
  // O_EXCL must stay out: with O_TMPFILE it would forbid the later linkat in PublishStaged. The
  // file vanishes with its last descriptor unless it was linked.
  Result<UniqueFd> nameless = root_.OpenFile(".", O_TMPFILE | O_RDWR, 0600);
  if (nameless.ok()) return TransferStaging{.fd = std::move(*nameless), .name = ""};
  // EISDIR is how a kernel that does not know O_TMPFILE answers the attempt to open a directory
  // for writing.
  if (!HasErrno(nameless.error(), EOPNOTSUPP) && !HasErrno(nameless.error(), EISDIR)) {
    return nameless.error();
  }
  // A file system (or kernel) without nameless files.
  PLUVO_ASSIGN_OR_RETURN(std::string random, RandomPart());
  std::string temp = std::string(kStageTempPrefix) + random;
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root_.OpenFile(temp, O_RDWR | O_CREAT | O_EXCL, 0600));
  return TransferStaging{.fd = std::move(fd), .name = std::move(temp)};
}

// Only the directory is synced here, so the contents must be synced through fd beforehand to
// survive a crash. When a named file cannot be moved, it is left for the caller to remove.
Error BrowserTransfers::PublishStaged(int fd, std::string_view name, std::string_view id) const {
  if (!name.empty()) return RenameAndSync(name, BlobName(id));
  // A link cannot replace a blob of the same name: the file gets a temporary name first,
  // which the rename then moves over the blob.
  PLUVO_ASSIGN_OR_RETURN(std::string random, RandomPart());
  const std::string temp = std::string(kStageTempPrefix) + random;
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root_.OpenFile(".", O_RDONLY | O_DIRECTORY));
  const std::string staged = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW makes the link go to the open file and not to the /proc entry that points at
  // it.
  if (::linkat(AT_FDCWD, staged.c_str(), dir.get(), temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return SysErr("link", temp, errno);
  }
  Error renamed = RenameAndSync(temp, BlobName(id));
  if (renamed) RemoveTemporary(temp);
  return renamed;
}

void BrowserTransfers::RemoveTemporary(std::string_view name) const {
  if (name.empty()) return;
  root_.Remove(name).Ignore();
}

// Live temporaries carry the same prefixes, so this may run only while no save or staging is under
// way.
void BrowserTransfers::SweepTemporaries() const {
  Result<std::vector<DirEntry>> entries = root_.ReadDir(".");
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    if (entry.type == FileType::kRegular &&
        (entry.name.starts_with(kJournalTempPrefix) || entry.name.starts_with(kStageTempPrefix))) {
      RemoveTemporary(entry.name);
    }
  }
}

Result<UniqueFd> BrowserTransfers::OpenFile(std::string_view id) const {
  return root_.OpenRead(BlobName(id));
}

// A missing blob counts as removed, so a delete can be repeated.
Error BrowserTransfers::RemoveFile(std::string_view id) const {
  Error err = root_.Remove(BlobName(id));
  if (err && IsNotExist(err)) return Error();
  return err;
}

Error BrowserTransfers::RenameAndSync(std::string_view from, std::string_view to) const {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root_.OpenFile(".", O_RDONLY | O_DIRECTORY));
  const std::string src(from);
  const std::string dst(to);
  if (renameat(dir.get(), src.c_str(), dir.get(), dst.c_str()) != 0) {
    return SysErr("rename", dst, errno);
  }
  // An error here comes after the rename, so the new name is already in place when the caller sees
  // a failure.
  if (fsync(dir.get()) != 0) return SysErr("sync directory of", dst, errno);
  return Error();
}

}  // namespace pluvo::service::browserdownload

/*
 * Stores generated content as one directory per id, holding the bytes and a record of their size
 * and digest. New entries, whether made by Put or fetched from the mirror, are built in a staging
 * directory, flushed, and then renamed to their id, so a reader meets an entry whole or not at
 * all. Reads go through one verifying open that hashes the content before handing out the stream.
 * A mutex per id orders Put, mirrored reads and sweeps of the same entry, while a directory's
 * modification time records its last use and decides when a sweep may remove it.
 */
#include "packages/generationengine/artifacts/store.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/crypto.h"
#include "packages/base/env.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/interrupted_writes.h"
#include "packages/base/json.h"
#include "packages/base/make_dirs.h"
#include "packages/base/on_exit.h"
#include "packages/base/sys_error.h"
#include "packages/base/temp_names.h"
#include "packages/base/write_all.h"
#include "packages/generationengine/artifacts/artifact_record.h"
#include "packages/generationengine/artifacts/file_stream.h"

namespace pluvo::generationengine::artifacts {
namespace {

using internal::ArtifactRecord;
using internal::ContextReader;

// One MiB; the loops using it keep the buffer in a vector because it is too large for a
// comfortable stack frame.
constexpr size_t kCopyBuffer = size_t{1} << 20;
constexpr std::string_view kContentName = "content";
constexpr std::string_view kRecordName = "record.json";
// Open's cleanup recognises leftovers by this prefix and 16 hex digits, so staging names and that
// check must change together. The leading dot also keeps a staging name from passing as an id in
// Sweep.
constexpr std::string_view kStagingPrefix = ".incoming-";

// Empty text passes, so callers test for the length of 64 as well.
bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id becomes a path below the store's root, so nothing but 64 lowercase hex digits gets
// through: a slash, a dot or an uppercase digit makes the reference invalid.
Result<std::string> AssetID(const Asset& asset) {
  std::string_view url = asset.url;
  if (!url.starts_with(kArtifactURLPrefix)) return Error("invalid artifact reference");
  std::string_view id = url.substr(kArtifactURLPrefix.size());
  if (id.size() != 64 || !IsLowerHex(id)) return Error("invalid artifact reference");
  return std::string(id);
}

std::string Entry(std::string_view id, std::string_view name) {
  return std::string(id) + "/" + std::string(name);
}

Error SyncFd(int fd, std::string_view what) {
  if (::fsync(fd) != 0) return SysError("fsync", what, errno);
  return {};
}

// Flushing a file does not make its name in the directory durable; that takes an fsync of the
// directory itself.
Error SyncDir(const ConfinedRoot& root, std::string_view name) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root.OpenFile(name, O_RDONLY | O_DIRECTORY));
  return SyncFd(dir.get(), name);
}

// Reads at most limit bytes; more than that is reported by the size of the result.
Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t total = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file.
  while (total < limit) {
    ssize_t n = ::read(fd, out.data() + total, limit - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", kRecordName, errno);
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  out.resize(total);
  return out;
}

// Reads a stream to its end, failing beyond limit bytes.
Result<std::string> ReadStreamAtMost(const Context& ctx, ByteStream& in, size_t limit) {
  ContextReader reader(ctx, in);
  std::string out;
  char buffer[4096];
  for (;;) {
    PLUVO_ASSIGN_OR_RETURN(size_t n, reader.Read(buffer, sizeof buffer));
    if (n == 0) return out;
    // Tested before appending, so the result never grows past the limit. With a limit of 4096, a
    // first read of 4096 bytes is kept and one more byte fails the call.
    if (out.size() + n > limit) return Error("invalid artifact record");
    out.append(buffer, n);
  }
}

// A record that may stand for asset: its own version, the asset's kind and type, a size
// within maximum.
Result<ArtifactRecord> DecodeRecord(std::string_view text, const Asset& asset, int64_t maximum) {
  // The digest is only carried along here; comparing it with the content is left to the callers.
  // Since maximum is the store's own limit, an entry written under a larger limit is refused once
  // the store is opened with a smaller one.
  ArtifactRecord record;
  json::DecodeOptions lenient;
  // Extra keys do not make a record invalid; the fields checked below still have to match.
  lenient.allow_unknown_fields = true;
  if (json::UnmarshalComplete(text, &record, lenient) ||
      record.version != internal::kArtifactRecordVersion || record.kind != asset.kind ||
      record.mime_type != asset.mime_type || record.size < 1 || record.size > maximum) {
    return Error("invalid artifact identity or size");
  }
  return record;
}

Result<std::string> ReadRecordText(const ConfinedRoot& root, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd record_fd, root.OpenRead(Entry(id, kRecordName)));
  // Asking for 4097 bytes tells a record of exactly 4096, which is accepted, from a longer one,
  // which is refused without being read whole.
  Result<std::string> text = ReadAtMost(record_fd.get(), internal::kMaxArtifactRecordBytes + 1);
  if (!text.ok() || text->size() > internal::kMaxArtifactRecordBytes) {
    return Error("invalid artifact record");
  }
  return text;
}

// The verified opening shared by Put and Read: the record must name this asset and the
// content must have the recorded size and digest.
Result<std::unique_ptr<ByteStream>> OpenVerified(const Context& ctx, const ConfinedRoot& root,
                                                 const Asset& asset, int64_t maximum) {
  PLUVO_ASSIGN_OR_RETURN(std::string id, AssetID(asset));
  PLUVO_ASSIGN_OR_RETURN(std::string record_text, ReadRecordText(root, id));
  PLUVO_ASSIGN_OR_RETURN(ArtifactRecord record, DecodeRecord(record_text, asset, maximum));

  PLUVO_ASSIGN_OR_RETURN(UniqueFd content, root.OpenRead(Entry(id, kContentName)));
  struct stat info {};
  // Checked on the open descriptor, not on the path, so the size belongs to the very file that is
  // hashed below. A mismatch ends the call before any hashing.
  if (::fstat(content.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != record.size) {
    return Error("artifact size changed");
  }
  crypto::Sha256Stream digest;
  std::vector<char> buffer(kCopyBuffer);
  int64_t total = 0;
  bool interrupted = false;
  for (;;) {
    // Checked once per buffer, so an ended context stops the hashing of a large file after at most
    // one more MiB.
    if (ctx.Done()) {
      interrupted = true;
      break;
    }
    ssize_t n = ::read(content.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      interrupted = true;
      break;
    }
    if (n == 0) break;
    digest.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    total += n;
  }
  // The byte count is compared again because the file may have changed length since fstat. An
  // ended context, a read error and a wrong digest all give this one error, so callers cannot tell
  // them apart by it.
  if (interrupted || total != record.size || digest.HexDigest() != record.sha256) {
    return Error("artifact checksum mismatch or read interrupted");
  }
  // The descriptor that was verified is the one handed out, so a file swapped in after the
  // check is never read.
  if (::lseek(content.get(), 0, SEEK_SET) != 0) return SysError("seek", kContentName, errno);
  return internal::FileStream(std::move(content));
}

// Writes name in the staging directory: created exclusively, flushed and closed.
Error WriteNew(const ConfinedRoot& root, const std::string& name, std::string_view data) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  // WriteAll returns an errno value, with zero for success.
  if (int code = WriteAll(fd.get(), data)) return SysError("write", name, code);
  PLUVO_TRY(SyncFd(fd.get(), name));
  // Closing explicitly lets a failure at close reach the caller.
  if (fd.Close() != 0) return SysError("close", name, errno);
  return {};
}

// Measured from the bytes actually written: Put stores both values in the new record, and
// FetchFromMirror compares them with the record it downloaded.
struct Copied {
  int64_t size = 0;
  std::string sha256;
};

// Copies the opener's stream into name, cut off after maximum + 1 bytes, hashing it on the
// way; the file is flushed only when everything before succeeded.
Result<Copied> CopyContent(const Context& ctx, const ConfinedRoot& root, const std::string& name,
                           ByteStream& in, int64_t maximum) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, root.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  ContextReader reader(ctx, in);
  crypto::Sha256Stream digest;
  std::vector<char> buffer(kCopyBuffer);
  Copied copied;
  Error failed;
  // The extra byte is what reveals oversized input. With a maximum of 10, the first request is for
  // 11 bytes: a 10-byte stream leaves room for one more, reads zero and is accepted, while a
  // longer one reaches 11, ends the loop and is refused below.
  while (copied.size <= maximum) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(buffer.size(), maximum + 1 - copied.size));
    Result<size_t> n = reader.Read(buffer.data(), want);
    if (!n.ok()) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    if (int code = WriteAll(fd.get(), std::string_view(buffer.data(), *n))) {
      failed = SysError("write", name, code);
      break;
    }
    digest.Update(std::string_view(buffer.data(), *n));
    copied.size += static_cast<int64_t>(*n);
  }
  if (!failed) {
    // Empty content is refused here because DecodeRecord rejects a size below 1, and such an entry
    // could never be read back.
    if (copied.size == 0 || copied.size > maximum) {
      failed = Error("artifact is empty or exceeds the size limit");
    } else if (ctx.Done()) {
      failed = ctx.Err();
    } else {
      failed = SyncFd(fd.get(), name);
    }
  }
  // The descriptor is closed on failure too, but the first error is the one reported.
  if (fd.Close() != 0 && !failed) failed = SysError("close", name, errno);
  if (failed) return failed;
  copied.sha256 = digest.HexDigest();
  return copied;
}

// Renames the complete staging directory to the entry, never over an existing one.
Error Publish(const ConfinedRoot& root, const std::string& staging, const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(UniqueFd dir, root.OpenFile(".", O_RDONLY | O_DIRECTORY));
  // If another process has published the same id meanwhile, the rename fails and its entry stays
  // untouched. Both names are relative to the one root descriptor.
  if (::renameat2(dir.get(), staging.c_str(), dir.get(), id.c_str(), RENAME_NOREPLACE) != 0) {
    return SysError("rename", id, errno);
  }
  // Makes the new name durable. A failure here is returned although the entry already stands under
  // its id; a later Put then finds and verifies it.
  return SyncFd(dir.get(), root.Name());
}

// Removes the staging directory on every way out; after a publication nothing is left.
class StagingGuard {
 public:
  StagingGuard(const ConfinedRoot& root, std::string name) : root_(root), name_(std::move(name)) {}
  ~StagingGuard() {
    if (!published_) root_.RemoveAll(name_).Ignore();
  }
  void Published() { published_ = true; }

 private:
  // Held by reference, so the guard must be declared after the root it uses and be destroyed
  // before it.
  const ConfinedRoot& root_;
  std::string name_;
  bool published_ = false;
};

// Marks the entry as used now: its directory's modification time is its last use.
void TouchEntry(const ConfinedRoot& root, const std::string& id) {
  Result<UniqueFd> dir = root.OpenFile(".", O_RDONLY | O_DIRECTORY);
  // A null time pointer sets both times to now. Failure is ignored, since it costs at most an
  // earlier removal from this disk.
  if (dir.ok()) (void)::utimensat(dir->get(), id.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// A steady clock, so changing the system time does not disturb the interval between sweeps. Its
// values cannot be compared with file times, for which Sweep uses the system clock.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::string> MakeTemporaryDirectory() {
  std::string base = Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  // mkdtemp replaces the six X characters in place, so the same string holds the final path
  // afterwards.
  std::string pattern = filepath::Join(base, "generation-artifacts-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return SysError("mkdtemp", pattern, errno);
  return pattern;
}

}  // namespace

// The zero bytes keep field boundaries apart: key "k1" with kind "image" and key "k1i" with kind
// "mage" would otherwise both begin "k1image" and share an id. Any change to this layout gives
// existing inputs new ids, so their stored entries would no longer be found by Put.
std::string ArtifactID(std::string_view key, std::string_view kind, std::string_view mime_type) {
  std::string material;
  material.reserve(key.size() + kind.size() + mime_type.size() + 2);
  material.append(key).push_back('\0');
  material.append(kind).push_back('\0');
  material.append(mime_type);
  return crypto::Sha256Hex(material);
}

Result<std::unique_ptr<Store>> Store::Open(std::string_view directory, int64_t maximum,
                                           std::shared_ptr<EntryMirror> mirror) {
  // Zero is replaced before the range check, which therefore refuses only negative values and
  // those above the limit.
  if (maximum == 0) maximum = kMaxArtifactSizeLimit;
  if (maximum < 1 || maximum > kMaxArtifactSizeLimit) return Error("invalid artifact size limit");
  bool temporary = false;
  std::string path;
  if (directory.empty()) {
    PLUVO_ASSIGN_OR_RETURN(path, MakeTemporaryDirectory());
    temporary = true;
  } else {
    PLUVO_TRY(MkdirAll(directory, 0700));
    path = std::string(directory);
    // An artifact is staged whole under a temporary name and renamed into place: what a
    // kill left staged goes before the store is used.
    (void)RemoveInterruptedWritesIn(
        path, ProcessStartTime(),
        [](std::string_view name) { return IsHexTempName(name, kStagingPrefix, 16); },
        TempEntryKind::kDirectories);
  }
  // Each operation opens the root again from this path, so it must not depend on the working
  // directory at that time.
  PLUVO_ASSIGN_OR_RETURN(std::string absolute, filepath::Abs(path));
  return std::unique_ptr<Store>(
      new Store(std::move(absolute), temporary, maximum, std::move(mirror)));
}

Error Store::Close() {
  if (!temporary_) return {};
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);  // links inside are removed, not followed
  if (ec) return SysError("remove", directory_, ec.value());
  return {};
}

// The map's mutex is held only for the lookup, so waiting for one id does not block the others.
// Keeping every slot guarantees that all callers for an id get the same mutex; dropping one while
// a caller still holds it would let a second caller in.
std::shared_ptr<std::mutex> Store::LockFor(const std::string& id) {
  std::lock_guard lock(locks_mu_);
  std::shared_ptr<std::mutex>& slot = locks_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<Asset> Store::Put(const Context& ctx, const ArtifactInput& input) {
  if (input.key.empty() || input.kind.empty() || input.mime_type.empty() || !input.open) {
    return Error("invalid artifact input");
  }
  if (ctx.Done()) return ctx.Err();
  const std::string id = ArtifactID(input.key, input.kind, input.mime_type);
  Asset asset;
  asset.kind = input.kind;
  asset.url = std::string(kArtifactURLPrefix) + id;
  asset.mime_type = input.mime_type;

  std::shared_ptr<std::mutex> id_lock = LockFor(id);
  std::lock_guard hold(*id_lock);
  // Asked again because another Put of this id may have held the lock for a long time.
  if (ctx.Done()) return ctx.Err();

  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(directory_));
  Result<struct stat> existing = root.Stat(id);
  if (existing.ok()) {
    // The stored entry is verified against the asset before it is reused; if that fails, Put
    // returns the error and leaves the entry as it is.
    PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> stored,
                           OpenVerified(ctx, root, asset, maximum_));
    stored->Close().Ignore();
    // An earlier Put may have ended before its entry reached the mirror.
    PLUVO_TRY(PublishToMirror(ctx, root, id));
    if (mirror_) TouchEntry(root, id);
    SweepNow();
    return asset;
  }
  // Only a missing entry leads on to a new one; any other stat failure is returned, not taken for
  // absence.
  if (!IsNotExist(existing.error())) return existing.error();

  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> in, input.open(ctx));
  if (!in) return Error("artifact opener returned no stream");
  // Covers every return below. Declared after the stream it refers to, it runs before that stream
  // is destroyed.
  OnExit close_input([&stream = *in] { stream.Close().Ignore(); });

  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string staging = std::string(kStagingPrefix) + suffix;
  PLUVO_TRY(root.Mkdir(staging, 0700));
  StagingGuard guard(root, staging);

  // Content comes first because the record needs its final size and digest.
  PLUVO_ASSIGN_OR_RETURN(Copied copied,
                         CopyContent(ctx, root, Entry(staging, kContentName), *in, maximum_));
  ArtifactRecord record{.version = internal::kArtifactRecordVersion,
                        .kind = input.kind,
                        .mime_type = input.mime_type,
                        .size = copied.size,
                        .sha256 = copied.sha256};
  PLUVO_TRY(WriteNew(root, Entry(staging, kRecordName), json::Marshal(record)));
  // Both names must be durable before the rename; otherwise a power loss could leave an entry
  // under its id with files missing.
  PLUVO_TRY(SyncDir(root, staging));
  PLUVO_TRY(Publish(root, staging, id));
  // Set before the mirror is tried, so a failed upload returns an error but keeps the local entry.
  // The next Put verifies that entry and tries the upload again without calling the opener.
  guard.Published();
  // The asset is handed out only once every process that may archive it can read it.
  PLUVO_TRY(PublishToMirror(ctx, root, id));
  SweepNow();
  return asset;
}

Error Store::PublishToMirror(const Context& ctx, const ConfinedRoot& root, const std::string& id) {
  if (!mirror_) return {};
  PLUVO_ASSIGN_OR_RETURN(std::string record_text, ReadRecordText(root, id));
  // A failed download is not an error here: a missing, unreadable or different record simply means
  // that both files are uploaded.
  Result<std::unique_ptr<ByteStream>> there = mirror_->Download(ctx, id, kRecordName);
  if (there.ok()) {
    Result<std::string> text = ReadStreamAtMost(ctx, **there, internal::kMaxArtifactRecordBytes);
    (*there)->Close().Ignore();
    // A record there means its content was uploaded before it.
    if (text.ok() && *text == record_text) return {};
  }
  PLUVO_ASSIGN_OR_RETURN(UniqueFd content, root.OpenRead(Entry(id, kContentName)));
  struct stat info {};
  if (::fstat(content.get(), &info) != 0) return SysError("stat", kContentName, errno);
  if (Error err = mirror_->Upload(ctx, id, kContentName, content.get(), info.st_size)) {
    return Errorf("sharing generated artifact: %w", err);
  }
  // The record follows only after the content upload has succeeded, so an interrupted upload
  // leaves no new record pointing at absent content.
  PLUVO_ASSIGN_OR_RETURN(UniqueFd record, root.OpenRead(Entry(id, kRecordName)));
  if (Error err = mirror_->Upload(ctx, id, kRecordName, record.get(),
                                  static_cast<int64_t>(record_text.size()))) {
    return Errorf("sharing generated artifact: %w", err);
  }
  return {};
}

Error Store::FetchFromMirror(const Context& ctx, const ConfinedRoot& root, const Asset& asset,
                             const std::string& id) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> record_in,
                         mirror_->Download(ctx, id, kRecordName));
  Result<std::string> record_text =
      ReadStreamAtMost(ctx, *record_in, internal::kMaxArtifactRecordBytes);
  record_in->Close().Ignore();
  if (!record_text.ok()) return record_text.error();
  // The record is checked against the asset before any content is downloaded, and its size then
  // serves as the copy limit.
  PLUVO_ASSIGN_OR_RETURN(ArtifactRecord record, DecodeRecord(*record_text, asset, maximum_));

  PLUVO_ASSIGN_OR_RETURN(std::string suffix, crypto::RandomHex(8));
  const std::string staging = std::string(kStagingPrefix) + suffix;
  PLUVO_TRY(root.Mkdir(staging, 0700));
  StagingGuard guard(root, staging);
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<ByteStream> content_in,
                         mirror_->Download(ctx, id, kContentName));
  Result<Copied> copied =
      CopyContent(ctx, root, Entry(staging, kContentName), *content_in, record.size);
  content_in->Close().Ignore();
  if (!copied.ok()) return copied.error();
  // Catches what the copy limit cannot. For a recorded size of 100, a stream of 101 bytes already
  // fails in CopyContent, but 99 bytes, or 100 different ones, are found only here.
  if (copied->size != record.size || copied->sha256 != record.sha256) {
    return Error("shared artifact does not match its record");
  }
  // Written exactly as downloaded, not encoded anew, so a later PublishToMirror sees identical
  // text and skips the upload.
  PLUVO_TRY(WriteNew(root, Entry(staging, kRecordName), *record_text));
  PLUVO_TRY(SyncDir(root, staging));
  PLUVO_TRY(Publish(root, staging, id));
  guard.Published();
  return {};
}

Result<std::unique_ptr<ByteStream>> Store::Read(const Context& ctx, const Asset& asset) {
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(directory_));
  if (mirror_) {
    PLUVO_ASSIGN_OR_RETURN(std::string id, AssetID(asset));
    std::shared_ptr<std::mutex> id_lock = LockFor(id);
    // Held from the lookup to the opening, so within this store two reads do not fetch the same
    // entry twice and a sweep cannot remove it in between.
    std::lock_guard hold(*id_lock);
    Result<struct stat> local = root.Stat(id);
    if (!local.ok()) {
      if (!IsNotExist(local.error())) return local.error();
      // Downloaded by another process of the deployment: copied here, then read as ours.
      if (Error err = FetchFromMirror(ctx, root, asset, id)) {
        return Errorf("fetching shared artifact: %w", err);
      }
    } else {
      TouchEntry(root, id);
    }
    Result<std::unique_ptr<ByteStream>> opened = OpenVerified(ctx, root, asset, maximum_);
    // An open stream reads on whatever a sweep removes meanwhile.
    SweepNow();
    return opened;
  }
  // Without a mirror no sweep removes entries, and they appear only by rename, so this path takes
  // no lock.
  return OpenVerified(ctx, root, asset, maximum_);
}

void Store::SweepNow() {
  if (!mirror_) return;
  const int64_t now = NowSeconds();
  int64_t last = last_sweep_s_.load();
  // Zero means no sweep has run yet. With the last one at 1000, a call at 1059 returns and a call
  // at 1060 goes on.
  if (last != 0 && now - last < 60) return;
  // When several threads get this far, only the one that swaps the value sweeps. The time is
  // stored beforehand, so a failed sweep is not retried for a minute either.
  if (!last_sweep_s_.compare_exchange_strong(last, now)) return;
  (void)Sweep();
}

Result<int> Store::Sweep(std::chrono::seconds idle) {
  if (!mirror_) return 0;
  PLUVO_ASSIGN_OR_RETURN(ConfinedRoot root, ConfinedRoot::Open(directory_));
  PLUVO_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, root.ReadDir("."));
  // File times are wall-clock times, so the cutoff is too. With idle at 600 seconds and now at
  // 10000, the cutoff is 9400: an entry last used at 9399 may go, one used at 9400 stays.
  const auto oldest = std::chrono::system_clock::now() - idle;
  const int64_t oldest_s =
      std::chrono::duration_cast<std::chrono::seconds>(oldest.time_since_epoch()).count();
  int removed = 0;
  for (const DirEntry& entry : entries) {
    // Staging directories are left alone: a long copy may still write into one.
    if (entry.name.size() != 64 || !IsLowerHex(entry.name)) continue;
    Result<struct stat> info = root.Stat(entry.name);
    // This first look needs no lock and passes over recent entries cheaply.
    if (!info.ok() || !S_ISDIR(info->st_mode) || info->st_mtim.tv_sec >= oldest_s) continue;
    // An entry in use now is left for the next sweep.
    std::shared_ptr<std::mutex> id_lock = LockFor(entry.name);
    std::unique_lock hold(*id_lock, std::try_to_lock);
    if (!hold.owns_lock()) continue;
    // The entry may have been touched between the first look and the lock, so its age is read
    // again before removal.
    Result<struct stat> again = root.Stat(entry.name);
    if (!again.ok() || again->st_mtim.tv_sec >= oldest_s) continue;
    // An entry that could not be removed is not counted and remains a candidate for later sweeps.
    if (root.RemoveAll(entry.name).ok()) ++removed;
  }
  return removed;
}

ArtifactSink Store::Sink() {
  return [this](const Context& ctx, const ArtifactInput& input) { return Put(ctx, input); };
}

}  // namespace pluvo::generationengine::artifacts

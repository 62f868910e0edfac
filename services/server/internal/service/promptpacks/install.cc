// Pack import and installation: an archive uploaded, delivered by the marketplace or named
// by a path becomes an imported pack with its categories, entries, resources and a stored
// copy of the archive; and the releases published from local packs are recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using repository::packs::PackRepository;
using namespace internal;

namespace {

// CheckRetiredID compares this with the manifest id exactly, so an archive that carries this id is
// refused even where no pack of that id is stored.
constexpr std::string_view kRetiredPackID = "builtin";

std::string TrimmedArg(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Trims before taking the extension and lowers the case afterwards, so " Acme.QVPACK " gives
// ".qvpack" and passes the check in InstallArchive.
std::string FileExtension(std::string_view file_name) {
  return strings::ToLower(filepath::Ext(strings::TrimSpace(file_name)));
}

// Both ways in call this right after parsing, before the repository is asked about the id and
// before a file or row is written for the pack.
Error CheckRetiredID(const archive::Bundle& bundle) {
  if (bundle.manifest.id == kRetiredPackID) {
    return Errorf("%w: retired pack id is reserved", ErrInvalidPack());
  }
  return Error();
}

// Parses each flow entry only to learn whether it parses; the definition is dropped. The first
// failure ends the loop and is returned as it stands, so the caller sees the slug of one bad flow
// and not a list.
Error CheckFlows(const archive::Bundle& bundle) {
  for (const archive::Entry& entry : bundle.entries) {
    if (entry.kind != "flow") continue;
    if (Result<workflow::FlowDefinition> flow = ParseFlowEntryDefinition(entry.slug, entry.body);
        !flow.ok()) {
      return flow.error();
    }
  }
  return Error();
}

// The stored source is normalised before the comparison, so callers should use this helper rather
// than compare row.source themselves.
bool IsLocal(const PackModel& row) { return NormalizePackSource(row.source) == kSourceLocal; }

// Uses lstat so that a link counts as present even when its target is gone: the question is
// whether the name is taken, not whether it leads anywhere.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory of the pack files directory that one installation's resources stream into
// before each is renamed into place, removed with whatever is left when the installation
// ends; start-up removes one that a kill left behind (it starts with ".upload-").
class ResourceStaging {
 public:
  ResourceStaging() = default;
  // Copying is ruled out because two objects with the same path would each remove the directory,
  // the first while the second may still need it.
  ResourceStaging(const ResourceStaging&) = delete;
  ResourceStaging& operator=(const ResourceStaging&) = delete;
  // Runs on each way out of an installation, so the early error returns need no cleanup of their
  // own. An empty path means Make created nothing. The error_code overload keeps a failed removal
  // from throwing out of a destructor.
  ~ResourceStaging() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Without a pack files directory nothing is staged and resources stay in memory.
  Error Make(const std::string& pack_files_dir) {
    if (pack_files_dir.empty()) return Error();
    // mkdtemp creates only the last component, so the parent directory has to exist first.
    PLUVO_TRY(MkdirAll(pack_files_dir, 0700));
    // mkdtemp overwrites the six X characters in place, which is why the path is a mutable string
    // and not a constant.
    std::string path = filepath::Join(pack_files_dir, ".upload-XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return SysError("mkdtemp", path, errno);
    // Set only once the directory exists, so the destructor cannot act on a name that this object
    // did not create.
    path_ = std::move(path);
    return Error();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A path install's failures are the caller's: its file or directory is not a pack. The
// reader's own refusals already say what they read; only other failures name the path.
Error RefusedPath(const Error& err) {
  // Errors that already carry the service's own sentinel, and cancellation or a deadline, pass
  // through unchanged; wrapping the latter two would present an interrupted request as a bad pack.
  if (Is(err, ErrInvalidPack()) || Is(err, ErrCanceled()) || Is(err, ErrDeadlineExceeded())) {
    return err;
  }
  // The archive package has an ErrInvalidPack of its own, distinct from the service's. It is
  // converted here so that callers need to test for one sentinel only.
  if (Is(err, archive::ErrInvalidPack())) return InvalidPack(err);
  return InvalidPack(err, "reading path");
}

}  // namespace

// Installs from bytes in memory without provenance, so InstallArchive takes its upload branch: a
// new id is installed, an identical pack is returned as it is, and a different one is refused.
Result<Pack> PromptPackService::InstallData(const Context& ctx, std::string_view file_name,
                                            std::string_view data) const {
  return InstallArchive(ctx, file_name, ArchiveInput{.data = data}, nullptr);
}

// Same rules as InstallData, but the archive is read from a descriptor. The descriptor stays the
// caller's to close; it has to remain open until this returns, since the file is parsed and then
// copied from it.
Result<Pack> PromptPackService::InstallFile(const Context& ctx, std::string_view file_name,
                                            int fd) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", "pack upload", errno);
  // Only a regular file has a size in st_size that the limits in InstallArchive can be applied to;
  // a pipe or device is refused before that.
  if (!S_ISREG(st.st_mode)) return Errorf("%w: upload is not a file", ErrInvalidPack());
  return InstallArchive(ctx, file_name, ArchiveInput{.fd = fd, .size = st.st_size}, nullptr);
}

// Works on a trimmed copy of the provenance, so a release id of " " counts as missing and the
// caller's struct is left alone. previous_release_id and create_only are passed on unchanged; they
// decide whether this is a first install or an update.
Result<Pack> PromptPackService::InstallDataWithProvenance(
    const Context& ctx, std::string_view file_name, std::string_view data,
    const InstallProvenance& provenance) const {
  InstallProvenance p = provenance;
  p.package_id = TrimmedArg(p.package_id);
  p.release_id = TrimmedArg(p.release_id);
  p.version = TrimmedArg(p.version);
  if (p.package_id.empty() || p.release_id.empty() || p.version.empty()) {
    return Errorf("%w: formal provenance is incomplete", ErrInvalidPack());
  }
  return InstallArchive(ctx, file_name, ArchiveInput{.data = data}, &p);
}

// The common route for archives. Cheap checks on name and size come first, then parsing and
// content checks, then the decision against the stored pack, and only then is a copy of the
// archive kept and InstallBundle run. An archive refused by one of the earlier steps therefore
// leaves no stored pack file.
Result<Pack> PromptPackService::InstallArchive(const Context& ctx, std::string_view file_name,
                                               const ArchiveInput& input,
                                               const InstallProvenance* provenance) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string extension = FileExtension(file_name);
  if (extension != ".qvpack") return Errorf("%w: expected .qvpack file", ErrInvalidPack());
  const std::string_view data = input.data;
  // A descriptor that is not negative selects the file input, whose size came from fstat;
  // otherwise the length of the bytes counts. Both end up signed so that one test covers zero and
  // negative sizes.
  const int64_t size = input.fd >= 0 ? input.size : static_cast<int64_t>(data.size());
  if (size <= 0) return Errorf("%w: file is empty", ErrInvalidPack());
  // The cast to unsigned is sound only because sizes of zero or less have already returned. A size
  // equal to the limit passes.
  if (static_cast<uint64_t>(size) > kMaxPackUploadBytes) {
    return Errorf("%w: file is too large", ErrInvalidPack());
  }
  // Must live until InstallBundle has returned, because parsed resources may still sit in this
  // directory until they are moved into place. Being declared before the bundle, it is also
  // destroyed after it.
  ResourceStaging staging;
  if (input.fd >= 0) PLUVO_TRY(staging.Make(pack_files_dir_));
  Result<archive::Bundle> parsed =
      input.fd >= 0 ? ParseContainerFile(ctx, input.fd, pack_files_dir_, staging.path())
                    : ParseContainer(ctx, data);
  if (!parsed.ok()) return parsed.error();
  archive::Bundle bundle = std::move(*parsed);
  PLUVO_TRY(ValidateBundleResources(bundle));
  PLUVO_TRY(CheckRetiredID(bundle));
  PLUVO_TRY(CheckFlows(bundle));
  const std::string id = bundle.manifest.id;

  // A view of what will be stored: the caller's bytes at first, or reencoded once the version is
  // rewritten. The string it may point to is declared in this scope so that it outlives the
  // persist calls below.
  std::string_view stored_bytes = data;
  std::string reencoded;
  // The release branch stores stored_bytes, which holds nothing when the input is a descriptor, so
  // the combination is refused here.
  if (provenance != nullptr && input.fd >= 0) {
    return Errorf("%w: a release is installed from its bytes", ErrInvalidPack());
  }
  if (provenance != nullptr) {
    if (id != provenance->package_id) {
      return Errorf("%w: formal package id mismatch", ErrInvalidPack());
    }
    // Decides what a release may do to the stored pack. With r1 stored, an update naming previous
    // release r1 goes on, while one naming r0 is refused as already existing. A create_only
    // release is refused as soon as any pack has the id.
    Result<PackModel> stored = repository_->GetPack(id);
    if (stored.ok()) {
      if (provenance->create_only) return ErrPackExists();
      if (!provenance->previous_release_id.empty() &&
          (stored->release_id != provenance->previous_release_id || IsLocal(*stored))) {
        return ErrPackExists();
      }
      // Reached only without create_only and without a previous release. The pack was authored
      // here, so its content stays as it is and just the release id and version are recorded; the
      // archive's entries are not installed.
      if (IsLocal(*stored)) {
        return RecordSubmittedRelease(ctx, id, provenance->release_id, provenance->version);
      }
    } else if (!repository::IsRecordNotFound(stored.error())) {
      // Only "not found" may be read as a new pack. Any other lookup failure ends the installation
      // instead of being taken for a free id.
      return stored.error();
    } else if (!provenance->previous_release_id.empty()) {
      // An update that names a previous release needs a stored pack to update; with none there is
      // nothing that could match it.
      return ErrPackExists();
    }
    // The release's version wins over the manifest's. For an archive that says 1.0.0 delivered as
    // release 1.5.0, the manifest is changed and encoded again, so that the stored file and the
    // pack row both say 1.5.0.
    if (!provenance->version.empty() && provenance->version != bundle.manifest.version) {
      bundle.manifest.version = provenance->version;
      Result<std::string> encoded = EncodeBundle(bundle);
      if (!encoded.ok()) {
        return Errorf("%w: applying formal release version: %w", ErrInvalidPack(), encoded.error());
      }
      reencoded = std::move(*encoded);
      stored_bytes = reencoded;
    }
  } else {
    Result<PackModel> stored = repository_->GetPack(id);
    if (stored.ok()) {
      // An upload never overwrites. Equal content returns the stored row without a write, which
      // makes a repeated upload harmless; any difference under the same id is refused.
      PLUVO_ASSIGN_OR_RETURN(bool same, BundleMatchesStoredPack(ctx, *stored, bundle));
      if (same) return PackFromModel(*stored);
      return Errorf("%w: %s", ErrPackExists(), id);
    }
    if (!repository::IsRecordNotFound(stored.error())) return stored.error();
  }

  // First-time-only installs and updates get a file name of their own. During an update the stored
  // row still names the old archive, so the new copy must not land on it: if the transaction
  // fails, the old pack keeps its file. created stays true here because the file is new.
  const bool unique_file = provenance != nullptr &&
                           (provenance->create_only || !provenance->previous_release_id.empty());
  std::string path;
  bool created = true;
  if (unique_file) {
    PLUVO_ASSIGN_OR_RETURN(path, PersistNewPack(stored_bytes));
  } else {
    // A file of that name that was already there may be the origin of a pack stored before,
    // so only a file this installation created goes again when it fails.
    created = pack_files_dir_.empty() ||
              !PathExists(filepath::Join(pack_files_dir_,
                                         SafePackFileName(id, bundle.manifest.version, extension)));
    // No provenance is possible with a descriptor, so the manifest has not been changed and the
    // uploaded file can be stored as it is, without encoding it again.
    if (input.fd >= 0) {
      PLUVO_ASSIGN_OR_RETURN(path, PersistUploadedPackFile(input.fd, bundle.manifest));
    } else {
      PLUVO_ASSIGN_OR_RETURN(path, PersistUploadedPack(stored_bytes, extension, bundle.manifest));
    }
  }
  if (Error err = InstallBundle(ctx, path, provenance, bundle, /*refuse_local=*/false)) {
    if (created) ::unlink(path.c_str());
    return err;
  }
  // Read back after the commit rather than built from the bundle, because the row holds values the
  // bundle lacks, such as the enabled flag kept from before and the release id.
  PLUVO_ASSIGN_OR_RETURN(PackModel row, repository_->GetPack(id));
  return PackFromModel(row);
}

// Installs from an archive file or an unpacked directory. No copy is stored: the trimmed path
// itself becomes the pack's origin. Unlike an upload, it may replace an imported pack of the same
// id whose content differs.
Result<Pack> PromptPackService::InstallPath(const Context& ctx, std::string_view path) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string p = TrimmedArg(path);
  if (p.empty()) return Errorf("%w: path is required", ErrInvalidPack());
  // Inspected without following a link and without waiting on a FIFO or device: only a
  // directory or a regular file is read at all.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // O_NOFOLLOW makes open fail with ELOOP when the last component is a link, so that case gets a
    // message of its own; other failures name the path.
    if (errno == ELOOP) return Errorf("%w: path is a link", ErrInvalidPack());
    return InvalidPack(SysError("open", p, errno), "reading path");
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return InvalidPack(SysError("stat", p, errno), "reading path");
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return Errorf("%w: path is neither a regular file nor a directory", ErrInvalidPack());
  }
  fd.reset();
  ResourceStaging staging;
  // Staging is for archive files only; ParseDir takes no staging path, so a directory install
  // creates none.
  if (!S_ISDIR(st.st_mode)) PLUVO_TRY(staging.Make(pack_files_dir_));
  Result<archive::Bundle> parsed =
      S_ISDIR(st.st_mode) ? archive::ParseDir(ctx, p) : ParsePackFile(ctx, p, staging.path());
  if (!parsed.ok()) return RefusedPath(parsed.error());
  archive::Bundle bundle = std::move(*parsed);
  PLUVO_TRY(CheckRetiredID(bundle));
  // A local pack of that id holds the user's own work, which an archive never replaces.
  Result<PackModel> stored = repository_->GetPack(bundle.manifest.id);
  if (stored.ok() && IsLocal(*stored)) {
    return Errorf("%w: %s", ErrPackExists(), bundle.manifest.id);
  }
  if (!stored.ok() && !repository::IsRecordNotFound(stored.error())) return stored.error();
  // refuse_local repeats the check above inside the transaction, since a local pack of this id
  // could have been created in between.
  PLUVO_TRY(InstallBundle(ctx, p, nullptr, bundle, /*refuse_local=*/true));
  PLUVO_ASSIGN_OR_RETURN(PackModel row, repository_->GetPack(bundle.manifest.id));
  return PackFromModel(row);
}

// Writes the resource files and then, in one transaction, the pack row, its release, categories
// and entries. A failure inside the transaction is returned from the lambda, so the rows change
// together or not at all. provenance may be null.
Error PromptPackService::InstallBundle(const Context& ctx, std::string_view origin,
                                       const InstallProvenance* provenance,
                                       const archive::Bundle& bundle, bool refuse_local) const {
  // InstallArchive has already validated the bundle, but InstallPath relies on this call.
  PLUVO_TRY(ValidateBundleResources(bundle));
  const std::string& id = bundle.manifest.id;
  // Files go first, so that a committed pack never refers to a resource that was not written.
  for (const archive::ResourceFile& file : bundle.resources) PLUVO_TRY(WriteResource(id, file));
  const bool create_only = provenance != nullptr && provenance->create_only;
  const std::string previous = provenance != nullptr ? provenance->previous_release_id : "";
  const std::string release = provenance != nullptr ? TrimmedArg(provenance->release_id) : "";
  const std::string package = provenance != nullptr ? provenance->package_id : "";
  return repository_->WithTransaction(ctx, [&](PackRepository& tx) -> Error {
    // The callers looked the pack up outside the transaction, so their answer may be out of date.
    // It is read again here, and the rules on create_only, local packs and the previous release
    // are applied to this reading.
    Result<PackModel> stored = tx.GetPack(id);
    if (!stored.ok() && !repository::IsRecordNotFound(stored.error())) return stored.error();
    if (create_only && stored.ok()) return ErrPackExists();
    if (refuse_local && stored.ok() && IsLocal(*stored)) {
      return Errorf("%w: %s", ErrPackExists(), id);
    }
    if (!previous.empty()) {
      if (!stored.ok()) return stored.error();
      if (stored->release_id != previous || IsLocal(*stored)) return ErrPackExists();
    }
    // A new pack starts enabled, while a replaced one keeps its flag: a pack the user disabled
    // stays disabled through an update.
    PLUVO_TRY(tx.UpsertPack(PackModel{.id = id,
                                      .name = bundle.manifest.name,
                                      .version = bundle.manifest.version,
                                      .author = bundle.manifest.author,
                                      .description = bundle.manifest.description,
                                      .source = std::string(kSourceImported),
                                      .origin = std::string(origin),
                                      .enabled = stored.ok() ? stored->enabled : true}));
    // Called with an empty release as well, so the row is also written when the installation has
    // no provenance.
    PLUVO_TRY(tx.SetPackRelease(id, release));
    // Without a previous release the content is replaced as a whole. An update only upserts: with
    // a and b stored and a and c delivered, the pack ends with a, b and c. RetainedUpdateEntries
    // reports the entries kept in this way.
    if (previous.empty()) {
      PLUVO_TRY(tx.DeleteEntriesByPack(id));
      PLUVO_TRY(tx.DeleteCategoriesByPack(id));
    }
    for (const archive::Category& c : bundle.categories) {
      PLUVO_TRY(tx.UpsertCategory(PackCategoryModel{.pack_id = id,
                                                    .id = c.id,
                                                    .label = c.label,
                                                    .order = c.order,
                                                    .source = std::string(kSourcePack)}));
    }
    for (const archive::Entry& e : bundle.entries) {
      PackEntryModel row = EntryModelFromPackEntry(kSourcePack, e);
      row.release_id = release;
      // The source package and release go together: both are set for a release, and neither is set
      // here for an upload or a path install.
      if (!release.empty()) {
        row.source_package_id = package;
        row.source_release_id = release;
      }
      PLUVO_TRY(tx.UpsertEntry(row));
    }
    return Error();
  });
}

// Compares by content, not by the uploaded bytes: both sides pass through the same encoder, so
// packaging differences in the upload do not count. The result depends on EncodeBundle giving
// equal output for equal bundles and on lists standing in the same order.
Result<bool> PromptPackService::BundleMatchesStoredPack(const Context& ctx, const PackModel& row,
                                                        const archive::Bundle& bundle) const {
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle stored, BundleFromStoredPack(ctx, row));
  PLUVO_ASSIGN_OR_RETURN(std::string stored_bytes, EncodeBundle(stored));
  PLUVO_ASSIGN_OR_RETURN(std::string uploaded_bytes, EncodeBundle(bundle));
  return stored_bytes == uploaded_bytes;
}

// Previews an update without writing anything: lists the stored entries that the new archive does
// not deliver, which InstallBundle would leave in place.
Result<std::vector<std::string>> PromptPackService::RetainedUpdateEntries(
    const Context& ctx, std::string_view pack_id, std::string_view data) const {
  PLUVO_TRY(EnsureReady(ctx));
  PLUVO_ASSIGN_OR_RETURN(std::string zip, codec::Decode(data));
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, archive::ParseZip(ctx, zip));
  // The id must match exactly, since comparing the entries of two different packs would report
  // nearly everything as retained.
  if (bundle.manifest.id != pack_id) return ErrInvalidPack();
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntriesByPack(pack_id));
  std::set<std::string> delivered;
  for (const archive::Entry& e : bundle.entries) delivered.insert(e.id);
  std::vector<std::string> labels;
  for (const PackEntryModel& row : rows) {
    // Entries are matched by id, not by name. The label carries both, for example "Prompt b ·
    // shop/prompt/b", so entries with equal names can be told apart.
    if (delivered.count(row.id) == 0) labels.push_back(row.name + " \u00b7 " + row.id);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// Records a published release on a pack authored here. Called directly and by InstallArchive when
// a release arrives for a local pack. All three values are trimmed and must be non-empty.
Result<Pack> PromptPackService::RecordSubmittedRelease(const Context& ctx, std::string_view pack_id,
                                                       std::string_view release_id,
                                                       std::string_view version) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedArg(pack_id), release = TrimmedArg(release_id),
                    v = TrimmedArg(version);
  if (id.empty() || release.empty() || v.empty()) {
    return Errorf("%w: pack, release, and version are required", ErrInvalidPack());
  }
  PLUVO_ASSIGN_OR_RETURN(PackModel row, LookupPack(*repository_, id));
  // An imported pack gets its release only through InstallBundle, together with the content of
  // that release, so setting it here is refused.
  if (!IsLocal(row)) {
    return Errorf("%w: only local authoring packs can record releases", ErrPackReadOnly());
  }
  PLUVO_TRY(repository_->SetPackReleaseVersion(id, release, v));
  return GetPack(ctx, id);
}

}  // namespace pluvo::service::promptpacks

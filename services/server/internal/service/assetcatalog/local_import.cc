// Local imports: files from directories the caller authorised, one upload each.
#include <sys/stat.h>

#include <string>
#include <utility>

#include "packages/base/filepath.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/domain/catalog_id.h"
#include "services/server/internal/domain/errors.h"
#include "services/server/internal/service/assetcatalog/library.h"
#include "services/server/internal/service/assetcatalog/request_digest.h"
#include "services/server/internal/service/catalogfiles/import_source.h"

namespace pluvo::service::assetcatalog {
namespace {

// Both ends of the range 1 to 20 are accepted; an empty list or a 21st file fails the whole batch
// before any file is opened.
constexpr size_t kMaxImportFiles = 20;

// The reader of one local file: the authorisation is asked again before every read, so
// a revoked grant stops an import under way.
class AuthorizedImportReader final : public assetstorage::Reader {
 public:
  AuthorizedImportReader(const Context& ctx, const LocalImportSource& source, UniqueFd fd)
      : ctx_(ctx), source_(source), file_(std::move(fd)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    // Cancellation and the grant are both checked before the descriptor is touched, so a failure
    // of either ends the read with its own error and hands over no bytes.
    if (ctx_.Done()) return ctx_.Err();
    PLUVO_TRY(source_.authorize(ctx_));
    return file_.Read(buffer, size);
  }

 private:
  Context ctx_;
  // Held by reference, so the source must outlive the reader; in ImportLocalBatch the reader is a
  // local of one loop pass and cannot outlast it.
  const LocalImportSource& source_;
  assetstorage::FileReader file_;
};

}  // namespace

// A bad request, an unwritable project or a failed digest ends the call with one error and no
// results. Trouble with a single file goes into that file's result and the loop carries on, so the
// results match request.files in number and order.
Result<std::vector<LocalImportResult>> Library::ImportLocalBatch(
    const Context& ctx, std::string_view project_id, const LocalImportRequest& request,
    const LocalImportSource& source) const {
  const Library bound = ForContext(ctx);
  if (!domain::ValidCatalogID(request.operation_id) || request.files.empty() ||
      request.files.size() > kMaxImportFiles ||
      (!request.policy.empty() && request.policy != "keep-both")) {
    return Errorf("%w: use 1–20 files and keep-both policy", domain::ErrInvalidCatalogData);
  }
  PLUVO_TRY(bound.RequireWritable(ctx, project_id).error());
  PLUVO_ASSIGN_OR_RETURN(std::string batch_digest, RequestDigest(request));

  // The source can only lower the upload limit: 0, a negative number or anything above
  // kMaxUploadBytes falls back to kMaxUploadBytes.
  const int64_t limit = source.max_bytes >= 1 && source.max_bytes <= kMaxUploadBytes
                            ? source.max_bytes
                            : kMaxUploadBytes;
  std::vector<LocalImportResult> results;
  results.reserve(request.files.size());
  for (size_t i = 0; i < request.files.size(); ++i) {
    const LocalImportFile& wanted = request.files[i];
    LocalImportResult& result = results.emplace_back();
    result.path = wanted.path;
    // An absent authorize callback counts as a refusal, not as permission.
    if (!source.authorize) {
      result.err = catalogfiles::ErrImportSourceNotAuthorized;
      continue;
    }
    if (Error err = source.authorize(ctx)) {
      result.err = err;
      continue;
    }
    Result<UniqueFd> fd =
        catalogfiles::OpenImportSource(source.base_dir, source.directories, wanted.path);
    if (!fd.ok()) {
      // A file missing from an authorised directory says so; anything else is a refusal.
      result.err = IsNotExist(fd.error()) ? fd.error() : catalogfiles::ErrImportSourceNotAuthorized;
      continue;
    }
    struct stat st {};
    // The size is taken from the open descriptor rather than the path, so it describes the very
    // file that will be read even if the path is replaced meanwhile.
    if (fstat(fd->get(), &st) != 0) {
      result.err = SysError("stat", wanted.path, errno);
      continue;
    }
    if (st.st_size > limit) {
      result.err = ErrImportFileTooLarge;
      continue;
    }
    std::string name(strings::TrimSpace(wanted.filename));
    if (name.empty()) name = filepath::Base(wanted.path);
    AuthorizedImportReader reader(ctx, source, std::move(*fd));
    // The suffix is the position in the request, not a count of successes: with operation "op",
    // the third file is "op-2" even when the first two failed, so repeating the same list gives
    // each file the same id.
    ImportRequest upload{.request_context = batch_digest,
                         .operation_id = request.operation_id + "-" + std::to_string(i),
                         .filename = std::move(name),
                         .folder_id = request.folder_id,
                         .origins = {{.source = "upload"}}};
    Result<domain::CatalogRecord> record = bound.UploadBound(ctx, project_id, reader, upload);
    if (record.ok()) {
      result.record = std::move(record).value();
    } else {
      result.err = record.error();
    }
  }
  return results;
}

}  // namespace pluvo::service::assetcatalog

/*
 * Copies artifact files to and from the asset bucket. Upload and Download derive the same object
 * key from id and name, so what one process stores another can find. Upload streams from a
 * duplicate of the caller's descriptor, and Download hands the bucket's reader on inside an
 * adapter that owns it.
 */
#include "services/server/internal/service/generation/results/artifact_mirror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::generation::results {
namespace {

// Id "a1" and name "x.bin" give "generation-artifacts/a1/x.bin".
std::string ObjectKey(std::string_view id, std::string_view name) {
  return std::string(kArtifactObjectPrefix) + std::string(id) + "/" + std::string(name);
}

// The bucket's download as the artifact store's stream.
class ObjectStream final : public generationengine::ByteStream {
 public:
  explicit ObjectStream(std::unique_ptr<assetstorage::ReadCloser> in) : in_(std::move(in)) {}
  Result<size_t> Read(char* buffer, size_t size) override { return in_->Read(buffer, size); }
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<assetstorage::ReadCloser> in_;
};

}  // namespace

Error BucketArtifactMirror::Upload(const Context& ctx, std::string_view id, std::string_view name,
                                   int fd, int64_t size) {
  const domain::AssetObject object = storage_->Reference(ObjectKey(id, name));
  // The reader owns a descriptor of its own: the store keeps and closes the one it passed.
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return SysError("dup", name, errno);
  assetstorage::FileReader body(std::move(own));
  // A duplicated descriptor shares its file offset with the original, so the body has to be
  // rewound, which moves the caller's position as well.
  PLUVO_TRY(body.Seek(0));
  Error put = storage_->Put(ctx, object, body, size, "application/octet-stream");
  if (!put) return {};
  // A failed put still counts as success if the object can be opened; otherwise the put's error is
  // returned, not the open's.
  Result<std::unique_ptr<assetstorage::ReadCloser>> there = storage_->Open(ctx, object);
  if (!there.ok()) return put;
  (*there)->Close().Ignore();
  return {};
}

Result<std::unique_ptr<generationengine::ByteStream>> BucketArtifactMirror::Download(
    const Context& ctx, std::string_view id, std::string_view name) {
  PLUVO_ASSIGN_OR_RETURN(std::unique_ptr<assetstorage::ReadCloser> in,
                         storage_->Open(ctx, storage_->Reference(ObjectKey(id, name))));
  return std::unique_ptr<generationengine::ByteStream>(
      std::make_unique<ObjectStream>(std::move(in)));
}

}  // namespace pluvo::service::generation::results

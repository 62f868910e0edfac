// Local: asset objects as files below one directory (the workspace). Every operation
// opens that directory as a confined catalog root and checks the key's path on the way,
// so no key reaches outside it or through a symbolic link.
//
//   assetstorage::Local store(workspace_dir);
//   PLUVO_TRY(store.Put(ctx, store.Reference("library/a.png"), body, size, "image/png"));
#pragma once

#include <string>

#include "services/server/internal/service/assetstorage/asset_storage.h"

namespace pluvo::service::assetstorage {

class Local final : public AssetStorage {
 public:
  // root must be an absolute path of a real directory (not a symbolic link) whenever an
  // operation runs.
  explicit Local(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const { return root_; }

  Result<std::string> AccessURL(const Context& ctx, const domain::AssetObject& object,
                                std::string_view content_type,
                                std::string_view content_disposition) const override;
  std::string Backend() const override;
  // The key must name a regular file.
  Result<std::string> LocalPath(const domain::AssetObject& object) const override;
  // The stream stays readable after the store's root is closed again.
  Result<std::unique_ptr<ReadCloser>> Open(const Context& ctx,
                                           const domain::AssetObject& object) const override;
  // Missing parent directories are made (0700); the file is created exclusively (0600),
  // flushed, and its directory flushed after it. A failed copy, flush or close, a size
  // other than declared ("asset size mismatch") or an ended context leaves no file.
  Error Put(const Context& ctx, const domain::AssetObject& object, ReadSeeker& body, int64_t size,
            std::string_view content_type) const override;
  // A nameless file in the root, on the file system of every object; where that file
  // system cannot make one, the default temporary file.
  Result<StagedFile> Stage() const override;
  // Gives a staged file of the root its name at the key, without a copy: the file is
  // flushed, linked in exclusively and its directory flushed after it. A length other
  // than size ("asset size mismatch") or an ended context stores nothing. Any other
  // staged file is copied as Put does.
  Error PutStaged(const Context& ctx, const domain::AssetObject& object, StagedFile& file,
                  int64_t size, std::string_view content_type) const override;
  domain::AssetObject Reference(std::string_view key) const override;
  // Removes the key's file, or its directory when empty.
  Error Remove(const Context& ctx, const domain::AssetObject& object) const override;

 private:
  std::string root_;
};

}  // namespace pluvo::service::assetstorage

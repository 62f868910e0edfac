// StagedFile: the bytes of an object to be, written into a private file before a store
// takes them (AssetStorage::Stage, then PutStaged). The file has no name while it is
// written, so whatever ends an upload early leaves nothing behind; a store on the file's
// own file system gives it its name, so the bytes are written only once.
//
//   PLUVO_ASSIGN_OR_RETURN(assetstorage::StagedFile file, store.Stage());
//   PLUVO_TRY(file.Write(bytes));
//   PLUVO_TRY(store.PutStaged(ctx, object, file, bytes.size(), "image/png"));
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/unique_fd.h"

namespace pluvo::service::assetstorage {

class StagedFile {
 public:
  // linkable: the file was made with O_TMPFILE, so linkat can give it a name.
  // write_ahead: the store flushes the file to disk before it keeps it.
  StagedFile(UniqueFd fd, bool linkable, bool write_ahead = false)
      : fd_(std::move(fd)), linkable_(linkable), write_ahead_(write_ahead) {}

  // Appends bytes. A file that its store will flush starts going to disk as it is
  // written, so that the flush finds little left to do.
  [[nodiscard]] Error Write(std::string_view bytes);

  // Open for reading and writing, at the end of what Write wrote.
  int fd() const { return fd_.get(); }
  bool linkable() const { return linkable_; }

 private:
  UniqueFd fd_;
  bool linkable_ = false;
  bool write_ahead_ = false;
  int64_t written_ = 0;
};

// A new nameless file of the system temporary directory (TMPDIR, else /tmp). Where its
// file system cannot make one, a named file removed at once, which can only be copied.
[[nodiscard]] Result<StagedFile> NewTemporaryStagedFile();

}  // namespace pluvo::service::assetstorage

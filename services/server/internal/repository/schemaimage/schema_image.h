// A new SQLite database file written from an image made at build time instead of
// executing every CREATE statement: SQLite spends tens of milliseconds parsing and
// building some three hundred schema objects, the largest part of a first start.
//
//   if (!schemaimage::PlaceSchemaImage(path, role, kCurrentSchemaVersion, objects)) {
//     ...open and create the schema statement by statement, as always...
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/unique_fd.h"
#include "services/server/internal/repository/schema_file.h"

namespace pluvo::repository::schemaimage {

// The packed image (schemaimage/codec.h) of a new database of role at version holding
// exactly objects (in order), or nothing when this build carries no image of those.
std::optional<std::string_view> ImageFor(std::string_view role, int64_t version,
                                         const std::vector<SchemaObject>& objects);

// Creates the database file path from its image when path does not exist yet: the bytes
// are written and synced beside it, moved into place only while path is still absent (a
// file another process made meanwhile is never replaced), and the directory is synced.
// True when the file was placed. False when it or a journal of it exists, when there is no
// image, or when anything fails; nothing is left behind then, and the caller creates the
// schema as before.
bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const std::vector<SchemaObject>& objects);

// The objects a new file must hold; nothing when they cannot be had.
using ObjectsSource = std::function<std::optional<std::vector<SchemaObject>>()>;

// The same, with the objects asked for only once path is known to be absent and worked out
// while the build's image of role at version is written and synced: a first start need not
// wait for the one and then the other. The image is placed only when it holds them.
bool PlaceSchemaImage(const std::string& path, std::string_view role, int64_t version,
                      const ObjectsSource& objects);

struct Image;

// The first half of PlaceSchemaImage begun ahead of the second: the image written and
// synced to a temporary file beside path, and the objects worked out, on threads of its
// own, so that a start can do other work (take its locks, inspect the files) meanwhile and
// only move the file into place. What is not placed is removed when the value goes.
//
//   std::unique_ptr<StagedImage> staged = StagedImage::Begin(path, role, version, objects);
//   ...take the locks the file is created under...
//   if (staged && staged->Place()) fsutil::SyncDirAfterChange(filepath::Dir(path));
class StagedImage {
 public:
  // Nothing when path or a journal or log of it exists, or when the build has no image of
  // role at version.
  static std::unique_ptr<StagedImage> Begin(const std::string& path, std::string_view role,
                                            int64_t version, ObjectsSource objects);
  ~StagedImage();
  StagedImage(const StagedImage&) = delete;
  StagedImage& operator=(const StagedImage&) = delete;

  // Waits for the sync and moves the file to path when it holds the objects and path, its
  // journal and its log are still absent (a file another process made meanwhile is never
  // replaced). The directory is not synced: the caller syncs it once for every file it
  // placed there. True when placed; the temporary file is gone either way.
  bool Place();

  const std::string& path() const { return path_; }

 private:
  StagedImage(std::string path, std::string temp, UniqueFd fd, const Image& image,
              ObjectsSource objects);
  void Discard();

  std::string path_;
  std::string temp_;  // empty once placed or removed
  UniqueFd fd_;
  bool ready_ = false;   // written, synced and holding the objects
  std::jthread thread_;  // last: joined before the members it writes go
};

}  // namespace pluvo::repository::schemaimage

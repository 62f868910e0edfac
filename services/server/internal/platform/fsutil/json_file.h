// JSON files of the workspace (manifests, project configuration): tab-indented JSON plus
// one newline, written through the atomic writer so that a crash never leaves a
// truncated file behind.
//
//   PLUVO_TRY(fsutil::WriteJSONFile(dir + "/project.json", manifest));      // a declared record
//   PLUVO_TRY(fsutil::WriteJSONFile(path, std::string_view(already_encoded)));
//   PLUVO_TRY(fsutil::WriteJSONFileIfMissing(dir + "/config.json", defaults));
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "packages/base/error.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/json.h"

namespace pluvo::platform::fsutil {

// Writes encoded JSON and one newline to path. Missing parent directories are created
// with mode 0755 ("creating <name> directory: %w"); a new file gets mode 0644, an existing
// one keeps its mode ("writing <name>: %w"); <name> is the file's base name.
[[nodiscard]] Error WriteJSONFile(const std::string& path, std::string_view encoded_json);

// Encodes value tab-indented ("encoding <name>: %w") and writes it as above.
template <typename T>
requires(!std::is_convertible_v<const T&, std::string_view>) [[nodiscard]] Error
    WriteJSONFile(const std::string& path, const T& value) {
  Result<std::string> encoded = json::MarshalIndent(value, "", "\t");
  if (!encoded.ok()) return Errorf("encoding %s: %w", filepath::Base(path), encoded.error());
  return WriteJSONFile(path, std::string_view(*encoded));
}

namespace internal {
// Success with *exists set; "checking <name>: %w" when path cannot be inspected.
[[nodiscard]] Error PathExists(const std::string& path, bool* exists);
}  // namespace internal

// WriteJSONFile only when nothing exists at path: whatever is there (an empty or invalid
// file, a directory, a link) is left untouched.
[[nodiscard]] Error WriteJSONFileIfMissing(const std::string& path, std::string_view encoded_json);

template <typename T>
requires(!std::is_convertible_v<const T&, std::string_view>) [[nodiscard]] Error
    WriteJSONFileIfMissing(const std::string& path, const T& value) {
  bool exists = false;
  PLUVO_TRY(internal::PathExists(path, &exists));
  if (exists) return Error();
  return WriteJSONFile(path, value);
}

}  // namespace pluvo::platform::fsutil

// library-layout.json: the scope and folder layout of one asset library, kept in the
// library's metadata directory. EnsureLibraryLayout creates the file for a new library
// (version 4, no folders) and completes one whose initialisation was interrupted; a file
// that is invalid or belongs to the other scope is reported and never rewritten.
//
//   PLUVO_ASSIGN_OR_RETURN(LibraryLayout layout,
//                          EnsureLibraryLayout(root + "/library", root + "/.quorvel-pluvo",
//                                              kScopeWorkspace));
//   if (Error err = layout.Validate()) { ... }   // the catalog sentinels of the domain
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "packages/base/confined_root.h"
#include "packages/base/error.h"
#include "packages/base/json_record.h"
#include "packages/base/result.h"

namespace pluvo::service::assetlayout {

inline constexpr std::string_view kLayoutFileName = "library-layout.json";
inline constexpr std::string_view kScopeWorkspace = "workspace";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kNamingPolicyStableEnglish = "stable-english";
inline constexpr std::string_view kRoleInbox = "inbox";
// New files are written with the latest version; older ones keep theirs.
inline constexpr int64_t kLatestLayoutVersion = 4;

struct LibraryLayoutFolder {
  std::string name;  // display name, not checked
  std::string id;
  std::string role;
  std::string path;    // relative to the library directory
  bool bound = false;  // exists as a directory in the library
  bool legacy_preset = false;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("name", &LibraryLayoutFolder::name, json::kOmitEmpty),
      json::Field("id", &LibraryLayoutFolder::id), json::Field("role", &LibraryLayoutFolder::role),
      json::Field("path", &LibraryLayoutFolder::path),
      json::Field("bound", &LibraryLayoutFolder::bound),
      json::Field("legacyPreset", &LibraryLayoutFolder::legacy_preset, json::kOmitEmpty));

  bool operator==(const LibraryLayoutFolder&) const = default;
};

struct LibraryLayout {
  int64_t schema_version = 0;
  std::string scope;
  std::string language;       // version 1 only: "zh-CN" or "en"
  std::string naming_policy;  // "stable-english" from version 2 on
  std::vector<LibraryLayoutFolder> folders;
  bool initializing = false;  // bound folders may still be missing

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("schemaVersion", &LibraryLayout::schema_version),
                      json::Field("scope", &LibraryLayout::scope),
                      json::Field("language", &LibraryLayout::language, json::kOmitEmpty),
                      json::Field("namingPolicy", &LibraryLayout::naming_policy, json::kOmitEmpty),
                      json::Field("folders", &LibraryLayout::folders),
                      json::Field("initializing", &LibraryLayout::initializing, json::kOmitEmpty));

  // The first rule the layout breaks: ErrUnsupportedCatalogVersion for a version above the
  // latest, ErrInvalidCatalogData for every other rule.
  [[nodiscard]] Error Validate() const;

  bool operator==(const LibraryLayout&) const = default;
};

// A folder role of a scope with the preset folder names it comes with.
struct LayoutRole {
  std::string_view role;
  std::string_view chinese_name;
  std::string_view english_name;
};

// The roles of "project" (8) or "workspace" (9); empty for any other scope.
[[nodiscard]] const std::vector<LayoutRole>& ScopeRoles(std::string_view scope);

// The file's bytes: two-space indented JSON and a final newline.
[[nodiscard]] Result<std::string> EncodeLibraryLayout(const LibraryLayout& layout);

// Reads name inside a confined catalog root without following links. A look-up or read
// error (a missing file included) is returned unchanged; anything but a regular file, or
// bytes that are not JSON, give ErrInvalidCatalogData. On success and on a validation
// failure *out holds the decoded layout.
[[nodiscard]] Error ReadLibraryLayoutRoot(const ConfinedRoot& root, std::string_view name,
                                          LibraryLayout* out);

// Gives the layout in force for the library, creating or completing the file as needed.
// Serialised within the process by a mutex and across processes by the catalog lock.
[[nodiscard]] Result<LibraryLayout> EnsureLibraryLayout(std::string_view library_dir,
                                                        std::string_view metadata_dir,
                                                        std::string_view scope);

}  // namespace pluvo::service::assetlayout

// The JSON forms of the pack service's records on the wire where they differ from the
// service's own (packs, categories and entry references travel as the service declares
// them). Entry metadata travels as a JSON object (keys sorted), left out when empty; anything
// but an object or null in a request is refused as a wrong type.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/result.h"
#include "services/server/internal/http/assets/multipart_form.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::http::packs::internal {

// A JSON object or nothing.
struct MetadataObject {
  json::Value value;  // null or an object
};

// The service's entry as it travels: its metadata goes as metadata_object, and the
// service's own metadata member is neither written nor read.
struct EntryRecord : service::promptpacks::Entry {
  MetadataObject metadata_object;

  using E = EntryRecord;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &E::id), json::Field("packId", &E::pack_id),
      json::Field("releaseId", &E::release_id, json::kOmitEmpty),
      json::Field("sourcePackageId", &E::source_package_id, json::kOmitEmpty),
      json::Field("sourceReleaseId", &E::source_release_id, json::kOmitEmpty),
      json::Field("kind", &E::kind), json::Field("slug", &E::slug), json::Field("name", &E::name),
      json::Field("title", &E::title, json::kOmitEmpty),
      json::Field("description", &E::description, json::kOmitEmpty), json::Field("body", &E::body),
      json::Field("metadata", &E::metadata_object, json::kOmitEmpty),
      json::Field("source", &E::source),
      json::Field("overriddenFrom", &E::overridden_from, json::kOmitEmpty),
      json::Field("linked", &E::linked, json::kOmitEmpty),
      json::Field("referenceEntryId", &E::reference_entry_id, json::kOmitEmpty),
      json::Field("referencePackId", &E::reference_pack_id, json::kOmitEmpty),
      json::Field("referenceSlug", &E::reference_slug, json::kOmitEmpty),
      json::Field("referenceSource", &E::reference_source, json::kOmitEmpty),
      json::Field("referenceEditable", &E::reference_editable, json::kOmitEmpty),
      json::Field("referenceMissing", &E::reference_missing, json::kOmitEmpty));
};

struct PackContentsRecord {
  service::promptpacks::Pack pack;
  std::vector<EntryRecord> entries;
  std::vector<service::promptpacks::Category> categories;
  std::string revision;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("pack", &PackContentsRecord::pack),
                      json::Field("entries", &PackContentsRecord::entries),
                      json::Field("categories", &PackContentsRecord::categories),
                      json::Field("revision", &PackContentsRecord::revision));
};

struct ResourceRecord {
  std::string id;
  std::string name;
  std::string kind;
  std::string mime_type;
  int64_t size = 0;

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &ResourceRecord::id), json::Field("name", &ResourceRecord::name),
      json::Field("kind", &ResourceRecord::kind),
      json::Field("mimeType", &ResourceRecord::mime_type),
      json::Field("size", &ResourceRecord::size));
};

EntryRecord ToRecord(const service::promptpacks::Entry& entry);
service::promptpacks::Entry FromRecord(const EntryRecord& record);
PackContentsRecord ToRecord(const service::promptpacks::PackContents& contents);
ResourceRecord ToRecord(const service::promptpacks::archive::Resource& resource);
// The service's form of metadata: null when absent.
nlohmann::json MetadataTree(const MetadataObject& metadata);

// At most limit bytes of a spooled form file, read into one buffer of their size so that
// an upload is held in memory once.
Result<std::string> ReadSpooledPart(const assets::MultipartFile& file, size_t limit);

}  // namespace pluvo::http::packs::internal

namespace pluvo::json {

template <>
struct Codec<http::packs::internal::MetadataObject> {
  static void Write(Writer& w, const http::packs::internal::MetadataObject& v);
  static void Read(Reader& r, http::packs::internal::MetadataObject* v);
  static bool IsEmpty(const http::packs::internal::MetadataObject& v);
};

}  // namespace pluvo::json

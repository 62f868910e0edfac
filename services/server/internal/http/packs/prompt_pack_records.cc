#include "services/server/internal/http/packs/prompt_pack_records.h"

#include <nlohmann/json.hpp>

namespace pluvo::http::packs::internal {

namespace promptpacks = service::promptpacks;

EntryRecord ToRecord(const promptpacks::Entry& e) {
  EntryRecord r{
      .id = e.id,
      .pack_id = e.pack_id,
      .release_id = e.release_id,
      .source_package_id = e.source_package_id,
      .source_release_id = e.source_release_id,
      .kind = e.kind,
      .slug = e.slug,
      .name = e.name,
      .title = e.title,
      .description = e.description,
      .body = e.body,
      .metadata = {},
      .source = e.source,
      .overridden_from = e.overridden_from,
      .linked = e.linked,
      .reference_entry_id = e.reference_entry_id,
      .reference_pack_id = e.reference_pack_id,
      .reference_slug = e.reference_slug,
      .reference_source = e.reference_source,
      .reference_editable = e.reference_editable,
      .reference_missing = e.reference_missing,
  };
  if (e.metadata.is_object() && !e.metadata.empty()) {
    r.metadata.value = json::Value(nlohmann::ordered_json(e.metadata));
  }
  return r;
}

promptpacks::Entry FromRecord(const EntryRecord& r) {
  return promptpacks::Entry{
      .id = r.id,
      .pack_id = r.pack_id,
      .release_id = r.release_id,
      .source_package_id = r.source_package_id,
      .source_release_id = r.source_release_id,
      .kind = r.kind,
      .slug = r.slug,
      .name = r.name,
      .title = r.title,
      .description = r.description,
      .body = r.body,
      .metadata = MetadataTree(r.metadata),
      .source = r.source,
      .overridden_from = r.overridden_from,
      .linked = r.linked,
      .reference_entry_id = r.reference_entry_id,
      .reference_pack_id = r.reference_pack_id,
      .reference_slug = r.reference_slug,
      .reference_source = r.reference_source,
      .reference_editable = r.reference_editable,
      .reference_missing = r.reference_missing,
  };
}

PackContentsRecord ToRecord(const promptpacks::PackContents& contents) {
  PackContentsRecord r{
      .pack = contents.pack, .categories = contents.categories, .revision = contents.revision};
  r.entries.reserve(contents.entries.size());
  for (const promptpacks::Entry& e : contents.entries) r.entries.push_back(ToRecord(e));
  return r;
}

ResourceRecord ToRecord(const promptpacks::archive::Resource& resource) {
  return ResourceRecord{.id = resource.id,
                        .name = resource.name,
                        .kind = resource.kind,
                        .mime_type = resource.mime_type,
                        .size = resource.size};
}

nlohmann::json MetadataTree(const MetadataObject& metadata) {
  if (metadata.value.is_null()) return nullptr;
  return nlohmann::json(metadata.value.get());
}

}  // namespace pluvo::http::packs::internal

namespace pluvo::json {

using http::packs::internal::MetadataObject;

void Codec<MetadataObject>::Write(Writer& w, const MetadataObject& v) {
  w.WriteValue(v.value, /*sort_keys=*/true);
}

void Codec<MetadataObject>::Read(Reader& r, MetadataObject* v) {
  switch (r.Peek()) {
    case Kind::kNull:
      r.ReadNull();
      v->value = Value();
      return;
    case Kind::kObject:
      r.ReadValue(&v->value);
      return;
    default:
      r.Mismatch("object");
  }
}

bool Codec<MetadataObject>::IsEmpty(const MetadataObject& v) {
  return v.value.is_null() || v.value.get().empty();
}

}  // namespace pluvo::json

/*
 * Converts prompt-pack entries, contents and resources between the service's types and the records
 * used for JSON, and defines how the metadata object is written and read. Metadata moves from the
 * entry's own field to metadata_object on the way out and back again on the way in.
 */
#include "services/server/internal/http/packs/prompt_pack_records.h"

#include <nlohmann/json.hpp>

namespace pluvo::http::packs::internal {

namespace promptpacks = service::promptpacks;

EntryRecord ToRecord(const promptpacks::Entry& e) {
  EntryRecord r{e};
  // Cleared so that the metadata lives only in metadata_object. Metadata that is empty or not an
  // object stays null there, so {} returns from a round trip as null.
  r.metadata = nullptr;
  if (e.metadata.is_object() && !e.metadata.empty()) {
    r.metadata_object.value = json::Value(nlohmann::ordered_json(e.metadata));
  }
  return r;
}

promptpacks::Entry FromRecord(const EntryRecord& r) {
  // Copies just the Entry part of the record; its metadata is then replaced from metadata_object.
  promptpacks::Entry e = r;
  e.metadata = MetadataTree(r.metadata_object);
  return e;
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
  // Sorted keys make the output independent of the order in which they were read.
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
    // Arrays, strings, numbers and booleans are reported as a mismatch, leaving v untouched.
    default:
      r.Mismatch("object");
  }
}

bool Codec<MetadataObject>::IsEmpty(const MetadataObject& v) {
  // Null is tested first, so the value is inspected only when there is one; {} counts as empty
  // too.
  return v.value.is_null() || v.value.get().empty();
}

}  // namespace pluvo::json

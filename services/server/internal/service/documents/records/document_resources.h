// The creative resources of a project as clients and agents see them: one record per
// level-two heading of its character, scene, prop and storyboard documents, the paged
// resources with permanent ids that agents mention, and the media tied to one document.
//
//   records::WorkspaceDocumentResourcesResponse listed =
//       docs->ListWorkspaceDocumentResources(ctx, project_id).value();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "packages/base/json.h"

namespace pluvo::service::documents::records {

// One heading's section as a flat record. The builder,
// WorkspaceDocumentResourceRecordsFromDocuments, derives title, prompt, plain text and summary
// from the section's Markdown, so they must be rebuilt together when that text changes.
struct WorkspaceDocumentResourceRecord {
  std::string id;  // category ":" document id ":" section id
  // The normalized category, which the builder also stores in source_category and uses as the
  // first part of id.
  std::string type;
  std::string title;
  // Body text on one line without the title, at most 96 runes plus "..." when cut; empty for a
  // section that has nothing but its heading.
  std::string summary;
  // The section's Markdown without marker and image lines, or the title if that leaves nothing.
  std::string prompt;
  std::string document_id;
  std::string document_title;
  // The id from the marker above the heading, or one computed from document id, level, occurrence
  // and heading text. The builder writes the same value to block_id.
  std::string section_id;
  std::string block_id;
  int64_t heading_level = 2;
  // Counted from 1 among equal headings of one document, so the second "## Ann" has 2; the 0 here
  // means not set.
  int64_t heading_occurrence = 0;
  std::string markdown;
  std::string plain_text;
  bool can_generate = false;
  std::string source_category;
  // The builder leaves this at 0. Its JSON entry has no kOmitEmpty, so a zero count is still
  // written.
  int64_t generated_image_count = 0;
  // Pairs each JSON key with its member. A new member needs an entry here to get a key, and
  // kOmitEmpty on it means that readers must cope with the key being absent.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("id", &WorkspaceDocumentResourceRecord::id),
      json::Field("type", &WorkspaceDocumentResourceRecord::type),
      json::Field("title", &WorkspaceDocumentResourceRecord::title),
      json::Field("summary", &WorkspaceDocumentResourceRecord::summary, json::kOmitEmpty),
      json::Field("prompt", &WorkspaceDocumentResourceRecord::prompt, json::kOmitEmpty),
      json::Field("documentId", &WorkspaceDocumentResourceRecord::document_id),
      json::Field("documentTitle", &WorkspaceDocumentResourceRecord::document_title),
      json::Field("sectionId", &WorkspaceDocumentResourceRecord::section_id),
      json::Field("blockId", &WorkspaceDocumentResourceRecord::block_id),
      json::Field("headingLevel", &WorkspaceDocumentResourceRecord::heading_level),
      json::Field("headingOccurrence", &WorkspaceDocumentResourceRecord::heading_occurrence),
      json::Field("markdown", &WorkspaceDocumentResourceRecord::markdown),
      json::Field("plainText", &WorkspaceDocumentResourceRecord::plain_text, json::kOmitEmpty),
      json::Field("canGenerate", &WorkspaceDocumentResourceRecord::can_generate),
      json::Field("sourceCategory", &WorkspaceDocumentResourceRecord::source_category),
      json::Field("generatedImageCount", &WorkspaceDocumentResourceRecord::generated_image_count));
};

struct WorkspaceDocumentResourcesResponse {
  // Left out of the JSON when empty, while the resources key is written even for an empty list.
  std::string project_id;
  std::vector<WorkspaceDocumentResourceRecord> resources;  // [] when none
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("projectId", &WorkspaceDocumentResourcesResponse::project_id, json::kOmitEmpty),
      json::Field("resources", &WorkspaceDocumentResourcesResponse::resources));
};

// A resource with a permanent section id and the link agents paste to mention it.
struct ProjectResource {
  std::string type;
  std::string title;
  // Written even when empty, unlike the summary of WorkspaceDocumentResourceRecord, whose key is
  // then dropped.
  std::string summary;
  std::string document_id;
  std::string document_title;
  // Stays 0 unless the producer sets it, and that 0 is written out like a real version.
  int64_t document_version = 0;
  std::string section_id;
  int64_t heading_level = 2;
  std::string mention;
  // No entry here is marked kOmitEmpty, so a reader can count on all nine keys.
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &ProjectResource::type), json::Field("title", &ProjectResource::title),
      json::Field("summary", &ProjectResource::summary),
      json::Field("documentId", &ProjectResource::document_id),
      json::Field("documentTitle", &ProjectResource::document_title),
      json::Field("documentVersion", &ProjectResource::document_version),
      json::Field("sectionId", &ProjectResource::section_id),
      json::Field("headingLevel", &ProjectResource::heading_level),
      json::Field("mention", &ProjectResource::mention));
};

// One page of resources. total and complete are always written, so an empty page still carries
// both.
struct ProjectResourcesOutput {
  std::vector<ProjectResource> resources;
  int64_t total = 0;
  // Optional, so that having no further page is distinct from an offset of 0; the key is left out
  // when there is no value.
  std::optional<int64_t> next_offset;
  bool complete = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("resources", &ProjectResourcesOutput::resources),
      json::Field("total", &ProjectResourcesOutput::total),
      json::Field("nextOffset", &ProjectResourcesOutput::next_offset, json::kOmitEmpty),
      json::Field("complete", &ProjectResourcesOutput::complete));
};

// One reason why an asset belongs to a document.
struct DocumentAssetRelation {
  std::string type;  // embedded, generation_input, generation_output, candidate, selected
  // This and the next three strings are filled as the relation allows; an empty one has no key in
  // the JSON.
  std::string section_id;
  std::string section_title;
  std::string block_id;
  std::string task_id;
  // The three flags are written only when true, so a reader must take a missing key as false.
  bool historical = false;
  bool target_missing = false;
  bool unassigned = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("type", &DocumentAssetRelation::type),
      json::Field("sectionId", &DocumentAssetRelation::section_id, json::kOmitEmpty),
      json::Field("sectionTitle", &DocumentAssetRelation::section_title, json::kOmitEmpty),
      json::Field("blockId", &DocumentAssetRelation::block_id, json::kOmitEmpty),
      json::Field("taskId", &DocumentAssetRelation::task_id, json::kOmitEmpty),
      json::Field("historical", &DocumentAssetRelation::historical, json::kOmitEmpty),
      json::Field("targetMissing", &DocumentAssetRelation::target_missing, json::kOmitEmpty),
      json::Field("unassigned", &DocumentAssetRelation::unassigned, json::kOmitEmpty));
};

// An asset appears with a list of relations, so one that is both embedded and selected can be a
// single entry with two reasons. Only the id, the status and the relations are sure to have a key;
// filename, kind and url are dropped when empty.
struct DocumentAsset {
  std::string asset_id;
  std::string filename;
  std::string kind;
  std::string status;
  std::string url;
  std::vector<DocumentAssetRelation> relations;  // [] when none
  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("assetId", &DocumentAsset::asset_id),
                      json::Field("filename", &DocumentAsset::filename, json::kOmitEmpty),
                      json::Field("kind", &DocumentAsset::kind, json::kOmitEmpty),
                      json::Field("status", &DocumentAsset::status),
                      json::Field("url", &DocumentAsset::url, json::kOmitEmpty),
                      json::Field("relations", &DocumentAsset::relations));
};

// One page of a document's assets, with the same paging fields as ProjectResourcesOutput and the
// same rule that nextOffset is absent when unset.
struct DocumentAssetsOutput {
  std::string document_id;
  int64_t document_version = 0;
  std::vector<DocumentAsset> assets;
  int64_t total = 0;
  std::optional<int64_t> next_offset;
  // Starts as false and is written either way, so a producer that forgets to set it reports an
  // incomplete list.
  bool complete = false;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("documentId", &DocumentAssetsOutput::document_id),
      json::Field("documentVersion", &DocumentAssetsOutput::document_version),
      json::Field("assets", &DocumentAssetsOutput::assets),
      json::Field("total", &DocumentAssetsOutput::total),
      json::Field("nextOffset", &DocumentAssetsOutput::next_offset, json::kOmitEmpty),
      json::Field("complete", &DocumentAssetsOutput::complete));
};

}  // namespace pluvo::service::documents::records

/*
 * Turns the text of a Markdown document into a FrontMatter record and a body. ReadFrontMatter
 * drives it: SplitFrontMatter cuts the text, the YAML parser builds a node tree, Decode copies the
 * known keys out of that tree, and Normalize tidies the result last. The small Read helpers share
 * one contract, leaving the target at its default when a key is absent and passing a decoding
 * error up. The first error ends the read, so a caller gets either a whole record or an error.
 */
#include "services/server/internal/service/documents/filesync/frontmatter.h"

#include <utility>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/yaml.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"

namespace pluvo::service::documents::filesync {
namespace {

constexpr std::string_view kOpening = "---\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Drops a "\r" only when "\n" comes right after it, so "a\r\nb" becomes "a\nb" while a lone "\r"
// stays in the text. The output can only shrink, which is why reserving the input size is enough.
std::string ReplaceCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Field readers: an absent key leaves the target alone; a value of the wrong type fails.
Error ReadString(const yaml::Node& map, std::string_view key, std::string* out) {
  // Only an absent key is skipped here. Unlike the other readers, a null value is still handed to
  // DecodeString, which decides what it means.
  const yaml::Node* node = map.Find(key);
  if (!node) return Error();
  PLUVO_ASSIGN_OR_RETURN(*out, yaml::DecodeString(*node));
  return Error();
}

Error ReadInt(const yaml::Node& map, std::string_view key, int64_t* out) {
  const yaml::Node* node = map.Find(key);
  // A key written without a value, as in "version:", parses as null and counts as absent, so the
  // default set in the struct survives.
  if (!node || node->kind == yaml::NodeKind::kNull) return Error();
  PLUVO_ASSIGN_OR_RETURN(*out, yaml::DecodeInt(*node));
  return Error();
}

Error ReadBool(const yaml::Node& map, std::string_view key, bool* out) {
  const yaml::Node* node = map.Find(key);
  if (!node || node->kind == yaml::NodeKind::kNull) return Error();
  PLUVO_ASSIGN_OR_RETURN(*out, yaml::DecodeBool(*node));
  return Error();
}

// The decoded list replaces what the target held; it is not appended to it.
Error ReadStrings(const yaml::Node& map, std::string_view key, std::vector<std::string>* out) {
  const yaml::Node* node = map.Find(key);
  if (!node || node->kind == yaml::NodeKind::kNull) return Error();
  PLUVO_ASSIGN_OR_RETURN(*out, yaml::DecodeStringList(*node));
  return Error();
}

// The mapping under key, or nullptr when it is absent or null.
Result<const yaml::Node*> Mapping(const yaml::Node& map, std::string_view key,
                                  std::string_view type_name) {
  const yaml::Node* node = map.Find(key);
  // The cast gives the null pointer the type the Result holds, so this is a success carrying
  // nullptr and not an error. Callers must test the pointer before using it. A non-null pointer
  // refers into the parsed tree and is valid only while that tree lives.
  if (!node || node->kind == yaml::NodeKind::kNull) return static_cast<const yaml::Node*>(nullptr);
  PLUVO_TRY(yaml::ExpectMapping(*node, type_name));
  return node;
}

// The items of a sequence under key; none when absent or null.
Result<const std::vector<yaml::Node>*> Sequence(const yaml::Node& map, std::string_view key,
                                                std::string_view type_name) {
  // One shared empty list with static lifetime, so the returned pointer is never null on success
  // and callers can loop over it without a check.
  static const std::vector<yaml::Node> kNone;
  const yaml::Node* node = map.Find(key);
  if (!node || node->kind == yaml::NodeKind::kNull) return &kNone;
  if (node->kind != yaml::NodeKind::kSequence) return yaml::TypeError(*node, type_name);
  return &node->items;
}

// Does not check the node's kind itself, since Decode obtains it through Mapping, which has
// already done so. A new caller must do the same.
Result<documentrecords::WorkspaceDocumentArtifact> ReadArtifact(const yaml::Node& node) {
  documentrecords::WorkspaceDocumentArtifact artifact;
  PLUVO_TRY(ReadString(node, "type", &artifact.type));
  PLUVO_TRY(ReadString(node, "targetModel", &artifact.target_model));
  PLUVO_TRY(ReadStrings(node, "taskIds", &artifact.task_ids));
  PLUVO_ASSIGN_OR_RETURN(const yaml::Node* selected,
                         Mapping(node, "selected", "WorkspaceDocumentArtifactSelection"));
  // The selection is set only when the key holds a mapping, so an artifact with no selection stays
  // distinct from one whose selection has empty fields.
  if (selected) {
    documentrecords::WorkspaceDocumentArtifactSelection s;
    PLUVO_TRY(ReadString(*selected, "taskId", &s.task_id));
    PLUVO_TRY(ReadInt(*selected, "slotIndex", &s.slot_index));
    PLUVO_TRY(ReadString(*selected, "assetId", &s.asset_id));
    artifact.selected = std::move(s);
  }
  return artifact;
}

Result<documentrecords::WorkspaceDocumentDerivedFrom> ReadDerivedFrom(const yaml::Node& node) {
  // Items come straight from a sequence, where only the list itself was checked, so each one is
  // checked here before its keys are looked up.
  PLUVO_TRY(yaml::ExpectMapping(node, "WorkspaceDocumentDerivedFrom"));
  documentrecords::WorkspaceDocumentDerivedFrom entry;
  PLUVO_TRY(ReadString(node, "documentId", &entry.document_id));
  PLUVO_TRY(ReadString(node, "sectionId", &entry.section_id));
  PLUVO_TRY(ReadInt(node, "version", &entry.version));
  PLUVO_TRY(ReadString(node, "contentHash", &entry.content_hash));
  PLUVO_TRY(ReadString(node, "usage", &entry.usage));
  return entry;
}

// Comments and drafts use their field names in lower case.
Result<documentrecords::DocumentComment> ReadComment(const yaml::Node& node) {
  // The same per-item check as for derivedFrom entries: one comment of the wrong kind fails the
  // whole front matter instead of being dropped.
  PLUVO_TRY(yaml::ExpectMapping(node, "DocumentComment"));
  documentrecords::DocumentComment c;
  PLUVO_TRY(ReadString(node, "id", &c.id));
  PLUVO_TRY(ReadString(node, "documentid", &c.document_id));
  PLUVO_TRY(ReadString(node, "blockid", &c.block_id));
  PLUVO_TRY(ReadString(node, "anchortext", &c.anchor_text));
  PLUVO_ASSIGN_OR_RETURN(const yaml::Node* anchor, Mapping(node, "anchor", "TextAnchor"));
  if (anchor) {
    PLUVO_TRY(ReadString(*anchor, "quote", &c.anchor.quote));
    PLUVO_TRY(ReadString(*anchor, "contextbefore", &c.anchor.context_before));
    PLUVO_TRY(ReadString(*anchor, "contextafter", &c.anchor.context_after));
    PLUVO_ASSIGN_OR_RETURN(const yaml::Node* range, Mapping(*anchor, "range", "DocumentTextRange"));
    // The range is filled in a local and stored only after both ends decode. Without a range key
    // the anchor keeps its quote and context but has no range; start and end are not compared with
    // each other here.
    if (range) {
      documentrecords::DocumentTextRange r;
      PLUVO_TRY(ReadInt(*range, "start", &r.start));
      PLUVO_TRY(ReadInt(*range, "end", &r.end));
      c.anchor.range = r;
    }
  }
  PLUVO_TRY(ReadString(node, "body", &c.body));
  PLUVO_TRY(ReadString(node, "authorid", &c.author_id));
  PLUVO_TRY(ReadString(node, "parentcommentid", &c.parent_comment_id));
  PLUVO_TRY(ReadString(node, "createdat", &c.created_at));
  PLUVO_TRY(ReadString(node, "updatedat", &c.updated_at));
  PLUVO_TRY(ReadBool(node, "resolved", &c.resolved));
  PLUVO_TRY(ReadString(node, "resolvedby", &c.resolved_by));
  PLUVO_TRY(ReadString(node, "resolvedat", &c.resolved_at));
  PLUVO_TRY(ReadString(node, "deletedat", &c.deleted_at));
  return c;
}

// Relies on Decode having passed the node through Mapping, as ReadArtifact does, but looks up
// lower-case keys as ReadComment does.
Result<documentrecords::DocumentWorkbenchDraft> ReadDraft(const yaml::Node& node) {
  documentrecords::DocumentWorkbenchDraft d;
  PLUVO_TRY(ReadString(node, "id", &d.id));
  PLUVO_TRY(ReadString(node, "documentid", &d.document_id));
  PLUVO_TRY(ReadString(node, "title", &d.title));
  PLUVO_TRY(ReadString(node, "kind", &d.kind));
  PLUVO_TRY(ReadString(node, "createdat", &d.created_at));
  PLUVO_TRY(ReadString(node, "updatedat", &d.updated_at));
  return d;
}

// Fills meta in place, so after an error it may be partly filled; ReadFrontMatter then returns the
// error and drops the record. Everything is copied out of the tree, which lets root go away
// afterwards.
Error Decode(const yaml::Node& root, FrontMatter* meta) {
  PLUVO_TRY(yaml::ExpectMapping(root, "documentMarkdownFrontmatter"));
  // A null root has no keys to look up, so the fields keep their defaults and the read still
  // succeeds.
  if (root.kind == yaml::NodeKind::kNull) return Error();
  PLUVO_TRY(ReadString(root, "id", &meta->id));
  PLUVO_TRY(ReadString(root, "title", &meta->title));
  PLUVO_TRY(ReadString(root, "category", &meta->category));
  PLUVO_TRY(ReadInt(root, "version", &meta->version));
  PLUVO_TRY(ReadString(root, "parentId", &meta->parent_id));
  PLUVO_TRY(ReadStrings(root, "tags", &meta->tags));
  PLUVO_ASSIGN_OR_RETURN(const yaml::Node* artifact,
                         Mapping(root, "artifact", "WorkspaceDocumentArtifact"));
  if (artifact) {
    PLUVO_ASSIGN_OR_RETURN(meta->artifact, ReadArtifact(*artifact));
  }
  PLUVO_ASSIGN_OR_RETURN(const std::vector<yaml::Node>* derived,
                         Sequence(root, "derivedFrom", "[]WorkspaceDocumentDerivedFrom"));
  for (const yaml::Node& item : *derived) {
    PLUVO_ASSIGN_OR_RETURN(documentrecords::WorkspaceDocumentDerivedFrom entry,
                           ReadDerivedFrom(item));
    meta->derived_from.push_back(std::move(entry));
  }
  PLUVO_ASSIGN_OR_RETURN(const std::vector<yaml::Node>* comments,
                         Sequence(root, "comments", "[]DocumentComment"));
  for (const yaml::Node& item : *comments) {
    PLUVO_ASSIGN_OR_RETURN(documentrecords::DocumentComment comment, ReadComment(item));
    meta->comments.push_back(std::move(comment));
  }
  PLUVO_ASSIGN_OR_RETURN(const yaml::Node* draft,
                         Mapping(root, "workbenchDraft", "DocumentWorkbenchDraft"));
  if (draft) {
    PLUVO_ASSIGN_OR_RETURN(meta->workbench_draft, ReadDraft(*draft));
  }
  return Error();
}

// Runs after decoding so that every later user sees one form of each value. Comments and the
// workbench draft are left as they were read.
void Normalize(FrontMatter* meta) {
  meta->category = documentrecords::NormalizeDocumentCategoryValue(meta->category);
  // A true result means validation failed. The category is then cleared rather than reported, and
  // LocalMarkdownDocumentCategory treats the empty value as not given and chooses one itself.
  // Validation has to follow the normalisation above, because it judges the normalised form.
  if (documentrecords::ValidateDocumentCategory(meta->category)) meta->category.clear();
  meta->id = strings::TrimSpaceCopy(meta->id);
  meta->title = strings::TrimSpaceCopy(meta->title);
  meta->parent_id = strings::TrimSpaceCopy(meta->parent_id);
  meta->tags = documentrecords::NormalizeDocumentTags(meta->tags);
  meta->artifact = documentrecords::NormalizeWorkspaceDocumentArtifact(std::move(meta->artifact));
  meta->derived_from =
      documentrecords::NormalizeWorkspaceDocumentDerivedFrom(std::move(meta->derived_from));
}

}  // namespace

Result<SplitText> SplitFrontMatter(std::string_view content) {
  // Line ends are unified first, because the delimiters below are matched with "\n" only. The copy
  // also backs the views taken from it, so it must stay unchanged once rest exists.
  std::string text = ReplaceCRLF(content);
  if (std::string_view(text).starts_with(kBom)) text.erase(0, kBom.size());
  SplitText split;
  if (text.size() < kOpening.size() || !std::string_view(text).starts_with(kOpening)) {
    return split;
  }
  const std::string_view rest = std::string_view(text).substr(kOpening.size());
  // The first closing line wins, so a later "---" stays in the body. For "---\ntitle:
  // A\n---\nbody", rest is "title: A\n---\nbody" and close is 8: the front matter is the first 8
  // characters and the body starts at 8 + 5 = 13, just past the five-character delimiter.
  if (const size_t close = rest.find("\n---\n"); close != std::string_view::npos) {
    split.front_matter = std::string(rest.substr(0, close));
    split.body = std::string(rest.substr(close + 5));
  } else if (rest.ends_with("\n---")) {
    // The closing line may end the text without a newline. The 4 is the length of "\n---", and the
    // body stays empty.
    split.front_matter = std::string(rest.substr(0, rest.size() - 4));
  } else {
    return ErrFrontMatterNotClosed;
  }
  split.found = true;
  return split;
}

Result<FrontMatter> ReadFrontMatter(std::string_view content) {
  PLUVO_ASSIGN_OR_RETURN(SplitText split, SplitFrontMatter(content));
  FrontMatter meta;
  // The body is left empty here too, so a caller must check found and fall back on its own text.
  if (!split.found) return meta;
  meta.found = true;
  meta.body = std::move(split.body);
  Result<yaml::Node> root = yaml::Parse(split.front_matter);
  if (!root.ok()) return Errorf("decoding frontmatter YAML: %w", root.error());
  // Parse and Decode failures get the same prefix, so callers see one kind of message whether the
  // YAML is malformed or a field has the wrong type.
  if (Error err = Decode(*root, &meta)) return Errorf("decoding frontmatter YAML: %w", err);
  Normalize(&meta);
  return meta;
}

}  // namespace pluvo::service::documents::filesync

// The YAML front matter an older Markdown document may start with: the block between a
// first line "---" and the next line "---", read with the strict YAML reader into the
// document fields it may set.
//
//   PLUVO_ASSIGN_OR_RETURN(filesync::FrontMatter meta, filesync::ReadFrontMatter(text));
//   std::string body = meta.found ? meta.body : text;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents::filesync {

inline const Error ErrFrontMatterNotClosed =
    Sentinel("frontmatter closing delimiter is missing", ErrorKind::kInvalidInput);

// The fields a front matter may set, normalised; every one may be absent.
struct FrontMatter {
  bool found = false;
  std::string body;  // the text after the closing line, CRLF as LF, without a BOM
  std::string id;
  std::string title;
  std::string category;  // lower-cased; dropped when it is not an accepted category
  int64_t version = 0;
  std::string parent_id;
  std::vector<std::string> tags;
  std::optional<documentrecords::WorkspaceDocumentArtifact> artifact;
  std::vector<documentrecords::WorkspaceDocumentDerivedFrom> derived_from;
  std::vector<documentrecords::DocumentComment> comments;
  std::optional<documentrecords::DocumentWorkbenchDraft> workbench_draft;
};

// Splits after normalising CRLF and dropping one leading byte-order mark: the front
// matter text and the body, or found = false for a text that does not start with "---\n".
// A start without a closing line fails with ErrFrontMatterNotClosed.
struct SplitText {
  bool found = false;
  std::string front_matter;
  std::string body;
};
[[nodiscard]] Result<SplitText> SplitFrontMatter(std::string_view content);

// The split, then the YAML ("decoding frontmatter YAML: %w"); keys it does not know are
// ignored. Without a front matter the record is empty.
[[nodiscard]] Result<FrontMatter> ReadFrontMatter(std::string_view content);

}  // namespace pluvo::service::documents::filesync

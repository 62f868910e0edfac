// The documents and folders of an older project's Markdown tree (`work` below the project
// directory), read afresh on every load and never written. Ids are derived from the
// project id and the paths, so they stay the same between loads.
//
//   PLUVO_ASSIGN_OR_RETURN(filesync::Workspace tree,
//                          filesync::LoadWorkspace(project_id, dir + "/work", excluded));
//   for (const documentrecords::WorkspaceDocument& doc : tree.documents) ...
//
// Symbolic links are never followed while walking; a linked document file is read only
// when its target is a regular file inside the resolved tree.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "services/server/internal/service/documentrecords/workspace_document.h"

namespace pluvo::service::documents::filesync {

struct LocalMarkdownFile {
  std::string relative_path;  // cleaned, "/"-separated
  std::string dir;            // directory part of relative_path, "" at the top level
  std::string title;
  std::string content;
  std::string updated_at;
};

struct TreeScan {
  std::vector<LocalMarkdownFile> files;   // by relative path
  std::vector<std::string> folder_paths;  // parents before children
};

struct Workspace {
  std::vector<documentrecords::WorkspaceDocument> documents;
  std::vector<documentrecords::DocumentFolder> folders;
};

// Lowercased relative paths of files the scan leaves out.
using ExcludedPaths = std::set<std::string>;

// A missing directory gives empty lists; a file whose front matter cannot be read fails
// the whole load ("parsing Markdown frontmatter <path>: %w").
[[nodiscard]] Result<Workspace> LoadWorkspace(std::string_view project_id,
                                              const std::string& documents_dir,
                                              const ExcludedPaths& excluded);

[[nodiscard]] Result<TreeScan> ScanLocalMarkdownTree(const std::string& documents_dir,
                                                     const ExcludedPaths& excluded);

// Every prefix of every path once (compared in lower case, the first form kept), parents
// before children.
[[nodiscard]] std::vector<std::string> ExpandedLocalMarkdownFolderPaths(
    const std::vector<std::string>& paths);

// The folder records of the expanded paths and the map from lowercased path to folder id
// (the empty path maps to the root's empty id).
struct FolderRecords {
  std::map<std::string, std::string> ids;
  std::vector<documentrecords::DocumentFolder> folders;
};
[[nodiscard]] FolderRecords LocalMarkdownFolderRecords(std::string_view project_id,
                                                       const std::vector<std::string>& paths);

// The file name without its extension, trimmed; "未命名文档" when empty.
[[nodiscard]] std::string LocalMarkdownTitle(std::string_view relative_path);

// The category the names suggest wins over none or "reference" unless they hint at
// reference material; then the front matter's, else "reference".
[[nodiscard]] std::string LocalMarkdownDocumentCategory(std::string_view front_matter_category,
                                                        std::string_view title,
                                                        std::string_view relative_path);

}  // namespace pluvo::service::documents::filesync

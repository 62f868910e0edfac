/*
 * Loads a directory tree of Markdown files into a Workspace of folders and documents.
 * LoadWorkspace first has TreeWalker collect folder paths and file contents, then gives the
 * folders IDs, then turns each file into a document using its front matter, with the path
 * supplying what the front matter lacks. Paths are compared in ASCII lower case throughout, while
 * the first spelling met is the one kept. Files and folders are sorted before IDs and sort orders
 * are handed out, since both depend on the order of processing.
 */
#include "services/server/internal/service/documents/filesync/markdown_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "packages/base/dir_names.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "services/server/internal/platform/timestamp/timestamp.h"
#include "services/server/internal/service/documentrecords/document_category.h"
#include "services/server/internal/service/documentrecords/document_normalize.h"
#include "services/server/internal/service/documents/filesync/frontmatter.h"
#include "services/server/internal/service/documents/filesync/names.h"

namespace pluvo::service::documents::filesync {
namespace {

using documentrecords::DocumentFolder;
using documentrecords::WorkspaceDocument;

// Returns an empty string for a path without a slash, which is the key the folder ID map uses for
// the root.
std::string DirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FileModTime(const struct stat& st) {
  const Time t =
      Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  // A modification time of exactly zero is taken as unset and replaced by the current time, so the
  // document does not show up as dated 1970.
  if (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)
    return platform::timestamp::NowRFC3339Nano();
  return platform::timestamp::FormatRFC3339Nano(t);
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return SysError("realpath", path, errno);
  return std::string(buf);
}

// The whole file behind path, which must still be a regular file once open.
struct ReadFile {
  // Content and status come from the same open descriptor, so the time stored with a document
  // belongs to the file whose bytes were read.
  std::string content;
  struct stat st {};
};
Result<ReadFile> ReadRegular(const std::string& path, const std::string& rel) {
  // The path may have changed since it was checked. O_NOFOLLOW makes the open fail if its last
  // element is now a link, and O_NONBLOCK keeps the open from hanging if it is now a pipe.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return Errorf("reading markdown file info %s: %w", rel, SysError("open", path, errno));
  }
  ReadFile out;
  if (::fstat(fd.get(), &out.st) != 0) {
    return Errorf("reading markdown file info %s: %w", rel, SysError("stat", path, errno));
  }
  // The check uses the open descriptor, not the path, so nothing can be swapped in between the
  // check and the reads.
  if (!S_ISREG(out.st.st_mode)) {
    return Errorf("reading markdown file info %s: not a regular file", rel);
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      return Errorf("reading markdown file %s: %w", rel, SysError("read", path, errno));
    }
    if (n == 0) break;
    out.content.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class TreeWalker {
 public:
  TreeWalker(std::string root, std::string resolved_root, const ExcludedPaths& excluded)
      : root_(std::move(root)), resolved_root_(std::move(resolved_root)), excluded_(excluded) {}

  // Visits one directory and recurses into its subdirectories. rel_dir is relative to the root,
  // without a leading slash, and empty for the root itself. Any error returned from below stops
  // the whole walk.
  Error Walk(const std::string& rel_dir) {
    const std::string dir = rel_dir.empty() ? root_ : root_ + "/" + rel_dir;
    Result<std::vector<std::string>> names = ReadDirNames(dir);
    if (!names.ok()) return Errorf("walking work directory: %w", names.error());
    for (const std::string& name : *names) {
      if (ShouldIgnoreWorkEntry(name)) continue;
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const std::string path = root_ + "/" + rel;
      struct stat lst {};
      // lstat looks at the entry itself, so a link to a directory is not taken for a directory.
      // The walk therefore does not descend through links and cannot run in circles.
      if (::lstat(path.c_str(), &lst) != 0) {
        // Gone since the listing: the walk reads the tree as it is now.
        if (errno == ENOENT) continue;
        return Errorf("walking work directory: %w", SysError("lstat", path, errno));
      }
      if (S_ISDIR(lst.st_mode)) {
        AddFolder(rel);
        PLUVO_TRY(Walk(rel));
        continue;
      }
      // The test is on the entry's own name; for a link, the name of its target is not looked at.
      if (!IsDocumentFile(name)) continue;
      PLUVO_TRY(AddFile(name, rel, path, lst));
    }
    return Error();
  }

  // Moves the result out, so the walker is spent afterwards; the && makes callers say so with
  // std::move.
  TreeScan Finish() && {
    std::stable_sort(scan_.files.begin(), scan_.files.end(),
                     [](const LocalMarkdownFile& a, const LocalMarkdownFile& b) {
                       return a.relative_path < b.relative_path;
                     });
    scan_.folder_paths = ExpandedLocalMarkdownFolderPaths(scan_.folder_paths);
    return std::move(scan_);
  }

 private:
  void AddFolder(const std::string& rel) {
    std::string cleaned = NormalizePath(rel);
    if (cleaned.empty()) return;
    // Folders differing only in ASCII case, such as "Docs" and "docs", give one entry with the
    // spelling met first. Walk still reads the files of both.
    if (seen_folders_.insert(strings::ToLowerASCII(cleaned)).second) {
      scan_.folder_paths.push_back(std::move(cleaned));
    }
  }

  Error AddFile(const std::string& name, const std::string& rel, const std::string& path,
                const struct stat& lst) {
    std::string source = path;
    if (S_ISLNK(lst.st_mode)) {
      // The instructions file is taken only as itself; other links only when they end
      // at a regular file inside the tree, so a link cannot expose files elsewhere.
      if (strings::ToLowerASCII(name) == "agents.md") return Error();
      Result<std::string> target = RealPath(path);
      // The added slash makes this a match on whole path elements: with a root of "/w/docs", a
      // target in "/w/docs-old" is refused. Broken links and targets outside are skipped without
      // an error.
      if (!target.ok() || !target->starts_with(resolved_root_ + "/")) return Error();
      // Reading must go through the resolved target, because ReadRegular refuses to open a path
      // that is itself a link.
      source = *target;
    } else if (!S_ISREG(lst.st_mode)) {
      // Pipes, sockets and devices are not documents (reading a pipe would block the load).
      return Error();
    }
    const std::string cleaned = NormalizePath(rel);
    const std::string key = strings::ToLowerASCII(cleaned);
    // Entries of excluded_ are matched against the normalised, lower-case relative path, so they
    // must be stored in that form. Of two files whose paths differ only in case, the first one
    // listed is kept.
    if (excluded_.count(key) > 0 || !taken_files_.insert(key).second) return Error();
    if (S_ISLNK(lst.st_mode)) {
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error();
    }
    PLUVO_ASSIGN_OR_RETURN(ReadFile file, ReadRegular(source, cleaned));
    // For a link, path and title come from the link's own place in the tree, while content and
    // time come from its target.
    scan_.files.push_back(LocalMarkdownFile{.relative_path = cleaned,
                                            .dir = DirPart(cleaned),
                                            .title = LocalMarkdownTitle(cleaned),
                                            .content = std::move(file.content),
                                            .updated_at = FileModTime(file.st)});
    return Error();
  }

  std::string root_;
  std::string resolved_root_;
  // Held by reference, so the caller's set must outlive the walker.
  const ExcludedPaths& excluded_;
  std::set<std::string> seen_folders_;
  std::set<std::string> taken_files_;
  TreeScan scan_;
};

std::string UniqueLocalFileID(std::string_view prefix, std::string_view project_id,
                              std::string_view path, std::set<std::string>* taken) {
  const std::string base = DeterministicID(prefix, project_id, path);
  std::string id = base;
  // Numbering starts at 2: if the base is taken the next try is base-2, then base-3. The chosen ID
  // is recorded in taken, so callers must pass the same set for all IDs that have to differ.
  for (int n = 2; taken->count(id) > 0; ++n) id = Sprintf("%s-%d", base, n);
  taken->insert(id);
  return id;
}

std::string LocalMarkdownDocumentID(std::string_view project_id, std::string_view relative_path,
                                    std::string_view front_matter_id,
                                    std::set<std::string>* taken) {
  const std::string id = strings::TrimSpaceCopy(front_matter_id);
  // The first document to claim a front matter ID keeps it. If a.md and b.md both say "x", a.md
  // comes first in path order and gets "x", and b.md gets an ID made from its path.
  if (!id.empty() && taken->insert(id).second) return id;
  return UniqueLocalFileID("doc-file-", project_id, relative_path, taken);
}

}  // namespace

Result<TreeScan> ScanLocalMarkdownTree(const std::string& documents_dir,
                                       const ExcludedPaths& excluded) {
  struct stat st {};
  if (::stat(documents_dir.c_str(), &st) != 0) {
    // A directory that does not exist yet is an empty tree, not a failure; any other stat error is
    // reported.
    if (errno == ENOENT) return TreeScan{};
    return SysError("stat", documents_dir, errno);
  }
  // The root may itself be reached through a link. Link targets come back fully resolved, so they
  // can only be compared with a resolved root.
  Result<std::string> resolved = RealPath(documents_dir);
  if (!resolved.ok()) return Errorf("walking work directory: %w", resolved.error());
  TreeWalker walker(documents_dir, *resolved, excluded);
  PLUVO_TRY(walker.Walk(""));
  return std::move(walker).Finish();
}

std::vector<std::string> ExpandedLocalMarkdownFolderPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    std::string prefix;
    for (const std::string& raw : strings::Split(NormalizePath(path), "/")) {
      const std::string segment = strings::TrimSpaceCopy(raw);
      if (segment.empty()) continue;
      prefix = prefix.empty() ? segment : prefix + "/" + segment;
      // Each prefix of a path becomes an entry, so "a/b/c" yields "a", "a/b" and "a/b/c". Given
      // "A/b" and "a/c", the result is "A", "A/b" and "a/c": the second "a" is already seen, yet
      // the child keeps its own spelling, so parents must be looked up in lower case.
      if (seen.insert(strings::ToLowerASCII(prefix)).second) out.push_back(prefix);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    const auto depth_a = std::count(a.begin(), a.end(), '/');
    const auto depth_b = std::count(b.begin(), b.end(), '/');
    // Shallower paths sort first, which puts every parent before its children; equal depths sort
    // by bytes.
    if (depth_a != depth_b) return depth_a < depth_b;
    return a < b;
  });
  return out;
}

FolderRecords LocalMarkdownFolderRecords(std::string_view project_id,
                                         const std::vector<std::string>& paths) {
  const std::string now = platform::timestamp::NowRFC3339Nano();
  FolderRecords out;
  // The root maps to an empty ID, so top-level folders get an empty parent and files in the root
  // an empty folder ID.
  out.ids[""] = "";
  std::set<std::string> taken;
  for (const std::string& path : paths) {
    std::string prefix;
    for (const std::string& segment : strings::Split(path, "/")) {
      prefix = prefix.empty() ? segment : prefix + "/" + segment;
      const std::string key = strings::ToLowerASCII(prefix);
      if (out.ids.count(key) == 0) {
        // IDs for all prefixes are made before any record is built, so the parent lookup in the
        // second loop finds an existing entry instead of inserting an empty one.
        out.ids[key] = UniqueLocalFileID("folder-file-", project_id, prefix, &taken);
      }
    }
  }
  std::map<std::string, int64_t> per_parent;
  for (const std::string& path : paths) {
    DocumentFolder folder;
    folder.id = out.ids[strings::ToLowerASCII(path)];
    folder.name = LastElement(path);
    folder.parent_id = out.ids[strings::ToLowerASCII(DirPart(path))];
    // Counts from 0 within each parent: for "a", "b" and "a/x" the orders are 0, 1 and 0.
    folder.sort_order = per_parent[folder.parent_id]++;
    folder.created_at = now;
    folder.updated_at = now;
    out.folders.push_back(std::move(folder));
  }
  out.folders = documentrecords::NormalizeDocumentFolders(std::move(out.folders));
  return out;
}

std::string LocalMarkdownTitle(std::string_view relative_path) {
  std::string name = LastElement(relative_path);
  // Only the last extension is cut, so "notes/plan.v2.md" gives "plan.v2". A name such as ".md"
  // leaves nothing and gets the fallback title.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  std::string title = strings::TrimSpaceCopy(name);
  return title.empty() ? "未命名文档" : title;
}

std::string LocalMarkdownDocumentCategory(std::string_view front_matter_category,
                                          std::string_view title, std::string_view relative_path) {
  const std::string given = documentrecords::NormalizeDocumentCategoryValue(front_matter_category);
  const std::vector<std::string> hints = {std::string(title), std::string(relative_path)};
  const std::string inferred = documentrecords::InferBusinessDocumentCategoryFromHints(hints);
  // An inferred category may fill a gap or replace the general reference category, but it does not
  // override another category given in the front matter. A reference hint in the title or path
  // blocks the inference; with nothing given, the result is then reference.
  if (!inferred.empty() && !documentrecords::HasReferenceDocumentHint(hints) &&
      (given.empty() || given == documentrecords::kCategoryReference)) {
    return inferred;
  }
  return given.empty() ? std::string(documentrecords::kCategoryReference) : given;
}

Result<Workspace> LoadWorkspace(std::string_view project_id, const std::string& documents_dir,
                                const ExcludedPaths& excluded) {
  PLUVO_ASSIGN_OR_RETURN(TreeScan scan, ScanLocalMarkdownTree(documents_dir, excluded));
  FolderRecords folders = LocalMarkdownFolderRecords(project_id, scan.folder_paths);
  Workspace out;
  std::set<std::string> taken;
  std::map<std::string, int64_t> per_folder;
  for (LocalMarkdownFile& file : scan.files) {
    WorkspaceDocument doc;
    const auto folder = folders.ids.find(strings::ToLowerASCII(file.dir));
    doc.folder_id = folder == folders.ids.end() ? std::string() : folder->second;
    doc.sort_order = per_folder[doc.folder_id]++;
    Result<FrontMatter> meta = ReadFrontMatter(file.content);
    if (!meta.ok()) {
      // One file with unreadable front matter fails the whole load, and the message names its
      // path.
      return Errorf("parsing Markdown frontmatter %s: %w", file.relative_path, meta.error());
    }
    // Without front matter the content is used exactly as read, including any CRLF or byte-order
    // mark, since the normalised copy exists only inside the split.
    doc.content = meta->found ? std::move(meta->body) : std::move(file.content);
    doc.title = meta->title.empty() ? file.title : meta->title;
    doc.id = LocalMarkdownDocumentID(project_id, file.relative_path, meta->id, &taken);
    // The title must be settled before this call, because it serves as a hint for the category.
    doc.category = LocalMarkdownDocumentCategory(meta->category, doc.title, file.relative_path);
    doc.filename = file.relative_path;
    doc.parent_id = meta->parent_id;
    doc.tags = std::move(meta->tags);
    doc.artifact = std::move(meta->artifact);
    doc.derived_from = std::move(meta->derived_from);
    doc.comments = std::move(meta->comments);
    doc.workbench_draft = std::move(meta->workbench_draft);
    doc.updated_at = file.updated_at;
    // Versions start at 1, so a missing, zero or negative value becomes 1.
    doc.version = meta->version > 0 ? meta->version : 1;
    out.documents.push_back(std::move(doc));
  }
  out.documents = documentrecords::NormalizeWorkspaceDocuments(std::move(out.documents));
  out.folders = std::move(folders.folders);
  return out;
}

}  // namespace pluvo::service::documents::filesync

// A read-only tree of named files, such as the files compiled into the executable. Names
// are slash-separated and relative to the tree's root; a directory is any prefix of a
// file's name that ends before a slash.
//
//   auto tree = std::make_shared<MemoryFileTree>();
//   tree->Add("voice-previews/manifest.json", R"({"schemaVersion":1})");
//   PLUVO_ASSIGN_OR_RETURN(std::string_view bytes, tree->Read("voice-previews/manifest.json"));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::generation::voicepreview {

// "file does not exist": the name is neither a file nor a directory of the tree.
const Error& ErrFileNotExist();

enum class FileKind { kFile, kDirectory };

class FileTree {
 public:
  virtual ~FileTree() = default;
  [[nodiscard]] virtual Result<FileKind> Stat(std::string_view name) const = 0;
  // The bytes stay valid as long as the tree.
  [[nodiscard]] virtual Result<std::string_view> Read(std::string_view name) const = 0;
};

// Files held in memory, for trees built at run time and in tests.
class MemoryFileTree : public FileTree {
 public:
  void Add(std::string name, std::string bytes) { files_[std::move(name)] = std::move(bytes); }

  Result<FileKind> Stat(std::string_view name) const override;
  Result<std::string_view> Read(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// The files an embedding (cmake/embed.cmake) compiled in, by their listed names.
class EmbeddedFileTree : public FileTree {
 public:
  using Lookup = std::optional<std::string_view> (*)(std::string_view name);
  using Names = const std::vector<std::string_view>& (*)();
  EmbeddedFileTree(Lookup lookup, Names names) : lookup_(lookup), names_(names) {}

  Result<FileKind> Stat(std::string_view name) const override;
  Result<std::string_view> Read(std::string_view name) const override;

 private:
  Lookup lookup_;
  Names names_;
};

}  // namespace pluvo::service::generation::voicepreview

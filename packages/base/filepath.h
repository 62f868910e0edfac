// Lexical path functions over "/"-separated paths, and the few that look at the file
// system (Abs, EvalSymlinks). Lexical means nothing is read from disk: "a/../b" is "b"
// whether or not "a" is a symbolic link.
//
//   std::string p = pluvo::filepath::Join(root, "projects", id, "project.json");
//   std::string dir = pluvo::filepath::Dir(p);                 // root/projects/<id>
//   if (!pluvo::filepath::IsLocal(name)) return kErrBadName;   // refuses "../x", "/x", ""
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/base/result.h"

namespace pluvo::filepath {

// The shortest path naming the same file lexically: repeated "/" become one, "." elements
// go, ".." removes the element before it (".." at the root stays the root), and a trailing
// "/" goes. An empty path gives ".".
[[nodiscard]] std::string Clean(std::string_view path);

// Joins the elements with "/" from the first non-empty one on and cleans the result; all
// empty gives the empty text.
[[nodiscard]] std::string JoinAll(const std::vector<std::string_view>& elems);
template <typename... T>
[[nodiscard]] std::string Join(const T&... elems) {
  return JoinAll(std::vector<std::string_view>{std::string_view(elems)...});
}

// Splits after the last "/": dir keeps its trailing "/", dir + file == path.
[[nodiscard]] std::pair<std::string, std::string> Split(std::string_view path);

// Everything but the last element, cleaned; "." when there is no "/".
[[nodiscard]] std::string Dir(std::string_view path);

// The last element, trailing "/" removed first: "" gives ".", only slashes give "/".
[[nodiscard]] std::string Base(std::string_view path);

// The suffix from the last "." of the last element, or empty ("a/b.tar.gz" gives ".gz").
[[nodiscard]] std::string Ext(std::string_view path);

[[nodiscard]] bool IsAbs(std::string_view path);

// The path made absolute against the working directory, cleaned.
[[nodiscard]] Result<std::string> Abs(std::string_view path);

// A relative path that joined to base names target, lexically; fails ("Rel: can't make
// <target> relative to <base>") when one is absolute and the other is not, or when base
// holds ".." elements that cannot be undone.
[[nodiscard]] Result<std::string> Rel(std::string_view base, std::string_view target);

// The path with every symbolic link resolved (at most 255); every element must exist. A
// relative path stays relative unless a link leads to an absolute one.
[[nodiscard]] Result<std::string> EvalSymlinks(std::string_view path);

// True when the path stays lexically below the directory it is evaluated in: not empty,
// not absolute, and no ".." that climbs out ("a/../b" is local, "a/../../b" is not).
[[nodiscard]] bool IsLocal(std::string_view path);

// True for a valid relative path in the strict form: "." alone, or elements separated by
// single "/" with none empty, "." or ".." (so no leading, trailing or doubled "/").
[[nodiscard]] bool ValidPath(std::string_view path);

}  // namespace pluvo::filepath

/*
 * Handles slash-separated paths, mostly as plain text and in a few places by asking the system.
 * Clean is the core: joining, directory, absolute, relative and link results pass through it or
 * start from its output, so they can count on single slashes and on ".." standing only at the
 * front. EvalSymlinks instead walks the path on disk one element at a time, splicing each link's
 * text into what is left to walk. Failed system calls come back as errors built from the call's
 * name and an errno value.
 */
#include "packages/base/filepath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "packages/base/format.h"
#include "packages/base/sys_error.h"

namespace pluvo::filepath {
namespace {

// Links that point at each other never run out, so this count is what ends the walk.
constexpr int kMaxLinks = 255;

Error RelError(std::string_view base, std::string_view target) {
  return Errorf("Rel: can't make %s relative to %s", target, base);
}

// readlink cuts a long target silently and adds no terminator. A result that fills the buffer may
// therefore be cut, so the buffer doubles from 256 and the call repeats until there is room to
// spare.
Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return SysError("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= PATH_MAX * 16) return SysError("readlink", path, ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

// The index of the last "/" of dest at or after from, or -1.
ptrdiff_t LastSlashFrom(const std::string& dest, size_t from) {
  for (size_t i = dest.size(); i > from; --i) {
    if (dest[i - 1] == '/') return static_cast<ptrdiff_t>(i - 1);
  }
  return -1;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element with its slash: for "a/b" w stops at 1 and leaves "a". For "/a" it
        // stops at dotdot, 1, which keeps the root.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove, so a relative path keeps the ".." and moves the barrier past
        // it; a rooted one drops it.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinAll(const std::vector<std::string_view>& elems) {
  size_t first = 0;
  while (first < elems.size() && elems[first].empty()) ++first;
  if (first == elems.size()) return "";
  std::string joined;
  for (size_t i = first; i < elems.size(); ++i) {
    if (i > first) joined.push_back('/');
    joined.append(elems[i]);
  }
  return Clean(joined);
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/"; without it Clean would see an empty path
  // and give ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > PATH_MAX * 16) return SysError("getwd", "", errno);
    cwd.resize(cwd.size() * 2);
  }
  // getcwd wrote a terminated string; drop the filler behind it before joining.
  cwd.resize(cwd.find('\0'));
  return Join(cwd, path);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  // Equal paths must leave here: the loop below stops only at a differing element.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return RelError(base_path, target_path);
  // Skip the common leading elements.
  const size_t bl = base.size();
  const size_t tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Clean leaves ".." only at the front, so this first differing element is the one place it can
  // still be. The name of the directory it climbed out of is unknown, so no way back can be
  // written.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return RelError(base_path, target_path);
  if (b0 != bl) {
    std::string out = "..";
    // One ".." per remaining base element: from "a/b/c" to "a/d/e" the rest "b/c" gives "../..",
    // then "/d/e" follows.
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t vol_len = !path.empty() && path[0] == '/' ? 1 : 0;
  std::string dest = path.substr(0, vol_len);
  int links = 0;
  for (size_t start = vol_len, end = vol_len; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    if (end == start) break;
    // elem points into path, so it must not be used once a link replaces path.
    std::string_view elem = std::string_view(path).substr(start, end - start);
    if (elem == ".") continue;
    if (elem == "..") {
      // Back up one element, unless there is none or it is a ".." that had to stay.
      ptrdiff_t r = LastSlashFrom(dest, vol_len);
      if (r < 0 || std::string_view(dest).substr(r + 1) == "..") {
        if (dest.size() > vol_len) dest.push_back('/');
        dest += "..";
      } else {
        dest.resize(static_cast<size_t>(r));
      }
      continue;
    }
    if (dest.size() > vol_len && dest.back() != '/') dest.push_back('/');
    dest.append(elem);

    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return SysError("lstat", dest, errno);
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < path.size()) return SysError("lstat", dest, ENOTDIR);
      continue;
    }
    if (++links > kMaxLinks) return Error("EvalSymlinks: too many links");
    PLUVO_ASSIGN_OR_RETURN(std::string link, ReadLink(dest));
    // The link's text takes the place of the elements walked so far, and the rest is walked after
    // it.
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      vol_len = 1;
      end = 1;
    } else {
      // A relative link replaces the last element of dest.
      ptrdiff_t r = LastSlashFrom(dest, vol_len);
      dest.resize(r < 0 ? vol_len : static_cast<size_t>(r));
      end = 0;
    }
  }
  // A single element followed by ".." is still in dest as "real/..". Its links are already
  // resolved, so removing the pair as text is correct.
  return Clean(dest);
}

bool IsLocal(std::string_view path) {
  if (IsAbs(path) || path.empty()) return false;
  std::string cleaned = Clean(path);
  // Testing for "../" with its slash lets a name like "..a" through.
  return cleaned != ".." && !cleaned.starts_with("../");
}

bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  for (;;) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    // A trailing slash leaves an empty rest, which the next round refuses.
    path.remove_prefix(slash + 1);
  }
}

}  // namespace pluvo::filepath

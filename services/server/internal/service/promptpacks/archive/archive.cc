/*
 * Turns a tree of pack files into a Bundle, or into an error at the first rule broken. ParseDir
 * wraps an opened directory in a DirTree and hands it to ParseFS, which checks pack.json first,
 * then reads skills, prompts and flows through ReadEntryDir and content through ReadResources, and
 * sorts at the end. The manifest has to come first because entry ids carry the pack id and
 * resource files are checked against their declarations. NewResource builds a resource from bytes
 * in memory by the same rules that ValidateResource applies on reading.
 */
#include "services/server/internal/service/promptpacks/archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/unique_fd.h"
#include "packages/base/yaml.h"

namespace pluvo::service::promptpacks::archive {
namespace {

using nlohmann::json;

Error Invalid(std::string_view detail) {
  return Errorf("%w: %s", ErrInvalidPack(), std::string(detail));
}

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Drops a '\r' only where a '\n' follows; a lone '\r' stays. SplitFrontMatter needs this done
// first, or a file with Windows line ends would fail at its opening "---\r\n".
std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string NormalizeBody(std::string_view body) {
  std::string out = Trimmed(NormalizeLineEnds(body));
  if (!out.empty()) out.push_back('\n');
  return out;
}

bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes one UTF-8 code point at *pos; a broken sequence gives U+FFFD and one byte.
char32_t NextRune(std::string_view s, size_t* pos) {
  const auto b = static_cast<uint8_t>(s[*pos]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || *pos + len > s.size()) {
    ++*pos;
    return 0xFFFD;
  }
  // 0x7F >> len masks off the length bits and leaves the payload. For the bytes C3 A9 len is 2:
  // 0xC3 & 0x1F is 3, then 3 << 6 | 0x29 gives 0xE9.
  char32_t r = len == 1 ? b : b & (0x7F >> len);
  for (int i = 1; i < len; ++i) r = (r << 6) | (static_cast<uint8_t>(s[*pos + i]) & 0x3F);
  *pos += len;
  return r;
}

// Letters and numbers beyond ASCII: the scripts a skill name is written in. Symbols,
// punctuation and spaces of every script stay out.
bool IsUnicodeLetterOrNumber(char32_t r) {
  if (r < 0x80) return IsASCIIAlnum(static_cast<char>(r));
  // 0xFFFD is what NextRune gives for bytes it cannot decode, so refusing it here makes a skill
  // name with such bytes invalid. 0xD7 and 0xF7 are the multiplication and division signs, which
  // sit among the Latin-1 letters.
  if (r == 0xFFFD || r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;  // punctuation, symbols, arrows
  if (r >= 0x3000 && r <= 0x303F) return false;  // CJK punctuation
  if (r >= 0xFE30 && r <= 0xFE4F) return false;
  if (r >= 0xFF00 && r <= 0xFF0F) return false;  // full-width punctuation
  if (r >= 0xFF1A && r <= 0xFF20) return false;
  if (r >= 0xA0 && r <= 0xBF) return false;  // Latin-1 symbols
  return true;
}

// Settles only shape and types; missing fields keep their defaults, and ParseFS or ReadResources
// decides whether that will do. With exceptions off a syntax error comes back as a discarded
// value, but get<>() still throws on a wrong type, hence the try block: "version": 2 ends in the
// catch as an invalid pack.
Result<Manifest> DecodeManifest(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return Errorf("%w: parsing pack.json: %w", ErrInvalidPack(), Error("invalid JSON"));
  }
  if (!doc.is_object()) {
    return Errorf("%w: parsing pack.json: %w", ErrInvalidPack(),
                  Error("the manifest is not an object"));
  }
  Manifest m;
  try {
    // A null counts as absent for these fields. Inside categories and resources a null id, label
    // or name is a type error instead, while a null "order" keeps 0.
    auto text_of = [&](const char* key, std::string* out) {
      if (doc.contains(key) && !doc[key].is_null()) *out = doc[key].get<std::string>();
    };
    text_of("id", &m.id);
    text_of("name", &m.name);
    text_of("version", &m.version);
    text_of("author", &m.author);
    text_of("description", &m.description);
    if (doc.contains("derivedFromPackageIds") && !doc["derivedFromPackageIds"].is_null()) {
      m.derived_from_package_ids = doc["derivedFromPackageIds"].get<std::vector<std::string>>();
    }
    if (doc.contains("categories") && !doc["categories"].is_null()) {
      for (const json& c : doc["categories"]) {
        Category cat;
        if (c.contains("id")) cat.id = c["id"].get<std::string>();
        if (c.contains("label")) cat.label = c["label"].get<std::string>();
        if (c.contains("order") && !c["order"].is_null()) cat.order = c["order"].get<int64_t>();
        m.categories.push_back(std::move(cat));
      }
    }
    if (doc.contains("resources") && !doc["resources"].is_null()) {
      for (const json& r : doc["resources"]) {
        Resource res;
        if (r.contains("id")) res.id = r["id"].get<std::string>();
        if (r.contains("name")) res.name = r["name"].get<std::string>();
        if (r.contains("kind")) res.kind = r["kind"].get<std::string>();
        if (r.contains("mimeType")) res.mime_type = r["mimeType"].get<std::string>();
        if (r.contains("size")) res.size = r["size"].get<int64_t>();
        m.resources.push_back(std::move(res));
      }
    }
  } catch (const json::exception& e) {
    return Errorf("%w: parsing pack.json: %w", ErrInvalidPack(), Error(e.what()));
  }
  return m;
}

// A Markdown file cut at its markers: front is the text between them, body what follows. raw is
// the whole text with line ends normalized, trimmed and closed by one '\n'; it becomes Entry::raw.
struct FrontMatter {
  std::string front;
  std::string body;
  std::string raw;
};

// Trimming first lets blank lines precede the opening marker and lets the closing one end the file
// without a newline. For "---\nid: a\n---\nHi" the closing marker is found at 9, so front is the 5
// characters "id: a" from 4, body starts at 13 as "\nHi", and dropping that newline leaves "Hi".
Result<FrontMatter> SplitFrontMatter(std::string_view path, std::string_view text) {
  const std::string trimmed = Trimmed(NormalizeLineEnds(text));
  auto fail = [&](std::string_view why) {
    return Errorf("decoding %s: %w", std::string(path), Errorf("%w: %s", ErrInvalidPack(), why));
  };
  if (!strings::HasPrefix(trimmed, "---\n")) return fail("frontmatter block is required");
  const size_t close = trimmed.find("\n---", 4);
  if (close == std::string::npos) return fail("frontmatter closing marker is required");
  FrontMatter out;
  out.front = trimmed.substr(4, close - 4);
  out.body = trimmed.substr(close + 4);
  if (strings::HasPrefix(out.body, "\n")) out.body.erase(0, 1);
  out.raw = trimmed + "\n";
  return out;
}

Result<yaml::Node> ParseFront(std::string_view path, const FrontMatter& fm) {
  Result<yaml::Node> node = yaml::Parse(fm.front);
  if (!node.ok()) {
    return Errorf("%w: parsing %s frontmatter: %w", ErrInvalidPack(), std::string(path),
                  node.error());
  }
  if (Error err = yaml::ExpectMapping(*node, "frontmatter")) {
    return Errorf("%w: parsing %s frontmatter: %w", ErrInvalidPack(), std::string(path), err);
  }
  return node;
}

// Absent, non-scalar and undecodable values all come back as an empty string, so the parsers test
// only for emptiness: a "name" given as a list is reported as a missing name.
std::string FrontText(const yaml::Node& node, std::string_view key) {
  const yaml::Node* v = node.Find(key);
  if (v == nullptr || !v->IsScalar()) return "";
  Result<std::string> s = yaml::DecodeString(*v);
  return s.ok() ? Trimmed(*s) : "";
}

// The id in the front matter wins over the file name. Without one, "intro.md" gives the slug
// "intro"; ReadEntryDir passes only names ending in ".md", so the cut of 3 characters cannot
// underflow, and a file named just ".md" leaves an empty slug that ValidSlug refuses.
Result<Entry> ParsePrompt(const Manifest& /*m*/, const std::string& file, const std::string& path,
                          std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(FrontMatter fm, SplitFrontMatter(path, text));
  PLUVO_ASSIGN_OR_RETURN(yaml::Node front, ParseFront(path, fm));
  std::string slug = FrontText(front, "id");
  if (slug.empty()) slug = file.substr(0, file.size() - 3);
  if (!ValidSlug(slug)) return Invalid(Sprintf("prompt id %q is invalid", slug));
  const std::string name = FrontText(front, "name");
  if (name.empty()) return Invalid(Sprintf("prompt %q name is required", slug));
  std::string category = strings::ToLowerASCII(FrontText(front, "category"));
  if (category.empty()) category = "extra";
  if (!ValidCategoryID(category)) return Invalid(Sprintf("prompt %q category is invalid", slug));
  Entry e;
  e.kind = "prompt";
  e.slug = slug;
  e.name = name;
  e.title = name;
  e.body = NormalizeBody(fm.body);
  e.metadata = json{{"category", category}, {"type", FrontText(front, "type")}};
  e.raw = fm.raw;
  return e;
}

std::string ScalarText(const yaml::Node& v) {
  if (v.kind == yaml::NodeKind::kBool) return v.bool_value ? "true" : "false";
  return Trimmed(v.text);
}

// Unlike in a prompt, the front matter name itself is the slug and the file name is no fallback.
// The name may hold letters beyond ASCII, so IsSafeSkillName checks it and not ValidSlug.
Result<Entry> ParseSkill(const std::string& path, std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(FrontMatter fm, SplitFrontMatter(path, text));
  PLUVO_ASSIGN_OR_RETURN(yaml::Node front, ParseFront(path, fm));
  const std::string name = FrontText(front, "name");
  if (!IsSafeSkillName(name)) return Invalid(Sprintf("skill name %q is invalid", name));
  const std::string description = FrontText(front, "description");
  if (description.empty()) return Invalid(Sprintf("skill %q description is required", name));
  bool hidden = false;
  if (const yaml::Node* h = front.Find("hidden");
      h != nullptr && h->kind == yaml::NodeKind::kBool) {
    hidden = h->bool_value;
  }
  json hint = json::object();
  if (const yaml::Node* h = front.Find("hint");
      h != nullptr && h->kind == yaml::NodeKind::kMapping) {
    for (const yaml::MapEntry& pair : h->entries) {
      const std::string key = Trimmed(pair.key);
      if (key.empty() || pair.value.kind == yaml::NodeKind::kNull || !pair.value.IsScalar())
        continue;
      hint[key] = ScalarText(pair.value);
    }
  }
  const std::string document_category = FrontText(front, "document_category");
  // Set after the loop so that the top-level document_category replaces a key of that name inside
  // hint.
  if (!document_category.empty()) hint["document_category"] = document_category;
  Entry e;
  e.kind = "skill";
  e.slug = name;
  e.name = name;
  e.title = FrontText(front, "title");
  e.description = description;
  e.body = NormalizeBody(fm.body);
  e.metadata = json{{"hidden", hidden},
                    {"hint", hint.empty() ? json(nullptr) : hint},
                    {"template_id", FrontText(front, "template_id")}};
  e.raw = fm.raw;
  return e;
}

// The slug comes from the file name alone: "daily.flow.json" gives "daily". The JSON is parsed to
// prove it valid and to pick out three texts; the flow's own structure is not checked. body keeps
// the source text rather than a re-serialized form, so key order and inner spacing survive.
Result<Entry> ParseFlow(const std::string& file, const std::string& path, std::string_view text) {
  const std::string slug = file.substr(0, file.size() - std::string_view(".flow.json").size());
  if (!ValidSlug(slug)) return Invalid(Sprintf("flow slug %q is invalid", slug));
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Invalid(Sprintf("%s is not valid JSON", path));
  if (doc.is_null()) doc = json::object();
  std::string texts[3];
  const char* keys[3] = {"name", "title", "description"};
  if (!doc.is_object()) {
    return Errorf("%w: parsing %s: %w", ErrInvalidPack(), path, Error("not an object"));
  }
  for (int i = 0; i < 3; ++i) {
    if (!doc.contains(keys[i]) || doc[keys[i]].is_null()) continue;
    if (!doc[keys[i]].is_string()) {
      return Errorf("%w: parsing %s: %w", ErrInvalidPack(), path,
                    Error(Sprintf("%s is not a text", keys[i])));
    }
    texts[i] = Trimmed(doc[keys[i]].get<std::string>());
  }
  const std::string normalized = NormalizeLineEnds(text);
  Entry e;
  e.kind = "flow";
  e.slug = slug;
  e.name = !texts[0].empty() ? texts[0] : !texts[1].empty() ? texts[1] : slug;
  e.title = texts[1];
  e.description = texts[2];
  e.body = Trimmed(normalized) + "\n";
  e.raw = normalized;
  return e;
}

// Reads one entry directory; a missing one counts as empty. Subdirectories and files with another
// ending are passed over, but a link or special file with a matching name fails the pack. Errors
// of ctx are returned without ErrInvalidPack(), so a cancelled read is not taken for a bad pack.
Error ReadEntryDir(const Context& ctx, const FileTree& tree, const Manifest& m,
                   std::string_view dir, std::string_view suffix, std::vector<Entry>* out) {
  if (Error err = ctx.Err()) return err;
  Result<std::vector<TreeItem>> items = tree.List(dir);
  if (!items.ok()) {
    if (items.error().SameAs(ErrTreeMissing())) return Error();
    return Errorf("%w: reading %s: %w", ErrInvalidPack(), std::string(dir), items.error());
  }
  for (const TreeItem& item : *items) {
    if (Error err = ctx.Err()) return err;
    if (item.directory || !strings::HasSuffix(item.name, suffix)) continue;
    const std::string path = std::string(dir) + "/" + item.name;
    if (!item.regular) return Invalid(Sprintf("%s is a link or a special file", path));
    // out also holds what earlier calls added, so the limit is on the pack and not on one
    // directory: after 3000 skills and 2000 prompts the first flow is refused, before its file is
    // read.
    if (out->size() >= kMaxPackEntries) {
      return Invalid(Sprintf("a pack holds at most %d entries", kMaxPackEntries));
    }
    Result<std::string> text = tree.ReadFile(path, kMaxEntryBytes);
    if (!text.ok()) return Errorf("%w: reading %s: %w", ErrInvalidPack(), path, text.error());
    Result<Entry> entry = dir == "skills"    ? ParseSkill(path, *text)
                          : dir == "prompts" ? ParsePrompt(m, item.name, path, *text)
                                             : ParseFlow(item.name, path, *text);
    if (!entry.ok()) return entry.error();
    entry->pack_id = m.id;
    entry->id = EntryID(m.id, entry->kind, entry->slug);
    out->push_back(std::move(*entry));
  }
  return Error();
}

// Works in two passes: each declared resource must exist and match its declaration, then the
// listing must hold nothing undeclared. Together they make the manifest and resources/ agree.
Error ReadResources(const Context& ctx, const FileTree& tree, const Manifest& m,
                    std::vector<ResourceFile>* out) {
  std::set<std::string> declared;
  int64_t total = 0;
  for (const Resource& r : m.resources) {
    if (Error err = ctx.Err()) return err;
    total += r.size;
    // The id is checked before it goes into a path, and a false second from insert() means a
    // duplicate. Sizes are judged from the declaration, before the content concerned is read.
    if (!ValidResourceID(r.id) || !declared.insert(r.id).second || r.size < 1 ||
        r.size > kMaxResourceBytes || total > kMaxResourcesBytes) {
      return Invalid("invalid or oversized resources");
    }
    // One byte more than declared is enough to expose a longer file: with a declared size of 10,
    // DirTree reads 11 bytes of a 20-byte file, and ValidateResource refuses 11 against 10.
    Result<ResourceFile> file = tree.ReadContent(ResourcePath(r.id), r.size + 1);
    if (!file.ok()) {
      if (file.error().SameAs(ErrTreeMissing())) {
        return Errorf("%w: missing resource %s: %s", ErrInvalidPack(), r.id,
                      file.error().Message());
      }
      return file.error();
    }
    file->resource = r;
    PLUVO_TRY(ValidateResource(*file));
    out->push_back(std::move(*file));
  }
  Result<std::vector<TreeItem>> items = tree.List("resources");
  if (!items.ok()) {
    // A missing directory is fine here: had anything been declared, the first pass would have
    // failed already.
    if (items.error().SameAs(ErrTreeMissing())) return Error();
    return items.error();
  }
  for (const TreeItem& item : *items) {
    if (item.directory || !item.regular || declared.count(item.name) == 0) {
      return Invalid("undeclared or invalid resource file");
    }
  }
  return Error();
}

// The text of a system error with the tree path it concerns.
Error TreeError(std::string_view op, std::string_view path, int code) {
  return Error(Sprintf("%s %s: %s", std::string(op), std::string(path), std::strerror(code)));
}

// A directory on disk, walked below its root one component at a time without following a
// link anywhere, so that nothing outside the root is read; links and special files are
// listed as not regular and never read.
class DirTree : public FileTree {
 public:
  explicit DirTree(UniqueFd root) : root_(std::move(root)) {}

  // Gives at most limit bytes; a longer file is cut there without an error, which ReadResources
  // builds on. The type is checked with fstat on the opened descriptor, not by name, so an item
  // swapped after the listing is judged as what was actually opened.
  Result<std::string> ReadFile(std::string_view path, int64_t limit) const override {
    // O_NONBLOCK: a FIFO put in place after the listing must not hold the open.
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, OpenBelow(path, O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return TreeError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return Error(std::string(path) + " is not a regular file");
    std::string data;
    data.reserve(static_cast<size_t>(std::clamp<int64_t>(st.st_size, 0, limit)));
    char buffer[65536];
    while (static_cast<int64_t>(data.size()) < limit) {
      const size_t want = static_cast<size_t>(
          std::min<int64_t>(sizeof buffer, limit - static_cast<int64_t>(data.size())));
      const ssize_t n = ::read(fd.get(), buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return TreeError("read", path, errno);
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  Result<std::vector<TreeItem>> List(std::string_view dir) const override {
    PLUVO_ASSIGN_OR_RETURN(UniqueFd fd, OpenBelow(dir, O_RDONLY | O_DIRECTORY));
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return TreeError("list", dir, errno);
    (void)fd.release();  // the directory stream owns it now
    std::vector<TreeItem> out;
    errno = 0;
    while (const struct dirent* item = ::readdir(d)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // AT_SYMLINK_NOFOLLOW describes the link itself, so a link to a file shows up with neither
      // directory nor regular set, and callers can refuse it.
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Saved first because closedir may overwrite errno.
        const int code = errno;
        ::closedir(d);
        return TreeError("stat", std::string(dir) + "/" + name, code);
      }
      out.push_back(
          TreeItem{.name = name, .directory = S_ISDIR(st.st_mode), .regular = S_ISREG(st.st_mode)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const TreeItem& a, const TreeItem& b) { return a.name < b.name; });
    return out;
  }

 private:
  // path ("/"-separated, relative) opened with flags; every directory on the way and the
  // item itself must not be a link.
  Result<UniqueFd> OpenBelow(std::string_view path, int flags) const {
    UniqueFd current;
    int at = root_.get();
    const std::vector<std::string> parts = strings::Split(path, "/");
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string part(parts[i]);
      if (part.empty() || part == "." || part == "..") return Error("invalid tree path");
      const bool last = i + 1 == parts.size();
      // O_NOFOLLOW guards only the last component of a path, so each component gets its own openat
      // call, where it is the last one. Opening "a/b/c" whole would still follow a link at a or b.
      const int open_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(::openat(at, part.c_str(), open_flags));
      if (!next) {
        if (errno == ENOENT) return ErrTreeMissing();
        if (errno == ELOOP) return Error(std::string(path) + " is a link");
        return TreeError("open", path, errno);
      }
      current = std::move(next);
      at = current.get();
    }
    return current;
  }

  UniqueFd root_;
};

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The size test must come first: substr throws when at is beyond the end, as with 5 bytes of data
// and at = 8.
bool Matches(std::string_view data, size_t at, std::string_view sig) {
  return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
}

}  // namespace

const Error& ErrInvalidPack() {
  static const Error err = Sentinel("invalid prompt pack", ErrorKind::kInvalidInput);
  return err;
}

// By this value ReadEntryDir, ReadResources and ParseFS tell an absent optional directory from one
// that cannot be read, so a FileTree must return it, and no error of its own, for a missing path.
const Error& ErrTreeMissing() {
  static const Error err = Sentinel("file does not exist", ErrorKind::kNotFound);
  return err;
}

Error ValidateKind(std::string_view kind) {
  if (kind == "flow" || kind == "prompt" || kind == "skill") return Error();
  return Errorf("unsupported pack entry kind %q", std::string(kind));
}

// For example "basics/prompt/intro". The rules for pack ids, slugs and skill names refuse '/', so
// the three parts of an id built from checked values can be told apart again.
std::string EntryID(std::string_view pack_id, std::string_view kind, std::string_view slug) {
  return Sprintf("%s/%s/%s", std::string(pack_id), std::string(kind), std::string(slug));
}

std::string ResourcePath(std::string_view resource_id) {
  return "resources/" + std::string(resource_id);
}

bool ValidResourceID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ValidPackID(std::string_view raw) {
  const std::string_view id = strings::TrimSpace(raw);
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxPackIDBytes) return false;
  if (id[0] == '-' || id[0] == '.' || id[0] == '_' || id.back() == '.') return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return IsASCIIAlnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool ValidSlug(std::string_view raw) {
  const std::string_view slug = strings::TrimSpace(raw);
  if (slug.empty() || slug[0] == '-' || slug[0] == '_') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return IsASCIIAlnum(c) || c == '-' || c == '_'; });
}

// Counts code points and not bytes, so 64 Chinese characters pass although they take 192 bytes.
// Spaces inside the id are accepted; slashes, backslashes and control characters are not.
bool ValidCategoryID(std::string_view raw) {
  const std::string_view id = strings::TrimSpace(raw);
  if (id.empty() || id == "." || id == "..") return false;
  size_t runes = 0;
  for (size_t pos = 0; pos < id.size();) {
    const char32_t r = NextRune(id, &pos);
    if (r == '/' || r == '\\' || IsControl(r)) return false;
    ++runes;
  }
  return runes <= 64;
}

bool IsSafeSkillName(std::string_view raw) {
  const std::string_view name = strings::TrimSpace(raw);
  if (name.empty() || name[0] == '-' || name[0] == '_') return false;
  for (size_t pos = 0; pos < name.size();) {
    const char32_t r = NextRune(name, &pos);
    if (r != '-' && r != '_' && !IsUnicodeLetterOrNumber(r)) return false;
  }
  return true;
}

// Goes by the content, not by a file name or declared type; the first signature that matches wins.
// RIFF and FORM files are told apart by the name at offset 8, after a 4-byte length.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, std::min<size_t>(data.size(), 512));
  if (Matches(data, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (Matches(data, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (Matches(data, 0, "GIF87a") || Matches(data, 0, "GIF89a")) return "image/gif";
  if (Matches(data, 0, "RIFF") && Matches(data, 8, "WEBPVP")) return "image/webp";
  if (Matches(data, 0, "RIFF") && Matches(data, 8, "WAVE")) return "audio/wave";
  if (Matches(data, 0, "FORM") && Matches(data, 8, "AIFF")) return "audio/aiff";
  if (Matches(data, 0, "ID3")) return "audio/mpeg";
  if (Matches(data, 0, "OggS\0")) return "audio/ogg";
  if (Matches(data, 0, "MThd\0\0\0\x06")) return "audio/midi";
  if (Matches(data, 0, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (data.size() >= 12 && Matches(data, 4, "ftyp")) {
    // The first four bytes are the big-endian length of the ftyp box: 00 00 00 18 is 24. It must
    // be a multiple of 4 and lie within the bytes kept above, or the brands are not read.
    const size_t box = static_cast<uint8_t>(data[0]) << 24 | static_cast<uint8_t>(data[1]) << 16 |
                       static_cast<uint8_t>(data[2]) << 8 | static_cast<uint8_t>(data[3]);
    if (box % 4 == 0 && box <= data.size()) {
      if (Matches(data, 8, "mp4")) return "video/mp4";
      // Offset 8 is the major brand and 12 the minor version, which is skipped; compatible brands
      // follow from 16 in steps of 4. A box of 24 has two, at 16 and 20. Three bytes are compared,
      // so "mp41" and "mp42" both match.
      for (size_t at = 16; at + 3 <= box; at += 4) {
        if (Matches(data, at, "mp4")) return "video/mp4";
      }
    }
  }
  return "application/octet-stream";
}

namespace {

// The resource the content's measurements make of a file name and a kind, or why none.
Result<Resource> MeasuredResource(std::string_view file_name, std::string_view kind,
                                  const ContentDigest& content) {
  if (content.size == 0 || content.size > kMaxResourceBytes) {
    return Invalid("素材不能为空，且不能超过 64 MiB");
  }
  const std::string type = SniffContentType(content.head);
  // std::less<> lets find() take a string_view without building a string.
  // "application/octet-stream" is in none of the sets, so content SniffContentType does not know
  // is refused for every kind. A type added to the sniffer must be added here too before it is
  // accepted.
  static const std::map<std::string, std::set<std::string>, std::less<>> kTypes = {
      {"image", {"image/png", "image/jpeg", "image/gif", "image/webp"}},
      {"audio", {"audio/mpeg", "audio/wave", "audio/ogg", "audio/aiff", "audio/midi"}},
      {"video", {"video/mp4", "video/webm"}},
  };
  auto allowed = kTypes.find(kind);
  if (allowed == kTypes.end() || allowed->second.count(type) == 0) {
    return Invalid(Sprintf("文件内容不符合 %s 素材类型", std::string(kind)));
  }
  const std::string name = Trimmed(file_name);
  // The explicit length of 5 keeps the NUL in the set; read as a plain C string, the literal would
  // end there and lose '\r' and '\n' as well. The 240 is counted in bytes.
  if (name.empty() || name.size() > 240 ||
      name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string::npos) {
    return Invalid("invalid resource filename");
  }
  return Resource{.id = content.sha256,
                  .name = name,
                  .kind = std::string(kind),
                  .mime_type = type,
                  .size = content.size};
}

}  // namespace

ContentDigest MeasureContent(std::string_view data) {
  return ContentDigest{.sha256 = crypto::Sha256Hex(data),
                       .size = static_cast<int64_t>(data.size()),
                       .head = std::string(data.substr(0, std::min(data.size(), kSniffBytes)))};
}

Result<ResourceFile> FileTree::ReadContent(std::string_view path, int64_t limit) const {
  PLUVO_ASSIGN_OR_RETURN(std::string data, ReadFile(path, limit));
  ResourceFile out;
  out.measured = MeasureContent(data);
  out.data = std::move(data);
  return out;
}

// Measures before data is moved away and keeps the result, so a later ValidateResource does not
// hash again. The id, type and size come from the content; the caller supplies only name and kind.
Result<ResourceFile> NewResource(std::string_view file_name, std::string_view kind,
                                 std::string data) {
  ContentDigest content = MeasureContent(data);
  PLUVO_ASSIGN_OR_RETURN(Resource resource, MeasuredResource(file_name, kind, content));
  ResourceFile out;
  out.resource = std::move(resource);
  out.data = std::move(data);
  out.measured = std::move(content);
  return out;
}

// Rebuilds the resource from the content with the declared name and kind, then compares the rest.
// A PNG declared as "audio" already fails in MeasuredResource; one declared as "image" with
// mime_type "image/gif" fails the comparison.
Error ValidateResource(const ResourceFile& file) {
  const ContentDigest content = file.measured ? *file.measured : MeasureContent(file.data);
  PLUVO_ASSIGN_OR_RETURN(Resource computed,
                         MeasuredResource(file.resource.name, file.resource.kind, content));
  if (computed.id != file.resource.id || computed.size != file.resource.size ||
      computed.mime_type != file.resource.mime_type) {
    return Invalid(Sprintf("resource %q content/metadata mismatch", file.resource.name));
  }
  return Error();
}

Result<Bundle> ParseDir(const Context& ctx, std::string_view dir) {
  const std::string path = Trimmed(dir);
  if (path.empty()) return Invalid("pack directory is required");
  UniqueFd root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    return Errorf("%w: opening pack directory: %w", ErrInvalidPack(),
                  TreeError("open", path, errno));
  }
  return ParseFS(ctx, DirTree(std::move(root)));
}

Result<Bundle> ParseFS(const Context& ctx, const FileTree& tree) {
  PLUVO_TRY(ctx.Err());
  Result<std::string> text = tree.ReadFile("pack.json", kMaxEntryBytes);
  if (!text.ok()) return Errorf("%w: reading pack.json: %w", ErrInvalidPack(), text.error());
  PLUVO_ASSIGN_OR_RETURN(Manifest manifest, DecodeManifest(*text));
  // ValidPackID refuses such an id too; testing the length first gives it a message of its own.
  if (strings::TrimSpace(manifest.id).size() > kMaxPackIDBytes) {
    return Invalid(Sprintf("pack id is longer than %d bytes", kMaxPackIDBytes));
  }
  if (!ValidPackID(manifest.id)) return Invalid("pack id is required");
  if (manifest.categories.size() > kMaxPackCategories) {
    return Invalid(Sprintf("a pack holds at most %d categories", kMaxPackCategories));
  }
  if (manifest.description.size() > kMaxPackDescriptionBytes) {
    return Invalid(Sprintf("pack description is longer than %d bytes", kMaxPackDescriptionBytes));
  }
  if (strings::TrimSpace(manifest.name).empty()) return Invalid("pack name is required");
  if (strings::TrimSpace(manifest.version).empty()) return Invalid("pack version is required");
  for (const Category& c : manifest.categories) {
    if (!ValidCategoryID(c.id) || strings::TrimSpace(c.label).empty()) {
      return Invalid(Sprintf("category %q is invalid", c.id));
    }
  }

  Bundle bundle;
  // manifest keeps the categories in the order pack.json lists them; only the copy in
  // bundle.categories is sorted below.
  bundle.manifest = manifest;
  bundle.categories = manifest.categories;

  PLUVO_TRY(ctx.Err());
  // This directory is looked at only to refuse a pack with a .md file in it; if it is missing or
  // holds other files, reading goes on.
  Result<std::vector<TreeItem>> instructions = tree.List("instructions");
  if (!instructions.ok() && !instructions.error().SameAs(ErrTreeMissing())) {
    return Errorf("%w: reading %s: %w", ErrInvalidPack(), "instructions", instructions.error());
  }
  if (instructions.ok()) {
    for (const TreeItem& item : *instructions) {
      if (!item.directory && strings::HasSuffix(item.name, ".md")) {
        return Invalid(
            "prompt packs cannot contain instructions; use instruction settings instead");
      }
    }
  }

  PLUVO_TRY(ReadEntryDir(ctx, tree, manifest, "skills", ".skill.md", &bundle.entries));
  PLUVO_TRY(ReadEntryDir(ctx, tree, manifest, "prompts", ".md", &bundle.entries));
  PLUVO_TRY(ReadEntryDir(ctx, tree, manifest, "flows", ".flow.json", &bundle.entries));
  PLUVO_TRY(ReadResources(ctx, tree, manifest, &bundle.resources));

  std::stable_sort(bundle.categories.begin(), bundle.categories.end(),
                   [](const Category& a, const Category& b) {
                     return a.order != b.order ? a.order < b.order : a.id < b.id;
                   });
  // Puts flows first, then prompts, then skills, by the spelling of kind, although they were read
  // the other way round. Entries equal in kind and slug keep the order of reading.
  std::stable_sort(bundle.entries.begin(), bundle.entries.end(),
                   [](const Entry& a, const Entry& b) {
                     return a.kind != b.kind ? a.kind < b.kind : a.slug < b.slug;
                   });
  return bundle;
}

}  // namespace pluvo::service::promptpacks::archive

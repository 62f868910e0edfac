// Pack export: a stored pack as a Bundle, the Bundle as a deterministic archive in its
// container, the names of pack files and the store of uploaded pack files.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "packages/base/clip.h"
#include "packages/base/crypto.h"
#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/make_dirs.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/utf8.h"
#include "packages/base/write_all.h"
#include "packages/base/yaml_writer.h"
#include "services/server/internal/platform/fsutil/atomic_file.h"
#include "services/server/internal/repository/errors.h"
#include "services/server/internal/service/promptpacks/archive/codec/codec.h"
#include "services/server/internal/service/promptpacks/service.h"

namespace pluvo::service::promptpacks {

using repository::packs::PackCategoryModel;
using repository::packs::PackEntryModel;
using repository::packs::PackModel;
using namespace internal;
using ordered = nlohmann::ordered_json;

namespace {

// Returns an owned copy, so the result outlives the text it was cut from.
std::string TrimmedPart(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// Texts "<", ">" and "&" as their \u escapes; they only occur inside JSON strings.
std::string EscapeMarkup(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// An ordered_json object keeps its keys in the order they are set, so the order of these
// assignments is the order in the archive.
ordered ResourceJSON(const archive::Resource& r) {
  ordered doc;
  doc["id"] = r.id;
  doc["name"] = r.name;
  doc["kind"] = r.kind;
  doc["mimeType"] = r.mime_type;
  doc["size"] = r.size;
  return doc;
}

// Builds the text of pack.json. The keys stand in the order they are set here, so moving a line
// changes the bytes of an exported pack. The id, name and version are written even when empty; the
// other fields are left out when they have nothing to say.
std::string ManifestJSON(const archive::Manifest& m,
                         const std::vector<archive::Resource>& resources) {
  ordered doc = ordered::object();
  if (!m.derived_from_package_ids.empty())
    doc["derivedFromPackageIds"] = m.derived_from_package_ids;
  if (!resources.empty()) {
    ordered list = ordered::array();
    for (const archive::Resource& r : resources) list.push_back(ResourceJSON(r));
    doc["resources"] = list;
  }
  doc["id"] = m.id;
  doc["name"] = m.name;
  doc["version"] = m.version;
  if (!m.author.empty()) doc["author"] = m.author;
  if (!m.description.empty()) doc["description"] = m.description;
  if (!m.categories.empty()) {
    ordered list = ordered::array();
    for (const archive::Category& c : m.categories) {
      ordered item;
      item["id"] = c.id;
      item["label"] = c.label;
      // An order of 0 is left out: a category with order 0 is written with id and label alone, one
      // with order 3 also gets "order": 3.
      if (c.order != 0) item["order"] = c.order;
      list.push_back(item);
    }
    doc["categories"] = list;
  }
  // Escaping comes after the dump; done on the values before it, the backslashes would themselves
  // be escaped by the dump.
  return EscapeMarkup(doc.dump(2)) + "\n";
}

// The metadata "hint" as trimmed text pairs without blank keys, "document_category" taken
// out into category.
std::map<std::string, std::string> HintPairs(const nlohmann::json& metadata,
                                             std::string* category) {
  // A std::map hands the pairs out sorted by key, which keeps the exported frontmatter the same
  // from run to run. When the hint is missing or is no object the map is empty and category keeps
  // the caller's value.
  std::map<std::string, std::string> out;
  if (!metadata.is_object()) return out;
  auto hint = metadata.find("hint");
  if (hint == metadata.end() || !hint->is_object()) return out;
  for (auto it = hint->begin(); it != hint->end(); ++it) {
    if (it->is_null()) continue;
    const std::string key = TrimmedPart(it.key());
    if (key.empty()) continue;
    // MetadataText reads a key of an object, so the single value is wrapped under "v" to turn it
    // into text by the same rules as other metadata.
    nlohmann::json one = nlohmann::json::object();
    one["v"] = *it;
    std::string value = MetadataText(one, "v");
    // The comparison uses the trimmed key, so " document_category " is taken out as well.
    if (key == "document_category") {
      *category = value;
    } else {
      // Two keys that trim to the same text share one slot and the later one wins: with " a" and
      // "a", the space sorts first, so the value of "a" stays.
      out[key] = value;
    }
  }
  return out;
}

// Puts the YAML frontmatter between two "---" lines and the normalized body after it. The YAML is
// trimmed so that exactly one line break stands before the closing marker, whatever the writer
// ends with.
Result<std::string> Frame(const ordered& front, std::string_view body) {
  PLUVO_ASSIGN_OR_RETURN(std::string yaml, yaml::Write(front));
  return "---\n" + TrimmedPart(yaml) + "\n---\n" + NormalizeBody(body);
}

// Turns a resolved entry into its archive form. The id is derived from pack, kind and slug, not
// taken from the stored row, so code that maps ids must use the id found in the bundle.
archive::Entry PackEntry(const Entry& e) {
  // The archive entry carries the linked content itself, so the link keys are taken out of its
  // metadata; null metadata becomes an empty object.
  const nlohmann::json metadata = WithoutLinkKeys(e.metadata);
  return archive::Entry{.id = archive::EntryID(e.pack_id, e.kind, e.slug),
                        .pack_id = e.pack_id,
                        .kind = e.kind,
                        .slug = e.slug,
                        .name = e.name,
                        .title = e.title,
                        .description = e.description,
                        .body = e.body,
                        .metadata = metadata.is_null() ? nlohmann::json::object() : metadata};
}

}  // namespace

namespace internal {

// Keeps runs of a-z and 0-9 and joins them with one hyphen, so separators never double or stand at
// an edge: " My Pack_v2! " gives "my-pack-v2". Bytes outside ASCII count as separators, and a text
// with nothing to keep gives "prompt-pack".
std::string SanitizeFilePart(std::string_view text) {
  std::string lowered = strings::ToLower(strings::TrimSpace(text));
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      piece += c;
    } else if (!piece.empty()) {
      // A moved-from string has an unspecified value, so piece is cleared before it collects the
      // next run.
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  // The loop stores a run when a separator follows it; a run that reaches the end of the text is
  // stored here.
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces.empty() ? "prompt-pack" : strings::JoinStrings(pieces, "-");
}

// The same id and version give the same name each time, so storing a pack again replaces its file.
// The NUL byte between the two in the digest input keeps the pairs "a-b" with "c" and "a" with
// "b-c" apart even if the separator of the readable parts would not.
std::string SafePackFileName(std::string_view id, std::string_view version,
                             std::string_view extension) {
  (void)extension;  // anything but ".qvpack" becomes ".qvpack"
  // Sanitising folds many ids and versions onto one text ("a.b" and "a-b", or "a-b"+"c" and
  // "a"+"b-c"), so a digest of the exact pair keeps each pack's file its own; the readable
  // parts are cut so that the name stays well inside a file-name limit.
  const std::string digest =
      crypto::Sha256Hex(std::string(id) + '\0' + std::string(version)).substr(0, 16);
  auto part = [](std::string_view text) {
    std::string s = SanitizeFilePart(text);
    // The cut can fall right after a hyphen, which would then double with the joining one; the
    // loop below drops it.
    if (s.size() > 64) s.resize(64);
    while (!s.empty() && s.back() == '-') s.pop_back();
    return s;
  };
  // The longest name is 64 + 1 + 64 + 1 + 16 + 7 = 153 bytes, all of them ASCII.
  return part(id) + "-" + part(version) + "-" + digest + ".qvpack";
}

// Makes a file name part that keeps letters of any script. The text is handled as code points, so
// neither the replacements nor the cut at 96 can split a UTF-8 sequence. The result may be empty,
// for which ReadablePackFileName has its fallbacks.
std::string SanitizeReadableFilePart(std::string_view text) {
  std::u32string in;
  for (std::string_view rest = strings::TrimSpace(text); !rest.empty();) {
    char32_t rune = 0xfffd;
    size_t n = utf8::DecodeRune(rest, &rune);
    // At least one byte is taken per round; with a count of 0 the loop would never end.
    if (n == 0) n = 1;
    in += rune;
    rest.remove_prefix(n);
  }
  std::u32string out;
  bool blank = false;
  for (char32_t c : in) {
    // Control characters and the characters that paths or common file systems reserve become
    // hyphens. This runs before the test for blanks, so a tab inside a name gives a hyphen, not a
    // space: "a", tab, "b" becomes "a-b".
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
        std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos) {
      c = U'-';
    }
    if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
        c == 0x85 || c == 0xa0 || c == 0x3000) {
      // A run of blanks gives one plain space; the flag stays set until another character is
      // written.
      if (!blank) out += U' ';
      blank = true;
      continue;
    }
    blank = false;
    out += c;
  }
  // Each round removes one hyphen of a pair until no pair is left: "a<>b" has become "a--b" and
  // ends as "a-b".
  for (size_t at; (at = out.find(U"--")) != std::u32string::npos;) out.erase(at, 1);
  // Strips spaces, dots, hyphens and underscores from both ends. A leading dot, for one, would
  // make the file hidden on Unix.
  auto trim = [](std::u32string* s) {
    auto edge = [](char32_t c) { return c == U' ' || c == U'.' || c == U'-' || c == U'_'; };
    while (!s->empty() && edge(s->back())) s->pop_back();
    size_t lead = 0;
    while (lead < s->size() && edge((*s)[lead])) ++lead;
    s->erase(0, lead);
  };
  trim(&out);
  // The limit counts code points, not bytes. Cutting may leave a space or hyphen at the new end,
  // so the text is trimmed a second time.
  if (out.size() > 96) {
    out.resize(96);
    trim(&out);
  }
  std::string encoded;
  for (char32_t c : out) utf8::AppendRune(encoded, c);
  return encoded;
}

// Tries the name, then the id, then a fixed word: a name of "***" is reduced to nothing, so the id
// is used. Two packs of the same name get the same result, so it serves as the name given to an
// exported file; stored files are named by SafePackFileName.
std::string ReadablePackFileName(std::string_view name, std::string_view id) {
  std::string part = SanitizeReadableFilePart(name);
  if (part.empty()) part = SanitizeReadableFilePart(id);
  if (part.empty()) part = "prompt-pack";
  return part + ".qvpack";
}

// Writes a skill as Markdown with frontmatter. The slug goes out as "name" and the display text as
// "title"; optional keys are left out when empty. A blank description is refused here too, so the
// rule holds for a caller that has not run ValidateBundleForExport.
Result<std::string> SkillMarkdown(const archive::Entry& entry) {
  if (strings::TrimSpace(entry.description).empty()) {
    return Errorf("%w: skill %q description is required", ErrInvalidPack(), entry.slug);
  }
  std::string category;
  // This call also fills category, so it has to come before category is tested below.
  const std::map<std::string, std::string> hint = HintPairs(entry.metadata, &category);
  ordered front;
  front["name"] = entry.slug;
  if (!entry.title.empty()) front["title"] = entry.title;
  front["description"] = entry.description;
  if (!category.empty()) front["document_category"] = category;
  if (std::string t = MetadataText(entry.metadata, "template_id"); !t.empty()) {
    front["template_id"] = t;
  }
  if (!hint.empty()) {
    ordered pairs = ordered::object();
    for (const auto& [k, v] : hint) pairs[k] = v;
    front["hint"] = pairs;
  }
  Result<std::string> text = Frame(front, entry.body);
  if (!text.ok()) return Errorf("encoding skill %s frontmatter: %w", entry.slug, text.error());
  return text;
}

// Writes a prompt as Markdown with frontmatter, where the slug is the "id". A missing category is
// written as "extra"; a missing type is left out.
Result<std::string> PromptMarkdown(const archive::Entry& entry) {
  ordered front;
  front["id"] = entry.slug;
  front["name"] = entry.name;
  const std::string category = MetadataText(entry.metadata, "category");
  front["category"] = category.empty() ? "extra" : category;
  if (std::string t = MetadataText(entry.metadata, "type"); !t.empty()) front["type"] = t;
  Result<std::string> text = Frame(front, entry.body);
  if (!text.ok()) return Errorf("encoding prompt %s frontmatter: %w", entry.slug, text.error());
  return text;
}

// Turns a bundle into the bytes of a pack file: members are collected, zipped, parsed back and
// then wrapped in the container. Entries are written in the order they have in the bundle, so
// equal output for equal content rests on the sorting in BundleFromStoredPack.
Result<std::string> EncodeBundle(const archive::Bundle& bundle) {
  std::vector<archive::ZipMember> members;
  std::vector<archive::Resource> records;
  for (const archive::ResourceFile& file : bundle.resources) {
    PLUVO_TRY(archive::ValidateResource(file));
    records.push_back(file.resource);
    PLUVO_ASSIGN_OR_RETURN(std::string data, ResourceContent(file));
    members.push_back({archive::ResourcePath(file.resource.id), std::move(data)});
  }
  // The manifest lists the resource records, so it can be built only after the loop above has
  // validated and collected them.
  members.push_back({"pack.json", ManifestJSON(bundle.manifest, records)});
  for (const archive::Entry& entry : bundle.entries) {
    if (entry.kind == "flow") {
      members.push_back({"flows/" + entry.slug + ".flow.json", entry.body});
    } else if (entry.kind == "skill") {
      PLUVO_ASSIGN_OR_RETURN(std::string text, SkillMarkdown(entry));
      members.push_back({"skills/" + entry.slug + ".skill.md", std::move(text)});
    } else if (entry.kind == "prompt") {
      PLUVO_ASSIGN_OR_RETURN(std::string text, PromptMarkdown(entry));
      members.push_back({"prompts/" + entry.slug + ".md", std::move(text)});
    } else {
      // An unknown kind fails the whole export; skipping it would give a pack that silently lacks
      // an entry.
      return Errorf("%w: unsupported entry kind %q", ErrInvalidPack(), entry.kind);
    }
  }
  Result<std::string> zip = archive::WriteZip(members);
  if (!zip.ok()) return Errorf("closing pack archive: %w", zip.error());
  // The fresh archive goes through the parser before it is handed out, so a bundle that the parser
  // refuses fails at export and not at a later import. The parser gets a new Context, so a cancel
  // by the caller does not reach this step.
  if (Result<archive::Bundle> back = archive::ParseZip(Context(), *zip); !back.ok()) {
    return back.error();
  }
  // Packs with resources use a container encoding of their own; the choice depends on the bundle's
  // resources alone.
  return bundle.resources.empty() ? codec::Encode(*zip) : codec::EncodeWithResources(*zip);
}

// Checks the content before encoding: the resources first, then each entry by the rules for
// writing, and further rules for skills and flows. It stops at the first problem and changes
// nothing in the bundle.
Error ValidateBundleForExport(const archive::Bundle& bundle) {
  PLUVO_TRY(ValidateBundleResources(bundle));
  for (const archive::Entry& entry : bundle.entries) {
    // Only the content fields are copied, so the write check sees no ids or metadata.
    const Entry check{.kind = entry.kind,
                      .slug = entry.slug,
                      .name = entry.name,
                      .title = entry.title,
                      .description = entry.description,
                      .body = entry.body};
    // A true Error means the entry was refused. Its own text is replaced by one that names the
    // kind and slug, which tells the user where to look in a large pack.
    if (ValidateEntryForWrite(check)) {
      return Errorf("%w: %s %q is incomplete", ErrInvalidPack(), entry.kind, entry.slug);
    }
    if (entry.kind == "skill" && strings::TrimSpace(entry.description).empty()) {
      return Errorf("%w: skill %q description is required", ErrInvalidPack(), entry.slug);
    }
    if (entry.kind == "flow") {
      // The parsed flow is not kept; parsing serves to find a body that is no valid definition.
      Result<workflow::FlowDefinition> flow = ParseFlowEntryDefinition(entry.slug, entry.body);
      if (!flow.ok()) return flow.error();
    }
  }
  return Error();
}

namespace {

// Opens a private file for reading and writing that has no name left in the directory, so the
// system frees it once its last descriptor closes, even if the process is killed. A blank dir
// means the system's temporary directory; another one is created when missing.
Result<UniqueFd> PackScratchFile(std::string_view dir) {
  std::string where(strings::TrimSpace(dir));
  if (where.empty()) {
    where = std::filesystem::temp_directory_path().string();
  } else {
    PLUVO_TRY(MkdirAll(where, 0700));
  }
  // Any failure of this open leads on to the named file, so the error a caller sees for a bad
  // directory comes from mkostemp.
  UniqueFd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string name = filepath::Join(where, ".upload-XXXXXX");
  // The call writes the chosen name over the X characters, so it needs the string's own writable
  // buffer.
  UniqueFd named(::mkostemp(name.data(), O_CLOEXEC));
  if (!named) return SysError("mkostemp", name, errno);
  ::unlink(name.c_str());
  return named;
}

// Unpacks the container into a scratch file and parses the zip from there, so the unpacked archive
// need not be held in memory. The flag decoded tells the caller which stage an error came from: it
// is true only once the container was unpacked.
Result<archive::Bundle> DecodeContainerFile(const Context& ctx, int fd,
                                            std::string_view scratch_dir,
                                            std::string_view staging_dir, bool* decoded) {
  *decoded = false;
  PLUVO_ASSIGN_OR_RETURN(UniqueFd zip, PackScratchFile(scratch_dir));
  PLUVO_TRY(codec::DecodeFile(fd, zip.get()));
  *decoded = true;
  return archive::ParseZipFile(ctx, zip.get(), staging_dir);
}

// Sorts errors into faults of the pack and faults of the system. An archive error counts against
// the pack only after decoding; whatever matches no case, such as a failed read or a cancel, is
// returned unchanged so that it is not reported as a bad pack.
Result<archive::Bundle> MapContainerError(Result<archive::Bundle> parsed, bool decoded) {
  if (parsed.ok()) return parsed;
  const Error& err = parsed.error();
  if (Is(err, codec::ErrUnsupportedVersion())) {
    return Errorf("%w: %v", ErrUnsupportedPackVersion(), err);
  }
  if (Is(err, codec::ErrInvalidFormat())) {
    return InvalidPack(err, "decoding .qvpack");
  }
  if (decoded && Is(err, archive::ErrInvalidPack())) {
    return InvalidPack(err, "parsing .qvpack");
  }
  return err;
}

}  // namespace

// The in-memory counterpart of ParseContainerFile: the zip is held as a string, so no scratch file
// is needed.
Result<archive::Bundle> ParseContainer(const Context& ctx, std::string_view data) {
  Result<std::string> zip = codec::Decode(data);
  if (!zip.ok()) return MapContainerError(zip.error(), false);
  Result<archive::Bundle> parsed = archive::ParseZip(ctx, *zip);
  if (!parsed.ok()) return InvalidPack(parsed.error(), "parsing .qvpack");
  return parsed;
}

// Reads an open container file through the scratch file and translates the errors. The flag is
// filled by the first call and read by the second, so their order matters.
Result<archive::Bundle> ParseContainerFile(const Context& ctx, int fd, std::string_view scratch_dir,
                                           std::string_view staging_dir) {
  bool decoded = false;
  Result<archive::Bundle> parsed = DecodeContainerFile(ctx, fd, scratch_dir, staging_dir, &decoded);
  return MapContainerError(std::move(parsed), decoded);
}

Result<archive::Bundle> ParsePackFile(const Context& ctx, std::string_view path,
                                      std::string_view staging_dir) {
  const std::string file = TrimmedPart(path);
  const std::string ext = strings::ToLower(filepath::Ext(file));
  // Only a regular file is read, and never through a link: a device or FIFO is refused
  // before the first byte, and no more is read than an upload may hold.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Errorf("reading pack file: %w", SysError("open", file, errno));
  // O_NONBLOCK lets the open return on a FIFO that has no writer, where it would otherwise wait.
  // The checks use fstat on the open descriptor, so they hold for the very file that is read, even
  // if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return Errorf("reading pack file: %w", SysError("stat", file, errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("%w: not a regular file", ErrInvalidPack());
  if (ext != ".qvpack") return Errorf("%w: expected .qvpack file", ErrInvalidPack());
  if (st.st_size == 0) return Errorf("%w: file is empty", ErrInvalidPack());
  // The limit itself is still accepted; one byte more is refused. The cast avoids comparing a
  // signed size with an unsigned limit.
  if (static_cast<uint64_t>(st.st_size) > kMaxPackUploadBytes) {
    return Errorf("%w: file is too large", ErrInvalidPack());
  }
  bool decoded = false;
  // The empty scratch directory selects the system's temporary one. Errors are returned as the
  // codec and the archive parser give them, without MapContainerError.
  return DecodeContainerFile(ctx, fd.get(), "", staging_dir, &decoded);
}

// Writes JSON without indentation. nlohmann::json keeps object keys sorted, so equal values give
// equal bytes, though the key order of the source text is lost.
std::string EncodeCompactJSON(const nlohmann::json& value) { return EscapeMarkup(value.dump()); }

// Replaces strings that equal a key of the map, at any depth. With "p1" mapped to "pub", the value
// "p1" becomes "pub" while "see p1" and an object key "p1" stay. Each string is looked up once, so
// a replacement that is itself a key is not replaced again.
nlohmann::json RewritePackReferences(nlohmann::json value,
                                     const std::map<std::string, std::string>& map) {
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) member = RewritePackReferences(std::move(member), map);
  } else if (value.is_string()) {
    if (auto it = map.find(value.get<std::string>()); it != map.end()) value = it->second;
  }
  return value;
}

}  // namespace internal

// Gives the bundle a pack was installed with: a local pack is rebuilt from its stored rows, an
// imported one is parsed again from the file that its origin names.
Result<archive::Bundle> PromptPackService::BundleForInstalledPack(const Context& ctx,
                                                                  const PackModel& row) const {
  const std::string source = NormalizePackSource(row.source);
  if (source == kSourceLocal) return BundleFromStoredPack(ctx, row);
  if (source == kSourceImported) {
    const std::string origin = TrimmedPart(row.origin);
    if (origin.empty()) return Errorf("%w: imported pack origin is empty", ErrInvalidPack());
    return ParsePackFile(ctx, origin);
  }
  return Errorf("%w: unsupported pack source %q", ErrInvalidPack(), row.source);
}

// The shared part of the two snapshot exports. It has no check of the pack's source, unlike
// ExportPack. An empty version keeps the stored one.
Result<ExportedPack> PromptPackService::ExportSnapshot(const Context& ctx, std::string_view pack_id,
                                                       std::string_view version) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedPart(pack_id);
  Result<PackModel> row = repository_->GetPack(id);
  if (!row.ok()) {
    // Only a missing record becomes "not found"; other repository errors are passed on as they
    // are.
    if (repository::IsRecordNotFound(row.error()))
      return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
    return row.error();
  }
  Pack pack = PackFromModel(*row);
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleFromStoredPack(ctx, *row));
  PLUVO_TRY(ValidateBundleForExport(bundle));
  // The version is changed in the manifest and in the returned pack, which must agree; the stored
  // row is not touched.
  if (!version.empty()) {
    bundle.manifest.version = std::string(version);
    pack.version = std::string(version);
  }
  PLUVO_ASSIGN_OR_RETURN(std::string data, EncodeBundle(bundle));
  return ExportedPack{.file_name = ReadablePackFileName(bundle.manifest.name, bundle.manifest.id),
                      .data = std::move(data),
                      .pack = std::move(pack)};
}

Result<ExportedPack> PromptPackService::ExportPackSnapshot(const Context& ctx,
                                                           std::string_view pack_id) const {
  return ExportSnapshot(ctx, pack_id, "");
}

Result<ExportedPack> PromptPackService::ExportPackSnapshotAtVersion(
    const Context& ctx, std::string_view pack_id, std::string_view version) const {
  const std::string v = TrimmedPart(version);
  // An empty version must stop here, because ExportSnapshot would take it to mean the stored
  // version. Up to 64 bytes are accepted after trimming.
  if (v.empty() || v.size() > 64) {
    return Errorf("%w: snapshot version is invalid", ErrInvalidPack());
  }
  return ExportSnapshot(ctx, pack_id, v);
}

// Exports a pack under the id it is published as. The order is fixed: the new ids are mapped
// first, then the ancestors are gathered, then the entries are rewritten, and only the finished
// bundle is validated and encoded. Everything happens on copies; the stored pack keeps its ids.
Result<ExportedPack> PromptPackService::ExportPublicationSnapshot(
    const Context& ctx, std::string_view pack_id, std::string_view publication_id,
    std::string_view version, const std::vector<std::string>& extra_derived_ids) const {
  PLUVO_TRY(EnsureReady(ctx));
  // Under a different id the pack must first pass ExportPack, which admits local packs only. Its
  // result is dropped; the call is made for its checks.
  if (publication_id != pack_id) {
    if (Result<ExportedPack> checked = ExportPack(ctx, pack_id); !checked.ok()) {
      return checked.error();
    }
  }
  if (strings::TrimSpace(publication_id).empty() || strings::TrimSpace(version).empty()) {
    return ErrInvalidPack();
  }
  PLUVO_ASSIGN_OR_RETURN(PackModel row, repository_->GetPack(pack_id));
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleFromStoredPack(ctx, row));
  const std::string pub(publication_id);
  // Maps the pack id and each entry id to those under the publication id. It has to be complete
  // before any entry is rewritten, since an entry may refer to one that comes later.
  std::map<std::string, std::string> ids{{row.id, pub}};
  for (const archive::Entry& e : bundle.entries) {
    ids[e.id] = archive::EntryID(pub, e.kind, e.slug);
  }
  std::set<std::string> derived;
  // The bundle built from rows has no list of ancestors, so for an imported pack the list is read
  // from its file. The set removes duplicates and sorts the ids.
  if (row.source == kSourceImported) {
    PLUVO_ASSIGN_OR_RETURN(archive::Bundle installed, BundleForInstalledPack(ctx, row));
    derived.insert(installed.manifest.derived_from_package_ids.begin(),
                   installed.manifest.derived_from_package_ids.end());
  }
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  // The origin of linked content is taken from the resolved rows, because PackEntry does not carry
  // it into the bundle.
  for (const Entry& e : ResolvePackEntryModels(rows, row.id)) {
    if (!e.source_package_id.empty() && e.source_package_id != row.id) {
      derived.insert(e.source_package_id);
    }
  }
  // The publication id is taken out before the extra ids go in, so those are kept just as the
  // caller gave them.
  derived.erase(pub);
  derived.insert(extra_derived_ids.begin(), extra_derived_ids.end());
  for (archive::Entry& e : bundle.entries) {
    // The lookup needs the old id, which the map holds because it was filled from these same
    // entries.
    e.id = ids[e.id];
    e.pack_id = pub;
    if (e.metadata.is_object() && !e.metadata.empty()) {
      e.metadata = RewritePackReferences(std::move(e.metadata), ids);
    }
    if (e.kind == "flow") {
      // Parsing without exceptions gives a discarded value for broken JSON. Such a body stays as
      // it is and meets the flow check in ValidateBundleForExport below.
      nlohmann::json body = nlohmann::json::parse(e.body, nullptr, /*allow_exceptions=*/false);
      if (!body.is_discarded()) e.body = EncodeCompactJSON(RewritePackReferences(body, ids));
    }
  }
  bundle.manifest.id = pub;
  bundle.manifest.version = std::string(version);
  bundle.manifest.derived_from_package_ids.assign(derived.begin(), derived.end());
  PLUVO_TRY(ValidateBundleForExport(bundle));
  PLUVO_ASSIGN_OR_RETURN(std::string data, EncodeBundle(bundle));
  Pack pack = PackFromModel(row);
  pack.id = pub;
  pack.version = std::string(version);
  return ExportedPack{.file_name = ReadablePackFileName(bundle.manifest.name, pub),
                      .data = std::move(data),
                      .pack = std::move(pack)};
}

// Writes the bytes to a new file with a unique name and returns its path; the file stays until
// someone else removes it. With no directory configured it goes to the system's temporary one.
Result<std::string> PromptPackService::PersistNewPack(std::string_view bytes) const {
  std::string dir = pack_files_dir_;
  if (dir.empty()) {
    dir = std::filesystem::temp_directory_path().string();
  } else {
    PLUVO_TRY(MkdirAll(dir, 0700));
  }
  std::string path = filepath::Join(dir, "installed-XXXXXX.qvpack");
  // The 7 is the length of ".qvpack", the suffix that follows the X characters to be replaced.
  UniqueFd fd(::mkstemps(path.data(), 7));
  if (!fd) return SysError("mkstemps", path, errno);
  Error err;
  // The chain stops at the first failure and keeps its error. The close is checked as well, since
  // some file systems report a failed write only then.
  if (::fchmod(fd.get(), 0600) != 0) {
    err = SysError("chmod", path, errno);
  } else if (int code = WriteAll(fd.get(), bytes)) {
    err = SysError("write", path, code);
  } else if (fd.Close() != 0) {
    err = SysError("close", path, errno);
  }
  // A failed file is closed and removed, so no partial pack is left behind.
  if (err) {
    fd.reset();
    ::unlink(path.c_str());
    return err;
  }
  return path;
}

// Rebuilds a pack from the stored rows with its links resolved, so the bundle stands on its own;
// entries that resolve as hidden are not in it. The sorting below makes the result independent of
// the order in which the repository lists the rows.
Result<archive::Bundle> PromptPackService::BundleFromStoredPack(const Context& ctx,
                                                                const PackModel& row) const {
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackCategoryModel> categories, repository_->ListCategories());
  PLUVO_ASSIGN_OR_RETURN(std::vector<PackEntryModel> rows, repository_->ListEntries());
  archive::Bundle bundle;
  bundle.manifest = archive::Manifest{.id = row.id,
                                      .name = row.name,
                                      .version = row.version,
                                      .author = row.author,
                                      .description = row.description};
  for (const PackCategoryModel& c : categories) {
    if (c.pack_id != row.id) continue;
    bundle.categories.push_back({.id = c.id, .label = c.label, .order = c.order});
  }
  std::set<std::string> seen;
  for (const Entry& entry : ResolvePackEntryModels(rows, row.id)) {
    PLUVO_ASSIGN_OR_RETURN(std::vector<archive::ResourceFile> files,
                           EntryResources(ResourceOwner(rows, entry), entry));
    for (archive::ResourceFile& file : files) {
      // Several entries may use the same resource; the first one adds it and the set skips the
      // repeats.
      if (seen.insert(file.resource.id).second) bundle.resources.push_back(std::move(file));
    }
    bundle.entries.push_back(PackEntry(entry));
  }
  std::stable_sort(bundle.resources.begin(), bundle.resources.end(),
                   [](const auto& a, const auto& b) { return a.resource.id < b.resource.id; });
  // Sorted by order, then by id: (2, "a"), (1, "z") and (1, "b") come out as (1, "b"), (1, "z"),
  // (2, "a").
  std::stable_sort(bundle.categories.begin(), bundle.categories.end(),
                   [](const archive::Category& a, const archive::Category& b) {
                     return a.order != b.order ? a.order < b.order : a.id < b.id;
                   });
  // Kinds compare as text, so flows come before prompts and prompts before skills, each group by
  // slug.
  std::stable_sort(bundle.entries.begin(), bundle.entries.end(),
                   [](const archive::Entry& a, const archive::Entry& b) {
                     return a.kind != b.kind ? a.kind < b.kind : a.slug < b.slug;
                   });
  // Copied after the sort, because ManifestJSON writes the manifest's list in the order it finds.
  bundle.manifest.categories = bundle.categories;
  // The reads above take no context, so a cancel is noticed here, before the bundle is handed out.
  PLUVO_TRY(ctx.Err());
  return bundle;
}

Result<ExportedPack> PromptPackService::ExportPack(const Context& ctx,
                                                   std::string_view pack_id) const {
  PLUVO_TRY(EnsureReady(ctx));
  const std::string id = TrimmedPart(pack_id);
  Result<PackModel> row = repository_->GetPack(id);
  if (!row.ok()) return Errorf("%w: %s", ErrPackNotFound(), ClipForMessage(id));
  // The source is normalized before the comparison, so the raw text of the row need not equal the
  // constant.
  if (NormalizePackSource(row->source) != kSourceLocal) {
    return Errorf("%w: only copied local packs can be modified: %s", ErrPackReadOnly(), row->id);
  }
  PLUVO_ASSIGN_OR_RETURN(archive::Bundle bundle, BundleFromStoredPack(ctx, *row));
  PLUVO_TRY(ValidateBundleForExport(bundle));
  PLUVO_ASSIGN_OR_RETURN(std::string data, EncodeBundle(bundle));
  return ExportedPack{.file_name = ReadablePackFileName(bundle.manifest.name, bundle.manifest.id),
                      .data = std::move(data),
                      .pack = PackFromModel(*row)};
}

// Stores pack bytes under the name that SafePackFileName gives and returns the path. With no
// directory configured, each call makes a temporary directory of its own, which is not removed
// here.
Result<std::string> PromptPackService::PersistUploadedPack(
    std::string_view bytes, std::string_view extension, const archive::Manifest& manifest) const {
  std::string dir = pack_files_dir_;
  if (dir.empty()) {
    std::string tmpl = filepath::Join(std::filesystem::temp_directory_path().string(),
                                      "quorvel-prompt-packs-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Errorf("creating prompt pack temp directory: %w", SysError("mkdtemp", tmpl, errno));
    }
    dir = tmpl;
  }
  if (Error err = MkdirAll(dir, 0700)) return Errorf("creating prompt pack directory: %w", err);
  // Written aside and renamed over the final name, so a stored pack file is never half
  // written, whatever stops the write.
  const std::string path =
      filepath::Join(dir, SafePackFileName(manifest.id, manifest.version, extension));
  if (Error err = platform::fsutil::WriteFileAtomic(path, bytes, 0600)) {
    return Errorf("saving prompt pack file: %w", err);
  }
  return path;
}

// Stores a pack from an open descriptor without loading it whole into memory. It needs a
// configured directory and has no temporary fallback.
Result<std::string> PromptPackService::PersistUploadedPackFile(
    int fd, const archive::Manifest& manifest) const {
  if (pack_files_dir_.empty()) {
    return Errorf("%w: pack file storage unavailable", ErrInvalidPack());
  }
  const std::string& dir = pack_files_dir_;
  if (Error err = MkdirAll(dir, 0700)) return Errorf("creating prompt pack directory: %w", err);
  // Copied into a staging file beside the target and renamed over it; a kill midway leaves
  // only a ".upload-" file, which start-up removes.
  std::string staging = filepath::Join(dir, ".upload-XXXXXX");
  UniqueFd out(::mkostemp(staging.data(), O_CLOEXEC));
  if (!out) return Errorf("saving prompt pack file: %w", SysError("mkostemp", staging, errno));
  // Used for each failure once the staging file exists: it closes and removes that file and adds
  // the common message. An exit that skipped it would leave the file behind.
  auto fail = [&](Error err) -> Error {
    out.reset();
    ::unlink(staging.c_str());
    return Errorf("saving prompt pack file: %w", err);
  };
  if (::fchmod(out.get(), 0600) != 0) return fail(SysError("chmod", staging, errno));
  // The kernel copies the file itself where it can, without the bytes passing through here.
  off_t at = 0;
  for (;;) {
    // The call moves the offset it is given, so it gets a copy and at grows only by what was
    // copied. Reading at explicit offsets starts at the beginning of the upload wherever fd
    // stands. The output has no offset, so its own position moves along and later writes go on
    // behind the copied bytes.
    off_t from = at;
    const ssize_t n = ::copy_file_range(fd, &from, out.get(), nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // done, or a file system without it: the loop below goes on from at
    at += n;
  }
  // Finishes from at whatever the kernel did not copy. After a full copy the first pread returns 0
  // and nothing is written; if the kernel copied nothing, the whole file passes through here in
  // blocks of up to 1 MiB.
  std::string block(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SysError("read", "pack upload", errno));
    if (n == 0) break;
    if (int code = WriteAll(out.get(), std::string_view(block.data(), static_cast<size_t>(n)))) {
      return fail(SysError("write", staging, code));
    }
    at += n;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file whose contents were never written.
  if (::fsync(out.get()) != 0) return fail(SysError("fsync", staging, errno));
  if (out.Close() != 0) return fail(SysError("close", staging, errno));
  const std::string path = filepath::Join(dir, SafePackFileName(manifest.id, manifest.version, ""));
  // Both names are in the same directory, so the rename replaces an earlier file in one step: a
  // reader opens either the old pack or the new one.
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    return fail(SysError("rename", staging, errno));
  }
  return path;
}

}  // namespace pluvo::service::promptpacks

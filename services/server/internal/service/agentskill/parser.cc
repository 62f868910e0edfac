// One skill directory: SKILL.md with its front matter, agents/openai.yaml beside it, and the
// bounded readers every file of the inventory goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "packages/base/filepath.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/unique_fd.h"
#include "packages/base/utf8.h"
#include "packages/base/yaml.h"
#include "services/server/internal/service/agentskill/internal.h"

namespace pluvo::service::agentskill {

// Turns one skill directory into a ParsedSkill. ParseSkillDirectory resolves the paths, reads a
// bounded SKILL.md, passes its text to ParseFrontmatter and then merges agents/openai.yaml.
// Problems on the way become issues on the record instead of errors, so a broken skill still
// yields a result. LoadDetailPreview reads SKILL.md again for a record that already exists. Both
// file readers go through ReadUpTo, whose one byte past the limit tells an oversized file from one
// that just fits.
const Error& ErrFileExceedsLimit() {
  static const Error err = Sentinel("file exceeds read limit", ErrorKind::kInvalidInput);
  return err;
}
// Both callers of ReadFilePreview report this as skill_file_unreadable, as they do every error
// other than a missing file.
const Error& ErrFileNotRegular() {
  static const Error err = Sentinel("file is not regular", ErrorKind::kInvalidInput);
  return err;
}

namespace {

// Reads at most limit + 1 bytes of fd.
Result<std::string> ReadUpTo(int fd, size_t limit, std::string_view what) {
  std::string out;
  out.resize(limit + 1);
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
  // or the file ends.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the same read is tried again.
      if (errno == EINTR) continue;
      return Errorf("%s: %w", what, SysError("read", "", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

// Gives the whole file or an error, not a shortened text. A symlink at the path is followed here,
// unlike in ReadFilePreview.
Result<std::string> ReadCappedFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SysError("open", path, errno);
  PLUVO_ASSIGN_OR_RETURN(std::string data, ReadUpTo(fd.get(), limit, "reading bounded file"));
  if (data.size() > limit) return ErrFileExceedsLimit();
  return data;
}

// Gives at most the first limit bytes and whether more followed. The cut counts bytes, so it can
// fall inside a multi-byte character.
Result<std::pair<std::string, bool>> ReadFilePreview(const std::string& path, size_t limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysError("lstat", path, errno);
  // lstat looks at the link itself, so a symlink is refused here along with directories and fifos.
  // The check comes before the open because opening a fifo for reading could block.
  if (!S_ISREG(st.st_mode)) return ErrFileNotRegular();
  // O_NOFOLLOW makes the open fail if the path has become a symlink since the lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return SysError("open", path, errno);
  PLUVO_ASSIGN_OR_RETURN(std::string data, ReadUpTo(fd.get(), limit, "reading bounded preview"));
  const bool cut = data.size() > limit;
  if (cut) data.resize(limit);
  return std::make_pair(std::move(data), cut);
}

// Follows links, so a link to a directory counts; a path that cannot be examined counts as no
// directory.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Collapses every run of whitespace to one blank and drops it at both ends: "  a   b " becomes "a
// b".
std::string SingleLine(std::string_view text) {
  return strings::JoinStrings(strings::Fields(text), " ");
}

namespace {

// A missing key gives empty text rather than an error, so callers cannot tell it from a key
// written with an empty string.
Result<std::string> StringAt(const yaml::Node& map, std::string_view key) {
  const yaml::Node* node = map.Find(key);
  if (node == nullptr) return std::string();
  return yaml::DecodeString(*node);
}

// Fails when the root is not a mapping, such as a list, or when either value does not decode as a
// string. Other keys are ignored.
Result<Frontmatter> DecodeFrontmatter(std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(yaml::Node root, yaml::Parse(text));
  PLUVO_TRY(yaml::ExpectMapping(root, "skillFrontmatter"));
  Frontmatter out;
  PLUVO_ASSIGN_OR_RETURN(out.name, StringAt(root, "name"));
  PLUVO_ASSIGN_OR_RETURN(out.description, StringAt(root, "description"));
  return out;
}

// The scalar and the comment of a value: a "#" that starts the value or follows a blank or a
// tab starts the comment.
std::pair<std::string, std::string> SplitYAMLInlineComment(std::string_view value) {
  // For "a#b # c" the first "#" follows a letter and is passed over, and the second splits the
  // value into "a#b" and "# c". Quotes are not considered, but a value that opens with one keeps
  // it as its first character, and the caller then leaves that line alone.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '#') continue;
    if (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t') {
      return {Trimmed(value.substr(0, i)), Trimmed(value.substr(i))};
    }
  }
  return {Trimmed(value), ""};
}

}  // namespace

// Works line by line and splits at the first colon: "description: Use: when needed # note" becomes
// "description: "Use: when needed" # note". When no line needs a repair the text comes back
// unchanged, which ParseFrontmatter takes as a sign that a second decode is pointless.
std::string RepairUnquotedColonScalars(std::string_view text) {
  std::vector<std::string> lines = strings::Split(text, "\n");
  bool changed = false;
  for (std::string& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Trimmed(std::string_view(line).substr(0, colon));
    const std::string value = Trimmed(std::string_view(line).substr(colon + 1));
    // A leading "-" marks a list item, whose colon belongs to a nested mapping, and an empty value
    // may open a nested block. Quoting either would change the structure.
    if (key.empty() || key[0] == '-' || value.empty()) continue;
    auto [scalar, comment] = SplitYAMLInlineComment(value);
    if (scalar.empty()) continue;
    const char first = scalar[0];
    // Already quoted, or the header of a block scalar whose text is on the following lines.
    if (first == '"' || first == '\'' || first == '|' || first == '>') continue;
    // A plain scalar may not contain ": ", "[" and "{" open a collection, and "@" and "`" are
    // reserved as first characters. Anything else, such as "a:b", is left as written.
    if (!strings::Contains(scalar, ": ") && first != '[' && first != '{' && first != '@' &&
        first != '`') {
      continue;
    }
    // Takes the start from the line and not from the trimmed key, so the indentation that gives
    // YAML its nesting survives.
    std::string repaired = line.substr(0, colon + 1) + " " + Sprintf("%q", scalar);
    if (!comment.empty()) repaired += " " + comment;
    line = std::move(repaired);
    changed = true;
  }
  if (!changed) return std::string(text);
  return strings::JoinStrings(lines, "\n");
}

// Returns the front matter, or an issue code with its message. The text is decoded as written
// first and repaired only if that fails, so a block that already decodes is not altered.
std::variant<Frontmatter, std::pair<std::string, std::string>> ParseFrontmatter(
    std::string_view input) {
  std::string text(input);
  // The byte order mark has to go before the delimiter test, since TrimSpace is not relied on to
  // remove it and the first line must equal "---".
  if (strings::HasPrefix(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  text = strings::ReplaceAll(text, "\r\n", "\n");
  std::vector<std::string> lines = strings::Split(text, "\n");
  if (lines.empty() || strings::TrimSpace(lines[0]) != "---") {
    return std::make_pair(std::string("frontmatter_missing"),
                          std::string("SKILL.md 缺少 YAML frontmatter 起止分隔符。"));
  }
  size_t close = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (strings::TrimSpace(lines[i]) == "---") {
      close = i;
      break;
    }
  }
  if (close == 0) {
    return std::make_pair(std::string("frontmatter_missing"),
                          std::string("SKILL.md 缺少 YAML frontmatter 结束分隔符。"));
  }
  // Since close is at least 1 the range is valid; two delimiters in a row give an empty block.
  std::vector<std::string> inner(lines.begin() + 1, lines.begin() + static_cast<long>(close));
  const std::string block = strings::JoinStrings(inner, "\n");
  Result<Frontmatter> decoded = DecodeFrontmatter(block);
  if (decoded.ok()) return *decoded;
  const std::string repaired = RepairUnquotedColonScalars(block);
  if (repaired != block) {
    decoded = DecodeFrontmatter(repaired);
    if (decoded.ok()) return *decoded;
  }
  return std::make_pair(std::string("frontmatter_invalid"),
                        std::string("SKILL.md frontmatter 不是有效的 YAML。"));
}

namespace {

// Matches exact spellings without trimming: "CODEX" gives "pi", while "codex" and " pi" are
// errors. One unsupported product makes the whole metadata file invalid.
Result<std::string> NormalizedProduct(const std::string& written) {
  if (written == "pi" || written == "CODEX") return std::string("pi");
  if (written == "ATLAS" || written == "atlas") return std::string("atlas");
  if (written == "CHATGPT" || written == "chatgpt") return std::string("chatgpt");
  return Errorf("unsupported product %q", written);
}

// Filled completely before anything is copied to the skill, so a file that fails halfway leaves no
// partial values in the summary.
struct OpenAIMetadata {
  std::string display_name, short_description, default_prompt;
  // Stays unset when the key is absent or null, which keeps "not stated" apart from an explicit
  // false.
  std::optional<bool> allow_implicit_invocation;
  std::vector<std::string> products;
  std::vector<ToolDependency> tools;
};

// Each section is optional and leaves its defaults when absent, but the first value of the wrong
// type ends the decode with an error.
Result<OpenAIMetadata> DecodeOpenAIMetadata(std::string_view text) {
  PLUVO_ASSIGN_OR_RETURN(yaml::Node root, yaml::Parse(text));
  PLUVO_TRY(yaml::ExpectMapping(root, "openAIMetadata"));
  OpenAIMetadata out;
  if (const yaml::Node* iface = root.Find("interface")) {
    PLUVO_TRY(yaml::ExpectMapping(*iface, "interface"));
    PLUVO_ASSIGN_OR_RETURN(out.display_name, StringAt(*iface, "display_name"));
    PLUVO_ASSIGN_OR_RETURN(out.short_description, StringAt(*iface, "short_description"));
    PLUVO_ASSIGN_OR_RETURN(out.default_prompt, StringAt(*iface, "default_prompt"));
  }
  if (const yaml::Node* policy = root.Find("policy")) {
    PLUVO_TRY(yaml::ExpectMapping(*policy, "policy"));
    if (const yaml::Node* allow = policy->Find("allow_implicit_invocation");
        allow != nullptr && allow->kind != yaml::NodeKind::kNull) {
      PLUVO_ASSIGN_OR_RETURN(bool value, yaml::DecodeBool(*allow));
      out.allow_implicit_invocation = value;
    }
    if (const yaml::Node* products = policy->Find("products");
        products != nullptr && products->kind != yaml::NodeKind::kNull) {
      PLUVO_ASSIGN_OR_RETURN(std::vector<std::string> written, yaml::DecodeStringList(*products));
      for (const std::string& p : written) {
        PLUVO_ASSIGN_OR_RETURN(std::string normalized, NormalizedProduct(p));
        out.products.push_back(std::move(normalized));
      }
    }
  }
  if (const yaml::Node* deps = root.Find("dependencies")) {
    PLUVO_TRY(yaml::ExpectMapping(*deps, "dependencies"));
    if (const yaml::Node* tools = deps->Find("tools");
        tools != nullptr && tools->kind != yaml::NodeKind::kNull) {
      if (tools->kind != yaml::NodeKind::kSequence) return yaml::TypeError(*tools, "[]tool");
      for (const yaml::Node& item : tools->items) {
        PLUVO_TRY(yaml::ExpectMapping(item, "ToolDependency"));
        ToolDependency dep;
        PLUVO_ASSIGN_OR_RETURN(dep.type, StringAt(item, "type"));
        PLUVO_ASSIGN_OR_RETURN(dep.value, StringAt(item, "value"));
        PLUVO_ASSIGN_OR_RETURN(dep.description, StringAt(item, "description"));
        PLUVO_ASSIGN_OR_RETURN(dep.transport, StringAt(item, "transport"));
        PLUVO_ASSIGN_OR_RETURN(dep.url, StringAt(item, "url"));
        for (std::string* f : {&dep.type, &dep.value, &dep.description, &dep.transport, &dep.url}) {
          *f = Trimmed(*f);
        }
        out.tools.push_back(std::move(dep));
      }
    }
  }
  return out;
}

// Adds to a skill whose front matter has already been read. Failures here only append an issue;
// they do not touch the valid flag.
void ParseOptionalMetadata(const std::string& directory, std::string_view display_directory,
                           ParsedSkill* skill) {
  const std::string display = JoinDisplayPath(display_directory, {"agents", "openai.yaml"});
  const std::string& source = skill->summary.source;
  Result<std::string> data =
      ReadCappedFile(filepath::Join(directory, "agents", "openai.yaml"), kMetadataFileLimit);
  if (!data.ok()) {
    // The file is optional, so its absence is no issue.
    if (IsNotExist(data.error())) return;
    if (Is(data.error(), ErrFileExceedsLimit())) {
      skill->issues.push_back(MakeIssue("metadata_file_too_large",
                                        "agents/openai.yaml 超过 64 KiB 限制。", source, display));
    } else {
      skill->issues.push_back(
          MakeIssue("metadata_unreadable", "无法读取 agents/openai.yaml。", source, display));
    }
    return;
  }
  Result<OpenAIMetadata> meta = DecodeOpenAIMetadata(*data);
  if (!meta.ok()) {
    skill->issues.push_back(
        MakeIssue("metadata_invalid", "agents/openai.yaml 不是有效的 metadata。", source, display));
    return;
  }
  SkillSummary& s = skill->summary;
  // A blank display name does not replace what the summary holds, whereas the fields below are
  // assigned even when empty.
  if (!strings::TrimSpace(meta->display_name).empty()) s.display_name = Trimmed(meta->display_name);
  s.short_description = Trimmed(meta->short_description);
  s.default_prompt = Trimmed(meta->default_prompt);
  s.allow_implicit_invocation = meta->allow_implicit_invocation;
  s.products = std::move(meta->products);
  skill->dependencies = std::move(meta->tools);
}

}  // namespace

// The valid flag is set only at the very end, so each early return hands back a record that is not
// marked valid but carries its paths and issues. The metadata is read only once the front matter
// has parsed.
ParsedSkill ParseSkillDirectory(std::string_view source, std::string_view directory_in,
                                std::string_view display_directory) {
  const std::string directory = filepath::Clean(directory_in);
  const std::string skill_file = filepath::Join(directory, "SKILL.md");
  const std::string display = JoinDisplayPath(display_directory, {"SKILL.md"});
  ParsedSkill out;
  SkillSummary& s = out.summary;
  s.source = std::string(source);
  s.display_path = display;
  out.absolute_path = skill_file;
  s.linked = IsSymlink(directory);
  // When SKILL.md cannot be resolved, for instance because it is missing, resolved_path stays
  // empty and parsing goes on.
  if (Result<std::string> resolved = filepath::EvalSymlinks(skill_file); resolved.ok()) {
    if (Result<std::string> abs = filepath::Abs(*resolved); abs.ok()) {
      out.resolved_path = filepath::Clean(*abs);
    }
  }
  s.has_scripts = IsDirectory(filepath::Join(directory, "scripts"));
  s.has_references = IsDirectory(filepath::Join(directory, "references"));
  s.has_assets = IsDirectory(filepath::Join(directory, "assets"));

  // The skill directory itself may be a link, but SKILL.md may not, because the reader refuses a
  // link only in the last path component.
  Result<std::pair<std::string, bool>> read = ReadFilePreview(skill_file, kSkillFileLimit);
  if (!read.ok()) {
    if (IsNotExist(read.error())) {
      out.issues.push_back(
          MakeIssue("skill_file_missing", "候选目录缺少 SKILL.md。", source, display));
    } else {
      out.issues.push_back(
          MakeIssue("skill_file_unreadable", "无法读取 SKILL.md。", source, display));
    }
    return out;
  }
  const auto& [bytes, cut] = *read;
  // An oversized file loses only its preview. The front matter is still parsed from the bytes that
  // were kept, so the skill can be valid.
  if (cut) {
    out.issues.push_back(MakeIssue("preview_unavailable",
                                   "SKILL.md 超过 256 KiB，未加载原始内容预览。", source, display));
  } else {
    out.raw = bytes;
    out.preview = true;
  }
  auto front = ParseFrontmatter(bytes);
  if (auto* problem = std::get_if<std::pair<std::string, std::string>>(&front)) {
    out.issues.push_back(MakeIssue(problem->first, problem->second, source, display));
    return out;
  }
  const Frontmatter& fm = std::get<Frontmatter>(front);
  s.name = SingleLine(fm.name);
  s.description = SingleLine(fm.description);
  // The fallback is the name of the directory the resolved file lies in: a link "also" to "/h/bar"
  // resolves to "/h/bar/SKILL.md" and yields "bar".
  if (s.name.empty()) {
    s.name =
        filepath::Base(out.resolved_path.empty() ? directory : filepath::Dir(out.resolved_path));
    out.issues.push_back(MakeIssue(
        "name_required", "SKILL.md frontmatter 缺少 name，已使用目录名。", source, display));
  }
  // Counts code points, not bytes, so 64 Chinese characters pass although they take 192 bytes in
  // UTF-8.
  const bool name_ok = utf8::CountRunes(s.name) <= 64;
  if (!name_ok) {
    out.issues.push_back(MakeIssue("name_invalid", "Skill 名称超过 64 个字符。", source, display));
  }
  if (s.description.empty()) {
    out.issues.push_back(MakeIssue("description_required",
                                   "SKILL.md frontmatter 缺少 description。", source, display));
  }
  // Runs even when the name is too long or the description is missing, so all these issues are
  // reported together.
  ParseOptionalMetadata(directory, display_directory, &out);
  s.dependency_count = static_cast<int>(out.dependencies.size());
  // A name taken from the directory is good enough, and metadata issues do not matter here.
  if (!s.description.empty() && name_ok) {
    s.valid = true;
    s.syntax_validity = "valid";
  }
  return out;
}

// Returns the raw text, whether a preview is available, and the issues of the record plus those
// found now. The file is read afresh, so the outcome can differ from the earlier parse.
std::tuple<std::string, bool, std::vector<Issue>> LoadDetailPreview(const InventoryRecord& record) {
  std::vector<Issue> issues = record.skill.issues;
  const std::string& source = record.skill.summary.source;
  const std::string& display = record.skill.summary.display_path;
  auto add = [&](const char* code, const char* message) {
    // The earlier parse may have recorded the same problem already. Code, source and display path
    // decide whether it is a duplicate; the message does not.
    for (const Issue& i : issues) {
      if (i.code == code && i.source == source && i.display_path == display) return;
    }
    issues.push_back(MakeIssue(code, message, source, display));
  };
  Result<std::pair<std::string, bool>> read =
      ReadFilePreview(record.skill.absolute_path, kSkillFileLimit);
  if (!read.ok()) {
    if (IsNotExist(read.error())) {
      add("skill_file_missing", "候选目录缺少 SKILL.md。");
    } else {
      add("skill_file_unreadable", "无法读取 SKILL.md。");
    }
    return {"", false, std::move(issues)};
  }
  if (read->second) {
    add("preview_unavailable", "SKILL.md 超过 256 KiB，未加载原始内容预览。");
    return {"", false, std::move(issues)};
  }
  return {std::move(read->first), true, std::move(issues)};
}

}  // namespace pluvo::service::agentskill

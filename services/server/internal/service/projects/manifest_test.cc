// project.media.json on a real directory: reading, normalising, the two write forms, and
// the layout of a new database-backed project. A manifest that cannot be read is never
// overwritten.
#include "services/server/internal/service/projects/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "packages/base/confined_root.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::projects {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string ReadManifestText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories, so a test can start from a path whose directory is not there. An
// existing file is truncated in place and keeps its mode.
void WriteManifestText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The inode changes when another file takes the path, and the modification time when the file is
// written in place. Equal stamps thus show that nothing was written, which equal text cannot when
// the same bytes are written again.
struct FileStamp {
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  unsigned mode = 0;
  bool operator==(const FileStamp&) const = default;
};

// Uses lstat, so a symbolic link is stamped itself and not its target. A missing file gives the
// all-zero stamp.
FileStamp Stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_mode & 07777u};
}

// The values carry blanks so that trimming shows in the result: the id " night market " has to
// come out as "night-market". The project directory stays unset; the layout tests fill it in
// through At.
Project Record(std::string id = " night market ") {
  Project project;
  project.id = std::move(id);
  project.name = "  Night Market ";
  project.description = " 夜市 ";
  project.storage_mode = "document-db-v1";
  project.created_at = " 2024-05-01T00:00:00Z ";
  return project;
}

// Gives each test its own temporary directory. The manifest path lies in a subdirectory "p" that
// SetUp does not create, so a test can tell whether the code under test makes it.
class ManifestTest : public ::testing::Test {
 protected:
  // The umask is fixed because it is taken off the mode of new directories: with 022, a requested
  // 0755 stays 0755, while 077 would leave 0700 and fail the mode checks.
  void SetUp() override {
    ::umask(022);
    std::string tmpl = (fs::temp_directory_path() / "manifest-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so tmpl holds the real name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The system's temporary directory may itself be reached through a symbolic link. Resolving it
    // leaves only the links a test makes.
    dir_ = fs::canonical(tmpl).string();
    path_ = dir_ + "/p/project.media.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

// Record() written out by WriteProjectManifestFile. "overview" is written even when it has nothing
// inside, while "promptPacks" is left out when absent. Several tests also use this text as an
// input file.
constexpr char kNormalized[] =
    "{\n"
    "\t\"schemaVersion\": 2,\n"
    "\t\"projectId\": \"night-market\",\n"
    "\t\"name\": \"Night Market\",\n"
    "\t\"description\": \"夜市\",\n"
    "\t\"overview\": {},\n"
    "\t\"createdAt\": \"2024-05-01T00:00:00Z\"\n"
    "}\n";

TEST_F(ManifestTest, EnsureWritesAMissingManifest) {
  // Neither the file nor its directory exists yet, so this takes the not-exist path and has to
  // create both.
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  EXPECT_EQ(ReadManifestText(path_), kNormalized);
  EXPECT_EQ(Stamp(path_).mode, 0600u);  // as every later rewrite leaves it
  EXPECT_EQ(Stamp(dir_ + "/p").mode, 0755u);

  auto read = ReadProjectManifestFile(path_);
  PLUVO_ASSERT_OK(read);
  EXPECT_EQ(read->project_id, "night-market");
  EXPECT_FALSE(read->overview.category_defaults.has_value());
  EXPECT_FALSE(read->prompt_packs.has_value());
}

TEST_F(ManifestTest, EnsureLeavesANormalisedManifestUntouched) {
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  FileStamp first = Stamp(path_);
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  // The text would be the same after a needless rewrite; only the stamp shows that the second call
  // stopped at the comparison.
  EXPECT_EQ(Stamp(path_), first);
  EXPECT_EQ(ReadManifestText(path_), kNormalized);

  // Someone else's spelling of the same content, with a key this build does not know, is
  // not rewritten either: the key survives.
  const std::string foreign =
      R"({"createdAt":"2024-05-01T00:00:00Z","schemaVersion":2,"projectId":"night-market",)"
      R"("name":"Night Market","description":"夜市","overview":{"categoryDefaults":{"scene":"a"}},)"
      R"("promptPacks":{"mode":"custom","enabledPackIds":["p1"]},"extra":{"keep":true}})";
  WriteManifestText(path_, foreign);
  FileStamp before = Stamp(path_);
  // Every known value here is already trimmed and the selection has its list, so the decoded
  // manifest equals its normalised form despite the other key order and the compact spelling.
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  EXPECT_EQ(ReadManifestText(path_), foreign);
  EXPECT_EQ(Stamp(path_), before);
}

TEST_F(ManifestTest, EnsureRewritesWhatIsNotNormalised) {
  // The empty categoryDefaults map is what forces the rewrite: it is read as present and
  // normalised to absent. The unknown key alone would not, since decoding drops it before the
  // comparison.
  WriteManifestText(path_, R"({"schemaVersion":2,"projectId":"night-market","name":"Night Market",)"
                           R"("description":"夜市","overview":{"categoryDefaults":{}},)"
                           R"("createdAt":"2024-05-01T00:00:00Z","extra":1})");
  ::chmod(path_.c_str(), 0640);
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  EXPECT_EQ(ReadManifestText(path_), kNormalized);  // the empty map and the unknown key are gone
  EXPECT_EQ(Stamp(path_).mode, 0600u);              // whatever mode the file had before
}

TEST_F(ManifestTest, NormalisationRules) {
  // Built in memory, because a file with schema version 1 would be refused by the reader and never
  // reach normalisation.
  ProjectManifestFile file;
  file.schema_version = 1;
  file.project_id = " from-file ";
  file.name = " File Name ";
  file.description = " File description ";
  file.created_at = "  ";
  // One entry of four survives: " scene " is trimmed to "scene" with value "a", while "style", the
  // blank value and the blank key are dropped.
  file.overview.category_defaults = std::map<std::string, std::string>{
      {"style", "x"}, {" scene ", " a "}, {"prop", " "}, {"", "orphan"}};
  // The ids " a ", "b", "a", "" become "a", "b": trimmed, the repeat and the blank dropped, the
  // first occurrence setting the order.
  file.prompt_packs =
      ProjectManifestPromptPackFile{" custom ", std::vector<std::string>{" a ", "b", "a", ""}};

  Project record;
  record.id = "***";  // cleans to nothing: the file's id stands
  record.name = "   ";
  record.created_at = "2024-01-01T00:00:00Z";
  ProjectManifestFile out = NormalizeProjectManifestFile(file, record);
  EXPECT_EQ(out.schema_version, 2);
  EXPECT_EQ(out.project_id, "from-file");
  EXPECT_EQ(out.name, "File Name");
  EXPECT_EQ(out.description, "File description");
  // The file's creation time is only blanks, so the record's is taken.
  EXPECT_EQ(out.created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(out.overview.category_defaults,
            (std::optional<std::map<std::string, std::string>>{{{"scene", "a"}}}));
  ASSERT_TRUE(out.prompt_packs.has_value());
  EXPECT_EQ(out.prompt_packs->mode, "custom");
  EXPECT_EQ(out.prompt_packs->enabled_pack_ids, (std::vector<std::string>{"a", "b"}));

  // The record wins where it has a value; the file's creation time wins over the record's.
  file.created_at = "2023-01-01T00:00:00Z";
  ProjectManifestFile from_record = NormalizeProjectManifestFile(file, Record());
  EXPECT_EQ(from_record.project_id, "night-market");
  EXPECT_EQ(from_record.name, "Night Market");
  EXPECT_EQ(from_record.created_at, "2023-01-01T00:00:00Z");

  // Only "custom" keeps a selection; defaults that keep nothing are absent, not empty.
  for (const char* mode : {"inherit", "", "Custom"}) {
    // Only the mode changes from round to round; the ids stay in the selection and have to vanish
    // together with it.
    file.prompt_packs->mode = mode;
    EXPECT_FALSE(NormalizeProjectManifestFile(file, record).prompt_packs.has_value()) << mode;
  }
  file.prompt_packs = ProjectManifestPromptPackFile{"custom", std::nullopt};
  // An absent list would not compare equal to an empty vector, so this also checks that the list
  // is present.
  EXPECT_EQ(NormalizeProjectManifestFile(file, record).prompt_packs->enabled_pack_ids,
            std::vector<std::string>{});
  file.overview.category_defaults = std::map<std::string, std::string>{{"style", "x"}};
  EXPECT_FALSE(NormalizeProjectManifestFile(file, record).overview.category_defaults);

  // Keys that trim alike: the one written without blanks wins.
  file.overview.category_defaults =
      std::map<std::string, std::string>{{" scene", "padded"}, {"scene", "exact"}};
  EXPECT_EQ(NormalizeProjectManifestFile(file, record).overview.category_defaults->at("scene"),
            "exact");
}

TEST_F(ManifestTest, UnreadableManifestsAreReportedAndLeftInPlace) {
  // The prefix tells at which step a case fails: "decoding" for broken JSON or a wrong type,
  // "unsupported" for the schema check, "reading" for the size limit, where 5 << 20 = 5242880
  // bytes exceed 4194304.
  const struct {
    std::string name, content, message_prefix;
  } cases[] = {
      {"truncated", R"({"schemaVersion":2,"projectId":"night-mar)",
       "decoding project.media.json: "},
      {"not json", "schema: 2\n", "decoding project.media.json: "},
      {"trailing data", R"({"schemaVersion":2} {})", "decoding project.media.json: "},
      {"old schema", R"({"schemaVersion":1,"projectId":"night-market"})",
       "unsupported project schema version 1; create a new project with this release"},
      {"no schema", R"({"projectId":"night-market"})", "unsupported project schema version 0"},
      {"wrong type", R"({"schemaVersion":"2"})", "decoding project.media.json: "},
      {"far too large", R"({"schemaVersion":2,"name":")" + std::string(5 << 20, 'x') + "\"}",
       "reading project.media.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteManifestText(path_, c.content);
    FileStamp before = Stamp(path_);
    const std::string dir = dir_ + "/p";

    Error ensure = EnsureProjectManifestFile(path_, Record());
    EXPECT_TRUE(strings::HasPrefix(ensure.Message(), c.message_prefix)) << ensure.Message();
    // Not-exist is the one read error that EnsureProjectManifestFile answers by writing, so a
    // damaged file must not look like it.
    EXPECT_FALSE(IsNotExist(ensure));
    Error metadata = WriteProjectMetadata(dir, "New", "");
    EXPECT_TRUE(strings::HasPrefix(metadata.Message(), c.message_prefix)) << metadata.Message();
    EXPECT_TRUE(
        strings::HasPrefix(ReadProjectManifestFile(path_).error().Message(), c.message_prefix));

    EXPECT_EQ(ReadManifestText(path_), c.content);
    EXPECT_EQ(Stamp(path_), before);
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "project.media.json");
  }
}

TEST_F(ManifestTest, LinkedManifestIsRefusedNotFollowed) {
  const std::string outside = dir_ + "/outside.json";
  WriteManifestText(outside, R"({"schemaVersion":2,"projectId":"x"})");
  fs::create_directories(dir_ + "/p");
  // The target is a valid manifest, so following the link would succeed; an error can only come
  // from the link itself.
  fs::create_symlink(outside, path_);
  Error err = EnsureProjectManifestFile(path_, Record());
  EXPECT_TRUE(strings::HasPrefix(err.Message(), "reading project.media.json: ")) << err.Message();
  // An Error converts to true when it holds an error, so this expects the rename to fail.
  EXPECT_TRUE(WriteProjectMetadata(dir_ + "/p", "New", ""));
  EXPECT_EQ(ReadManifestText(outside), R"({"schemaVersion":2,"projectId":"x"})");
  // A writer that renames a new file over the path would leave the target alone but replace the
  // link, so both are checked.
  EXPECT_TRUE(fs::is_symlink(path_));
}

// Start-up reads manifests through the directory it already holds open; what it learns
// must be what a read by path answers.
TEST_F(ManifestTest, ReadingThroughAnOpenDirectoryAnswersAsByPath) {
  const std::string dir = dir_ + "/p";
  const std::string outside = dir_ + "/outside.json";
  WriteManifestText(outside, kNormalized);
  // Each case holds a function and not a state made up front, because the directory is wiped at
  // the start of every round.
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"normalised", [&] { WriteManifestText(path_, kNormalized); }},
      {"missing", [&] { fs::create_directories(dir); }},
      {"truncated", [&] { WriteManifestText(path_, R"({"schemaVersion":2,"projectId":"night)"); }},
      {"old schema", [&] { WriteManifestText(path_, R"({"schemaVersion":1})"); }},
      {"too large", [&] { WriteManifestText(path_, std::string(5 << 20, ' ')); }},
      {"a directory", [&] { fs::create_directories(path_); }},
      {"a link",
       [&] {
         fs::create_directories(dir);
         fs::create_symlink(outside, path_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the directory one case leaves at the manifest path would stop the next from
    // creating its link there.
    fs::remove_all(dir);
    c.make();
    // Opened only after the case is set up, since remove_all has just deleted the directory of the
    // round before.
    Result<ConfinedRoot> root = ConfinedRoot::Open(dir);
    PLUVO_ASSERT_OK(root);
    Result<ProjectManifestFile> by_path = ReadProjectManifestFile(path_);
    Result<ProjectManifestFile> in_dir = ReadProjectManifestFileIn(*root);
    ASSERT_EQ(in_dir.ok(), by_path.ok());
    if (by_path.ok()) {
      // The encoded text covers each field of the format and shows both sides when the comparison
      // fails.
      EXPECT_EQ(json::MarshalChecked(*in_dir).value(), json::MarshalChecked(*by_path).value());
    } else {
      EXPECT_EQ(in_dir.error().Message(), by_path.error().Message());
      // Equal messages do not prove that the wrapped cause survived, and callers decide by
      // IsNotExist.
      EXPECT_EQ(IsNotExist(in_dir.error()), IsNotExist(by_path.error()));
    }
  }
}

TEST_F(ManifestTest, WriteProjectMetadataKeepsEveryOtherField) {
  WriteManifestText(
      path_, R"({"schemaVersion":2,"projectId":"keep-id","name":"Old","description":"Old desc",)"
             R"("overview":{"categoryDefaults":{"scene":"夜景","prop":"灯笼"}},)"
             R"("promptPacks":{"mode":"custom","enabledPackIds":["b","a"]},)"
             R"("createdAt":"2023-03-03T00:00:00Z","unknown":"dropped"})");
  // The name must keep its blanks, and the empty description must replace the old one;
  // NormalizeProjectManifestFile would trim the first and fall back on the second.
  PLUVO_ASSERT_OK(WriteProjectMetadata(dir_ + "/p", " New <name> ", ""));
  // The category keys come out sorted, "prop" before "scene", because they are held in a std::map,
  // while the pack ids keep their order "b", "a". The angle brackets are written as escapes, and
  // the unknown key is gone.
  EXPECT_EQ(ReadManifestText(path_),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"projectId\": \"keep-id\",\n"
            "  \"name\": \" New \\u003cname\\u003e \",\n"
            "  \"description\": \"\",\n"
            "  \"overview\": {\n"
            "    \"categoryDefaults\": {\n"
            "      \"prop\": \"灯笼\",\n"
            "      \"scene\": \"夜景\"\n"
            "    }\n"
            "  },\n"
            "  \"promptPacks\": {\n"
            "    \"mode\": \"custom\",\n"
            "    \"enabledPackIds\": [\n"
            "      \"b\",\n"
            "      \"a\"\n"
            "    ]\n"
            "  },\n"
            "  \"createdAt\": \"2023-03-03T00:00:00Z\"\n"
            "}\n");
  EXPECT_EQ(Stamp(path_).mode, 0600u);
  for (const auto& entry : fs::directory_iterator(dir_ + "/p")) {
    EXPECT_EQ(entry.path().filename(), "project.media.json");  // no temporary file left
  }

  // A selection read without its list writes the list.
  WriteManifestText(path_, R"({"schemaVersion":2,"promptPacks":{"mode":"custom"},"overview":{}})");
  // This manifest has no id or creation time, which a rename accepts: reading insists on the
  // schema version only.
  PLUVO_ASSERT_OK(WriteProjectMetadata(dir_ + "/p", "N", "D"));
  EXPECT_TRUE(strings::Contains(ReadManifestText(path_), "\"enabledPackIds\": []"));
}

TEST_F(ManifestTest, WriteProjectMetadataNeedsAnExistingManifest) {
  fs::create_directories(dir_ + "/p");
  Error err = WriteProjectMetadata(dir_ + "/p", "New", "");
  EXPECT_TRUE(strings::HasPrefix(err.Message(), "reading project.media.json: ")) << err.Message();
  // A rename passes not-exist on to its caller, where EnsureProjectManifestFile would have written
  // a new file.
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_FALSE(fs::exists(path_));
  // The directory itself is missing here; the error is of the same kind and the directory is not
  // made.
  EXPECT_TRUE(IsNotExist(WriteProjectMetadata(dir_ + "/missing", "New", "")));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// Every writer refuses a manifest its reader would refuse for its size, and writes
// nothing: not the file, not the directory of a new project.
TEST_F(ManifestTest, WritersRefuseWhatTheReaderWouldRefuse) {
  // 4194304 + 524288 = 4718592 bytes, so this one string is over the limit before any key or
  // indentation is added.
  const std::string huge((4 << 20) + (1 << 19), 'n');
  const std::string workspace = dir_ + "/workspace";
  Project big = Record("big");
  big.name = huge;
  big.project_dir = workspace + "/projects/big";
  Error layout = CreateDatabaseProjectLayout(workspace, big);
  EXPECT_TRUE(Is(layout, ErrProjectManifestTooLarge)) << layout.Message();
  // Holds only because the size is checked before the directory is created.
  EXPECT_FALSE(fs::exists(big.project_dir));

  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  const FileStamp before = Stamp(path_);
  ProjectManifestFile manifest = *ReadProjectManifestFile(path_);
  manifest.overview.category_defaults = std::map<std::string, std::string>{{"scene", huge}};
  // All four calls run while the array is being built. The loop looks at their errors, and the
  // stamp and text after it answer for all four at once.
  const struct {
    std::string name;
    Error err;
  } cases[] = {
      {"rename", WriteProjectMetadata(dir_ + "/p", huge, "")},
      {"rename check", CheckProjectMetadata(dir_ + "/p", "short", huge)},
      {"ensure", EnsureProjectManifestFile(path_, big)},
      {"configuration", WriteProjectManifestFile(path_, manifest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(c.err, ErrProjectManifestTooLarge)) << c.err.Message();
    EXPECT_EQ(c.err.Kind(), ErrorKind::kInvalidInput);
  }
  EXPECT_EQ(Stamp(path_), before);
  EXPECT_EQ(ReadManifestText(path_), kNormalized);

  // Just below the limit is written and reads back.
  const std::string fits((4 << 20) - 4096, 'n');
  // The name takes 4190208 bytes, which leaves 4096 for the keys, the other values and the
  // indentation.
  PLUVO_ASSERT_OK(WriteProjectMetadata(dir_ + "/p", fits, ""));
  auto back = ReadProjectManifestFile(path_);
  PLUVO_ASSERT_OK(back);
  EXPECT_EQ(back->name, fits);
}

// However it was written, by the layout, a configuration save or a rename, and whatever
// mode it had, the manifest ends up 0600.
TEST_F(ManifestTest, EveryWriteLeavesTheSameMode) {
  PLUVO_ASSERT_OK(EnsureProjectManifestFile(path_, Record()));
  EXPECT_EQ(Stamp(path_).mode, 0600u);
  ::chmod(path_.c_str(), 0644);
  // The file has mode 0644 at this point, so a writer that took over the old mode would fail the
  // next check.
  ProjectManifestFile manifest = *ReadProjectManifestFile(path_);
  manifest.overview.category_defaults = std::map<std::string, std::string>{{"scene", "夜景"}};
  PLUVO_ASSERT_OK(WriteProjectManifestFile(path_, manifest));
  EXPECT_EQ(Stamp(path_).mode, 0600u);
  ::chmod(path_.c_str(), 0644);
  PLUVO_ASSERT_OK(WriteProjectMetadata(dir_ + "/p", "New", ""));
  EXPECT_EQ(Stamp(path_).mode, 0600u);
}

class DatabaseLayoutTest : public ManifestTest {
 protected:
  // The default id needs no cleaning, so it equals the projectId in kNormalized, which a repeated
  // creation is compared with.
  Project At(const std::string& dir, const std::string& id = "night-market") {
    Project project = Record(id);
    project.project_dir = dir;
    return project;
  }
  // Writing the marker creates the project and metadata directories too. It can be empty, since
  // only its presence is tested.
  void MarkPending(const std::string& dir) {
    WriteManifestText(dir + "/.quorvel-pluvo/project-create-pending", "");
  }
};

TEST_F(DatabaseLayoutTest, CreatesMissingOrEmptyDirectories) {
  const std::string missing = dir_ + "/workspace/projects/night-market";
  // The workspace does not exist either, so the parent directories have to be made along with the
  // project's own.
  PLUVO_ASSERT_OK(CreateDatabaseProjectLayout(dir_ + "/workspace", At(missing)));
  EXPECT_EQ(ReadManifestText(missing + "/project.media.json"), kNormalized);
  EXPECT_EQ(Stamp(missing).mode, 0755u);

  const std::string empty = dir_ + "/empty";
  fs::create_directories(empty);
  // An empty directory needs no pending marker, because the check for an unfinished creation runs
  // only when there are entries.
  PLUVO_ASSERT_OK(CreateDatabaseProjectLayout(dir_, At(empty)));
  EXPECT_EQ(ReadManifestText(empty + "/project.media.json"), kNormalized);
}

TEST_F(DatabaseLayoutTest, AcceptsOnlyTheRemainsOfTheSameCreation) {
  const std::string dir = dir_ + "/p";
  // dir is the parent of path_, so the manifest written below is the one that Stamp(path_) looks
  // at.
  MarkPending(dir);
  // Only the metadata directory with the marker: the manifest is still to be written.
  PLUVO_ASSERT_OK(CreateDatabaseProjectLayout(dir_, At(dir)));
  FileStamp written = Stamp(path_);
  EXPECT_EQ(ReadManifestText(path_), kNormalized);

  // The same creation again finds its own manifest and writes nothing, even though the
  // record now differs.
  Project renamed = At(dir);
  renamed.name = "Other Name";
  PLUVO_ASSERT_OK(CreateDatabaseProjectLayout(dir_, renamed));
  // Going on to EnsureProjectManifestFile would have put "Other Name" into the file and changed
  // the stamp.
  EXPECT_EQ(Stamp(path_), written);

  // Marker and manifest are still in place, so the id is all that separates this call from the
  // accepted one before.
  ASSERT_TRUE(Is(CreateDatabaseProjectLayout(dir_, At(dir, "other-project")),
                 ErrProjectDirectoryIdentityMismatch));
  EXPECT_EQ(Stamp(path_), written);
}

TEST_F(DatabaseLayoutTest, Refusals) {
  const std::string stray = dir_ + "/stray";
  // The marker is present, so the refusal has to come from the extra file alone.
  MarkPending(stray);
  WriteManifestText(stray + "/notes.txt", "mine");
  const std::string unmarked = dir_ + "/unmarked";
  // The manifest names the right project, yet without the marker the directory does not count as
  // an unfinished creation.
  WriteManifestText(unmarked + "/project.media.json", kNormalized);
  const std::string unreadable = dir_ + "/unreadable";
  MarkPending(unreadable);
  WriteManifestText(unreadable + "/project.media.json", "{");
  const std::string file = dir_ + "/a-file";
  WriteManifestText(file, "x");

  Project legacy = At(dir_ + "/legacy");
  legacy.storage_mode = "legacy-files";
  // An empty project directory is refused and not replaced by a default below the workspace.
  Project no_dir = At("");

  const struct {
    std::string name;
    Project project;
    Error want;
    std::string message_prefix;
  } cases[] = {
      {"stray file", At(stray), ErrProjectDirectoryNotEmpty, ""},
      {"no pending marker", At(unmarked), ErrProjectDirectoryNotEmpty, ""},
      {"legacy project", legacy, ErrDatabaseStorageModeRequired, ""},
      {"no directory", no_dir, ErrProjectDirRequired, ""},
      {"unreadable manifest", At(unreadable), Error(), "decoding project.media.json: "},
      {"a file in the way", At(file), Error(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CreateDatabaseProjectLayout(dir_, c.project);
    ASSERT_TRUE(err);
    // A case with an empty want accepts any error, and an empty prefix matches any message; "a
    // file in the way" therefore only has to fail.
    if (c.want) {
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
    }
    EXPECT_TRUE(strings::HasPrefix(err.Message(), c.message_prefix)) << err.Message();
  }
  EXPECT_EQ(ReadManifestText(stray + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(stray + "/project.media.json"));
  EXPECT_EQ(ReadManifestText(unreadable + "/project.media.json"), "{");
  // The storage mode is checked before the directory is touched, so nothing may have been created.
  EXPECT_FALSE(fs::exists(dir_ + "/legacy"));
}

}  // namespace
}  // namespace pluvo::service::projects

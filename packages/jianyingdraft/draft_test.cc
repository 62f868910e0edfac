// Drafts built over a fake metadata reader and small files: the shot checks, the exact
// layout of both draft files, media copies, replacing, and what a failed export leaves.
#include "packages/jianyingdraft/draft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "packages/base/testing/status_matchers.h"
#include "packages/base/testing/temp_dir.h"

namespace pluvo::jianyingdraft {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ordered = nlohmann::ordered_json;

// A probe succeeds only for a path the test has registered, so a test picks the outcome by what it
// puts in the map. The lookup takes the exact string, so a draft given a path with blanks around
// it has to trim it before probing.
class FactsReader final : public MetadataReader {
 public:
  Result<VideoMetadata> Probe(const Context&, const std::string& path) const override {
    auto it = facts.find(path);
    if (it == facts.end()) return Error("no facts for this file");
    return it->second;
  }
  // Open to the tests, so that a fact can be spoiled after the file was made, as the zero height
  // further down is.
  std::map<std::string, VideoMetadata> facts;
};

// Gives the bytes as they lie on disk. A file that cannot be opened reads as an empty string
// rather than failing, so a missing file shows up in the comparison that follows.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes missing parent folders and replaces an existing file. The unnamed stream is closed at the
// end of its statement, so the text can be read back at once.
void WriteWhole(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names directly in a directory, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // The iterator gives entries in no set order, hence the sort. It throws when the directory does
  // not exist, so an empty result also shows that the directory is there. Links are listed under
  // their own names.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps sources under src and drafts under drafts of one temporary directory. The drafts from Make
// share one reader, so what Source registers is known to each of them.
class DraftTest : public ::testing::Test {
 protected:
  // A file the fake reader knows, of the length in microseconds and 1080 x 1920.
  std::string Source(const std::string& rel, int64_t micros, const std::string& bytes = "video") {
    // The relative name may hold folders, which lets a test make several sources with the same
    // file name.
    const std::string path = dir_.Join("src/" + rel);
    WriteWhole(path, bytes);
    reader_->facts[path] = {micros, 1080, 1920};
    return path;
  }
  // The canvas is landscape while the sources are portrait, so a canvas size written where a
  // source size belongs shows in the exported numbers.
  Draft Make(const std::string& name = "第一集") {
    return NewDraft(
        {.name = name, .width = 1920, .height = 1080, .fps = 30, .metadata_reader = reader_});
  }
  // Only a path: the fixture does not create the folder, so its presence shows that an export got
  // far enough to make it.
  std::string Root() const { return dir_.Join("drafts"); }

  testsupport::TempDir dir_{"jianying-draft"};
  std::shared_ptr<FactsReader> reader_ = std::make_shared<FactsReader>();
};

// NewDraft has no way to report bad options, so both later calls must return the same error. The
// export has no shots either, and still the options are named first, not the missing shots.
TEST_F(DraftTest, OptionsAreCheckedBeforeShotsAndExport) {
  const std::string clip = Source("a.mp4", 1000000);
  struct Case {
    DraftOptions options;
    std::string message;
    // Faults in the name carry ErrInvalidDraftName so that callers can tell them apart; size and
    // frame rate faults do not.
    bool bad_name = true;
  };
  using namespace std::string_literals;
  // The " .. " case is refused as "..", so the name is trimmed before it is judged. The s suffix
  // matters for the NUL names: a plain literal would end at the NUL and never bring it to the
  // check.
  const Case cases[] = {
      {{.name = " ", .width = 1, .height = 1, .fps = 1}, "draft name is required"},
      {{.name = " .. ", .width = 1, .height = 1, .fps = 1},
       "draft name must not contain path separators: .."},
      {{.name = ".", .width = 1, .height = 1, .fps = 1},
       "draft name must not contain path separators: ."},
      {{.name = "a/b", .width = 1, .height = 1, .fps = 1},
       "draft name must not contain path separators: a/b"},
      {{.name = "a\\b", .width = 1, .height = 1, .fps = 1},
       "draft name must not contain path separators: a\\b"},
      // Cut at the NUL, the name would be "a".
      {{.name = "a\0b"s, .width = 1, .height = 1, .fps = 1},
       "draft name must not contain NUL characters"},
      {{.name = "\0"s, .width = 1, .height = 1, .fps = 1},
       "draft name must not contain NUL characters"},
      {{.name = "a", .width = 0, .height = 1, .fps = 1}, "draft width must be > 0", false},
      {{.name = "a", .width = 1, .height = -1, .fps = 1}, "draft height must be > 0", false},
      {{.name = "a", .width = 1, .height = 1, .fps = 0}, "draft fps must be > 0", false},
  };
  // Taken by value because the table is const and each case still needs the reader filled in.
  for (Case c : cases) {
    SCOPED_TRACE(c.message);
    c.options.metadata_reader = reader_;
    Draft draft = NewDraft(c.options);
    Error added = draft.AddShotsContext(Context::Background(), {{.path = clip}});
    EXPECT_EQ(added.Message(), c.message);
    EXPECT_EQ(Is(added, ErrInvalidDraftName), c.bad_name);
    // The first flag allows replacing an existing draft, the second copies the media into the
    // draft folder.
    Result<ExportResult> exported =
        draft.ExportContext(Context::Background(), Root(), false, false);
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error().Message(), c.message);
    EXPECT_EQ(Is(exported.error(), ErrInvalidDraftName), c.bad_name);
  }
  // The refusals come before anything is written, so not even the drafts root has been made.
  EXPECT_FALSE(fs::exists(Root()));
}

// Each case uses a new draft, so a refused shot cannot affect the next one and the messages say
// shot 1.
TEST_F(DraftTest, ShotsResolveTheirRangeAndACallIsAllOrNothing) {
  const std::string ten = Source("ten.mp4", 10000000);
  struct Case {
    Shot shot;
    // The range expected after resolving, not the one asked for.
    int64_t in, duration;  // duration 0: refused with message
    std::string message;
  };
  // Without a duration the shot runs to the end of its source: 10000000 less an in of 2000000
  // leaves 8000000. A range may end exactly at the source's end, but one microsecond more is
  // refused. An in of 10000000 leaves nothing and is reported as a duration fault, while a
  // duration of -5 is refused and not read as left out.
  const Case cases[] = {
      {{.path = " " + ten + " ", .in = 2000000}, 2000000, 8000000, ""},
      {{.path = ten, .in = 0, .duration = 10000000}, 0, 10000000, ""},
      {{.path = ten, .in = 0, .duration = 10000001},
       0,
       0,
       "shot 1 trim range exceeds source duration: in=0 duration=10000001 source=10000000"},
      {{.path = ten, .in = 9000000, .duration = 2000000},
       0,
       0,
       "shot 1 trim range exceeds source duration: in=9000000 duration=2000000 source=10000000"},
      {{.path = ten, .in = 10000000}, 0, 0, "shot 1 duration must be > 0"},
      {{.path = ten, .in = 0, .duration = -5}, 0, 0, "shot 1 duration must be > 0"},
      {{.path = ten, .in = -1}, 0, 0, "shot 1 in must be >= 0"},
      {{.path = "  "}, 0, 0, "shot 1 path is required"},
      {{.path = dir_.Join("none.mp4")},
       0,
       0,
       "shot 1 path does not exist: " + dir_.Join("none.mp4")},
      {{.path = dir_.Join("src")}, 0, 0, "shot 1 path is a directory: " + dir_.Join("src")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shot.path + " " + c.message);
    Draft draft = Make();
    Error err = draft.AddShotsContext(Context::Background(), {c.shot});
    if (c.duration > 0) {
      PLUVO_ASSERT_OK(err);
      ASSERT_EQ(draft.Shots().size(), 1u);
      // The stored path has lost the blanks it was given with.
      EXPECT_EQ(draft.Shots()[0].path, ten);
      EXPECT_EQ(draft.Shots()[0].in, c.in);
      EXPECT_EQ(draft.Shots()[0].duration, c.duration);
    } else {
      EXPECT_EQ(err.Message(), c.message);
      EXPECT_TRUE(draft.Shots().empty());
    }
  }

  // Metadata refusals name the shot; the good first shot of a failing call is not kept.
  const std::string flat = Source("flat.mp4", 1000000);
  // The probe still succeeds here, so it is the draft's own check of the facts that has to refuse
  // the file.
  reader_->facts[flat].height = 0;
  const std::string unknown = dir_.Join("src/unknown.mp4");
  // The file exists but has no facts, which gets it past the path checks and makes the probe fail.
  WriteWhole(unknown, "x");
  Draft draft = Make();
  PLUVO_ASSERT_OK(draft.AddShotsContext(Context::Background(), {{.path = ten}}));
  // Numbers count within the call, not within the draft: the draft already holds one shot, yet the
  // second of this call is shot 2.
  EXPECT_EQ(draft.AddShotsContext(Context::Background(), {{.path = ten}, {.path = flat}}).Message(),
            "shot 2 metadata is invalid: height must be > 0");
  EXPECT_EQ(draft.AddShotsContext(Context::Background(), {{.path = unknown}}).Message(),
            "probing shot 1 metadata: no facts for this file");
  // The one from the first call. Had the good half of the failed call been kept, there would be
  // two.
  EXPECT_EQ(draft.Shots().size(), 1u);
}

// Three shots come in over two calls and use the first source twice, so both the running timeline
// and the sharing of materials across calls are tested.
TEST_F(DraftTest, ContentLaysShotsEndToEndInTheEditorsLayout) {
  const std::string a = Source("a & b.mp4", 5000000);
  const std::string b = Source("b.mp4", 2000000);
  Draft draft = Make();
  PLUVO_ASSERT_OK(draft.AddShotsContext(Context::Background(),
                                        {{.path = a, .duration = 2000000}, {.path = b}}));
  PLUVO_ASSERT_OK(draft.AddShotsContext(Context::Background(),
                                        {{.path = a, .in = 3000000, .duration = 2000000}}));
  Result<ExportResult> done = draft.ExportContext(Context::Background(), Root(), false, false);
  PLUVO_ASSERT_OK(done);
  const std::string folder = Root() + "/第一集";
  EXPECT_EQ(done->draft_path, folder);
  EXPECT_EQ(done->content_path, folder + "/draft_content.json");
  EXPECT_EQ(done->meta_path, folder + "/draft_meta_info.json");
  // The sum of the shots, 2000000 from a, all 2000000 of b and 2000000 from a again, not the
  // length of the sources.
  EXPECT_EQ(done->duration, 6000000);
  EXPECT_EQ(done->shot_count, 3);
  EXPECT_THAT(Names(Root()), ElementsAre("第一集"));  // no temporary folder left
  EXPECT_THAT(Names(folder), ElementsAre("draft_content.json", "draft_meta_info.json"));

  // Spacing, escapes and the difference between 1.0 and 1 are checked on the raw text, because
  // they are lost or no longer compared once it is parsed.
  const std::string text = ReadWhole(done->content_path);
  // Tabs, sorted keys, "key": value, literal decimals, [] and a final newline.
  EXPECT_THAT(text,
              StartsWith("{\n\t\"canvas_config\": {\n\t\t\"height\": 1080,\n\t\t\"ratio\": "
                         "\"original\",\n\t\t\"width\": 1920\n\t},\n\t\"color_space\": 0,\n"));
  EXPECT_THAT(text, HasSubstr("\n\t\"fps\": 30,\n"));
  EXPECT_THAT(text, HasSubstr("\n\t\"keyframe_graph_list\": [],\n"));
  EXPECT_THAT(text, HasSubstr("\"crop_scale\": 1.0,"));
  EXPECT_THAT(text, HasSubstr("\"lower_left_x\": 0.0,"));
  EXPECT_THAT(text, HasSubstr("a \\u0026 b.mp4"));
  // With the brace just before it, exactly one newline ends the file.
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");

  // The ordered type keeps the keys as the file has them. The plain json type sorts them itself,
  // and the check for sorted keys would then pass for any file.
  const ordered content = ordered::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : content.items()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The sizes fix how many keys each object has, so a field lost or added is noticed even where
  // its value is not compared.
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(content["config"].size(), 24u);
  EXPECT_EQ(content["materials"].size(), 45u);
  EXPECT_EQ(content["duration"], 6000000);
  EXPECT_EQ(content["version"], 360000);
  EXPECT_EQ(content["new_version"], "110.0.0");
  // Empty on purpose here and in the meta file: the name given to the draft appears as the name of
  // its folder.
  EXPECT_EQ(content["name"], "");
  EXPECT_EQ(content["platform"], content["last_modified_platform"]);
  EXPECT_EQ(content["platform"]["app_id"], 3704);
  // A version 4 UUID in capitals: the third group starts with 4 and the fourth with 8, 9, A or B.
  // Material ids have another form, 32 lowercase hex digits without dashes.
  EXPECT_TRUE(std::regex_match(content["id"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                          "[0-9A-F]{12}")));
  // The other lists must be present though they are empty.
  for (const auto& [key, value] : content["materials"].items()) {
    if (key != "videos" && key != "speeds") {
      EXPECT_EQ(value, ordered::array()) << key;
    }
  }

  // One material per distinct source, one speed and one segment per shot.
  const ordered& videos = content["materials"]["videos"];
  // The third shot reuses the first source, so it adds no material and b stays at index 1.
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[0].size(), 17u);
  EXPECT_EQ(videos[0]["path"], a);
  EXPECT_EQ(videos[0]["material_name"], "a & b.mp4");
  EXPECT_EQ(videos[0]["duration"], 5000000);  // the source's, not the shot's
  EXPECT_EQ(videos[0]["width"], 1080);
  EXPECT_EQ(videos[0]["id"], videos[0]["material_id"]);
  EXPECT_TRUE(std::regex_match(videos[0]["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  const ordered& speeds = content["materials"]["speeds"];
  // Speeds are not shared, not even by the two shots of the same source.
  ASSERT_EQ(speeds.size(), 3u);
  EXPECT_EQ(speeds[0].size(), 5u);
  ASSERT_EQ(content["tracks"].size(), 1u);
  const ordered& track = content["tracks"][0];
  EXPECT_EQ(track.size(), 7u);
  EXPECT_EQ(track["type"], "video");
  const ordered& segments = track["segments"];
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].size(), 26u);
  // Start and duration within the source for each shot. The second gave no duration and so takes
  // all of b.
  const std::pair<int64_t, int64_t> sources[] = {{0, 2000000}, {0, 2000000}, {3000000, 2000000}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Every shot lasts 2000000, so they start at 0, 2000000 and 4000000 on the timeline, whatever
    // their place in the source.
    EXPECT_EQ(segments[i]["target_timerange"]["start"], static_cast<int64_t>(i) * 2000000);
    EXPECT_EQ(segments[i]["source_timerange"]["start"], sources[i].first);
    EXPECT_EQ(segments[i]["source_timerange"]["duration"], sources[i].second);
    EXPECT_EQ(segments[i]["extra_material_refs"], ordered::array({speeds[i]["id"]}));
  }
  EXPECT_EQ(segments[0]["material_id"], videos[0]["id"]);
  EXPECT_EQ(segments[1]["material_id"], videos[1]["id"]);
  // Back to the first material, though the shot was added in a later call.
  EXPECT_EQ(segments[2]["material_id"], videos[0]["id"]);

  const ordered meta = ordered::parse(ReadWhole(done->meta_path));
  EXPECT_EQ(meta.size(), 31u);
  // The two files carry separate ids.
  EXPECT_NE(meta["draft_id"], content["id"]);
  // The text "false", not a JSON boolean.
  EXPECT_EQ(meta["draft_is_from_deeplink"], "false");
  EXPECT_EQ(meta["draft_name"], "");
  ASSERT_EQ(meta["draft_materials"].size(), 7u);
  EXPECT_EQ(meta["draft_materials"][4], ordered::parse(R"({"type":6,"value":[]})"));
}

// The sources differ in content, so that reading a copy back tells which one it came from.
TEST_F(DraftTest, CopiedMediaGetUniqueNamesInsideTheFinalFolder) {
  const std::string one = Source("one/clip.mp4", 1000000, "first");
  const std::string two = Source("two/clip.mp4", 1000000, "second");
  const std::string three = Source("three/clip.mp4", 1000000, "third");
  const std::string bare = Source("noext", 1000000, "bare");
  Draft draft = Make("copies");
  PLUVO_ASSERT_OK(draft.AddShotsContext(
      Context::Background(),
      {{.path = one}, {.path = two}, {.path = one}, {.path = three}, {.path = bare}}));
  Result<ExportResult> done = draft.ExportContext(Context::Background(), Root(), false, true);
  PLUVO_ASSERT_OK(done);
  const std::string materials = done->draft_path + "/materials";
  // Five shots give four files, since a repeated source is copied once. In the sorted list
  // clip-2.mp4 stands before clip.mp4 because a hyphen sorts before a dot.
  EXPECT_THAT(Names(materials), ElementsAre("clip-2.mp4", "clip-3.mp4", "clip.mp4", "noext"));
  // The first source keeps its name; later ones with the same name get -2, -3 and so on before the
  // extension, in shot order.
  EXPECT_EQ(ReadWhole(materials + "/clip.mp4"), "first");
  EXPECT_EQ(ReadWhole(materials + "/clip-2.mp4"), "second");
  EXPECT_EQ(ReadWhole(materials + "/clip-3.mp4"), "third");
  const ordered content = ordered::parse(ReadWhole(done->content_path));
  const ordered& videos = content["materials"]["videos"];
  ASSERT_EQ(videos.size(), 4u);
  // Paths must lead into the finished folder. One that named a temporary folder would point
  // nowhere once the export is over.
  EXPECT_EQ(videos[0]["path"], materials + "/clip.mp4");
  EXPECT_EQ(videos[1]["path"], materials + "/clip-2.mp4");
  // The name follows the copy, not the source, which was called clip.mp4.
  EXPECT_EQ(videos[1]["material_name"], "clip-2.mp4");
  EXPECT_EQ(videos[3]["path"], materials + "/noext");
}

TEST_F(DraftTest, ExistingFoldersAreReplacedOnlyWhenTheyAreDrafts) {
  const std::string clip = Source("a.mp4", 1000000);
  // Builds a new draft for each export and hands the result back unchecked, as some callers expect
  // a refusal. The check inside is not a fatal one, because a fatal assertion cannot return from a
  // function that gives back a value.
  auto export_once = [&](const std::string& name, bool replace) {
    Draft draft = Make(name);
    PLUVO_EXPECT_OK(draft.AddShotsContext(Context::Background(), {{.path = clip}}));
    return draft.ExportContext(Context::Background(), Root(), replace, false);
  };
  Result<ExportResult> first = export_once("ep", false);
  PLUVO_ASSERT_OK(first);
  // A stray file in the old draft tells a full replacement from files merely written over.
  WriteWhole(first->draft_path + "/notes.txt", "old");
  const std::string old_content = ReadWhole(first->content_path);

  Result<ExportResult> refused = export_once("ep", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrDraftExists));
  EXPECT_EQ(refused.error().Message(), "draft already exists: " + first->draft_path);
  // The refusal must not have touched the draft that was there.
  EXPECT_EQ(ReadWhole(first->content_path), old_content);

  Result<ExportResult> replaced = export_once("ep", true);
  PLUVO_ASSERT_OK(replaced);
  // The stray notes.txt is gone, so the folder was swapped as a whole.
  EXPECT_THAT(Names(replaced->draft_path),
              ElementsAre("draft_content.json", "draft_meta_info.json"));
  // Same clip and same name, yet another text, which proves that the file was written anew.
  EXPECT_NE(ReadWhole(replaced->content_path), old_content);
  EXPECT_THAT(Names(Root()), ElementsAre("ep"));  // the old draft is not kept aside

  // Anything that is not a real draft folder stays as it is, even with replacing on.
  WriteWhole(Root() + "/partial/draft_content.json", "{}");
  // A plain file where the draft folder would go.
  WriteWhole(Root() + "/plain", "a file");
  // This folder has both draft files, so the only thing that rules out "linked" is that it is
  // reached through a link.
  WriteWhole(dir_.Join("outside/draft_content.json"), "{}");
  WriteWhole(dir_.Join("outside/draft_meta_info.json"), "{}");
  ASSERT_EQ(::symlink(dir_.Join("outside").c_str(), (Root() + "/linked").c_str()), 0);
  // Both expected names are present in this folder, but one is a link to a file elsewhere. A check
  // that followed links would take it for a draft.
  ASSERT_EQ(::mkdir((Root() + "/faked").c_str(), 0755), 0);
  WriteWhole(Root() + "/faked/draft_content.json", "{}");
  ASSERT_EQ(::symlink(dir_.Join("outside/draft_meta_info.json").c_str(),
                      (Root() + "/faked/draft_meta_info.json").c_str()),
            0);
  // Replacing is on for each of these, and the error is still the one given without it.
  for (const std::string name : {"partial", "plain", "linked", "faked"}) {
    SCOPED_TRACE(name);
    Result<ExportResult> kept = export_once(name, true);
    ASSERT_FALSE(kept.ok());
    EXPECT_TRUE(Is(kept.error(), ErrDraftExists));
    EXPECT_EQ(kept.error().Message(), "draft already exists: " + Root() + "/" + name);
  }
  EXPECT_EQ(ReadWhole(Root() + "/partial/draft_content.json"), "{}");
  EXPECT_EQ(ReadWhole(Root() + "/plain"), "a file");
  // Still a link, neither removed nor turned into a folder.
  EXPECT_TRUE(fs::is_symlink(Root() + "/linked"));
  EXPECT_THAT(Names(dir_.Join("outside")),
              ElementsAre("draft_content.json", "draft_meta_info.json"));
  // Nothing but the known names, so the refused exports left no temporary folder either.
  EXPECT_THAT(Names(Root()), ElementsAre("ep", "faked", "linked", "partial", "plain"));
}

TEST_F(DraftTest, AFailedExportLeavesNothingBehind) {
  const std::string clip = Source("a.mp4", 1000000);
  const std::string gone = Source("gone.mp4", 1000000);
  // The options are good, so the missing shots are the first thing to refuse.
  Draft empty = Make();
  Result<ExportResult> none = empty.ExportContext(Context::Background(), Root(), false, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "at least one shot is required");

  // Both sources must exist at this point, since adding a shot checks its path and probes it.
  Draft draft = Make("broken");
  PLUVO_ASSERT_OK(draft.AddShotsContext(Context::Background(), {{.path = clip}, {.path = gone}}));
  // A blank root is refused and does not become a folder named by a space.
  Result<ExportResult> blank = draft.ExportContext(Context::Background(), " ", false, true);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "drafts root is required");

  // The second source vanishes between probing and copying.
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // Two levels that do not exist yet, so the export has to make the parents as well.
  const std::string nested = Root() + "/deeper/still";
  // The first source can still be copied before the second fails, so there may be a partly filled
  // folder to clear away.
  Result<ExportResult> failed = draft.ExportContext(Context::Background(), nested, false, true);
  ASSERT_FALSE(failed.ok());
  // Only the start is compared, as the reason after it comes from the system.
  EXPECT_THAT(failed.error().Message(), HasSubstr("copying media " + gone + ": "));
  EXPECT_TRUE(Names(nested).empty());  // the root was made, nothing is left in it

  // A cancelled export stops between copies and cleans up as well.
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // Cancelled before the export begins. The shot is added under the live context, so only the
  // export meets the cancelled one.
  cancel();
  Draft copying = Make("cancelled");
  PLUVO_ASSERT_OK(copying.AddShotsContext(Context::Background(), {{.path = clip}}));
  Result<ExportResult> stopped = copying.ExportContext(cancelled, nested, false, true);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(Names(nested).empty());
}

}  // namespace
}  // namespace pluvo::jianyingdraft

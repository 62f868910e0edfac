// The pack routes end to end: the route table over the real pack service, its settings
// database on SQLite or PostgreSQL and its pack files directory, reached over loopback HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "packages/base/crypto.h"
#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/httpserver/router.h"
#include "packages/httpserver/testing/raw_client.h"
#include "packages/httpserver/testing/test_server.h"
#include "services/server/internal/http/packs/prompt_packs.h"
#include "services/server/internal/http/packs/routes.h"
#include "services/server/internal/http/routes/register.h"
#include "services/server/internal/service/promptpacks/pack_service_test_support.h"

namespace pluvo::http::packs {
namespace {

using nlohmann::json;
using service::promptpacks::testing::ArchiveOf;
using service::promptpacks::testing::TestEngine;

// A PNG signature and enough bytes after it for ranges.
std::string PNGBytes(size_t size) {
  // The length is passed explicitly, so the string starts as exactly the 8 signature bytes. A size
  // below 8 still gives those 8.
  std::string data("\x89PNG\r\n\x1A\n", 8);
  // Filler bytes depend on their offset and repeat with period 251: offset 8 holds 8, offset 251
  // holds 0 and offset 299 holds 48. A range cut at a wrong offset therefore compares unequal,
  // which constant filler would hide.
  for (size_t i = data.size(); i < size; ++i) data.push_back(static_cast<char>(i % 251));
  return data;
}

// Runs each test against a fresh service, router and loopback server. Requests go through Call or
// Upload, which fold the HTTP status into the parsed answer, so one JSON value carries all that
// the checks need. RawExchange is for what the HTTP client would hide or refuse to send.
class PackRoutesTest : public service::promptpacks::testing::PackServiceTest {
 protected:
  // The base goes first, since the service is built from its repo_ and files_. If it skips or
  // fails, the members here stay null; gtest then leaves out the test body but still calls
  // TearDown, which copes with null pointers.
  void SetUp() override {
    PackServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    packs_ = std::make_shared<service::promptpacks::PromptPackService>(repo_, Error(), files_);
    routes::Handlers handlers;
    // The handlers take a shared reference to the service, so it lives as long as the routes do,
    // whatever happens to packs_.
    handlers.feature_routes.push_back(Routes(NewPromptPacks(packs_)));
    httpserver::Router router;
    routes::Register(router, handlers);
    // A route table that failed to register shows up here, ahead of the confusing answers it would
    // cause in the tests.
    PLUVO_EXPECT_OK(router.Err());
    server_ = std::make_unique<httpserver::testing::TestServer>(router.AsHandler());
    // The port comes from the running server, so the server has to be created before the client.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Reads give up after 15 seconds without data. The result is then empty, and Envelope reports
    // it as status 0.
    client_->set_read_timeout(15, 0);
  }
  // Teardown runs in reverse: the client lets go of its connection, the server goes with the
  // routes that use the service, then the service itself is released. The base comes last because
  // the service works on the repository and files it was given from there.
  void TearDown() override {
    client_.reset();
    server_.reset();
    packs_.reset();
    PackServiceTest::TearDown();
  }

  // Always gives an object with a numeric "status". A request that got no answer becomes 0, which
  // no HTTP status equals. The parse is told not to throw; a body that is no JSON object, such as
  // plain text or an array, is kept as text under "body" so that a failed check can print it.
  static json Envelope(const httplib::Result& res) {
    if (!res) return json{{"status", 0}};
    json envelope = json::parse(res->body, nullptr, false);
    if (!envelope.is_object()) envelope = json{{"body", res->body}};
    envelope["status"] = res->status;
    return envelope;
  }
  // Builds the request by hand so that a method such as DELETE can carry a body too. With an empty
  // body no Content-Type is set; the tests use that form to show that a required body is missed.
  json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return Envelope(client_->send(req));
  }
  // Items are {name, content, filename, content type}. One with an empty filename is sent as a
  // plain form value and not as a file, which is how "kind" travels.
  json Upload(const std::string& path, const httplib::MultipartFormDataItems& items) {
    return Envelope(client_->Post(path, items));
  }
  // Compares the whole message, so the wording is part of what the tests fix. The dump is cut to
  // 400 characters to keep a large answer from flooding the log.
  void ExpectError(const json& answer, int status, const std::string& message) {
    EXPECT_EQ(answer["status"], status) << answer.dump().substr(0, 400);
    EXPECT_EQ(answer["message"], message);
    EXPECT_EQ(answer["success"], false);
  }
  // Checks only the prefix, which sets a body refused by decoding apart from a 400 given later by
  // the service. A missing message reads as empty text and fails the check without throwing.
  void ExpectDecodeError(const json& answer) {
    EXPECT_EQ(answer["status"], 400) << answer.dump();
    EXPECT_TRUE(answer.value("message", "").starts_with("invalid json body: ")) << answer.dump();
  }
  // A failed ASSERT returns from this helper only; the calling test carries on and fails at its
  // later checks.
  void CreateLocal(const std::string& id) {
    json created = Call("POST", "/api/v1/packs", Sprintf(R"({"id":%q,"name":"Mine"})", id));
    ASSERT_EQ(created["status"], 200) << created.dump();
  }
  // The exact bytes of the answer to a request written as it is, up to the connection's end.
  std::string RawExchange(const std::string& request) {
    // Opens a connection of its own, apart from client_. A failed connect or send gives an empty
    // string, which the callers' checks then reject. Reading is bounded by 10 seconds, so a
    // request should lead the server to close the connection, for example with "Connection:
    // close".
    httpserver::testing::RawClient raw(server_->port());
    if (!raw.connected() || !raw.Send(request)) return "";
    return raw.ReadAll(std::chrono::seconds(10));
  }

  // Declared in the order of construction, so that implicit destruction also takes the client
  // first, then the server, then the service.
  std::shared_ptr<service::promptpacks::PromptPackService> packs_;
  std::unique_ptr<httpserver::testing::TestServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Follows one pack through its life: creation, listing, the two forms of PATCH, fork and deletion.
// Later steps build on the pack made first.
TEST_P(PackRoutesTest, PacksAreCreatedListedAndRenamedOrEnabled) {
  json created = Call("POST", "/api/v1/packs", R"({"id":"mypack","name":"Mine"})");
  ASSERT_EQ(created["status"], 200) << created.dump();
  EXPECT_EQ(created["data"]["source"], "local");
  EXPECT_EQ(created["data"]["version"], "1.0.0");
  EXPECT_EQ(created["data"]["enabled"], true);
  // The id alone decides the conflict; a different name does not help.
  ExpectError(Call("POST", "/api/v1/packs", R"({"id":"mypack","name":"Again"})"), 409,
              "prompt pack already exists: mypack");
  // "source" is assigned by the server, as the answer above shows, so a body that names it is
  // refused as an unknown key and not silently ignored.
  ExpectDecodeError(Call("POST", "/api/v1/packs", R"({"id":"x1x","name":"X","source":"local"})"));

  httplib::Result list = client_->Get("/api/v1/packs");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("Cache-Control"), "private, no-store");
  json listed = Envelope(list);
  // One pack, not two or three: neither the duplicate nor the refused "x1x" left anything behind.
  ASSERT_EQ(listed["data"]["packs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["packs"][0]["id"], "mypack");
  httplib::Result contents = client_->Get("/api/v1/packs/mypack/contents");
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->get_header_value("Cache-Control"), "private, no-store");
  json got = Envelope(contents);
  EXPECT_EQ(got["data"]["pack"]["id"], "mypack");
  EXPECT_EQ(got["data"]["entries"], json::array());
  // Even a pack without entries has a revision, a text of 64 characters that a later save must
  // send back as baseRevision.
  EXPECT_EQ(got["data"]["revision"].get<std::string>().size(), 64u);
  ExpectError(Call("GET", "/api/v1/packs/nope/contents"), 404, "prompt pack not found: nope");

  const std::string path = "/api/v1/packs/mypack";
  // What counts is whether a key is present, not its value: an empty description beside "enabled"
  // is already a mix, while a name without a description is incomplete.
  struct Case {
    std::string body;
    int status;
    std::string message;  // of a refusal
  } refused[] = {
      {R"({"enabled":false,"name":"x"})", 400, "enabled and metadata cannot be updated together"},
      {R"({"enabled":true,"description":""})", 400,
       "enabled and metadata cannot be updated together"},
      {R"({"name":"x"})", 400, "enabled or complete metadata is required"},
      {R"({})", 400, "enabled or complete metadata is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    ExpectError(Call("PATCH", path, c.body), c.status, c.message);
  }
  // No body at all fails in decoding, unlike {}, which decodes and is then refused for what it
  // lacks.
  ExpectDecodeError(Call("PATCH", path));
  json disabled = Call("PATCH", path, R"({"enabled":false})");
  ASSERT_EQ(disabled["status"], 200) << disabled.dump();
  EXPECT_EQ(disabled["data"]["enabled"], false);
  json described = Call("PATCH", path, R"({"name":"Named","description":"About"})");
  ASSERT_EQ(described["status"], 200) << described.dump();
  EXPECT_EQ(described["data"]["description"], "About");
  // The empty description is present, so the metadata is complete and the earlier "About" is
  // cleared. The answer then leaves the key out and does not send "".
  json renamed = Call("PATCH", path, R"({"name":"Renamed","description":""})");
  ASSERT_EQ(renamed["status"], 200) << renamed.dump();
  EXPECT_EQ(renamed["data"]["name"], "Renamed");
  EXPECT_FALSE(renamed["data"].contains("description")) << renamed.dump();

  json forked = Call("POST", path + "/fork", R"({"name":"Fork"})");
  ASSERT_EQ(forked["status"], 200) << forked.dump();
  EXPECT_TRUE(forked["data"]["id"].get<std::string>().starts_with("local.")) << forked.dump();
  // 38 characters are the 6 of "local." and 32 more that tell forks apart.
  EXPECT_EQ(forked["data"]["id"].get<std::string>().size(), 38u);
  ExpectDecodeError(Call("POST", path + "/fork"));

  json deleted = Call("DELETE", "/api/v1/packs/" + forked["data"]["id"].get<std::string>());
  EXPECT_EQ(deleted["data"], json({{"deleted", true}})) << deleted.dump();
  ExpectError(Call("DELETE", "/api/v1/packs/nope"), 404, "prompt pack not found: nope");
}

// Builds on one pack step by step: "style" and "tone" must both exist before the deletion further
// down, and "other" supplies the entry that is copied later.
TEST_P(PackRoutesTest, CategoriesAndEntriesRequireTheirBodies) {
  CreateLocal("mypack");
  AddPack("other");
  AddEntry("other", "prompt", "p", "pack", R"({"category":"extra"})");
  const std::string pack = "/api/v1/packs/mypack";

  json style = Call("POST", pack + "/categories", R"({"id":"style","label":"Style","order":2})");
  ASSERT_EQ(style["status"], 200) << style.dump();
  // Compares the whole object, so a field added to the answer fails here as well as a changed one.
  EXPECT_EQ(style["data"],
            json::parse(R"({"id":"style","packId":"mypack","label":"Style","order":2,)"
                        R"("source":"user"})"));
  json tone = Call("POST", pack + "/categories", R"({"id":"tone","label":"Tone"})");
  ASSERT_EQ(tone["status"], 200) << tone.dump();
  // The id in the path wins over the one in the body. The update replaces the category as a whole:
  // "order" is not sent, so the earlier 2 is gone from the answer and not kept.
  json updated = Call("PUT", pack + "/categories/style", R"({"id":"ignored","label":"S2"})");
  ASSERT_EQ(updated["status"], 200) << updated.dump();
  EXPECT_EQ(updated["data"]["id"], "style");
  EXPECT_EQ(updated["data"]["label"], "S2");
  EXPECT_FALSE(updated["data"].contains("order")) << updated.dump();
  ExpectError(Call("PUT", pack + "/categories/nope", R"({"label":"N"})"), 404,
              "prompt pack category not found: nope");

  // The entry id is composed as pack/kind/slug, here mypack/prompt/intro, and categoryId ends up
  // in the metadata as "category".
  json entry =
      Call("POST", pack + "/entries", R"({"kind":"prompt","slug":"intro","categoryId":"style"})");
  ASSERT_EQ(entry["status"], 200) << entry.dump();
  EXPECT_EQ(entry["data"]["id"], "mypack/prompt/intro");
  EXPECT_EQ(entry["data"]["metadata"]["category"], "style");
  json saved = Call("PUT", pack + "/entries",
                    R"({"entryId":"mypack/prompt/intro","name":"Intro","description":"",)"
                    R"("body":"hello","metadata":{"z":1,"category":"style"}})");
  ASSERT_EQ(saved["status"], 200) << saved.dump();
  // A body without a final newline gains one when saved: "hello" comes back as "hello\n".
  EXPECT_EQ(saved["data"]["body"], "hello\n");
  // JSON objects compare without regard to key order, so this checks the members and their values
  // only.
  EXPECT_EQ(saved["data"]["metadata"], json({{"category", "style"}, {"z", 1}}));
  ExpectDecodeError(
      Call("PUT", pack + "/entries", R"({"entryId":"mypack/prompt/intro","metadata":"style"})"));

  // Deleting a category moves its prompts to the replacement.
  for (const std::string& body :
       {std::string(), std::string(R"({"replacement":"tone"})"), std::string("[]")}) {
    // Three ways to leave out the replacement: no body, a misspelled key and a body that is no
    // object. All are refused in decoding, so "style" still exists for the deletion that follows.
    SCOPED_TRACE(body);
    ExpectDecodeError(Call("DELETE", pack + "/categories/style", body));
  }
  json dropped = Call("DELETE", pack + "/categories/style", R"({"replacementCategoryId":"tone"})");
  EXPECT_EQ(dropped["data"], json({{"deleted", true}})) << dropped.dump();
  json moved = Call("GET", pack + "/contents");
  // "intro" is still the only entry: deleting its category changed its metadata and did not remove
  // it.
  ASSERT_EQ(moved["data"]["entries"].size(), 1u) << moved.dump();
  EXPECT_EQ(moved["data"]["entries"][0]["metadata"]["category"], "tone");

  json copied = Call("POST", pack + "/entries/copy",
                     R"({"entries":[{"packId":"other","kind":"prompt",)"
                     R"("slug":"p"}]})");
  ASSERT_EQ(copied["status"], 200) << copied.dump();
  ASSERT_EQ(copied["data"]["entries"].size(), 1u);
  const json link = copied["data"]["entries"][0];
  // The copy takes the slug "p-copy" in the receiving pack and stays a link: the two reference
  // fields name the entry it was copied from.
  EXPECT_EQ(link["id"], "mypack/prompt/p-copy");
  EXPECT_EQ(link["linked"], true);
  EXPECT_EQ(link["referenceEntryId"], "other/prompt/p");
  EXPECT_EQ(link["referencePackId"], "other");

  // Each refusal must leave the copied link as it was, since the steps below detach and remove
  // that same entry.
  for (const char* action : {"/entries/reset", "/entries/detach", "/entries/remove"}) {
    SCOPED_TRACE(action);
    ExpectDecodeError(Call("POST", pack + action));
  }
  // Detaching keeps the entry under its id but ends the link: "linked" disappears from the answer,
  // it is not set to false, and the source becomes "user".
  json detached = Call("POST", pack + "/entries/detach", R"({"entryId":"mypack/prompt/p-copy"})");
  ASSERT_EQ(detached["status"], 200) << detached.dump();
  EXPECT_FALSE(detached["data"].contains("linked")) << detached.dump();
  EXPECT_EQ(detached["data"]["source"], "user");
  json removed = Call("POST", pack + "/entries/remove", R"({"entryId":"mypack/prompt/p-copy"})");
  EXPECT_EQ(removed["data"], json({{"deleted", true}})) << removed.dump();
  ExpectError(Call("POST", pack + "/entries/reset", R"({"entryId":"mypack/prompt/none"})"), 404,
              "prompt pack entry not found: mypack/prompt/none");

  // Imported packs are read-only.
  AddPack("shop", "imported");
  // The body is well formed, so the 403 comes from the kind of pack and not from its decoding.
  ExpectError(Call("POST", "/api/v1/packs/shop/categories", R"({"id":"a1","label":"A"})"), 403,
              "prompt pack is read-only: only copied local packs can be modified: shop");
  ExpectError(Call("PATCH", "/api/v1/packs/shop", R"({"name":"x","description":""})"), 403,
              "prompt pack is read-only: only copied local packs can be modified: shop");
}

// A save must name the revision it was read at. The test tries a stale one, then the current one,
// then the one that this save returned.
TEST_P(PackRoutesTest, ContentsAreSavedAtTheirRevision) {
  CreateLocal("mypack");
  ASSERT_EQ(Call("POST", "/api/v1/packs/mypack/categories",
                 R"({"id":"extra","label":"Extra"})")["status"],
            200);
  const std::string path = "/api/v1/packs/mypack/contents";
  ASSERT_EQ(
      Call("POST", "/api/v1/packs/mypack/entries", R"({"kind":"prompt","slug":"intro"})")["status"],
      200);
  json read = Call("GET", path);
  ASSERT_EQ(read["status"], 200) << read.dump();

  // Sends the entries just as they were read with 64 zeros as the revision, so the revision is the
  // only reason to refuse.
  json stale = Call("PUT", path,
                    R"({"baseRevision":")" + std::string(64, '0') + R"(","entries":)" +
                        read["data"]["entries"].dump() + "}");
  EXPECT_EQ(stale["status"], 409) << stale.dump();
  EXPECT_TRUE(stale["message"].get<std::string>().starts_with(
      "prompt pack content revision conflict: expected "))
      << stale.dump();
  // The numeric id fails in decoding, so the equally unusable revision "x" never comes to be
  // compared.
  ExpectDecodeError(Call("PUT", path, R"({"baseRevision":"x","entries":[{"id":1}]})"));

  // What was read goes back as it came, with one entry changed and a flow added.
  json draft = {{"baseRevision", read["data"]["revision"]},
                {"entries", read["data"]["entries"]},
                {"categories", read["data"]["categories"]}};
  draft["entries"][0]["body"] = "changed";
  json saved = Call("PUT", path, draft.dump());
  ASSERT_EQ(saved["status"], 200) << saved.dump();
  EXPECT_EQ(saved["data"]["entries"][0]["body"], "changed\n");
  // Changed contents give a new revision, which makes the one just used stale.
  EXPECT_NE(saved["data"]["revision"], read["data"]["revision"]);

  // The draft moves on to the revision of the last save, so that the broken flow is what gets
  // refused and not a conflict.
  draft["baseRevision"] = saved["data"]["revision"];
  draft["entries"].push_back({{"id", "mypack/flow/make"},
                              {"kind", "flow"},
                              {"slug", "make"},
                              {"name", "Make"},
                              {"body", "{not json"}});
  // The flow's body is not JSON. A client finds the entry through "reason" and "params", while the
  // message names the flow by its display name, "Make".
  json invalid = Call("PUT", path, draft.dump());
  EXPECT_EQ(invalid["status"], 400) << invalid.dump();
  EXPECT_EQ(invalid["reason"], "prompt_pack.flow_invalid");
  EXPECT_EQ(invalid["params"], json({{"entryId", "mypack/flow/make"}}));
  EXPECT_TRUE(invalid["message"].get<std::string>().starts_with("工作流「Make」无法保存："))
      << invalid.dump();
}

// The exported bytes are the material for the uploads that follow, first unchanged and then under
// a wrong version, name or form field.
TEST_P(PackRoutesTest, ArchivesAreExportedUploadedAndInstalled) {
  CreateLocal("mypack");
  ASSERT_EQ(Call("POST", "/api/v1/packs/mypack/categories",
                 R"({"id":"extra","label":"Extra"})")["status"],
            200);
  ASSERT_EQ(
      Call("POST", "/api/v1/packs/mypack/entries", R"({"kind":"prompt","slug":"intro"})")["status"],
      200);
  ASSERT_EQ(Call("PUT", "/api/v1/packs/mypack/entries",
                 R"({"entryId":"mypack/prompt/intro","name":"Intro","body":"hello"})")["status"],
            200);
  // Calls the client directly, since a successful export is the raw archive and has no envelope to
  // parse.
  httplib::Result exported = client_->Get("/api/v1/packs/mypack/export");
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(exported->get_header_value("Content-Disposition").starts_with("attachment; filename"))
      << exported->get_header_value("Content-Disposition");
  const std::string archive = exported->body;
  ASSERT_FALSE(archive.empty());
  ExpectError(Call("GET", "/api/v1/packs/nope/export"), 404, "prompt pack not found: nope");

  const std::string import = "/api/v1/packs/import";
  // Uploading an unchanged pack's own archive succeeds, and the pack stays "local" instead of
  // turning "imported". The directory in the filename does no harm.
  json again = Upload(import, {{"file", archive, "dir/mypack.qvpack", "application/octet-stream"}});
  ASSERT_EQ(again["status"], 200) << again.dump();
  EXPECT_EQ(again["data"]["id"], "mypack");
  EXPECT_EQ(again["data"]["source"], "local");

  // A container version this build does not read.
  json newer = Upload(import, {{"file", "QVPK\x02" + archive.substr(5), "mypack.qvpack", ""}});
  EXPECT_EQ(newer["status"], 422) << newer.dump();
  EXPECT_EQ(newer["message"], "unsupported prompt pack version: unsupported qvpack version: 2");
  // The same good bytes are refused for their name: the .qvpack extension is required.
  ExpectError(Upload(import, {{"file", archive, "x.zip", ""}}), 400,
              "invalid prompt pack: expected .qvpack file");
  // An archive under another field name does not count, and neither does a "file" without a
  // filename, since that is a form value and not a file.
  ExpectError(Upload(import, {{"other", archive, "x.qvpack", ""}, {"file", "v", "", ""}}), 400,
              "file is required");
  // A body that is not multipart gets the same answer as a form without the file.
  ExpectError(Envelope(client_->Post(import, "{}", "application/json")), 400, "file is required");

  // A changed pack no longer matches the archive of its id.
  ASSERT_EQ(Call("PUT", "/api/v1/packs/mypack/entries",
                 R"({"entryId":"mypack/prompt/intro","name":"Intro","body":"changed"})")["status"],
            200);
  ExpectError(Upload(import, {{"file", archive, "mypack.qvpack", ""}}), 409,
              "prompt pack already exists: mypack");

  // An archive whose id is not taken yet becomes an "imported" pack, in contrast to the local one
  // above.
  json fresh = Upload(
      import, {{"file", ArchiveOf({.id = "fresh", .prompts = {"a1x"}}), "fresh.qvpack", ""}});
  ASSERT_EQ(fresh["status"], 200) << fresh.dump();
  EXPECT_EQ(fresh["data"]["source"], "imported");
  json reset = Call("POST", "/api/v1/packs/mypack/reset");
  EXPECT_EQ(reset["status"], 200) << reset.dump();

  // A damaged archive is invalid whether uploaded or named by a path.
  const std::string damaged = dir_.path() + "/damaged.qvpack";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // server is asked to read it.
  std::ofstream(damaged) << "not a pack";
  json upload = Upload(import, {{"file", "not a pack", "damaged.qvpack", ""}});
  EXPECT_EQ(upload["status"], 400) << upload.dump();
  EXPECT_TRUE(upload["message"].get<std::string>().starts_with("invalid prompt pack: "));
  // The body is built as JSON and dumped, so characters in the directory's path are escaped as
  // needed.
  json by_path = Call("POST", "/api/v1/packs/install", json({{"path", damaged}}).dump());
  EXPECT_EQ(by_path["status"], 400) << by_path.dump();
  EXPECT_TRUE(by_path["message"].get<std::string>().starts_with("invalid prompt pack: "));
  ExpectDecodeError(Call("POST", "/api/v1/packs/install"));
  const std::string stored = dir_.path() + "/fresh2.qvpack";
  std::ofstream(stored, std::ios::binary) << ArchiveOf({.id = "fresh2", .prompts = {"b1x"}});
  json installed = Call("POST", "/api/v1/packs/install", json({{"path", stored}}).dump());
  ASSERT_EQ(installed["status"], 200) << installed.dump();
  // A pack installed by path records that path as its origin.
  EXPECT_EQ(installed["data"]["origin"], stored);
}

// A path that is not a pack answers 400 with one "invalid prompt pack" prefix, whether the
// reader refused what it read or the path could not be read at all.
TEST_P(PackRoutesTest, APathInstallRefusalSaysInvalidPackOnce) {
  // Exists but holds nothing, so the path can be opened and it is the manifest that is missing.
  const std::string empty = dir_.path() + "/empty-dir";
  std::filesystem::create_directories(empty);
  const std::string stray = dir_.path() + "/stray-resource";
  std::filesystem::create_directories(stray + "/resources");
  // The manifest lists no resources, which makes the extra.png written next the one thing wrong
  // with this directory.
  std::ofstream(stray + "/pack.json") << R"({"id":"stray","name":"Stray","version":"1.0.0"})";
  std::ofstream(stray + "/resources/extra.png") << PNGBytes(64);
  const std::string missing = dir_.path() + "/nope.qvpack";
  // Messages are compared in full, so a prefix added twice, as in "invalid prompt pack: invalid
  // prompt pack: ...", would fail.
  const struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"no manifest", empty, "invalid prompt pack: reading pack.json: file does not exist"},
      {"undeclared resource", stray, "invalid prompt pack: undeclared or invalid resource file"},
      {"no such path", missing,
       "invalid prompt pack: reading path: open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Call("POST", "/api/v1/packs/install", json({{"path", c.path}}).dump()), 400,
                c.message);
  }
}

// Uses one 300-byte image for the record, the content, its ranges and the refusals, so the sizes
// and offsets below all refer to 300.
TEST_P(PackRoutesTest, ResourcesAreUploadedAndServedInline) {
  CreateLocal("mypack");
  const std::string png = PNGBytes(300);
  // A resource's id is the SHA-256 of its bytes in lowercase hex, so the test can work it out
  // before the upload.
  const std::string id = crypto::Sha256Hex(png);
  const std::string path = "/api/v1/packs/mypack/resources";
  json uploaded =
      Upload(path, {{"file", png, "dir/海报.png", "image/png"}, {"kind", "image", "", ""}});
  ASSERT_EQ(uploaded["status"], 200) << uploaded.dump();
  // Only the last part of the uploaded filename is kept as the name: the "dir/" is dropped.
  EXPECT_EQ(uploaded["data"], json({{"id", id},
                                    {"name", "海报.png"},
                                    {"kind", "image"},
                                    {"mimeType", "image/png"},
                                    {"size", 300}}));
  json record = Call("GET", path + "/" + id);
  EXPECT_EQ(record["data"], uploaded["data"]) << record.dump();

  httplib::Result whole = client_->Get(path + "/" + id + "/content");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, png);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "image/png");
  // Keeps a browser from guessing another type than the stored one for content that is shown
  // inline.
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  EXPECT_FALSE(whole->has_header("Last-Modified"));
  // The client decodes header values; the raw answer shows the RFC 2231 form.
  const std::string raw = RawExchange(Sprintf(
      "GET %s/%s/content HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path, id));
  EXPECT_NE(
      raw.find("\r\nContent-Disposition: inline; filename*=utf-8''%E6%B5%B7%E6%8A%A5.png\r\n"),
      std::string::npos)
      << raw.substr(0, raw.find("\r\n\r\n"));
  // Both ends of a range are inclusive, so 0-99 is 100 bytes.
  httplib::Result range = client_->Get(path + "/" + id + "/content", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, png.substr(0, 100));
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 0-99/300");
  // The last offset is 299; a range starting at 300 lies wholly outside and is answered 416
  // instead of with an empty part.
  httplib::Result outside = client_->Get(path + "/" + id + "/content", {{"Range", "bytes=300-"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 416);

  // Each case breaks one thing: the file is absent, the PNG bytes do not fit the kind "video", or
  // the pack does not exist.
  struct Case {
    std::string name;
    httplib::MultipartFormDataItems items;
    std::string pack;
    int status;
    std::string message;
  } refused[] = {
      {"no file", {{"kind", "image", "", ""}}, "mypack", 400, "请选择不超过 64 MiB 的素材文件"},
      {"wrong kind",
       {{"file", png, "a.png", ""}, {"kind", "video", "", ""}},
       "mypack",
       400,
       "invalid prompt pack: 文件内容不符合 video 素材类型"},
      {"no pack",
       {{"file", png, "a.png", ""}, {"kind", "image", "", ""}},
       "nope",
       404,
       "prompt pack not found: nope"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectError(Upload("/api/v1/packs/" + c.pack + "/resources", c.items), c.status, c.message);
  }
  // A local pack looks for a resource it lacks in the packs its linked flows come from; an
  // imported pack reads only its own store, and checks the id first.
  ExpectError(Call("GET", path + "/" + std::string(64, 'a') + "/content"), 400,
              "invalid prompt pack: 技能包素材缺失，请重新上传");
  AddPack("shop", "imported");
  // No "kind" is sent, yet the answer is 403: that the pack is read-only decides here.
  EXPECT_EQ(Upload("/api/v1/packs/shop/resources", {{"file", png, "a.png", ""}})["status"], 403);
  const std::string shop = "/api/v1/packs/shop/resources/";
  // The uppercase form of the same hash is no valid id; ids are not matched without regard to
  // case.
  ExpectError(Call("GET", shop + strings::ToUpperASCII(id)), 400,
              "invalid prompt pack: invalid resource id");
  // Here the id is well formed but not stored. The message ends with the id that is missing,
  // unlike the one for the local pack.
  ExpectError(Call("GET", shop + std::string(64, 'a') + "/content"), 400,
              "invalid prompt pack: 技能包素材缺失，请重新上传（" + std::string(64, 'a') + "）");
  ExpectError(Call("GET", "/api/v1/packs/nope/resources/" + id), 404,
              "prompt pack not found: nope");
}

// Tries the two limits separately: a file one byte too long inside an allowed body, then a body
// declared too long.
TEST_P(PackRoutesTest, ResourceUploadsAreBoundedByTheirBodyAndFile) {
  // The database has no part in these limits, so the large uploads are made for one engine only.
  if (GetParam() == TestEngine::kPostgres) GTEST_SKIP() << "the limits are the route's";
  const std::string path = "/api/v1/packs/mypack/resources";
  CreateLocal("mypack");
  // Exactly 64 MiB, 67,108,864 bytes, is the largest file still accepted.
  std::string bytes = PNGBytes(size_t{64} << 20);
  json stored = Upload(path, {{"file", bytes, "big.png", ""}, {"kind", "image", "", ""}});
  ASSERT_EQ(stored["status"], 200) << stored.dump().substr(0, 300);
  EXPECT_EQ(stored["data"]["size"], int64_t{64} << 20);
  // One byte over. File and form fields together stay below the 65 MiB body limit, so the request
  // is read and it is the service that refuses the file, as its message prefix shows.
  bytes.push_back('x');
  json longer = Upload(path, {{"file", bytes, "big.png", ""}, {"kind", "image", "", ""}});
  EXPECT_EQ(longer["status"], 400) << longer.dump().substr(0, 300);
  EXPECT_TRUE(longer["message"].get<std::string>().starts_with("invalid prompt pack: "));
  bytes.clear();

  // A body declared beyond 65 MiB is refused once the server has read its first mebibyte.
  const std::string answer = RawExchange(
      Sprintf("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
              "boundary=b\r\nContent-Length: %d\r\n\r\n--b\r\n",
              path, kMaxPackResourceBodyBytes + 1) +
      std::string(1 << 20, 'x'));
  // The declared length is 68,157,441, one byte over the limit, but only about 1 MiB is sent.
  // Getting a 400 at all shows that the server did not wait for the rest.
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 400")) << "[" << answer.substr(0, 400) << "]";
  // The JSON starts four characters past the start of the blank line that ends the headers.
  json envelope = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  // The text is the same as for an upload without a file, so a client cannot tell the two apart by
  // message.
  EXPECT_EQ(envelope["message"], "请选择不超过 64 MiB 的素材文件") << answer;
}

// Runs each test above once per engine, with the engine as GetParam(). An engine left out of this
// list is not covered by the route tests.
INSTANTIATE_TEST_SUITE_P(Engines, PackRoutesTest,
                         ::testing::Values(TestEngine::kSQLite, TestEngine::kPostgres),
                         service::promptpacks::testing::EngineName);

}  // namespace
}  // namespace pluvo::http::packs

/*
 * Exercises the route, presentation and attachment functions on small in-memory inputs.
 * Connections and Config build the fixtures for the filter test, which checks surviving options,
 * their icons and their JSON. The other tests are mostly tables of inputs with the expected text
 * or kind. Attachment tests pass through the coordinator's real validation but need no file on
 * disk.
 */
#include "services/server/internal/service/agentapp/engine/model_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/strings.h"
#include "packages/base/testing/status_matchers.h"

namespace pluvo::service::agentapp::engine {
namespace {

namespace pluginapi = modelplugins::pluginapi;
using ::testing::ElementsAre;

// Three connections cover the ways a choice can fare: "plugin" lists its models, "native" has a
// native provider and lists none, and "off" is disabled. The "plain" family has no icon, and
// "m-default" names no family, so both presentation fallbacks are reached.
AgentConnections Connections() {
  pluginapi::AgentConnection plugin{
      .icon = "plug.svg",
      .default_model_family = "gpt",
      .model_families = {{"gpt",
                          {.icon = "gpt.svg", .monochrome = true, .label = {{"zh-CN", "GPT"}}}},
                         {"plain", {.label = {{"en", "Plain"}}}}},
      .id = "plugin",
      .label = "Plugin",
      .runtime_route = "plugin-route",
      .models = {{.family_id = "plain", .id = "m-plain"}, {.id = "m-default"}},
      .enabled = true,
  };
  // No icon, family or model is set, which lets a test see how an option looks when the connection
  // has nothing to add.
  pluginapi::AgentConnection native{.id = "native",
                                    .label = "Native",
                                    .native_provider = "openai",
                                    .runtime_route = "official",
                                    .enabled = true};
  pluginapi::AgentConnection off{
      .id = "off", .label = "Off", .runtime_route = "x", .enabled = false};
  return {{"plugin", plugin}, {"native", native}, {"off", off}};
}

// Fills all three lists, so a test can tell which of them the filter removes. Each option's name
// repeats its value.
AgentRuntimeConfigResponse Config(std::vector<std::string> values) {
  AgentRuntimeConfigResponse config{.runtime_version = "1", .protocol_baseline = "b"};
  config.model = AgentRuntimeSelectConfig{.config_id = "model"};
  for (std::string& value : values)
    config.model->options.push_back({.value = value, .name = value});
  config.reasoning = AgentRuntimeSelectConfig{.config_id = "reasoning"};
  config.permission = AgentRuntimeSelectConfig{.config_id = "permission"};
  return config;
}

TEST(ModelRoutesTest, FilterKeepsResolvableOptionsWithTheirPresentation) {
  // Five choices go in and three stay: "plugin/missing" is not in the plugin's model list, and
  // "off/m" belongs to the disabled connection.
  AgentRuntimeConfigResponse filtered = FilterAgentRuntimeConnections(
      Config({"plugin/m-plain", "plugin/missing", "native/anything", "off/m", "plugin/m-default"}),
      Connections());
  ASSERT_TRUE(filtered.model.has_value());
  const std::vector<AgentRuntimeSelectOption>& options = filtered.model->options;
  std::vector<std::string> values;
  // Comparing values in sequence also pins that the survivors keep their original order.
  for (const auto& option : options) values.push_back(option.value);
  // A model missing from a connection without native provider goes; a native one stays.
  EXPECT_THAT(values, ElementsAre("plugin/m-plain", "native/anything", "plugin/m-default"));
  // A family without an icon shows the connection's.
  EXPECT_EQ(options[0].model_family_id, "plain");
  EXPECT_EQ(options[0].model_icon, "plug.svg");
  EXPECT_EQ(options[0].runtime_route, "plugin-route");
  EXPECT_EQ(options[0].connection_label, "Plugin");
  // Index 2 is "plugin/m-default", the third survivor. Its model names no family, so the
  // connection's default "gpt" supplies the id, icon and monochrome flag.
  EXPECT_EQ(options[2].model_family_id, "gpt");
  EXPECT_EQ(options[2].model_icon, "gpt.svg");
  EXPECT_TRUE(options[2].model_monochrome);
  // The full text is compared, so a field that stops being omitted when empty would fail here. The
  // native connection has no icon or family, hence none of those keys appear.
  EXPECT_EQ(
      json::MarshalChecked(options[1]).value(),
      R"({"value":"native/anything","runtimeRoute":"official","connectionLabel":"Native","name":"native/anything"})");
  EXPECT_TRUE(filtered.reasoning.has_value());

  // Neither choice resolves, so model and reasoning both disappear while the permission list and
  // the version survive.
  AgentRuntimeConfigResponse none =
      FilterAgentRuntimeConnections(Config({"off/m", "plugin/missing"}), Connections());
  EXPECT_FALSE(none.model.has_value());
  EXPECT_FALSE(none.reasoning.has_value());
  EXPECT_TRUE(none.permission.has_value());
  EXPECT_EQ(none.runtime_version, "1");
}

// Covers an unbound session, equal routes after normalising, and a change in each direction
// between "official" and a plug-in route.
TEST(ModelRoutesTest, SessionKeepsItsRuntimeRoute) {
  struct Case {
    std::optional<std::string> bound;  // none: the session has not run
    std::string selected;
    // An empty string means the route must be accepted.
    std::string error;
  } cases[] = {
      {std::nullopt, "anything", ""},
      {"", "official", ""},
      {" plugin-route ", "plugin-route", ""},
      {"", "plugin-route",
       "Agent runtime route change requires a new session: current session uses official, "
       "selected model uses plugin-route"},
      {"plugin-route", " ",
       "Agent runtime route change requires a new session: current session uses plugin-route, "
       "selected model uses official"},
  };
  for (const Case& c : cases) {
    std::optional<agentcontracts::AgentEngineBindingState> binding;
    // An absent value leaves the session unbound, so any route passes. An empty string makes a
    // real binding that reads as "official", which is why selecting "plugin-route" then fails.
    if (c.bound) binding = agentcontracts::AgentEngineBindingState{.runtime_route = *c.bound};
    Error err = ValidateAgentRuntimeRoute(binding, c.selected);
    // A successful Error has an empty message, so this one comparison serves the accepting and the
    // refusing cases.
    EXPECT_EQ(err.Message(), c.error) << c.selected;
    if (err) {
      // Callers can detect the refusal by its sentinel and need not match the text.
      EXPECT_TRUE(Is(err, ErrAgentRuntimeRouteChanged()));
    }
  }
}

// The rows follow the order of decisions: a recognised kind first, then the media type. "file" is
// no recognised kind, so "image/PNG; x=1" decides, its upper case and parameter making no
// difference.
TEST(ModelRoutesTest, AttachmentKinds) {
  struct Case {
    std::string kind, mime, want;
  } cases[] = {
      {" Video ", "image/png", "video"},
      {"", "application/vnd.api+json", "document"},
      {"file", "image/PNG; x=1", "image"},
      {"", "text/plain", "document"},
      {"", "application/javascript", "document"},
      {"", "application/zip", "other"},
      {"", "not a type;;", "other"},
      {"", "audio/mpeg", "audio"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentAttachmentKind(c.kind, c.mime), c.want) << c.kind << " " << c.mime;
  }
}

// Padded strings and an untidy media type show what is cleaned on the way; the count limit and a
// missing file show what is refused.
TEST(ModelRoutesTest, NormalizeAttachmentsCarriesTheStoredFile) {
  Result<std::vector<pluvo::agent::Attachment>> normalized =
      NormalizeAttachments({{.asset_id = "asset-1",
                             .id = " attachment-1 ",
                             .name = " cover.jpg ",
                             .mime_type = "Image/JPG; q=1",
                             .size_bytes = 7,
                             .kind = "image",
                             .url = "/content",
                             .sha256 = "abc",
                             .file_path = " /tmp/content "}});
  PLUVO_ASSERT_OK(normalized);
  ASSERT_EQ(normalized->size(), 1u);
  const pluvo::agent::Attachment& a = (*normalized)[0];
  EXPECT_EQ(a.id, "attachment-1");
  EXPECT_EQ(a.name, "cover.jpg");
  // "Image/JPG; q=1" loses its parameter, is lower-cased and has the "jpg" alias replaced.
  EXPECT_EQ(a.mime_type, "image/jpeg");
  EXPECT_EQ(a.kind.String(), "image");
  EXPECT_EQ(a.storage_key, "/tmp/content");
  // The input carries "/content" as its URL, yet the result has none; the file is found through
  // its storage key.
  EXPECT_EQ(a.url, "");
  EXPECT_EQ(a.size_bytes, 7);

  // Ten unreferenced attachments pass, references do not count, an eleventh is refused.
  std::vector<agentcontracts::AgentAttachment> many;
  // Each entry is otherwise valid, so only the number of entries can cause a refusal later.
  for (int i = 0; i < 10; ++i) {
    many.push_back({.id = "a" + std::to_string(i),
                    .name = "f",
                    .mime_type = "text/plain",
                    .size_bytes = 1,
                    .file_path = "/f"});
  }
  // These bring the list to fifteen, of which ten count towards the limit.
  for (int i = 0; i < 5; ++i) {
    many.push_back({.id = "r" + std::to_string(i),
                    .name = "f",
                    .mime_type = "text/plain",
                    .size_bytes = 1,
                    .referenced = true,
                    .file_path = "/f"});
  }
  PLUVO_EXPECT_OK(NormalizeAttachments(many));
  // The sixteenth entry is the eleventh unreferenced one, which tips the list over the limit.
  many.push_back(
      {.id = "a10", .name = "f", .mime_type = "text/plain", .size_bytes = 1, .file_path = "/f"});
  Result<std::vector<pluvo::agent::Attachment>> refused = NormalizeAttachments(many);
  ASSERT_FALSE(refused.ok());
  // Only the prefix added by NormalizeAttachments is pinned; the rest of the wording belongs to
  // the validator.
  EXPECT_TRUE(strings::HasPrefix(refused.error().Message(), "validating Agent attachments: "))
      << refused.error().Message();

  // Without a local file the attachment has neither storage key nor URL.
  Result<std::vector<pluvo::agent::Attachment>> no_file =
      NormalizeAttachments({{.id = "a", .name = "f", .mime_type = "text/plain", .size_bytes = 1}});
  ASSERT_FALSE(no_file.ok());
  EXPECT_TRUE(strings::HasPrefix(no_file.error().Message(), "validating Agent attachments: "));
}

}  // namespace
}  // namespace pluvo::service::agentapp::engine

/*
 * Tests contribution and connection validation, the hosted definitions, profile normalization,
 * model selection and the optional members of store requests. Small builders give valid
 * declarations, and most failing cases copy one and change a single thing, so that the expected
 * message points to one rule. Table cases use an empty expected error for success and compare
 * message texts exactly, so rewording an error in the code means changing it here too. Several
 * tests read the compiled-in "custom-api" definition, so edits to that data can change their
 * results.
 */
#include "packages/modelplugins/pluginapi/contributions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "packages/base/json.h"
#include "packages/base/testing/status_matchers.h"
#include "packages/modelplugins/pluginapi/connections.h"
#include "packages/modelplugins/pluginapi/restricted_host.h"

namespace pluvo::modelplugins::pluginapi {
namespace {

// Fills both languages, which is enough for the completeness check on failure rule messages: the
// case with 32 rules passes with this text.
LocalizedText Text(const std::string& en) { return {{"en", en}, {"zh-CN", "中文" + en}}; }

// Sets just the three members that Contributions::Validate demands of a generation kind. Passing
// an empty provider therefore gives an incomplete contribution.
GenerationContribution Generation(std::string provider) {
  return {.service = "compatible-text@1",
          .provider_id = std::move(provider),
          .catalog_source = "model-profiles@1"};
}

// A valid connector with the single form on both sides: a connection id paired with a runtime
// route. Cases that change one side alone break that pairing.
AgentContribution PiAccount() {
  return {.engine = "pi",
          .service = "pi-account@1",
          .connection_id = "openai",
          .native_provider = "openai",
          .runtime_route = "chatgpt"};
}

// A valid tools declaration, used alone for a tools-only agent and beside a connector.
AgentToolsContribution OneTool() {
  AgentTool tool{.id = "lookup",
                 .title = Text("Lookup"),
                 .description = Text("Looks up"),
                 .scope = "both",
                 .input = {.type = "object"},
                 .timeout_seconds = 30};
  return {.service = "agent-tools@1", .tools = {tool}};
}

// Its "list" action is read-only and the connection store service is declared, which the
// connection declarations below depend on. It declares no resource ids; the test that needs them
// adds them.
ToolManagement ListingManagement() {
  ControlAction list{
      .id = "list", .input = {.type = "object"}, .read_only = true, .timeout_seconds = 10};
  return {.service = "plugin-management@1",
          .view = "list",
          .actions = {list},
          .host_services = std::vector<std::string>{"connection-store@1"}};
}

// Leaves capabilities and actions empty, so a list of these items can fail only on its size or on
// repeated ids unless a case adds more.
ConnectionItem Item(std::string id) {
  return {.id = std::move(id), .title = Text("Local"), .status = Text("Ready"), .tone = "success"};
}

// Accepts any method, so an error seen through RestrictedHost comes from the restriction and not
// from the host behind it.
class NullHost : public ToolHost {
 public:
  Result<json::Raw> Call(const Context&, std::string_view, const json::Raw&) override {
    return json::Raw("{}");
  }
};

// Drops the answer and keeps only the error, which lets a host call stand in the same table as the
// validations.
Error RestrictedCall(std::string method) {
  RestrictedHost host(std::make_shared<NullHost>(), {"connection-store@1"});
  Result<json::Raw> out = host.Call(Context::Background(), method, json::Raw("{}"));
  return out.ok() ? Error() : out.error();
}

TEST(ContributionsTest, Checks) {
  struct Case {
    const char* name;
    std::function<Error()> check;
    std::string error;
  };
  // The closure owns its copies, so a case does not depend on later changes to the values it was
  // built from.
  auto contributions = [](std::vector<std::string> capabilities, Contributions c) {
    return [capabilities = std::move(capabilities), c = std::move(c)] {
      return c.Validate(capabilities);
    };
  };
  auto agent_only = [&](AgentContribution agent) {
    return contributions({"agent"}, Contributions{.agent = std::move(agent)});
  };
  auto text_image = Contributions{.text = Generation("p"), .image = Generation("p")};

  AgentContribution other_engine = PiAccount();
  other_engine.engine = "other";
  other_engine.connection_prefix = "x";  // a connector fault too: the engine is checked first
  // The limit is 32 rules: 33 is the first count refused, and the 32 below is the last one
  // accepted.
  AgentContribution many_rules = PiAccount();
  many_rules.failures.assign(33, {.contains = "limit", .message = Text("Limit")});
  AgentContribution most_rules = PiAccount();
  most_rules.failures.assign(32, {.contains = "limit", .message = Text("Limit")});
  // One byte over the 512 allowed for the matched text; the message itself is valid.
  AgentContribution long_rule = PiAccount();
  long_rule.failures = {{.contains = std::string(513, 'x'), .message = Text("Limit")}};
  // Shows the two sides of the tools-only rule: a label is allowed, while a single model without a
  // connector service makes the contribution incomplete.
  AgentContribution tools_with_label{.tools = OneTool(), .label = Text("Tools")};
  AgentContribution tools_with_models{.tools = OneTool(), .models = {{.id = "m"}}};
  // Each pair still has exactly one member set, so only the mismatch between a single id and a
  // route prefix can fail.
  AgentContribution mixed_identity = PiAccount();
  mixed_identity.runtime_route.clear();
  mixed_identity.runtime_route_prefix = "custom/";
  // With this id, a selection "open/ai/m" would be split into connection "open" and model "ai/m",
  // and the connection would never be found.
  AgentContribution slash_connection = PiAccount();
  slash_connection.connection_id = "open/ai";
  AgentContribution bad_family = PiAccount();
  bad_family.default_model_family = " gpt";
  // The variants below edit profile_rules in place, so the hosted definition must carry them.
  AgentContribution profiles = Hosted("custom-api").agent.value_or(AgentContribution{});
  // The token default may fill the whole window; only a larger value is refused.
  AgentContribution profiles_equal_tokens = profiles;
  profiles_equal_tokens.profile_rules->default_max_tokens =
      profiles_equal_tokens.profile_rules->default_context_window;
  AgentContribution profiles_zero_min = profiles;
  profiles_zero_min.profile_rules->min_context_window = 0;
  // The service still asks for profile rules, so leaving them out is an error and not a choice.
  AgentContribution profiles_without_rules = profiles;
  profiles_without_rules.profile_rules.reset();
  // The connector part stays valid because the tools are checked after it; a connector fault would
  // hide the tools error.
  AgentContribution bad_tools = PiAccount();
  bad_tools.tools = OneTool();
  bad_tools.tools->service = "agent-tools@2";

  ToolManagement management = ListingManagement();
  ConnectionList too_many;
  // Distinct ids, "c0" to "c1024", keep the repeated id rule from failing first. Removing one item
  // gives 1024, the largest size accepted.
  for (int i = 0; i < 1025; ++i) too_many.items.push_back(Item("c" + std::to_string(i)));
  ConnectionList most = too_many;
  most.items.pop_back();
  ConnectionList repeated{.items = {Item("a"), Item("a")}};
  ConnectionList bad_capability{.items = {Item("a")}};
  bad_capability.items[0].capabilities = {"speech"};
  // Copies the list and the management, so each case keeps its own state.
  auto list = [&](ConnectionList l) { return [l, management] { return l.Validate(management); }; };

  // The last three cases pin how a method name is matched: the service with its exact version,
  // then a slash and the method. The bare service name is refused although the service is
  // declared.
  const std::vector<Case> cases = {
      {"text and image", contributions({"text", "image"}, text_image), ""},
      {"image and text", contributions({"image", "text"}, text_image), ""},
      {"text twice", contributions({"text", "text"}, Contributions{.text = Generation("p")}),
       "capability declarations do not match"},
      {"no contribution", contributions({}, Contributions{}),
       "capability declarations do not match"},
      {"claimed kind missing",
       contributions({"text", "video"}, Contributions{.text = Generation("p")}),
       "capability declarations do not match"},
      {"generation without provider",
       contributions({"image"}, Contributions{.image = Generation("")}),
       "incomplete image contribution"},
      {"pi account", agent_only(PiAccount()), ""},
      {"engine other than pi", agent_only(other_engine), "unsupported Agent connector"},
      {"33 error rules", agent_only(many_rules), "too many Agent error rules"},
      {"32 error rules", agent_only(most_rules), ""},
      {"rule text of 513 bytes", agent_only(long_rule), "invalid Agent public failure rule"},
      {"tools only with a label", agent_only(tools_with_label), ""},
      {"tools only with models", agent_only(tools_with_models), "incomplete Agent contribution"},
      {"no service and no tools", agent_only(AgentContribution{.label = Text("x")}),
       "incomplete Agent contribution"},
      {"connection id with route prefix", agent_only(mixed_identity),
       "invalid Agent connection identity or runtime route"},
      {"slash in connection id", agent_only(slash_connection),
       "invalid Agent connection identity or runtime route"},
      {"family with outer space", agent_only(bad_family), "invalid default Agent model family"},
      {"custom profiles", agent_only(profiles), ""},
      {"max tokens equal to the window", agent_only(profiles_equal_tokens), ""},
      {"minimum window 0", agent_only(profiles_zero_min), "invalid model profile rules"},
      {"profiles without rules", agent_only(profiles_without_rules), "invalid model profile rules"},
      {"tools error passed through", agent_only(bad_tools), "invalid Agent tools declaration"},
      {"1025 connection items", list(too_many), "connection list exceeds limits"},
      {"1024 connection items", list(most), ""},
      {"repeated connection id", list(repeated), "invalid connection item"},
      {"unknown connection capability", list(bad_capability), "invalid connection capability"},
      {"declared store method", [] { return RestrictedCall("connection-store@1/list"); }, ""},
      {"store method of another version", [] { return RestrictedCall("connection-store@2/x"); },
       "undeclared host service"},
      {"method without slash", [] { return RestrictedCall("connection-store@1"); },
       "undeclared host service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check().Message(), c.error);
  }
}

// The agent is present yet has no generation contribution, so Has and Generation differ for it. An
// unknown kind such as "speech" gives nullptr rather than an error.
TEST(ContributionsTest, KindsInCanonicalOrderAndLookups) {
  Contributions c{.agent = PiAccount(), .video = Generation("v"), .audio = Generation("a")};
  EXPECT_EQ(c.Kinds(), (std::vector<std::string>{"agent", "video", "audio"}));
  EXPECT_TRUE(c.Has("agent"));
  EXPECT_FALSE(c.Has("text"));
  EXPECT_EQ(c.Generation("agent"), nullptr);
  EXPECT_EQ(c.Generation("speech"), nullptr);
  ASSERT_NE(c.Generation("audio"), nullptr);
  EXPECT_EQ(c.Generation("audio")->provider_id, "a");
  EXPECT_FALSE(HasModelAccess(std::nullopt));
  EXPECT_TRUE(HasModelAccess(PiAccount()));
}

TEST(ContributionsTest, CloneCopiesOnlyWhatGoesToJSON) {
  Contributions original{.agent = AgentContribution{.tools = OneTool()}};
  // Set only on the original, because the management is not written to JSON and must be missing
  // from the copy.
  original.agent->tools->management = ListingManagement();
  Contributions copy = original.Clone();
  ASSERT_TRUE(copy.agent && copy.agent->tools);
  EXPECT_EQ(copy.agent->tools->tools[0].id, "lookup");
  EXPECT_FALSE(copy.agent->tools->management.has_value());
  // Changing the copy must leave the original alone, which shows that the two share no tools.
  copy.agent->tools->tools[0].id = "changed";
  EXPECT_EQ(original.agent->tools->tools[0].id, "lookup");
}

// Pins values of the compiled-in definitions and checks that each is valid for exactly the
// capabilities listed. Adding or removing a kind in a definition breaks its Validate call here.
TEST(ContributionsTest, HostedDefinitions) {
  Contributions chatgpt = Hosted("chatgpt");
  PLUVO_EXPECT_OK(chatgpt.Validate({"agent"}));
  EXPECT_EQ(chatgpt.agent->native_provider, "openai");
  EXPECT_EQ(chatgpt.agent->failures.size(), 2u);

  Contributions custom = Hosted("custom-api");
  PLUVO_EXPECT_OK(custom.Validate({"agent", "text"}));
  EXPECT_EQ(custom.agent->connection_prefix, "custom-");
  // Stops the test on a wrong count, since the lines below index the first parameter.
  ASSERT_EQ(custom.text->parameters.size(), 2u);
  EXPECT_TRUE(custom.text->parameters[0].model_limit);
  EXPECT_EQ(custom.text->parameters[0].max, 10000000);

  Contributions quorvel = Hosted("quorvel");
  PLUVO_EXPECT_OK(quorvel.Validate({"agent", "text", "image", "video"}));
  EXPECT_TRUE(quorvel.video->asynchronous && quorvel.video->concurrency);
  EXPECT_FALSE(quorvel.text->concurrency);

  EXPECT_TRUE(Hosted("missing").Kinds().empty());
  // A name that walks out of the directory and back must not reach the "chatgpt" definition.
  EXPECT_TRUE(Hosted("../hosted/chatgpt").Kinds().empty());
}

TEST(ProfileRulesTest, NormalizeModel) {
  // Takes the rules from "custom-api", so the 32768 and 4096 expected below are that definition's
  // defaults.
  ProfileRules rules = *Hosted("custom-api").agent->profile_rules;
  struct Case {
    const char* name;
    AgentModel model;
    std::string error;
  };
  // Inputs are checked for unknown kinds before the required one: "text" with "audio" reports an
  // unsupported input, while "image" alone is a known kind and reports the missing text. The line
  // break sits inside the id, where trimming cannot remove it.
  const std::vector<Case> cases = {
      {"image only", {.id = "m", .input = {"image"}}, "model must support text"},
      {"unknown input", {.id = "m", .input = {"text", "audio"}}, "unsupported model input"},
      {"blank id", {.id = "  "}, "model is required"},
      {"id with a line break", {.id = "a\nb"}, "model is required"},
      {"window below the minimum", {.id = "m", .context_window = 1000}, "invalid model limits"},
      {"tokens above the window",
       {.id = "m", .context_window = 2048, .max_tokens = 4096},
       "invalid model limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules.NormalizeModel(c.model).error().Message(), c.error);
  }
  // Gives neither name, input nor limits, so each default is used. The name is taken from the id
  // after trimming, hence "gpt-x" without spaces, and the family and reasoning flag pass through
  // unchanged.
  AgentModel defaults{.family_id = "f", .id = " gpt-x ", .reasoning = true};
  Result<AgentModel> normalized = rules.NormalizeModel(defaults);
  PLUVO_ASSERT_OK(normalized);
  EXPECT_EQ(normalized->id, "gpt-x");
  EXPECT_EQ(normalized->name, "gpt-x");
  EXPECT_EQ(normalized->input, std::vector<std::string>{"text"});
  EXPECT_EQ(normalized->context_window, 32768);
  EXPECT_EQ(normalized->max_tokens, 4096);
  EXPECT_TRUE(normalized->reasoning);
  EXPECT_EQ(normalized->family_id, "f");
  EXPECT_EQ(NormalizeProfileModel(std::nullopt, defaults).error().Message(),
            "model profile rules are unavailable");
}

TEST(ResolveAgentSelectionTest, Selections) {
  // One connection for each path: "openai" has a native provider and needs no model list,
  // "custom-1" accepts only its listed model, "off" is disabled, and "routeless" is enabled but
  // has no runtime route.
  std::map<std::string, AgentConnection> connections = {
      {"openai",
       {.id = "openai", .native_provider = "openai", .runtime_route = "chatgpt", .enabled = true}},
      {"custom-1",
       {.id = "custom-1",
        .runtime_route = "custom/1",
        .models = {{.id = "listed"}},
        .enabled = true}},
      {"off", {.id = "off", .runtime_route = "off", .enabled = false}},
      {"routeless", {.id = "routeless", .native_provider = "x", .enabled = true}},
  };
  const std::string unavailable =
      "所选模型连接不可用，请重新选择 / Selected model connection is unavailable; select a model "
      "again";
  struct Case {
    const char* selection;
    std::string error;
  };
  // Outer spaces are trimmed, so " custom-1/listed " resolves, but "openai/  " is left with an
  // empty model and fails. The final case fails on its line break although the rest is a usable
  // selection.
  const std::vector<Case> cases = {
      {"openai/any-model", ""},
      {" custom-1/listed ", ""},
      {"custom-1/unlisted",
       "所选模型已不在插件目录中 / The selected model is no longer in the plugin catalog"},
      {"openai", unavailable},
      {"unknown/m", unavailable},
      {"off/m", unavailable},
      {"routeless/m", unavailable},
      {"openai/  ", unavailable},
      {"openai/m\n", unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    // A successful result gives an error with an empty message and kind kUnknown, which lets one
    // loop check both outcomes.
    const Error err = ResolveAgentSelection(c.selection, connections).error();
    EXPECT_EQ(err.Message(), c.error);
    // What the user must choose again is answered as invalid input, with its text.
    EXPECT_EQ(err.Kind(), c.error.empty() ? ErrorKind::kUnknown : ErrorKind::kInvalidInput);
  }
  Result<AgentSelection> chosen = ResolveAgentSelection("openai/gpt/x", connections);
  PLUVO_ASSERT_OK(chosen);
  EXPECT_EQ(chosen->runtime_route, "chatgpt");
  // Model ids may hold slashes themselves; only the first one ends the connection id.
  EXPECT_EQ(chosen->model, "gpt/x");
  EXPECT_EQ(chosen->model_provider, "openai");
}

TEST(ConnectionManagementTest, Declarations) {
  ToolManagement management = ListingManagement();
  // Declares "comfy" so that a managed resource id can be matched against it: "comfy" passes and
  // "other" is refused.
  management.resource_ids = std::vector<std::string>{"comfy"};
  // The same action under the same id, but no longer read-only, so it cannot serve as the list
  // action.
  ToolManagement writing_list = management;
  writing_list.actions[0].read_only = false;
  writing_list.actions[0].background = false;
  // Replaces the declared host services, so the connection store is no longer among them.
  ToolManagement no_store = management;
  no_store.host_services = std::vector<std::string>{"plugin-ui@1"};
  ConnectionManagement declared{
      .service = "plugin-connections@1", .store_id = "instances", .list = "list"};
  ConnectionManagement managed = declared;
  managed.managed_resource_id = "comfy";
  ConnectionManagement undeclared_resource = declared;
  undeclared_resource.managed_resource_id = "other";
  // Differs from the valid declaration only in the length of the store id.
  ConnectionManagement long_store = declared;
  long_store.store_id = std::string(101, 's');
  struct Case {
    const char* name;
    ConnectionManagement connections;
    ToolManagement management;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"valid", declared, management, ""},
      {"managed resource", managed, management, ""},
      {"undeclared resource", undeclared_resource, management,
       "managed resource must be explicitly declared"},
      {"store id of 101 bytes", long_store, management,
       "invalid connection management declaration"},
      {"writing list action", declared, writing_list, "invalid connection management declaration"},
      {"no connection store service", declared, no_store,
       "invalid connection management declaration"},
  };
  // Each case pairs a declaration with its own management, because the same declaration is valid
  // against one and invalid against another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.connections.Validate(c.management).Message(), c.error);
  }
}

TEST(ConnectionStoreRequestTest, OptionalMembersStayAbsent) {
  ConnectionStoreRequest request{.mutation = ConnectionMutation{.id = "a", .enabled = false}};
  // A present optional is written even when it holds false, while absent members and plain false
  // or empty ones are left out. Losing that difference would turn a request to disable a
  // connection into one that changes nothing.
  EXPECT_EQ(json::Marshal(request), R"({"mutation":{"id":"a","enabled":false}})");
  ConnectionStoreRequest back;
  PLUVO_ASSERT_OK(json::UnmarshalComplete(R"({"mutation":{"name":""}})", &back));
  // An empty name that was sent stays distinct from a name not sent: the first is a value, the
  // second leaves the stored name as it is.
  ASSERT_TRUE(back.mutation && back.mutation->name);
  EXPECT_EQ(*back.mutation->name, "");
  EXPECT_FALSE(back.mutation->endpoint.has_value());
}

}  // namespace
}  // namespace pluvo::modelplugins::pluginapi

// How Feishu's event bodies (schema 2.0: a header and an event) become the bridge's records.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "packages/base/strings.h"
#include "services/server/internal/platform/feishu/client.h"

namespace pluvo::platform::feishu::events {
namespace {

using nlohmann::json;

// The limit is inclusive and counts bytes, not characters: content of 65536 bytes is still read,
// one byte more is not.
constexpr size_t kMaxContentBytes = 65536;

// A missing key, a value of another type and a parent that is no object all read as "", so callers
// need only test for empty. Numbers are not converted.
std::string TextAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The pointer leads into obj, so it is valid only while the parsed document lives unchanged.
// Callers must test for nullptr before they go a level deeper.
const json* ObjectAt(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Parsing runs with exceptions off, so broken JSON comes back as a discarded value. Valid JSON
// that is not an object, such as an array, is refused too, which lets callers look up keys at
// once.
bool ParseObject(std::string_view text, json* out) {
  *out = json::parse(text, nullptr, false);
  return !out->is_discarded() && out->is_object();
}

// A decimal integer from a text or a number; false when it is neither.
bool IntegerOf(const json& v, int64_t* out) {
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  // A fractional number such as 1.5 ends here as well, being neither an integer nor a string.
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  if (s.empty() || s.size() > 19) return false;
  int64_t n = 0;
  for (char c : s) {
    // Signs, spaces and decimal points all refuse the value; the output is written only after the
    // whole text has passed.
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// Cuts out the key wherever it occurs. The search resumes at the same position because the erase
// moved the following text there. An empty key would match forever without removing anything,
// hence the early return.
void ReplaceAll(std::string* text, const std::string& key) {
  if (key.empty()) return;
  for (size_t at = text->find(key); at != std::string::npos; at = text->find(key, at)) {
    text->erase(at, key.size());
  }
}

// One post as {title, content: [[node...]...]}; false when it has another shape.
bool ReadPost(const json& post, std::string_view bot, std::string* text) {
  // On a const json, operator[] requires the key to exist; PostText makes sure of that with
  // HasContent before it calls here.
  const json& content = post["content"];
  if (!content.is_array()) return false;
  std::vector<std::string> lines;
  const std::string title = TextAt(post, "title");
  if (!title.empty()) lines.push_back(title);
  for (const json& paragraph : content) {
    if (!paragraph.is_array()) return false;
    std::string line;
    for (const json& node : paragraph) {
      if (!node.is_object()) return false;
      const std::string tag = TextAt(node, "tag");
      if (tag == "text" || tag == "md") {
        line += TextAt(node, "text");
      } else if (tag == "a") {
        line += TextAt(node, "text") + " (" + TextAt(node, "href") + ")";
      } else if (tag == "at") {
        const std::string user = TextAt(node, "user_id");
        // The bot's own mention leaves no trace in the text, while other users stay visible as "@"
        // and their id.
        if (user != bot) line += "@" + user;
      } else {
        // One node of another kind, such as an image, fails the whole post. Nothing partial gets
        // out, because the text is assigned only after the last paragraph.
        return false;
      }
    }
    // A paragraph without nodes still adds an empty line, so blank lines survive the join.
    lines.push_back(line);
  }
  *text = strings::JoinStrings(lines, "\n");
  return true;
}

// A null content counts as missing, which sends PostText on to the locale keys.
bool HasContent(const json& post) {
  auto it = post.find("content");
  return it != post.end() && !it->is_null();
}

}  // namespace

// Takes both shapes of a post: the content at the top level, or wrapped in a locale key. The
// output is left alone on failure.
bool PostText(std::string_view content, std::string_view bot_open_id, std::string* text) {
  json post;
  if (!ParseObject(content, &post)) return false;
  if (!HasContent(post)) {
    json chosen;
    // The order is the precedence. The first locale that is not null is final: if zh_cn is
    // malformed, a good en_us is not tried.
    for (const char* locale : {"zh_cn", "en_us", "ja_jp"}) {
      auto it = post.find(locale);
      if (it != post.end() && !it->is_null()) {
        chosen = *it;
        break;
      }
    }
    // When no locale was found, chosen is still null and fails the object test.
    if (!chosen.is_object() || !HasContent(chosen)) return false;
    post = std::move(chosen);
  }
  return ReadPost(post, bot_open_id, text);
}

// False means the event is not for the bridge and leaves the output alone. True with supported
// false means a genuine user message whose content could not be read as text.
bool NormalizeMessage(std::string_view app_id, std::string_view bot_open_id,
                      std::string_view event_json, FeishuMessage* out) {
  json body;
  if (!ParseObject(event_json, &body)) return false;
  const json* header = ObjectAt(body, "header");
  const json* event = ObjectAt(body, "event");
  if (header == nullptr || event == nullptr || TextAt(*header, "app_id") != app_id) return false;
  const json* message = ObjectAt(*event, "message");
  const json* sender = ObjectAt(*event, "sender");
  if (message == nullptr || sender == nullptr) return false;
  const json* sender_id = ObjectAt(*sender, "sender_id");
  // Only people count as senders. This also keeps messages sent by apps from being taken as
  // commands.
  if (sender_id == nullptr || TextAt(*sender, "sender_type") != "user") return false;
  const std::string tenant = TextAt(*header, "tenant_key");
  const std::string sender_tenant = TextAt(*sender, "tenant_key");
  // The header must name a tenant. The sender may leave its own out, but if present it must be the
  // same one.
  if (tenant.empty() || (!sender_tenant.empty() && sender_tenant != tenant)) return false;

  FeishuMessage m;
  m.id = TextAt(*message, "message_id");
  m.app_id = std::string(app_id);
  m.tenant_key = tenant;
  m.chat_id = TextAt(*message, "chat_id");
  m.chat_type = TextAt(*message, "chat_type");
  m.sender_open_id = TextAt(*sender_id, "open_id");
  if (m.id.empty() || m.chat_id.empty() || m.sender_open_id.empty()) return false;
  if (m.chat_type != "p2p" && m.chat_type != "group") return false;
  // An absent or unreadable time does not reject the message; created_at just keeps its default.
  int64_t created = 0;
  if (message->contains("create_time") && IntegerOf((*message)["create_time"], &created)) {
    m.created_at = Time::FromUnixMilli(created);
  }

  const std::string content = TextAt(*message, "content");
  if (content.size() <= kMaxContentBytes) {
    const std::string type = TextAt(*message, "message_type");
    if (type == "text") {
      json text;
      if (ParseObject(content, &text) && text.contains("text") && text["text"].is_string()) {
        m.text = text["text"].get<std::string>();
        m.supported = true;
      }
    } else if (type == "post") {
      m.supported = PostText(content, bot_open_id, &m.text);
      // Keeps the rule that an unsupported message carries no text.
      if (!m.supported) m.text.clear();
    }
    auto mentions = message->find("mentions");
    // Without a known bot id no mention may count: a mention that lacks an open_id reads as "" and
    // would otherwise equal the empty bot id.
    if (!bot_open_id.empty() && mentions != message->end() && mentions->is_array()) {
      for (const json& mention : *mentions) {
        const json* id = ObjectAt(mention, "id");
        if (id == nullptr || TextAt(*id, "open_id") != bot_open_id) continue;
        m.mentioned = true;
        ReplaceAll(&m.text, TextAt(mention, "key"));
      }
    }
    // Trimming comes after the placeholders are cut: "@_user_1 /status" becomes " /status" and
    // then "/status", so a command starts at the first character.
    m.text = std::string(strings::TrimSpace(m.text));
  }
  *out = std::move(m);
  return true;
}

bool NormalizeCardAction(std::string_view app_id, std::string_view event_json,
                         FeishuCardAction* out) {
  json body;
  if (!ParseObject(event_json, &body)) return false;
  const json* header = ObjectAt(body, "header");
  const json* event = ObjectAt(body, "event");
  if (header == nullptr || event == nullptr || TextAt(*header, "app_id") != app_id) return false;
  const json* op = ObjectAt(*event, "operator");
  const json* action = ObjectAt(*event, "action");
  const json* context = ObjectAt(*event, "context");
  if (op == nullptr || action == nullptr || context == nullptr) return false;
  const std::string header_tenant = TextAt(*header, "tenant_key");
  std::string tenant = TextAt(*op, "tenant_key");
  // The operator's tenant falls back to the header's. When both are given they must agree, so
  // "other" against "tk" is refused.
  if (tenant.empty()) tenant = header_tenant;
  if (tenant.empty() || (!header_tenant.empty() && tenant != header_tenant)) return false;

  FeishuCardAction a;
  a.app_id = std::string(app_id);
  a.tenant_key = tenant;
  a.chat_id = TextAt(*context, "open_chat_id");
  a.sender_open_id = TextAt(*op, "open_id");
  // A card without a token is still accepted, with the token left empty; the same holds for the
  // chat and sender ids above.
  if (const json* value = ObjectAt(*action, "value")) a.token = TextAt(*value, "token");
  if (const json* form = ObjectAt(*action, "form_value")) {
    // Form values may be of any JSON type and are kept under their field names without being
    // checked here.
    for (auto it = form->begin(); it != form->end(); ++it) {
      a.values.emplace(it.key(), pluvo::json::Value(nlohmann::ordered_json(it.value())));
    }
  }
  *out = std::move(a);
  return true;
}

bool NormalizeChatRemoved(std::string_view app_id, std::string_view event_json,
                          FeishuChatRemoved* out) {
  json body;
  if (!ParseObject(event_json, &body)) return false;
  const json* header = ObjectAt(body, "header");
  const json* event = ObjectAt(body, "event");
  if (header == nullptr || event == nullptr || TextAt(*header, "app_id") != app_id) return false;
  FeishuChatRemoved r;
  r.app_id = std::string(app_id);
  r.tenant_key = TextAt(*header, "tenant_key");
  r.chat_id = TextAt(*event, "chat_id");
  int64_t created = 0;
  // Unlike for messages, the time is required and must be positive. The contains test has to come
  // before the lookup, since operator[] on a const json needs an existing key.
  if (r.tenant_key.empty() || r.chat_id.empty() || !header->contains("create_time") ||
      !IntegerOf((*header)["create_time"], &created) || created <= 0) {
    return false;
  }
  // Thirteen digits count milliseconds; longer values are microseconds.
  r.created_at =
      created < 100000000000000 ? Time::FromUnixMilli(created) : Time::FromUnixNano(created * 1000);
  *out = std::move(r);
  return true;
}

std::string CardToast(bool accepted) {
  // The ordered type keeps "type" ahead of "content"; plain json would sort the keys and change
  // the bytes, which the client test compares in encoded form.
  nlohmann::ordered_json toast = {
      {"toast",
       {{"type", accepted ? "success" : "error"},
        {"content", accepted ? "已接收，正在处理" : "操作已失效或当前帐号无权处理"}}}};
  return toast.dump();
}

}  // namespace pluvo::platform::feishu::events

/*
 * Answers MCP requests, turning each JSON-RPC message into its reply text. A Connection registers
 * a request in running_ through Admit, and the call it gives back goes through Server::Dispatch,
 * which wraps the middlewares round HandleMethod, and comes out as result JSON that ResultReply
 * puts in an envelope. Server's mu_ guards the tools, middlewares and connection list; each
 * Connection has its own mu_ for running requests and the protocol version. Handlers, middlewares
 * and send run with neither lock held, so they may call back into the server. Connections own the
 * server, which holds them weakly.
 */
#include "packages/mcp/sdk/server.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "packages/base/clip.h"
#include "packages/base/format.h"
#include "packages/base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pluvo::mcp::sdk {
namespace {

using Json = nlohmann::json;

// The initialize answer. kJsonFields maps each member to its wire name, and empty instructions are
// left out of the object altogether.
struct InitializeResult {
  std::string protocol_version;
  pluvo::json::Raw capabilities;
  Implementation server_info;
  std::string instructions;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("protocolVersion", &InitializeResult::protocol_version),
      pluvo::json::Field("capabilities", &InitializeResult::capabilities),
      pluvo::json::Field("serverInfo", &InitializeResult::server_info),
      pluvo::json::Field("instructions", &InitializeResult::instructions, pluvo::json::kOmitEmpty));
};

// One page of tools. An empty next_cursor is omitted, and the absence of nextCursor is how a
// client learns that the page was the last.
struct ListToolsResult {
  std::vector<Tool> tools;
  std::string next_cursor;
  static constexpr auto kJsonFields = std::make_tuple(
      pluvo::json::Field("tools", &ListToolsResult::tools),
      pluvo::json::Field("nextCursor", &ListToolsResult::next_cursor, pluvo::json::kOmitEmpty));
};

// Params as an object: absent params read as an empty object.
Result<Json> ParamsObject(const pluvo::json::Raw& params) {
  if (params.empty()) return Json::object();
  // The false turns off exceptions: malformed text comes back as a discarded value and joins
  // arrays, numbers and null in the invalid params answer below.
  Json parsed = Json::parse(params.text(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return RPCError(kInvalidParams, "invalid params: an object is required");
  }
  return parsed;
}

// The reply around a method's result. A result with room to spare takes the reply's head in
// its own buffer: a large one is moved along once rather than copied into a new buffer.
std::string ResultReply(std::string_view id_json, std::string result) {
  constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  constexpr std::string_view kResult = R"(,"result":)";
  // The bytes added round the result, the closing brace being the last 1. For the id 7 that is 22
  // + 1 + 10 + 1 = 34.
  const size_t wrap = kHead.size() + id_json.size() + kResult.size() + 1;
  // Spare capacity of at least wrap means neither the insert nor the push_back reallocates; the
  // insert just shifts the result along by the head's length. With less room a new buffer of the
  // exact size is cheaper than growing this one.
  if (result.capacity() - result.size() >= wrap) {
    std::string head;
    head.reserve(wrap);
    head.append(kHead).append(id_json).append(kResult);
    result.insert(0, head);
    result.push_back('}');
    return result;
  }
  std::string reply;
  reply.reserve(wrap + result.size());
  reply.append(kHead).append(id_json).append(kResult).append(result).append("}");
  return reply;
}

#if defined(__SSE2__)
// The quotes and backslashes of 16 bytes, as a byte mask.
inline __m128i QuoteOrBackslash(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
#endif

// The size of JSON text this process encoded once escaped as a JSON string's content. Such
// text holds no control characters, no < > & and no U+2028 or U+2029 (the writer escaped
// them all) and is valid UTF-8, so only quotes and backslashes need a backslash; nothing
// when the text has anything else a JSON string must escape after all.
std::optional<size_t> OwnJSONEscapedSize(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t marks = 0;
  bool lead_e2 = false;
#if defined(__SSE2__)
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xe2));
  const __m128i zero = _mm_setzero_si128();
  __m128i seen_e2 = zero;
  while (end - p >= 16) {
    // Each mark adds one to its byte lane; the lanes are summed before one can overflow.
    __m128i counts = zero;
    // At most 255 blocks go into one round, since a byte lane can gain 1 from each. For 5000 bytes
    // the rounds take 255 and then 57 blocks, and the last 8 bytes are left to the plain loop.
    const char* const stop = p + std::min<size_t>(static_cast<size_t>(end - p) / 16, 255) * 16;
    for (; p < stop; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // The unsigned minimum with 0x1f equals the byte itself just when the byte is 0x1f or less,
      // so 0x0a is caught while 0x41 and UTF-8 bytes such as 0xe2 pass.
      const __m128i other =
          _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, control), v),
                       _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
      if (_mm_movemask_epi8(other) != 0) return std::nullopt;
      // A matching lane holds 0xff, which is -1, so subtracting the mask adds 1 to that lane's
      // count.
      counts = _mm_sub_epi8(counts, QuoteOrBackslash(v));
      seen_e2 = _mm_or_si128(seen_e2, _mm_cmpeq_epi8(v, e2));
    }
    // The sum of differences from zero adds up each half's eight lanes, giving two totals of at
    // most 8 * 255 = 2040, one in the low and one in the high 64 bits.
    const __m128i sums = _mm_sad_epu8(counts, zero);
    marks += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  lead_e2 = _mm_movemask_epi8(seen_e2) != 0;
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return std::nullopt;
    marks += (c == '"') | (c == '\\');
    lead_e2 |= c == 0xe2;
  }
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9. Other characters start with E2 too, the euro sign
  // for one (E2 82 AC), so the byte's presence merely calls for this slower search. Text without
  // it skips the search.
  if (lead_e2) {
    for (size_t at = text.find("\xE2\x80"); at != std::string_view::npos;
         at = text.find("\xE2\x80", at + 1)) {
      if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
        return std::nullopt;
      }
    }
  }
  // Each mark costs one extra byte: {"a":1} has 7 bytes and 2 quotes, so its escaped size is 9.
  return text.size() + marks;
}

// What WriteOwnJSONEscaped may write past the escaped text.
constexpr size_t kEscapeSlack = 32;

// Writes text that OwnJSONEscapedSize accepted, escaped, at out, which has room for its
// escaped size and kEscapeSlack bytes more; gives the end of the escaped text.
char* WriteOwnJSONEscaped(char* out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // A block is written again from any of its bytes on, 16 at a time: the input must go on
  // for another block.
  for (; end - p >= 32; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    // Each mark gets its backslash, and the rest of the block is written again one place
    // on from the input; what lands past the block the next block overwrites.
    size_t shift = 0;
    // Walks the marks from the lowest set bit up; mask &= mask - 1 clears the one just handled.
    // The order matters because each rewrite lays down the rest of the block, in which later marks
    // are still unescaped.
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(QuoteOrBackslash(v))); mask != 0;
         mask &= mask - 1) {
      const auto at = static_cast<size_t>(__builtin_ctz(mask));
      out[at + shift] = '\\';
      ++shift;
      // For a block starting {"a":1} the marks are at 1 and 3. The first puts a backslash at
      // out[1] and the input from 1 on at out[2]; the second puts one at out[4] and the input from
      // 3 on at out[5], giving {\"a\":1}. The load reaches at most p + 31, which is why the loop
      // asks for 32 bytes of input.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at + shift),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
    }
    // The block's 16 bytes plus one for each backslash; anything the last store left beyond this
    // point is overwritten by what follows.
    out += 16 + shift;
  }
#endif
  // The tail, or the whole text without SSE2. A backslash is written each time, but out moves past
  // it just for a mark; otherwise the character itself replaces it, so no branch is needed.
  for (; p < end; ++p) {
    *out = '\\';
    out += (*p == '"') | (*p == '\\');
    *out++ = *p;
  }
  return out;
}

// Room left at the end of a large result for the reply around it (ResultReply).
constexpr size_t kReplyRoom = 128;

// A typed tool's usual answer, {"content":[{"type":"text","text":T}],"structuredContent":S}
// where T is S as text, written as the generic encoder would write it; nothing when the
// result is not that form.
std::optional<std::string> EncodeOwnOutputResult(const CallToolResult& result) {
  if (!result.own_encoding || result.is_error || result.content.size() != 1) return std::nullopt;
  const Content& item = result.content.front();
  const std::string& structured = result.structured_content.text();
  // The text must still be empty, as the structured content is about to be written in its place;
  // an item with text, data or a MIME type of its own goes to the generic encoder.
  if (item.type != "text" || !item.text.empty() || !item.data.empty() || !item.mime_type.empty() ||
      structured.empty()) {
    return std::nullopt;
  }
  std::optional<size_t> escaped = OwnJSONEscapedSize(structured);
  if (!escaped) return std::nullopt;
  constexpr std::string_view kHead = R"({"content":[{"type":"text","text":")";
  constexpr std::string_view kMiddle = R"("}],"structuredContent":)";
  const size_t size = kHead.size() + *escaped + kMiddle.size() + structured.size() + 1;
  std::string out;
  // Reserving the larger of the two allowances covers both the escaper's overshoot and the later
  // reply head, so the resizes and appends below stay in this one buffer.
  out.reserve(size + std::max(kEscapeSlack, kReplyRoom));
  // The string must really have this size before the escaper writes through its pointer: bytes
  // beyond size() may not be touched even when reserved.
  out.resize(kHead.size() + *escaped + kEscapeSlack);
  std::memcpy(out.data(), kHead.data(), kHead.size());
  char* end = WriteOwnJSONEscaped(out.data() + kHead.size(), structured);
  // Cuts off the slack, so that the next append lands right after the escaped text.
  out.resize(static_cast<size_t>(end - out.data()));
  out.append(kMiddle).append(structured).append("}");
  return out;
}

// The result's JSON in a buffer sized for it up front: a large listing, escaped once into
// the text item and kept once as the structured content, is not copied as it grows.
Result<std::string> EncodeCallToolResult(CallToolResult result) {
  // Tried first; nullopt means the result has another shape or holds a byte that the short escaper
  // does not handle, and the generic writer takes over.
  if (std::optional<std::string> own = EncodeOwnOutputResult(result)) return std::move(*own);
  // The text item an own encoding left to the answer.
  if (result.own_encoding && result.content.size() == 1 && result.content.front().text.empty()) {
    result.content.front().text = result.structured_content.text();
  }
  // An estimate: a quarter more of each text for its escapes, and 64 bytes for the keys and
  // punctuation round each part. A 400-byte text counts as 400 + 100 + 64 = 564.
  size_t size = result.structured_content.text().size() + 64;
  for (const Content& item : result.content) {
    size += item.text.size() + item.text.size() / 4 + item.data.size() + 64;
  }
  pluvo::json::Writer w;
  w.Reserve(size);
  pluvo::json::internal::Encode(w, result, 0);
  return std::move(w).Take();
}

constexpr std::string_view kLoggingLevels[] = {"debug", "info",     "notice", "warning",
                                               "error", "critical", "alert",  "emergency"};

// Accepts a level whose name matches the list exactly, case included, and answers an empty object;
// a missing or non-string level gets a different message from an unknown one.
Result<std::string> SetLoggingLevel(const Json& params) {
  auto level = params.find("level");
  if (level == params.end() || !level->is_string()) {
    return RPCError(kInvalidParams, "invalid params: level is required");
  }
  const std::string& name = level->get_ref<const std::string&>();
  for (std::string_view known : kLoggingLevels) {
    if (name == known) return std::string("{}");
  }
  return RPCError(kInvalidParams,
                  Sprintf("invalid params: unknown logging level %q", ClipForMessage(name)));
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. Handing out a shared_ptr is
// required, since Connect calls shared_from_this.
std::shared_ptr<Server> Server::New(Implementation implementation, ServerOptions options) {
  return std::shared_ptr<Server>(new Server(std::move(implementation), std::move(options)));
}

Server::Server(Implementation implementation, ServerOptions options)
    : implementation_(std::move(implementation)), options_(std::move(options)) {}

// A replaced tool keeps its place in the list, so its position in tools/list does not change.
// Peers are told about a replacement as well as an addition.
void Server::AddTool(Tool tool, ToolHandler handler) {
  if (tool.input_schema.empty()) tool.input_schema = pluvo::json::Raw(R"({"type":"object"})");
  {
    std::lock_guard lock(mu_);
    auto same = std::find_if(tools_.begin(), tools_.end(),
                             [&](const Entry& e) { return e.tool.name == tool.name; });
    if (same != tools_.end()) {
      *same = Entry{std::move(tool), std::move(handler)};
    } else {
      tools_.push_back(Entry{std::move(tool), std::move(handler)});
    }
  }
  // Called after the block has released mu_, which NotifyToolsChanged locks again; std::mutex is
  // not recursive.
  NotifyToolsChanged();
}

void Server::RemoveTools(const std::vector<std::string>& names) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    // remove_if keeps the remaining tools in order. Names that match nothing are ignored, and if
    // none match no notification goes out.
    auto end = std::remove_if(tools_.begin(), tools_.end(), [&](const Entry& e) {
      return std::find(names.begin(), names.end(), e.tool.name) != names.end();
    });
    // Must be read before the erase, which invalidates end.
    removed = end != tools_.end();
    tools_.erase(end, tools_.end());
  }
  if (removed) NotifyToolsChanged();
}

// Takes effect from the next Dispatch; a request already under way goes on with the chain it
// copied.
void Server::AddReceivingMiddleware(Middleware middleware) {
  std::lock_guard lock(mu_);
  middleware_.push_back(std::move(middleware));
}

std::vector<Tool> Server::Tools() const {
  std::lock_guard lock(mu_);
  std::vector<Tool> tools;
  tools.reserve(tools_.size());
  for (const Entry& e : tools_) tools.push_back(e.tool);
  return tools;
}

// The caller owns the connection. The server keeps just a weak_ptr, as a shared one would form a
// cycle with the connection's own pointer to the server and neither would be freed. Expired
// entries are cleared on each new connect, so the list does not grow with every peer that has
// left.
std::shared_ptr<Connection> Server::Connect(std::function<Error(std::string_view)> send,
                                            std::string protocol_version) {
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(send),
                                                 std::move(protocol_version));
  std::lock_guard lock(mu_);
  std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
  connections_.push_back(connection);
  return connection;
}

// Collects strong pointers under the lock and sends after releasing it: a slow peer then does not
// hold up the server, and no connection is destroyed in the middle of its notification.
void Server::NotifyToolsChanged() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    for (const std::weak_ptr<Connection>& c : connections_) {
      if (std::shared_ptr<Connection> connection = c.lock()) live.push_back(connection);
    }
  }
  // A peer that went away cannot be told; its transport ends on its own.
  for (const auto& connection : live) {
    connection->Notify("notifications/tools/list_changed", "").Ignore();
  }
}

// The chain is copied and built afresh for each request, so the lock is not held while methods run
// and HandleMethod's callees can take it themselves.
Result<std::string> Server::Dispatch(const Context& ctx, std::string_view method,
                                     const pluvo::json::Raw& params) {
  std::vector<Middleware> chain;
  {
    std::lock_guard lock(mu_);
    chain = middleware_;
  }
  MethodHandler handler = [this](const Context& c, std::string_view m, const pluvo::json::Raw& p) {
    return HandleMethod(c, m, p);
  };
  // Wrapping goes from last to first: with A added before B, B wraps HandleMethod and A wraps B,
  // so a request meets A, then B, then the method.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) handler = (*it)(std::move(handler));
  return handler(ctx, method, params);
}

Result<std::string> Server::HandleMethod(const Context& ctx, std::string_view method,
                                         const pluvo::json::Raw& params) {
  if (method == "initialize") return Initialize(params);
  if (method == "ping") return std::string("{}");
  if (method == "logging/setLevel") {
    PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
    return SetLoggingLevel(object);
  }
  if (method == "tools/list") return ListTools(params);
  if (method == "tools/call") return CallTool(ctx, params);
  return RPCError(kMethodNotFound, Sprintf("method %q not found", ClipForMessage(method)));
}

Result<std::string> Server::Initialize(const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  std::string requested;
  // A missing or non-string version leaves requested empty, and NegotiateProtocolVersion settles
  // what to answer.
  if (auto it = object.find("protocolVersion"); it != object.end() && it->is_string()) {
    requested = it->get<std::string>();
  }
  bool has_tools = false;
  {
    std::lock_guard lock(mu_);
    // The tools capability is announced according to the list at this moment, so tools meant to be
    // seen at initialize have to be added before it.
    has_tools = !tools_.empty();
  }
  InitializeResult result{
      .protocol_version = NegotiateProtocolVersion(requested),
      .capabilities = pluvo::json::Raw(has_tools ? R"({"logging":{},"tools":{"listChanged":true}})"
                                                 : R"({"logging":{}})"),
      .server_info = implementation_,
      .instructions = options_.instructions,
  };
  return pluvo::json::MarshalChecked(result);
}

// The cursor is the decimal position of the page's first tool. With 2500 tools and pages of 1000
// the answers carry nextCursor 1000, then 2000, then none.
Result<std::string> Server::ListTools(const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  size_t start = 0;
  if (auto it = object.find("cursor"); it != object.end() && !it->is_null()) {
    // A cursor that is not a string becomes empty here and is refused below; null was already
    // taken as no cursor.
    const std::string cursor = it->is_string() ? it->get<std::string>() : std::string();
    size_t used = 0;
    unsigned long value = 0;
    try {
      // stoul throws when there are no digits or the value is out of range, and otherwise stops at
      // the first foreign character, so used has to be compared: 12x gives used 2 against a size
      // of 3 and is refused.
      value = std::stoul(cursor, &used);
    } catch (...) {
      used = 0;
    }
    // The empty check is needed on its own, because used is 0 after a throw and would equal an
    // empty cursor's size.
    if (cursor.empty() || used != cursor.size()) {
      return RPCError(kInvalidParams, Sprintf("invalid cursor %q", ClipForMessage(cursor)));
    }
    start = value;
  }
  ListToolsResult result;
  {
    std::lock_guard lock(mu_);
    // A page size of 0 counts as 1; otherwise nextCursor would repeat the same start and the
    // client would never get further.
    const size_t page = std::max<size_t>(options_.page_size, 1);
    for (size_t i = start; i < tools_.size() && i < start + page; ++i) {
      result.tools.push_back(tools_[i].tool);
    }
    if (start + page < tools_.size()) result.next_cursor = std::to_string(start + page);
  }
  return pluvo::json::MarshalChecked(result);
}

Result<std::string> Server::CallTool(const Context& ctx, const pluvo::json::Raw& params) const {
  PLUVO_ASSIGN_OR_RETURN(Json object, ParamsObject(params));
  auto name = object.find("name");
  if (name == object.end() || !name->is_string()) {
    return RPCError(kInvalidParams, "invalid params: the tool name is required");
  }
  CallToolRequest request{.name = name->get<std::string>()};
  if (auto args = object.find("arguments"); args != object.end() && !args->is_null()) {
    if (!args->is_object())
      return RPCError(kInvalidParams, "invalid params: arguments must be an object");
    // The arguments go to the handler as compact JSON text. The replace mode keeps dump from
    // throwing on invalid UTF-8. Absent and null arguments both leave the field at its default.
    request.arguments =
        pluvo::json::Raw(args->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // The handler is copied out under the lock and run without it, so a slow tool blocks nobody, may
  // change the tool list itself, and can finish even if it is removed meanwhile.
  ToolHandler handler;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : tools_) {
      if (e.tool.name == request.name) handler = e.handler;
    }
  }
  // Also the answer for a tool that was registered with an empty handler.
  if (!handler)
    return RPCError(kInvalidParams, Sprintf("unknown tool %q", ClipForMessage(request.name)));
  // An error from the handler becomes a JSON-RPC error; a failure the tool reports in its own
  // result travels as an ordinary result with is_error set.
  PLUVO_ASSIGN_OR_RETURN(CallToolResult result, handler(ctx, request));
  return EncodeCallToolResult(std::move(result));
}

std::optional<std::string> CancelledRequestID(const Message& message) {
  if (message.kind != Message::Kind::kNotification || message.method != "notifications/cancelled") {
    return std::nullopt;
  }
  Json object = Json::parse(message.params.empty() ? "{}" : message.params.text(), nullptr, false);
  // The object check covers malformed params too. The id is compared as JSON text, so the number 7
  // and the string "7" name different requests.
  if (!object.is_object() || !object.contains("requestId")) return std::nullopt;
  // The form request ids are kept in: the id's JSON text.
  return object["requestId"].dump(-1, ' ', false, Json::error_handler_t::replace);
}

Connection::Connection(std::shared_ptr<Server> server, std::function<Error(std::string_view)> send,
                       std::string protocol_version)
    : server_(std::move(server)),
      send_(std::move(send)),
      protocol_version_(std::move(protocol_version)) {}

std::optional<std::string> Connection::Handle(const Context& ctx, std::string_view message) {
  // The transports bound their frames themselves; this bound only keeps the decoder's.
  return Handle(ctx, DecodeIncoming(message, message.size()));
}

// A batch runs its messages one after another on this thread and joins the replies in that order:
// two requests and a notification give an array of two. If nothing answers, there is no reply at
// all, not an empty array.
std::optional<std::string> Connection::Handle(const Context& ctx, const Incoming& incoming) {
  if (incoming.error_code != 0) return ErrorResponse("", incoming.error_code, incoming.error);
  if (!incoming.batch) return Handle(ctx, incoming.messages.front());
  if (!AcceptsBatches()) {
    return ErrorResponse("", kInvalidRequest,
                         "Invalid Request: batches are not allowed in this protocol revision");
  }
  std::string replies;
  for (const Message& message : incoming.messages) {
    if (std::optional<std::string> reply = Handle(ctx, message)) {
      replies += replies.empty() ? "[" : ",";
      replies += *reply;
    }
  }
  if (replies.empty()) return std::nullopt;
  return replies + "]";
}

std::optional<std::string> Connection::Handle(const Context& ctx, const Message& message) {
  switch (message.kind) {
    case Message::Kind::kInvalid:
      return ErrorResponse(message.id, message.error_code, message.error);
    case Message::Kind::kReply:
      return std::nullopt;  // this server sends no requests
    case Message::Kind::kNotification:
      if (std::optional<std::string> id = CancelledRequestID(message)) {
        std::lock_guard lock(mu_);
        // A cancellation for an id that is unknown or already finished finds no entry and is
        // ignored.
        if (auto it = running_.find(*id); it != running_.end()) {
          // Set while mu_ is held, and the call has to take mu_ to drop its entry before it reads
          // the flag, so a request found here is certain to see it and send no reply.
          it->second.by_peer->store(true);
          it->second.cancel(Error("request cancelled by the client"));
        }
      }
      return std::nullopt;
    case Message::Kind::kRequest:
      // Admitted and run at once on this thread, so even a request that is not queued can be
      // cancelled from another thread.
      return Admit(ctx, message)();
  }
  return std::nullopt;
}

std::function<std::optional<std::string>()> Connection::Admit(const Context& ctx, Message request) {
  // The request gets a context of its own under ctx: cancelling it leaves other requests alone,
  // while the end of ctx reaches it too.
  auto [request_ctx, cancel] = WithCancel(ctx);
  auto by_peer = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    running_[request.id] = Running{.cancel = cancel, .by_peer = by_peer};
  }
  // The call holds a plain this, so the connection must outlive it; whoever queues the call keeps
  // the connection until it has run.
  return [this, request = std::move(request), request_ctx = request_ctx, cancel = cancel,
          by_peer]() -> std::optional<std::string> {
    // A call cancelled while it waited for a worker never starts its method.
    Result<std::string> result =
        request_ctx.Done()
            ? Result<std::string>(RPCError(kInternalError, request_ctx.Err().Message()))
            : server_->Dispatch(request_ctx, request.method, request.params);
    {
      std::lock_guard lock(mu_);
      // Dropped whatever the outcome, so that running_ holds just requests that are waiting or
      // under way.
      running_.erase(request.id);
    }
    cancel();
    // Comes before the error check, since a call the peer cancelled usually ends in an error and
    // that must not be sent either.
    if (by_peer->load()) return std::nullopt;
    if (!result.ok()) {
      return ErrorResponse(request.id, RPCErrorCode(result.error()), result.error().Message());
    }
    // The version is read from the final answer, after the middlewares, so what is kept is what
    // the client is told. From then on AcceptsBatches goes by it.
    if (request.method == "initialize") {
      Json answer = Json::parse(*result, nullptr, false);
      if (answer.is_object() && answer.contains("protocolVersion") &&
          answer["protocolVersion"].is_string()) {
        std::lock_guard lock(mu_);
        protocol_version_ = answer["protocolVersion"].get<std::string>();
      }
    }
    return ResultReply(request.id, std::move(result).value());
  };
}

bool Connection::AcceptsBatches() const {
  // An initialize running on another thread may be replacing the version.
  std::lock_guard lock(mu_);
  return AllowsBatches(protocol_version_);
}

Error Connection::Notify(std::string_view method, std::string_view params_json) {
  Json note = {{"jsonrpc", "2.0"}, {"method", method}};
  std::string text = note.dump();
  if (!params_json.empty()) {
    // Takes off the closing brace so that params can be added as the last member. params_json goes
    // in as it stands and must already be valid JSON.
    text.pop_back();
    text += R"(,"params":)" + std::string(params_json) + "}";
  }
  // Runs without a lock, so send has to cope with calls from several threads. A connection without
  // a send function drops the message and reports success.
  return send_ ? send_(text) : Error();
}

void Connection::CancelAll() {
  std::lock_guard lock(mu_);
  // Entries stay in the map until each call removes its own. by_peer is left unset, so these
  // requests still get a reply, unlike those the peer cancelled.
  for (auto& [id, running] : running_) running.cancel();
}

}  // namespace pluvo::mcp::sdk

/*
 * Speaks the chat-completions format in both directions: a transcript and tool declarations become
 * a request body, and the answer's bytes become a WireAnswer with the assistant message to store.
 * Decoding has two readers that must agree. A SAX pass fills a chatAnswer directly; when it stops
 * on something it does not handle, its half-filled answer is dropped and the tree reader starts
 * again from the same bytes. Error text therefore comes from the tree reader alone.
 */
#include "corvantix/wire/openai_wire.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "corvantix/provider.h"
#include "corvantix/toolkit.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/usage.h"

namespace corvantix::inline wire {

base::Result<chatAnswer> decodeChatTree(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  const base::Json& j = *parsed;
  chatAnswer r;
  // A bare null document is an empty answer without a choice, not an error; answerSax accepts it
  // the same way.
  if (j.is_null()) return r;
  base::RecordReader body(j, base::RecordOptions{base::KeyMatch::kExact, false});
  body.Object();
  base::RecordReader usage = body.Member("usage");
  // A usage of another type is skipped without an error, unlike the members read below.
  if (usage.present() && usage.value()->is_object()) r.usage = *usage.value();
  std::vector<base::RecordReader> choices = body.Member("choices").Elements();
  if (!choices.empty()) {
    r.hasChoice = true;
    const base::RecordReader& ch = choices[0];
    ch.Object();
    ch.String("finish_reason", &r.finishReason);
    base::RecordReader msg = ch.Object("message");
    msg.String("content", &r.content);
    for (const base::RecordReader& c : msg.Member("tool_calls").Elements()) {
      chatCall w;
      c.Object();
      c.String("id", &w.id);
      c.String("type", &w.type);
      base::RecordReader fn = c.Object("function");
      fn.String("name", &w.name);
      fn.String("arguments", &w.arguments);
      r.calls.push_back(std::move(w));
    }
  }
  // The readers above note a wrong type instead of returning it, so this one check after the walk
  // covers the members read through them.
  if (base::Error e = body.error()) return base::Error::Wrap("corvantix: decode response", e);
  return r;
}

namespace {

// Reads a chat-completions answer in one pass, without its JSON tree
// (building and walking the tree was most of a turn's own cost), by the
// same rules as decodeChatTree. It reads only clean answers: on a member
// of another type, a member of interest given twice (the tree keeps the
// last one), deep nesting or text that is no JSON it gives up, and the
// tree reader decides, error text included.
class answerSax {
 public:
  using Json = base::Json;
  // The deepest path of interest is root, choices, choice, message, tool_calls, call, function:
  // seven frames, so eight slots hold it without reallocating.
  explicit answerSax(chatAnswer* r) : r_(r) { stack_.reserve(8); }

  // False when the reader gave up.
  bool sure() const { return sure_; }

  bool null() { return inUsage() ? dom_->null() : value(kNull, nullptr); }
  bool boolean(bool v) { return inUsage() ? dom_->boolean(v) : value(kOther, nullptr); }
  bool number_integer(Json::number_integer_t v) { return inUsage() ? dom_->number_integer(v) : value(kOther, nullptr); }
  bool number_unsigned(Json::number_unsigned_t v) {
    return inUsage() ? dom_->number_unsigned(v) : value(kOther, nullptr);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return inUsage() ? dom_->number_float(v, s) : value(kOther, nullptr);
  }
  bool string(Json::string_t& v) { return inUsage() ? dom_->string(v) : value(kString, &v); }
  bool binary(Json::binary_t& v) { return inUsage() ? dom_->binary(v) : value(kOther, nullptr); }
  bool key(Json::string_t& k) {
    if (inUsage()) return dom_->key(k);
    frame& f = stack_.back();
    if (f.role == kIgnore) return true;
    // place() uses this number when the value arrives. An unknown key must store 0 here, or its
    // value would be taken for the previous known member.
    f.member = memberOf(f.role, k);
    if (f.member == 0) return true;
    // For example, "message" in a choice is member 2 and sets bit 4; a second "message" finds the
    // bit set and gives up. The bits live in the frame, so two calls may each carry an "id".
    const uint32_t bit = 1u << f.member;
    if ((f.seen & bit) != 0) return giveUp();
    f.seen |= bit;
    return true;
  }
  bool start_object(std::size_t n) { return open(false, n); }
  bool start_array(std::size_t n) { return open(true, n); }
  bool end_object() { return close(false); }
  bool end_array() { return close(true); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return giveUp(); }

 private:
  // What a value is to the answer, by where it stands.
  enum Role : uint8_t { kIgnore, kRoot, kChoices, kChoice, kMessage, kCalls, kCall, kFunction, kUsage };
  enum Kind : uint8_t { kNull, kString, kObject, kArray, kOther };
  struct frame {
    Role role;
    uint8_t member = 0;  // the member being read (objects); 0: none of interest
    uint32_t seen = 0;   // the members of interest met so far
    size_t count = 0;    // elements met so far (arrays)
  };
  // Deeper than any answer nests; the tree reader has the last word there.
  static constexpr size_t kMaxDepth = 512;

  static uint8_t memberOf(Role role, std::string_view k) {
    using namespace std::string_view_literals;
    switch (role) {
      case kRoot: return k == "usage"sv ? 1 : k == "choices"sv ? 2 : 0;
      case kChoice: return k == "finish_reason"sv ? 1 : k == "message"sv ? 2 : 0;
      case kMessage: return k == "content"sv ? 1 : k == "tool_calls"sv ? 2 : 0;
      case kCall: return k == "id"sv ? 1 : k == "type"sv ? 2 : k == "function"sv ? 3 : 0;
      case kFunction: return k == "name"sv ? 1 : k == "arguments"sv ? 2 : 0;
      default: return 0;
    }
  }

  bool inUsage() const { return usageDepth_ > 0; }
  // Returning false stops the parse; sure_ keeps the refusal for the places where place() drops
  // the result of text() or nested().
  bool giveUp() {
    sure_ = false;
    return false;
  }

  // A text member: set from a string, left as it is for null.
  bool text(Kind kind, std::string* s, std::string* out) {
    if (kind == kString) {
      *out = std::move(*s);
      return true;
    }
    return kind == kNull || giveUp();
  }
  // A member that must be `want` when present and not null.
  Role nested(Kind kind, Kind want, Role role) {
    if (kind == want) return role;
    if (kind != kNull) giveUp();
    return kIgnore;
  }

  // Reads one value at the current place; the role of a container.
  Role place(Kind kind, std::string* s) {
    if (stack_.empty()) {
      if (kind == kObject) return kRoot;
      if (kind != kNull) giveUp();  // null: an empty answer
      return kIgnore;
    }
    frame& f = stack_.back();
    switch (f.role) {
      case kRoot:
        if (f.member == 1) return kind == kObject ? kUsage : kIgnore;
        if (f.member == 2) return nested(kind, kArray, kChoices);
        return kIgnore;
      case kChoices:
        // Only element 0 is read. Later choices become ignored values, so a wrong type inside them
        // does not matter.
        if (f.count++ != 0) return kIgnore;
        r_->hasChoice = true;
        return nested(kind, kObject, kChoice);
      case kChoice:
        if (f.member == 1) text(kind, s, &r_->finishReason);
        if (f.member == 2) return nested(kind, kObject, kMessage);
        return kIgnore;
      case kMessage:
        if (f.member == 1) text(kind, s, &r_->content);
        if (f.member == 2) return nested(kind, kArray, kCalls);
        return kIgnore;
      case kCalls:
        // The entry is added before the element's type is looked at, so a null element yields an
        // empty call, just as the tree reader adds one call per element.
        r_->calls.emplace_back();
        return nested(kind, kObject, kCall);
      case kCall: {
        chatCall& c = r_->calls.back();
        if (f.member == 1) text(kind, s, &c.id);
        if (f.member == 2) text(kind, s, &c.type);
        if (f.member == 3) return nested(kind, kObject, kFunction);
        return kIgnore;
      }
      case kFunction: {
        chatCall& c = r_->calls.back();
        if (f.member == 1) text(kind, s, &c.name);
        if (f.member == 2) text(kind, s, &c.arguments);
        return kIgnore;
      }
      case kIgnore:
      case kUsage:
        return kIgnore;
    }
    return kIgnore;
  }

  bool value(Kind kind, std::string* s) {
    (void)place(kind, s);
    return sure_;
  }
  bool open(bool array, std::size_t n) {
    // The usage object counts too: the tree reader refuses any deep text.
    if (stack_.size() + usageDepth_ >= kMaxDepth) return giveUp();
    if (inUsage()) {
      ++usageDepth_;
      return array ? dom_->start_array(n) : dom_->start_object(n);
    }
    Role role = kIgnore;
    // Below an ignored container nothing is looked up: its whole subtree is pushed as kIgnore,
    // just to keep opens and closes paired.
    if (stack_.empty() || stack_.back().role != kIgnore) role = place(array ? kArray : kObject, nullptr);
    if (!sure_) return false;
    if (role == kUsage) {
      // The usage object is kept whole, built as the tree reader builds it.
      r_->usage = Json();
      // The builder writes straight into r_->usage, so the answer must outlive it; false makes it
      // report errors by return value instead of throwing.
      dom_.emplace(r_->usage, false);
      // From here events go to dom_ and no frame is pushed, so the root frame is still on top when
      // the object closes. For a usage of {"a":{"b":1}} the depth goes 1, 2, 1, 0.
      usageDepth_ = 1;
      return dom_->start_object(n);
    }
    stack_.push_back(frame{role});
    return true;
  }
  bool close(bool array) {
    if (inUsage()) {
      // The end event must reach dom_ before the reset, which destroys the builder once the
      // outermost usage container closes.
      bool ok = array ? dom_->end_array() : dom_->end_object();
      if (--usageDepth_ == 0) dom_.reset();
      return ok;
    }
    stack_.pop_back();
    return true;
  }

  chatAnswer* r_;
  std::vector<frame> stack_;
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> dom_;  // builds the usage object
  size_t usageDepth_ = 0;  // open containers of the usage object
  bool sure_ = true;
};

}  // namespace

base::Result<chatAnswer> decodeChat(const std::string& bytes) {
  chatAnswer r;
  answerSax sax(&r);
  // `r` may be partly filled when the pass stops, so it is returned only after a complete parse;
  // otherwise decodeChatTree fills a fresh answer, at the price of reading the bytes twice.
  if (base::SaxParse(bytes, &sax) && sax.sure()) return r;
  return decodeChatTree(bytes);
}

openAIWire::openAIWire(const ClientOptions& o) : emit_{o.Style, o.MaxPartBytes, o.OnUnsupportedPart} {}

Wire::Switches openAIWire::switches() const { return Switches{}; }

std::string openAIWire::endpoint(std::string_view baseURL) const {
  // "host/v1//" and "host/v1" both give "host/v1/chat/completions".
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

std::map<std::string, std::string> openAIWire::headers(const std::string& key) const {
  return {{"Authorization", "Bearer " + key}};
}

std::vector<base::OrderedJson> openAIWire::declarations(const std::vector<Tool>& tools) const {
  return ToOpenAI(tools);
}

// Builds the body in one of two forms: with `encoded`, messages and tools go in as ready JSON text
// wrapped by RawBodyMember, otherwise as JSON values. A failed emission returns its error
// unchanged, before the tools are looked at.
base::Result<base::Json> openAIWire::body(const std::string& model, const std::vector<base::Json>& transcript,
                                          const toolDecls& tools, const std::string&, bool encoded) const {
  base::Json body = base::Json::object();
  body["model"] = model;
  if (encoded) {
    base::Result<std::string> msgs = messagesJson(transcript);
    if (!msgs.ok()) return msgs.error();
    body["messages"] = RawBodyMember(*msgs);
  } else {
    base::Result<std::vector<base::Json>> wireMsgs = emitMessages(transcript, emit_);
    if (!wireMsgs.ok()) return wireMsgs.error();
    body["messages"] = std::move(wireMsgs).value();
  }
  if (!tools.list.empty()) {
    body["tools"] = encoded ? RawBodyMember(tools.bytes) : tools.asBody;
    body["tool_choice"] = "auto";
  }
  return body;
}

base::Result<std::string> openAIWire::messagesJson(const std::vector<base::Json>& transcript) const {
  return emitMessagesJson(transcript, emit_);
}

base::Result<WireAnswer> openAIWire::decode(const std::string& bytes) const {
  base::Result<chatAnswer> decoded = decodeChat(bytes);
  if (!decoded.ok()) return decoded.error();
  chatAnswer& resp = decoded.value();
  WireAnswer a;
  // Moved over before the choice check, so an answer without choices still reports its usage along
  // with NoAnswer.
  a.Usage = std::move(resp.usage);
  if (!resp.hasChoice) {
    a.NoAnswer = true;
    return a;
  }
  base::Json asst = base::Json::object();
  asst["role"] = "assistant";
  asst["content"] = resp.content;
  if (!resp.calls.empty()) {
    base::Json list = base::Json::array();
    for (chatCall& c : resp.calls) {
      bool bad = false;
      // Must run before the moves below, which take the strings out of `c`. Each call gets a fresh
      // flag, and one bad call marks the whole answer Malformed while its raw argument text still
      // goes into the assistant message.
      a.Calls.push_back(WireCall{c.id, c.name, readArgs(c.arguments, &bad)});
      a.Malformed = a.Malformed || bad;
      base::Json fn = base::Json::object();
      fn["name"] = std::move(c.name);
      fn["arguments"] = std::move(c.arguments);
      base::Json call = base::Json::object();
      call["id"] = std::move(c.id);
      call["type"] = "function";
      call["function"] = std::move(fn);
      list.push_back(std::move(call));
    }
    asst["tool_calls"] = std::move(list);
  }
  a.Assistant = std::move(asst);
  a.Text = std::move(resp.content);
  a.CutOff = resp.finishReason == "length";
  return a;
}

std::pair<int64_t, int64_t> openAIWire::tokens(const base::Json& usage) const { return perCall(usage, "openai"); }

// The qualified name is needed: inside the class a plain addUsage would find this member, which
// hides the free function.
void openAIWire::addUsage(Usage* u, const base::Json& usage) const { corvantix::addUsage(u, usage, "openai"); }

base::Json openAIWire::toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const {
  base::Json msg = base::Json::object();
  msg["role"] = "tool";
  msg["tool_call_id"] = call.ID;
  msg["content"] = result.Output;
  // Null and an empty list both count as empty here, so a result without parts gets neither
  // "parts" nor "name".
  if (!parts.empty()) {
    msg["parts"] = std::move(parts);
    msg["name"] = call.Name;
  }
  return msg;
}

void openAIWire::appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const {
  for (base::Json& m : results) transcript->push_back(std::move(m));
}

}  // namespace corvantix::wire

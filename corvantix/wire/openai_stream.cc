#include "corvantix/wire/openai_stream.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"
#include "corvantix/wire/usage.h"

namespace corvantix::inline wire {

namespace {

// One tool call being assembled from its fragments.
struct streamCall {
  std::string id;    // the provider's call id (a later non-empty one wins)
  std::string name;  // the name fragments joined
  std::string args;  // the argument fragments joined
  pieceJoiner nameJoin, argsJoin;  // a surrogate half held between fragments
};

// What one chunk says, read without building its JSON tree (a stream of
// many small chunks spends most of its time there otherwise). Repeated
// members behave as in a parsed tree: the last one counts.
struct chunkFacts {
  struct fragment {
    int64_t index = 0;                   // the call's index (0 when absent or no number)
    std::optional<std::string> id;       // "id" when a text
    std::optional<std::string> name;     // "function"."name" when a text
    std::optional<std::string> args;     // "function"."arguments" when a text
  };
  bool rootObject = false;                 // the chunk is one JSON object
  bool usage = false;                      // it has a top-level "usage" member
  bool choice = false;                     // choices[0] is an object
  std::optional<std::string> finish;       // choices[0].finish_reason when a text
  bool delta = false;                      // choices[0].delta is an object
  std::optional<std::string> content;      // its "content" when a text
  std::vector<fragment> calls;             // its "tool_calls" maps, in order
};

// A SAX reader filling chunkFacts.
class chunkSax {
 public:
  using Json = base::Json;
  explicit chunkSax(chunkFacts* f) : f_(f) {}

  bool null() { return scalar(kNull, nullptr, 0); }
  bool boolean(bool) { return scalar(kOther, nullptr, 0); }
  bool number_integer(Json::number_integer_t v) { return scalar(kNumber, nullptr, static_cast<double>(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(kNumber, nullptr, static_cast<double>(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(kNumber, nullptr, v); }
  bool string(Json::string_t& v) { return scalar(kString, &v, 0); }
  bool binary(Json::binary_t&) { return scalar(kOther, nullptr, 0); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    stack_.back().key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum Role { kIgnore, kRoot, kChoices, kChoice, kDelta, kCalls, kCall, kFunction };
  enum Kind { kNull, kNumber, kString, kOther, kObject, kArray };
  struct frame {
    Role role;
    bool array;
    std::string key;   // the member being read (objects)
    size_t count = 0;  // elements seen (arrays)
  };

  // The role of a value of `kind` at the current place (updates what the
  // place says about the chunk).
  Role place(Kind kind, const std::string* text, double number) {
    if (stack_.empty()) {
      f_->rootObject = kind == kObject;
      return kRoot;
    }
    frame& fr = stack_.back();
    size_t pos = fr.array ? fr.count++ : 0;
    const std::string& k = fr.key;
    auto textOr = [&]() { return text != nullptr ? std::optional<std::string>(*text) : std::nullopt; };
    switch (fr.role) {
      case kRoot:
        if (k == "usage") f_->usage = true;
        if (k != "choices") return kIgnore;
        f_->choice = false;
        f_->finish.reset();
        f_->delta = false;
        f_->content.reset();
        f_->calls.clear();
        return kind == kArray ? kChoices : kIgnore;
      case kChoices:
        if (pos != 0) return kIgnore;
        f_->choice = kind == kObject;
        return kind == kObject ? kChoice : kIgnore;
      case kChoice:
        if (k == "finish_reason") f_->finish = textOr();
        if (k != "delta") return kIgnore;
        f_->delta = kind == kObject;
        f_->content.reset();
        f_->calls.clear();
        return kind == kObject ? kDelta : kIgnore;
      case kDelta:
        if (k == "content") f_->content = textOr();
        if (k != "tool_calls") return kIgnore;
        f_->calls.clear();
        return kind == kArray ? kCalls : kIgnore;
      case kCalls:
        if (kind != kObject) return kIgnore;
        f_->calls.emplace_back();
        return kCall;
      case kCall: {
        chunkFacts::fragment& c = f_->calls.back();
        if (k == "index") {
          c.index = 0;
          if (kind == kNumber && std::isfinite(number) && number > -9e18 && number < 9e18) {
            c.index = static_cast<int64_t>(number);
          }
        } else if (k == "id") {
          c.id = textOr();
        } else if (k == "function") {
          c.name.reset();
          c.args.reset();
          return kind == kObject ? kFunction : kIgnore;
        }
        return kIgnore;
      }
      case kFunction: {
        chunkFacts::fragment& c = f_->calls.back();
        if (k == "name") c.name = textOr();
        if (k == "arguments") c.args = textOr();
        return kIgnore;
      }
      case kIgnore:
        return kIgnore;
    }
    return kIgnore;
  }

  bool scalar(Kind kind, const std::string* text, double number) {
    if (!stack_.empty() && stack_.back().role != kIgnore) (void)place(kind, text, number);
    else if (stack_.empty()) f_->rootObject = false;
    return true;
  }
  bool open(bool array) {
    Role r = kIgnore;
    if (stack_.empty() || stack_.back().role != kIgnore) r = place(array ? kArray : kObject, nullptr, 0);
    stack_.push_back(frame{r, array, {}, 0});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  chunkFacts* f_;
  std::vector<frame> stack_;
};

// The facts of one payload; false when it is not one JSON object.
bool readChunk(std::string_view payload, chunkFacts* f) {
  chunkSax sax(f);
  if (!base::SaxParse(payload, &sax, base::Surrogates::kKeep)) return false;
  return f->rootObject;
}

class openAIStreamReader : public streamReader {
 public:
  openAIStreamReader(Usage* totals, streamTextFn text) : totals_(totals), text_(std::move(text)) {}

  bool line(std::string_view line) override {
    std::optional<std::string_view> payload = ssePayload(line);
    if (!payload) return true;
    if (*payload == "[DONE]") return false;
    chunkFacts f;
    if (!readChunk(*payload, &f)) return true;
    if (f.usage) {
      // Rare (once per stream): read the usage object from the whole tree.
      if (std::optional<base::Json> chunk = safeParseMap(*payload)) {
        if (auto u = chunk->find("usage"); u != chunk->end() && u->is_object()) addUsage(totals_, *u, "openai");
      }
    }
    if (!f.choice) return true;
    if (f.finish && !f.finish->empty()) finish_ = pieceJoiner::whole(*f.finish);
    if (!f.delta) return true;
    if (f.content && !f.content->empty()) sendText(content_.take(*f.content));
    for (chunkFacts::fragment& frag : f.calls) {
      auto [it, fresh] = calls_.try_emplace(frag.index);
      if (fresh) order_.push_back(frag.index);
      streamCall& sc = it->second;
      if (frag.id && !frag.id->empty()) sc.id = pieceJoiner::whole(*frag.id);
      if (frag.name) sc.name += sc.nameJoin.take(*frag.name);
      if (frag.args) sc.args += sc.argsJoin.take(*frag.args);
    }
    return true;
  }

  WireAnswer finish() override {
    sendText(content_.flush());
    for (auto& [ix, sc] : calls_) {
      sc.name += sc.nameJoin.flush();
      sc.args += sc.argsJoin.flush();
    }
    WireAnswer a;
    a.Text = text_so_far_;
    a.CutOff = finish_ == "length";
    a.TextOnNudge = true;
    a.TextOnFinal = true;
    a.ToolRound = !order_.empty();
    if (order_.empty()) return a;
    base::Json list = base::Json::array();
    for (int64_t ix : order_) {
      const streamCall& sc = calls_[ix];
      bool bad = false;
      a.Calls.push_back(WireCall{sc.id, sc.name, readArgs(sc.args, &bad)});
      a.Malformed = a.Malformed || bad;
      list.push_back({{"id", sc.id}, {"type", "function"}, {"function", {{"name", sc.name}, {"arguments", sc.args}}}});
    }
    base::Json content = text_so_far_.empty() ? base::Json(nullptr) : base::Json(text_so_far_);
    a.WithCalls = base::Json{{"role", "assistant"}, {"tool_calls", std::move(list)}, {"content", std::move(content)}};
    return a;
  }

 private:
  // One text fragment as it goes on (none when all of it is held back).
  void sendText(const std::string& piece) {
    if (piece.empty()) return;
    text_so_far_ += piece;
    if (text_) text_(piece);
  }

  Usage* totals_;                          // the run's totals
  streamTextFn text_;                      // told each fragment
  pieceJoiner content_;                    // a surrogate half held between content fragments
  std::string text_so_far_;                // the turn's text
  std::map<int64_t, streamCall> calls_;    // calls by the provider's index
  std::vector<int64_t> order_;             // indexes in first-seen order
  std::string finish_;                     // the last non-empty finish reason
};

}  // namespace

void markOpenAIStreaming(base::Json& body) {
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
}

std::unique_ptr<streamReader> newOpenAIStreamReader(Usage* totals, streamTextFn text) {
  return std::make_unique<openAIStreamReader>(totals, std::move(text));
}

}  // namespace corvantix::wire

#include "corvantix/wire/openai_stream.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"
#include "corvantix/wire/usage.h"

namespace corvantix {

namespace {

// One tool call being assembled from its fragments.
struct streamCall {
  std::string id;    // the provider's call id (a later non-empty one wins)
  std::string name;  // the name fragments joined
  std::string args;  // the argument fragments joined
};

const std::string* stringAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

class openAIStreamReader : public streamReader {
 public:
  openAIStreamReader(Usage* totals, streamTextFn text) : totals_(totals), text_(std::move(text)) {}

  bool line(std::string_view line) override {
    std::optional<std::string_view> payload = ssePayload(line);
    if (!payload) return true;
    if (*payload == "[DONE]") return false;
    std::optional<base::Json> chunk = safeParseMap(*payload);
    if (!chunk) return true;
    if (auto u = chunk->find("usage"); u != chunk->end() && u->is_object()) addUsage(totals_, *u, "openai");
    auto choices = chunk->find("choices");
    if (choices == chunk->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
      return true;
    }
    const base::Json& choice = (*choices)[0];
    if (const std::string* fr = stringAt(choice, "finish_reason"); fr != nullptr && !fr->empty()) finish_ = *fr;
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) return true;
    if (const std::string* c = stringAt(*delta, "content"); c != nullptr && !c->empty()) {
      text_so_far_ += *c;
      if (text_) text_(*c);
    }
    auto calls = delta->find("tool_calls");
    if (calls == delta->end() || !calls->is_array()) return true;
    for (const base::Json& frag : *calls) {
      if (!frag.is_object()) continue;
      int64_t index = 0;
      if (auto ix = frag.find("index"); ix != frag.end() && ix->is_number()) {
        double d = ix->get<double>();
        if (std::isfinite(d) && d > -9e18 && d < 9e18) index = static_cast<int64_t>(d);
      }
      auto [it, fresh] = calls_.try_emplace(index);
      if (fresh) order_.push_back(index);
      streamCall& sc = it->second;
      if (const std::string* id = stringAt(frag, "id"); id != nullptr && !id->empty()) sc.id = *id;
      auto fn = frag.find("function");
      if (fn == frag.end() || !fn->is_object()) continue;
      if (const std::string* n = stringAt(*fn, "name")) sc.name += *n;
      if (const std::string* a = stringAt(*fn, "arguments")) sc.args += *a;
    }
    return true;
  }

  streamAnswer finish() override {
    streamAnswer a;
    a.Text = text_so_far_;
    a.CutOff = finish_ == "length";
    a.TextOnNudge = true;
    a.TextOnFinal = true;
    if (order_.empty()) return a;
    base::Json list = base::Json::array();
    for (int64_t ix : order_) {
      const streamCall& sc = calls_[ix];
      a.Malformed = a.Malformed || malformedArgs(sc.args);
      a.Calls.push_back(WireCall{sc.id, sc.name, safeJSONArgs(sc.args)});
      list.push_back({{"id", sc.id}, {"type", "function"}, {"function", {{"name", sc.name}, {"arguments", sc.args}}}});
    }
    a.ToolRound = true;
    base::Json content = text_so_far_.empty() ? base::Json(nullptr) : base::Json(text_so_far_);
    a.WithCalls = base::Json{{"role", "assistant"}, {"tool_calls", std::move(list)}, {"content", std::move(content)}};
    return a;
  }

 private:
  Usage* totals_;                          // the run's totals
  streamTextFn text_;                      // told each fragment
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

}  // namespace corvantix

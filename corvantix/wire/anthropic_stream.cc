#include "corvantix/wire/anthropic_stream.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "corvantix/wire/anthropic_wire.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"
#include "corvantix/wire/usage.h"

namespace corvantix {

namespace {

// One content block being assembled.
struct streamBlock {
  std::string typ;   // the block's type
  std::string text;  // text deltas joined
  std::string id;    // a tool use's id
  std::string name;  // a tool use's name
  std::string json;  // the tool input's JSON text as it arrives
};

const std::string* stringAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const base::Json* objectAt(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

int64_t indexOf(const base::Json& payload) {
  auto ix = payload.find("index");
  if (ix == payload.end() || !ix->is_number()) return 0;
  double d = ix->get<double>();
  if (!std::isfinite(d) || d <= -9e18 || d >= 9e18) return 0;
  return static_cast<int64_t>(d);
}

class anthropicStreamReader : public streamReader {
 public:
  anthropicStreamReader(Usage* totals, streamTextFn text) : totals_(totals), text_(std::move(text)) {}

  bool line(std::string_view line) override {
    std::optional<std::string_view> payload = ssePayload(line);
    if (!payload) return true;
    std::optional<base::Json> ev = safeParseMap(*payload);
    if (!ev) return true;
    const std::string* type = stringAt(*ev, "type");
    if (type == nullptr) return true;
    if (*type == "message_start") {
      if (const base::Json* msg = objectAt(*ev, "message")) {
        if (const base::Json* u = objectAt(*msg, "usage")) addUsage(totals_, *u, kStyleAnthropic);
      }
    } else if (*type == "content_block_start") {
      int64_t ix = indexOf(*ev);
      streamBlock b;
      if (const base::Json* cb = objectAt(*ev, "content_block")) {
        if (const std::string* s = stringAt(*cb, "type")) b.typ = *s;
        if (const std::string* s = stringAt(*cb, "id")) b.id = *s;
        if (const std::string* s = stringAt(*cb, "name")) b.name = *s;
      }
      blocks_[ix] = std::move(b);
      order_.push_back(ix);
    } else if (*type == "content_block_delta") {
      auto it = blocks_.find(indexOf(*ev));
      const base::Json* delta = objectAt(*ev, "delta");
      if (it == blocks_.end() || delta == nullptr) return true;
      const std::string* dt = stringAt(*delta, "type");
      if (dt == nullptr) return true;
      if (*dt == "text_delta") {
        if (const std::string* t = stringAt(*delta, "text")) {
          it->second.text += *t;
          if (text_) text_(*t);
        }
      } else if (*dt == "input_json_delta") {
        if (const std::string* j = stringAt(*delta, "partial_json")) it->second.json += *j;
      }
    } else if (*type == "message_delta") {
      if (const base::Json* delta = objectAt(*ev, "delta")) {
        if (const std::string* sr = stringAt(*delta, "stop_reason"); sr != nullptr && !sr->empty()) stop_ = *sr;
      }
      if (const base::Json* u = objectAt(*ev, "usage")) addUsage(totals_, *u, kStyleAnthropic);
    }
    return true;
  }

  streamAnswer finish() override {
    AnthropicResponse resp;
    resp.StopReason = stop_;
    bool malformed = false;
    // A block started twice at one index is read once, where it first began.
    std::map<int64_t, bool> taken;
    for (int64_t ix : order_) {
      if (taken[ix]) continue;
      taken[ix] = true;
      const streamBlock& b = blocks_[ix];
      AnthropicBlock out;
      if (b.typ == "tool_use") {
        out.Type = "tool_use";
        out.ID = b.id;
        out.Name = b.name;
        out.HasInput = true;
        out.Input = safeJSONArgs(b.json);
        malformed = malformed || malformedArgs(b.json);
      } else if (!b.text.empty()) {
        out.Type = "text";
        out.Text = b.text;
      } else {
        continue;
      }
      resp.Blocks.push_back(std::move(out));
    }
    WireAnswer wa = anthropicAnswer(std::move(resp));
    streamAnswer a;
    a.Text = std::move(wa.Text);
    a.Calls = std::move(wa.Calls);
    a.Malformed = malformed;
    a.CutOff = wa.CutOff;
    a.ToolRound = stop_ == "tool_use";
    a.Early = std::move(wa.Assistant);
    return a;
  }

 private:
  Usage* totals_;                           // the run's totals
  streamTextFn text_;                       // told each text fragment
  std::map<int64_t, streamBlock> blocks_;   // blocks by index
  std::vector<int64_t> order_;              // indexes in the order blocks started
  std::string stop_;                        // the last non-empty stop reason
};

}  // namespace

void markAnthropicStreaming(base::Json& body) { body["stream"] = true; }

std::unique_ptr<streamReader> newAnthropicStreamReader(Usage* totals, streamTextFn text) {
  return std::make_unique<anthropicStreamReader>(totals, std::move(text));
}

}  // namespace corvantix

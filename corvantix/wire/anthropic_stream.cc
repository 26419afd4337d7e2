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

namespace corvantix::inline wire {

namespace {

// One content block being assembled.
struct streamBlock {
  std::string typ;   // the block's type
  std::string text;  // text deltas joined
  std::string id;    // a tool use's id
  std::string name;  // a tool use's name
  std::string json;  // the tool input's JSON text as it arrives
  pieceJoiner textJoin, jsonJoin;  // a surrogate half held between deltas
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
  anthropicStreamReader(Usage* totals, streamTextFn text)
      : totals_(totals), before_(*totals), text_(std::move(text)) {}

  bool line(std::string_view line) override {
    std::optional<std::string_view> payload = ssePayload(line);
    if (!payload) return true;
    std::optional<base::Json> ev = safeParseMap(*payload, base::Surrogates::kKeep);
    if (!ev) return true;
    const std::string* type = stringAt(*ev, "type");
    if (type == nullptr) return true;
    if (*type == "message_start") {
      if (const base::Json* msg = objectAt(*ev, "message")) {
        if (const base::Json* u = objectAt(*msg, "usage")) {
          turnUsage_ = *u;
          countUsage();
        }
      }
    } else if (*type == "content_block_start") {
      int64_t ix = indexOf(*ev);
      streamBlock b;
      if (const base::Json* cb = objectAt(*ev, "content_block")) {
        if (const std::string* s = stringAt(*cb, "type")) b.typ = pieceJoiner::whole(*s);
        if (const std::string* s = stringAt(*cb, "id")) b.id = pieceJoiner::whole(*s);
        if (const std::string* s = stringAt(*cb, "name")) b.name = pieceJoiner::whole(*s);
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
          std::string now = it->second.textJoin.take(*t);
          it->second.text += now;
          // An empty delta is still one; a delta held back whole is not yet.
          if (text_ && (t->empty() || !now.empty())) text_(now);
        }
      } else if (*dt == "input_json_delta") {
        if (const std::string* j = stringAt(*delta, "partial_json")) it->second.json += it->second.jsonJoin.take(*j);
      }
    } else if (*type == "message_delta") {
      if (const base::Json* delta = objectAt(*ev, "delta")) {
        if (const std::string* sr = stringAt(*delta, "stop_reason"); sr != nullptr && !sr->empty()) {
          stop_ = pieceJoiner::whole(*sr);
        }
      }
      if (const base::Json* u = objectAt(*ev, "usage")) {
        // Its counts are the message's totals so far: each one given
        // replaces the count "message_start" gave, never adds to it.
        if (!turnUsage_.is_object()) turnUsage_ = base::Json::object();
        for (const auto& [k, v] : u->items()) {
          if (!v.is_null()) turnUsage_[k] = v;
        }
        countUsage();
      }
    }
    return true;
  }

  WireAnswer finish() override {
    for (int64_t ix : order_) {
      streamBlock& b = blocks_[ix];
      std::string rest = b.textJoin.flush();
      if (!rest.empty()) {
        b.text += rest;
        if (text_) text_(rest);
      }
      b.json += b.jsonJoin.flush();
    }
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
        bool bad = false;
        out.Input = readArgs(b.json, &bad);
        malformed = malformed || bad;
      } else if (!b.text.empty()) {
        out.Type = "text";
        out.Text = b.text;
      } else {
        continue;
      }
      resp.Blocks.push_back(std::move(out));
    }
    WireAnswer a = anthropicAnswer(std::move(resp));
    a.Malformed = malformed;
    a.ToolRound = stop_ == "tool_use";
    return a;
  }

 private:
  // The run's totals: those before this turn plus the turn's usage as
  // known now.
  void countUsage() {
    Usage u = before_;
    addUsage(&u, turnUsage_, kStyleAnthropic);
    *totals_ = u;
  }

  Usage* totals_;                           // the run's totals
  const Usage before_;                      // the totals before this turn
  base::Json turnUsage_;                    // the turn's usage object, later counts replacing earlier ones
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

}  // namespace corvantix::wire

// One-shot translation: one chat request in the OpenAI chat-completions
// shape, sent on the client's wire, answered in OpenAI terms. It shares the
// client's request machinery (key, retries, fallback models, body
// finishing, metrics) and the Anthropic wire's request and answer forms.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/toolkit.h"
#include "corvantix/translate.h"
#include "corvantix/wire/anthropic_wire.h"
#include "corvantix/wire/openai_messages.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/usage.h"

namespace corvantix {
namespace {

using Clock = std::chrono::steady_clock;

// What a request carries into the before-request hook and out of it.
struct hookedRequest {
  std::vector<base::Json> messages;      // the converted messages
  std::vector<base::OrderedJson> tools;  // the converted declarations
  std::string model;                     // the model to ask
};

// BeforeLLM with Turn 0; an override replaces what it sets.
base::Error translateHooks(const ClientOptions& o, const base::Context& ctx, hookedRequest* r) {
  // Without a hook the request stays as converted.
  if (!o.Hooks || !o.Hooks->BeforeLLM) return {};
  base::Result<std::optional<LLMOverride>> ov = o.Hooks->BeforeLLM(ctx, BeforeLLMEvent{r->messages, r->tools, r->model, 0});
  if (!ov.ok()) return ov.error();
  if (ov->has_value()) {
    LLMOverride& x = **ov;
    // A list that is set replaces the old one whole, so an empty tool list removes all tools. An
    // empty model name means no change.
    if (x.Messages) r->messages = std::move(*x.Messages);
    if (x.Tools) r->tools = std::move(*x.Tools);
    if (!x.Model.empty()) r->model = x.Model;
  }
  return {};
}

// AfterLLM with Turn 0; its error cannot fail a translation.
void afterLLMHook(const ClientOptions& o, const base::Context& ctx, const base::Json& raw, const std::string& model) {
  if (!o.Hooks || !o.Hooks->AfterLLM) return;
  (void)o.Hooks->AfterLLM(ctx, AfterLLMEvent{raw, model, 0});  // a failed observer changes nothing here
}

// The request body takes sorted copies; the ordered declarations stay in the caller's list, which
// toolsWire needs after the body is finished.
base::Json jsonList(const std::vector<base::OrderedJson>& v) {
  base::Json list = base::Json::array();
  for (const base::OrderedJson& d : v) list.push_back(base::SortedCopy(d));
  return list;
}

// The OpenAI endpoint of a translation: "/chat/completions" after a final
// "/v1" or inside a "/chat/" path, else "/v1/chat/completions".
std::string openAIEndpoint(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The length check keeps `size() - 3` from wrapping round on a short base. A path of "/v1/" has
  // lost its slash by now and becomes "/v1/chat/completions", the same as an empty path.
  bool v1 = base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0;
  if (v1 || base.find("/chat/") != std::string::npos) return base + "/chat/completions";
  return base + "/v1/chat/completions";
}

// The first choice of a chat-completions answer.
struct translatedAnswer {
  bool hasChoice = false;                 // the choices list was non-empty
  std::string content;                    // its message content
  std::vector<TranslatedToolCall> calls;  // its tool calls
  std::string finishReason;               // its finish_reason
  base::Json usage;                       // the usage object
};

base::Result<translatedAnswer> decodeTranslatedAnswer(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  translatedAnswer a;
  // A bare JSON null is accepted as an answer without choices, not reported as a decoding error.
  if (parsed->is_null()) return a;
  base::RecordReader body(*parsed, base::RecordOptions{base::KeyMatch::kExact, false});
  body.Object();
  // A usage value of another type is passed over, leaving the field null, and does not fail the
  // answer.
  base::RecordReader usage = body.Member("usage");
  if (usage.present() && usage.value()->is_object()) a.usage = *usage.value();
  // Further choices are ignored, since the result has room for one answer.
  std::vector<base::RecordReader> choices = body.Member("choices").Elements();
  if (!choices.empty()) {
    a.hasChoice = true;
    choices[0].Object();
    choices[0].String("finish_reason", &a.finishReason);
    base::RecordReader msg = choices[0].Object("message");
    msg.String("content", &a.content);
    for (const base::RecordReader& c : msg.Member("tool_calls").Elements()) {
      TranslatedToolCall tc;
      c.Object();
      c.String("id", &tc.ID);
      base::RecordReader fn = c.Object("function");
      fn.String("name", &tc.Name);
      // The arguments stay the text the model wrote; they are not parsed here, so they may be
      // invalid JSON.
      fn.String("arguments", &tc.Arguments);
      a.calls.push_back(std::move(tc));
    }
  }
  // The reads above do not check for errors one by one. This single check covers them, and an
  // answer filled in part is discarded.
  if (base::Error e = body.error()) return base::Error::Wrap("corvantix: decode response", e);
  return a;
}

}  // namespace

base::Result<TranslateResult> Client::Translate(const base::Context& parent, const TranslateRequest& req) const {
  const clientCore& core = *core_;
  const ClientOptions& o = core.options();
  auto [ctx, release] = core.withDeadline(parent);
  // Runs `release` on every way out, early error returns included. It is declared ahead of the
  // other locals and so outlives them, keeping the deadline in force through the request and both
  // hooks.
  struct releaser {
    std::function<void()> fn;
    ~releaser() { fn(); }
  } releaseOnReturn{release};

  base::Result<std::string> key = core.resolveKey();
  if (!key.ok()) return key.error();
  const bool anthropic = o.Style == kStyleAnthropic;
  // The request's own system text wins over the client's prompt.
  const std::string& sysText = !req.System.empty() ? req.System : o.SystemPrompt;

  hookedRequest r;
  r.model = o.Model;
  std::string gathered;  // system and developer texts of the messages (Anthropic)
  std::string endpoint;
  std::map<std::string, std::string> headers;
  if (anthropic) {
    endpoint = anthropicEndpoint(o.BaseURL);
    headers = anthropicHeaders(*key);
    std::tie(r.messages, gathered) = openAIMessagesToAnthropic(normalizeMessages(req.Messages));
    // Toolkit declarations come first, then the request's own. In both branches they are in the
    // wire's shape before the hook sees them.
    if (req.Toolkit != nullptr) r.tools = req.Toolkit->ToAnthropic();
    for (const base::Json& t : openAIToolsToAnthropic(req.Tools)) r.tools.push_back(base::OrderedCopy(t));
  } else {
    endpoint = openAIEndpoint(o.BaseURL);
    headers = {{"authorization", "Bearer " + *key}};
    r.messages = normalizeMessages(req.Messages);
    if (req.Toolkit != nullptr) r.tools = req.Toolkit->ToOpenAI();
    for (const base::Json& t : req.Tools) r.tools.push_back(base::OrderedCopy(t));
  }
  // The body is built after this point so that the hook's messages, tools and model are the ones
  // sent.
  if (base::Error err = translateHooks(o, ctx, &r)) return err;

  base::Json body = base::Json::object();
  body["model"] = r.model;
  if (anthropic) {
    // Anthropic requires max_tokens, so a default fills in for values below 1; the OpenAI branch
    // leaves the field out instead.
    body["max_tokens"] = req.MaxTokens < 1 ? kAnthropicMaxTokens : req.MaxTokens;
    body["messages"] = r.messages;
    // Texts gathered from the messages are used only when neither the request nor the client sets
    // a system text.
    const std::string& system = !sysText.empty() ? sysText : gathered;
    if (!system.empty()) body["system"] = system;
    if (!r.tools.empty()) body["tools"] = jsonList(r.tools);
    if (std::optional<base::Json> choice = openAIToolChoiceToAnthropic(req.ToolChoice)) body["tool_choice"] = *choice;
  } else {
    // Checked on the messages as the hook left them: a system or developer message among them
    // keeps the configured text from being added in front.
    bool hasSystem = false;
    for (const base::Json& m : r.messages) {
      // A message that is no object, or has no text role, counts as having an empty role and is
      // still sent.
      std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"].get<std::string>() : "";
      hasSystem = hasSystem || role == "system" || role == "developer";
    }
    base::Json msgs = base::Json::array();
    if (!sysText.empty() && !hasSystem) msgs.push_back({{"role", "system"}, {"content", sysText}});
    for (const base::Json& m : r.messages) msgs.push_back(m);
    body["messages"] = std::move(msgs);
    if (!r.tools.empty()) body["tools"] = jsonList(r.tools);
    if (!req.ToolChoice.is_null()) body["tool_choice"] = req.ToolChoice;
    if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  }
  body = core.finalizeBody(std::move(body));
  toolsWire cache;
  cache.apply(body, r.tools);

  const Clock::time_point start = Clock::now();
  std::string response;
  // Starts as the requested model so that the error metric has a name even if no other model is
  // tried.
  std::string answered = r.model;
  if (base::Error err = core.postJSONModels(ctx, endpoint, headers, body, r.model, &response, &answered)) {
    core.emitLLM(answered, "error", start, 0, 0);
    return err;
  }

  TranslateResult out;
  base::Json usage;
  if (anthropic) {
    base::Result<AnthropicResponse> a = decodeAnthropic(response);
    // A reply that arrived but cannot be decoded counts as an error in the metric, with zero
    // tokens.
    if (!a.ok()) {
      core.emitLLM(answered, "error", start, 0, 0);
      return a.error();
    }
    usage = a->Usage;
    for (const AnthropicBlock& b : a->Blocks) {
      if (b.Type == "text") {
        // Text blocks are joined without a separator: "Hel" and "lo" give "Hello".
        out.Text += b.Text;
      } else if (b.Type == "tool_use") {
        // OpenAI carries call arguments as JSON text, so the input object is written out; an input
        // that is no object becomes "{}".
        std::string args = b.Input.is_object() ? base::Marshal(b.Input) : "{}";
        out.ToolCalls.push_back(TranslatedToolCall{b.ID, b.Name, std::move(args)});
      }
    }
    const std::string& stop = a->StopReason;
    // Tool calls outrank the stop reason: "max_tokens" with one tool call still gives
    // "tool_calls". A reason not listed here, such as "end_turn", becomes "stop".
    if (!out.ToolCalls.empty()) {
      out.FinishReason = "tool_calls";
    } else if (stop == "max_tokens" || stop == "length") {
      out.FinishReason = "length";
    } else if (stop == "refusal" || stop == "content_filter") {
      out.FinishReason = "content_filter";
    } else {
      out.FinishReason = "stop";
    }
  } else {
    base::Result<translatedAnswer> a = decodeTranslatedAnswer(response);
    if (!a.ok()) {
      core.emitLLM(answered, "error", start, 0, 0);
      return a.error();
    }
    usage = a->usage;
    out.Text = a->content;
    out.ToolCalls = a->calls;
    out.FinishReason = a->finishReason;
    // The provider's own reason is passed on unchanged; one is derived only when it is empty.
    if (out.FinishReason.empty()) out.FinishReason = out.ToolCalls.empty() ? "stop" : "tool_calls";
  }
  const std::string style = anthropic ? kStyleAnthropic : kStyleOpenAI;
  // The metric takes the counts of this one call, while the result's Usage is filled separately
  // from the same object below.
  auto [prompt, completion] = perCall(usage, style);
  core.emitLLM(answered, "ok", start, prompt, completion);
  out.Raw = decodeResponse(response);
  out.Model = answered;
  addUsage(&out.Usage, usage, style);
  // Runs last, when the metric is out and the result complete, with the same raw answer the caller
  // receives.
  afterLLMHook(o, ctx, out.Raw, answered);
  return out;
}

}  // namespace corvantix

/*
 * Decides whether a run can go on after unusable output or a prompt that is too long. The nudge
 * decision works on counters that last the whole run, so each kind of recovery is bounded. The
 * overflow side classifies a provider error, asks the client's function for a shorter transcript
 * and tells the loop whether to send again. Its count covers compactions in a row and restarts
 * after enough successful requests.
 */
#include "corvantix/run/stop_recovery.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/wire/provider_request.h"

namespace corvantix {

std::pair<std::string, bool> stopRecovery::decide(bool lastTurn, bool hasToolCalls, bool malformed, bool cutOff,
                                                  std::string_view content) {
  if (!enabled || lastTurn) return {"", false};
  // Calls are handled first and always return here, so a cut-off answer that contains calls is
  // never continued as text.
  if (hasToolCalls) {
    if (malformed && malformedNudges == 0) {
      ++malformedNudges;
      return {kMalformedArgsNudge, true};
    }
    return {"", false};
  }
  // After three continuations a fourth cut-off answer gets no nudge; the loop then treats it as
  // final and puts the collected prefix in front.
  if (cutOff && continuations < 3) {
    ++continuations;
    prefix.append(content);
    return {kContinueNudge, false};
  }
  // The cut-off test keeps a truncated blank answer from also using the empty-answer nudge once
  // the continuations are spent.
  if (!cutOff && base::TrimSpace(content).empty() && emptyNudges == 0) {
    ++emptyNudges;
    return {kEmptyAnswerNudge, true};
  }
  return {"", false};
}

bool IsContextOverflow(int status, std::string_view body) {
  if (status != 400 && status != 413) return false;
  static const char* const kPhrases[] = {"context_length_exceeded", "maximum context length",
                                         "prompt is too long",      "prompt_too_long",
                                         "request_too_large",       "context window"};
  // The body is lower-cased before the search, so phrases added to the table must be in lower case
  // or they can never match.
  std::string lower = base::ToLowerAscii(body);
  for (const char* p : kPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

ContextOverflowError::ContextOverflowError(int compactions, int status, std::string body)
    : Compactions(compactions), Status(status), Body(std::move(body)) {
  HideCauseText();
}

std::string ContextOverflowError::Text() const {
  return fmt::format("context overflow: {} reactive compaction(s) did not make the prompt fit", Compactions);
}

base::Error contextOverflowErr(int compactions, int status, std::string body, base::Error last) {
  return base::Error::FromDetail(std::make_shared<ContextOverflowError>(compactions, status, std::move(body)),
                                 std::move(last));
}

}  // namespace corvantix

// ---- clientCore: reactive compaction ----

namespace corvantix {

base::Error clientCore::reactOverflow(const base::Context& ctx, overflowState& st, const base::Error& err,
                                  std::vector<base::Json>* transcript, const std::vector<base::OrderedJson>& tools,
                                  const std::string& model, int turn, bool* compacted) const {
  *compacted = false;
  if (!opts.CompactOnOverflow) return err;
  const ProviderError* pe = err.As<ProviderError>();
  if (pe == nullptr || !IsContextOverflow(pe->Status, pe->Body)) return err;
  // Two successes end a streak. After one compaction and one success, the next compaction raises
  // the count from 1 to 2; after two successes it starts again at 1.
  if (st.compactions <= 0 || st.successes >= 2) st.compactions = 0;
  if (st.compactions == 3) return contextOverflowErr(3, pe->Status, pe->Body, err);

  BeforeLLMEvent ev{*transcript, tools, model, turn};
  base::Result<std::optional<LLMOverride>> ov = opts.CompactOnOverflow(ctx, ev);
  if (!ov.ok()) return ov.error();
  // Progress is measured in messages, not tokens: replacing 12 messages with 12 shorter ones is
  // refused and ends the run, while 11 are accepted.
  if (ov->has_value() && (*ov)->Messages && (*ov)->Messages->size() < transcript->size()) {
    ++st.compactions;
    st.successes = 0;
    *transcript = std::move(*(*ov)->Messages);
    *compacted = true;
    return {};
  }
  return contextOverflowErr(st.compactions, pe->Status, pe->Body, err);
}

}  // namespace corvantix

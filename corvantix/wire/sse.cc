/*
 * Cuts a response body into event-stream lines, extracts and parses their payloads, and repairs
 * text split across them. scanSSE drives the reading and gives each line to a handler, which can
 * use ssePayload and safeParseMap on it. pieceJoiner then rejoins surrogate pairs split between
 * text fragments; its pieces must come in stream order, with flush after the last, because a held
 * half carries over between calls.
 */
#include "corvantix/wire/sse.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/http/event_stream.h"
#include "base/strings.h"

namespace corvantix::inline wire {

base::Error scanSSE(const base::Context& ctx, const SSEReader& read, const SSELineHandler& handle) {
  // The one event-stream reader, taking lines only: it cuts one carriage
  // return of a line end, the sink the rest, and without an oversized sink
  // a line over the cap is its error.
  base::Error handlerErr;
  // The line sink can only answer go on or stop, so the reason for a stop is kept outside it and
  // read after each Feed or Finish.
  bool cancelled = false;
  base::EventStreamSinks sinks;
  sinks.line = [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ctx.Done()) {
      cancelled = true;
      return false;
    }
    base::Result<bool> more = handle(line);
    if (!more.ok()) {
      handlerErr = more.error();
      return false;
    }
    return *more;
  };
  base::EventStreamReader reader(kSSEMaxLine, std::move(sinks), kSSEMaxLine);
  auto readError = [&](const base::Error& err) -> base::Error {
    // Cancelling often shows up as a broken read, so the context's error takes precedence.
    if (ctx.Done()) return ctx.Err();
    return err;
  };
  std::vector<char> buf(kSSEInitialBuffer);
  for (;;) {
    base::Result<size_t> n = read(buf.data(), buf.size());
    if (!n.ok()) return readError(n.error());
    base::Result<bool> more =
        *n == 0 ? reader.Finish() : reader.Feed(std::string_view(buf.data(), *n));
    // The handler's error and the cancellation are tested before `more`, which for both would
    // otherwise look like an ordinary stop.
    if (handlerErr) return handlerErr;
    if (cancelled) return ctx.Err();
    if (!more.ok()) return readError(base::Error::New("sse: line too long"));
    if (!*more || *n == 0) return {};
  }
}

std::optional<std::string_view> ssePayload(std::string_view line) {
  // A bare "data:" gives an empty payload, not nullopt. The result is a view into `line` and lives
  // no longer than it.
  if (line.size() < 5 || line.substr(0, 5) != "data:") return std::nullopt;
  return base::TrimSpace(line.substr(5));
}

std::optional<base::Json> safeParseMap(std::string_view text, base::Surrogates lone) {
  base::Result<base::Json> j = base::Parse(text, lone);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

namespace {

// The surrogate half whose three-byte form starts at s[i], or 0.
uint32_t halfAt(std::string_view s, size_t i) {
  if (i + 3 > s.size()) return 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Second bytes A0 to BF after ED mark a surrogate; 80 to 9F are ordinary characters. ED A0 BD
  // gives 0xD83D, and ED B8 80 gives 0xDE00.
  if (b(i) != 0xED || b(i + 1) < 0xA0 || b(i + 1) > 0xBF || (b(i + 2) & 0xC0) != 0x80) return 0;
  return 0xD000 | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
}

bool isHigh(uint32_t h) { return h >= 0xD800 && h <= 0xDBFF; }
bool isLow(uint32_t h) { return h >= 0xDC00 && h <= 0xDFFF; }

void appendPair(std::string& out, uint32_t hi, uint32_t lo) {
  // Each half carries ten bits above 0x10000: 0xD83D with 0xDE00 gives 0x1F600, written as F0 9F
  // 98 80.
  uint32_t cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string pieceJoiner::take(std::string_view piece) {
  std::string out;
  size_t i = 0;
  if (held_ != 0) {
    uint32_t lo = halfAt(piece, 0);
    if (isLow(lo)) {
      appendPair(out, held_, lo);
      i = 3;
    } else {
      out.append(kReplacement);
    }
    held_ = 0;
  }
  // Most pieces hold no half at all: hand them on as they are.
  if (piece.find('\xED', i) == std::string_view::npos) {
    out.append(piece.substr(i));
    return out;
  }
  while (i < piece.size()) {
    uint32_t h = halfAt(piece, i);
    if (h == 0) {
      out += piece[i++];
      continue;
    }
    if (isHigh(h) && i + 3 == piece.size()) {
      held_ = h;  // its second half may begin the next piece
      break;
    }
    // A first half without its partner is replaced alone and only its three bytes are skipped, so
    // a half after it can still start a pair of its own.
    uint32_t next = isHigh(h) ? halfAt(piece, i + 3) : 0;
    if (isLow(next)) {
      appendPair(out, h, next);
      i += 6;
      continue;
    }
    out.append(kReplacement);
    i += 3;
  }
  return out;
}

std::string pieceJoiner::whole(std::string_view text) {
  pieceJoiner j;
  std::string out = j.take(text);
  // Nothing follows a whole text, so a first half at its very end becomes U+FFFD here.
  out += j.flush();
  return out;
}

std::string pieceJoiner::flush() {
  if (held_ == 0) return "";
  held_ = 0;
  return std::string(kReplacement);
}

}  // namespace corvantix::wire

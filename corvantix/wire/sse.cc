#include "corvantix/wire/sse.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"

namespace corvantix {

base::Error scanSSE(const base::Context& ctx, const SSEReader& read, const SSELineHandler& handle) {
  std::vector<char> buf(kSSEInitialBuffer);
  size_t start = 0;  // first byte of the line being read
  size_t end = 0;    // end of the bytes read so far
  size_t scanned = 0;  // bytes after start already known to hold no '\n'
  bool eof = false;
  auto readError = [&](const base::Error& err) -> base::Error {
    if (ctx.Done()) return ctx.Err();
    return err;
  };
  for (;;) {
    const char* nl = nullptr;
    if (end > start + scanned) {
      nl = static_cast<const char*>(std::memchr(buf.data() + start + scanned, '\n', end - start - scanned));
    }
    if (nl == nullptr) {
      scanned = end - start;
      if (eof) {
        if (start == end) return {};
        nl = buf.data() + end;  // the last line has no line end
      } else {
        if (scanned > kSSEMaxLine) return readError(base::Error::New("sse: line too long"));
        // Room for more: move the open line to the front, then grow.
        if (end == buf.size()) {
          if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
          }
          if (end == buf.size()) {
            if (buf.size() > kSSEMaxLine) return readError(base::Error::New("sse: line too long"));
            buf.resize(std::min(buf.size() * 2, kSSEMaxLine + 1));
          }
        }
        base::Result<size_t> n = read(buf.data() + end, buf.size() - end);
        if (!n.ok()) return readError(n.error());
        if (*n == 0) {
          eof = true;
        } else {
          end += *n;
        }
        continue;
      }
    }
    size_t len = static_cast<size_t>(nl - (buf.data() + start));
    if (len > kSSEMaxLine) return readError(base::Error::New("sse: line too long"));
    std::string_view line(buf.data() + start, len);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ctx.Done()) return ctx.Err();
    base::Result<bool> more = handle(line);
    if (!more.ok()) return more.error();
    if (!*more) return {};
    start += len + (eof && nl == buf.data() + end ? 0 : 1);
    scanned = 0;
    if (start >= end) {
      if (eof) return {};
      start = end = 0;
    }
  }
}

std::optional<std::string_view> ssePayload(std::string_view line) {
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
  if (b(i) != 0xED || b(i + 1) < 0xA0 || b(i + 1) > 0xBF || (b(i + 2) & 0xC0) != 0x80) return 0;
  return 0xD000 | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
}

bool isHigh(uint32_t h) { return h >= 0xD800 && h <= 0xDBFF; }
bool isLow(uint32_t h) { return h >= 0xDC00 && h <= 0xDFFF; }

void appendPair(std::string& out, uint32_t hi, uint32_t lo) {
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
  out += j.flush();
  return out;
}

std::string pieceJoiner::flush() {
  if (held_ == 0) return "";
  held_ = 0;
  return std::string(kReplacement);
}

}  // namespace corvantix

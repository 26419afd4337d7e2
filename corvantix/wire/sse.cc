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

std::optional<base::Json> safeParseMap(std::string_view text) {
  base::Json j = base::Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace corvantix

// The read, write and edit tools.
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/diff.h"
#include "corvantix/builtin/files.h"
#include "corvantix/content.h"

namespace corvantix::inline builtin {

namespace {

// Accepts the empty text and checks structure before value: the lead byte gives the length, each
// further byte must be a continuation byte, and only then is the decoded number range-checked. A
// character cut off at the end counts as invalid, so ReadWindow holds such a tail back before
// calling this on a piece.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII, eight bytes at a time: most text is nothing else.
    uint64_t w;
    // The memcpy allows any alignment, and the mask tests the top bit of all eight bytes at once.
    // A block with a non-ASCII byte, or fewer than eight bytes left, falls through to the step for
    // one character.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A length of 0 marks a byte that can start no character: a stray continuation byte (10xxxxxx)
    // or 11111xxx.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test must come before the loop below, which reads s[i + 1] to s[i + n - 1]
    // unchecked.
    if (n == 0 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E2 82 AC,
    // cp goes 0x2, 0x82, 0x20AC.
    uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Splits at either slash, so "a/b.pdf" and "a\b.pdf" both give "b.pdf"; a path ending in a slash
// gives "".
std::string LastElement(const std::string& p) {
  size_t k = p.find_last_of("/\\");
  return k == std::string::npos ? p : p.substr(k + 1);
}

// Drops the fraction toward zero, so 2.9 gives 2. NaN gives 0, while infinities and magnitudes
// from 9.0e18 up are replaced before the cast, which is undefined for a double outside the int64_t
// range.
int64_t Truncated(double v) {
  if (!std::isfinite(v)) return v > 0 ? INT64_MAX / 4 : (v < 0 ? -(INT64_MAX / 4) : 0);
  if (v >= 9.0e18) return INT64_MAX / 4;
  if (v <= -9.0e18) return -(INT64_MAX / 4);
  return static_cast<int64_t>(v);
}

// The pieces [start, stop) of a text fed in segments (the pieces lie
// between "\n"s), joined with "\n"; every "\n" is counted.
class LineWindow {
 public:
  LineWindow(int64_t start, int64_t stop) : start_(start), stop_(stop) {}
  // May be called with pieces cut anywhere, even inside a line: piece_ moves on only at a "\n", so
  // the next call continues the same line. An empty view returns early because back() needs a byte
  // and endsNl_ must keep describing the last real one.
  void Feed(std::string_view s) {
    if (s.empty()) return;
    endsNl_ = s.back() == '\n';
    fed_ = true;
    for (const char* p = s.data(), *end = p + s.size(); p < end;) {
      const char* q = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      bool in = piece_ >= start_ && piece_ < stop_;
      if (in) out_.append(p, q == nullptr ? end : q);
      if (q == nullptr) break;
      // The break is written only when the next piece is also in the window. With a window of [1,
      // 2) over "a\nb\nc\n" the result is "b", with no "\n" after it; a window reaching past the
      // end keeps the final "\n".
      if (in && piece_ + 1 < stop_) out_ += '\n';
      ++piece_;
      p = q + 1;
    }
  }
  // At least 1, even when nothing was fed. "a\n" has two pieces, the second one empty, but a
  // single line.
  int64_t Pieces() const { return piece_ + 1; }
  // Lines: a final "\n" (or the empty text) starts no line.
  int64_t Lines() const { return endsNl_ || !fed_ ? piece_ : piece_ + 1; }
  std::string& Out() { return out_; }

 private:
  int64_t start_, stop_;  // 0-based piece indexes
  int64_t piece_ = 0;     // the piece being fed
  bool fed_ = false;      // any byte fed
  bool endsNl_ = false;   // the last byte fed is "\n"
  std::string out_;       // the window so far
};

// The window of lines that "offset" and "limit" choose, read and checked as
// UTF-8 in pieces, so a window of a big file never holds the file whole.
ToolResult ReadWindow(const BuiltinEnv& env, const base::Json& args, const std::string& path, const std::string& resolved) {
  int64_t first = 1;
  // Offsets below 1 are raised to 1, and a negative limit below becomes 0, which selects no line.
  if (auto [v, has] = argNumber(args, "offset"); has) first = std::max<int64_t>(Truncated(v), 1);
  int64_t count = INT64_MAX / 4;  // everything from the first line on
  if (auto [v, has] = argNumber(args, "limit"); has) count = std::max<int64_t>(Truncated(v), 0);
  const int64_t start = first - 1;
  const int64_t stop = start + std::min(count, INT64_MAX / 4);
  LineWindow window(start, stop);
  std::string pending;  // bytes read and not yet checked: a character cut by the read
  bool valid = true;
  base::Error e = ReadPlainChunks(env, resolved, [&](std::string_view chunk, uint64_t) {
    // The sink returns nothing and so cannot stop the read; after the first bad piece the
    // remaining ones are just ignored.
    if (!valid) return;
    std::string_view s = chunk;
    // The held bytes go in front of the new chunk, so the cut character is checked and fed as a
    // whole.
    if (!pending.empty()) {
      pending.append(chunk);
      s = pending;
    }
    // Hold back an incomplete sequence at the end for the next piece.
    size_t cut = s.size();
    // Steps back over continuation bytes to the last lead byte. If the chunk ends in C3, len is 2
    // but back is 1, so that byte waits for the next chunk. Three steps are enough, since a
    // sequence of four bytes whose lead lies four back is already complete.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > back) cut = s.size() - back;
      break;
    }
    if (!ValidUtf8(s.substr(0, cut))) {
      valid = false;
      return;
    }
    window.Feed(s.substr(0, cut));
    // `s` may be a view into `pending`, so the rest is copied out before `pending` is overwritten.
    std::string rest(s.substr(cut));
    pending = std::move(rest);
  });
  if (e) return BErr("read: " + e.message());
  // Bytes still pending here mean that the file ended in the middle of a character.
  if (!valid || !pending.empty()) {
    return BErr(fmt::format("read: {} is not valid UTF-8 text and its extension is not a recognised media type", path));
  }
  const int64_t n = window.Pieces();
  const int64_t end = std::min(std::max(stop, std::min(start, n)), n);
  const int64_t lines = window.Lines();
  // Compared with the line count, not the piece count, so the empty piece after a final "\n" is
  // not reported as more to read. For "a\nb\nc\n" with offset 2 and limit 1, end is 2 and lines is
  // 3, so nextOffset is 3, the 1-based line after the window.
  if (end < lines) {
    return BOk(std::move(window.Out()),
               base::Json{{"truncated", true}, {"totalLines", lines}, {"nextOffset", end + 1}});
  }
  return BOk(std::move(window.Out()));
}

ToolResult Read(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("read: path is required");
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("read: " + resolved.error().message());
  MediaLookup media = lookupMedia(*resolved);
  // A recognised media type takes precedence: offset and limit are then ignored and the whole file
  // is encoded below.
  if (media.mimeType.empty() && (args.contains("offset") || args.contains("limit"))) {
    return ReadWindow(env, args, path, *resolved);
  }
  auto data = ReadPlainFile(env, *resolved);
  if (!data.ok()) return BErr("read: " + data.error().message());
  if (!media.mimeType.empty()) {
    ContentPart part = encodeBytes(*data, media.mimeType, media.kind);
    if (part.Err()) return BErr("read: " + part.Err().message());
    if (part.Type == "file") part.Name = LastElement(path);
    ToolResult r = BOk(fmt::format("{} ({}, {} bytes)", path, media.mimeType, data->size()));
    r.Parts.push_back(std::move(part));
    return r;
  }
  if (!ValidUtf8(*data)) {
    return BErr(fmt::format("read: {} is not valid UTF-8 text and its extension is not a recognised media type", path));
  }
  return BOk(std::move(*data));
}

ToolResult Write(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("write: path is required");
  std::string content = ArgString(args, "content").first;
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("write: " + resolved.error().message());
  // Read before the write, which truncates the file in place; afterwards the old text for the diff
  // would be gone.
  auto old = ReadPlainFile(env, *resolved);
  std::string status = old.ok() ? "modified" : "added";
  std::string before = old.ok() ? *old : std::string();
  // A folder that cannot be made shows as the write's own failure below.
  (void)MakeParentFolders(env, *resolved);
  if (base::Error e = WritePlainFile(env, *resolved, content)) return BErr("write: " + e.message());
  base::Json meta{{"bytes", content.size()}};
  AddDiffMeta(meta, {FileChange{DiffPath(env.baseDir, path, *resolved), status, before, content}});
  return BOk(fmt::format("Wrote {} bytes to {}", content.size(), path), std::move(meta));
}

// Works on the whole text in memory and writes only once the match count has been accepted, so a
// missing or ambiguous oldString leaves the file untouched.
ToolResult Edit(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("edit: path is required");
  auto [oldStr, hasOld] = ArgString(args, "oldString");
  // An empty oldString would match at every position without advancing, and the counting loop
  // below would never end.
  if (!hasOld || oldStr.empty()) return BErr("edit: oldString is required");
  std::string newStr = ArgString(args, "newString").first;
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("edit: " + resolved.error().message());
  auto text = ReadPlainFile(env, *resolved);
  if (!text.ok()) return BErr("edit: " + text.error().message());
  int64_t count = 0;
  // Counts matches that do not overlap, resuming after each one just as the replacing loop does:
  // "aa" occurs twice in "aaaa".
  for (size_t at = text->find(oldStr); at != std::string::npos; at = text->find(oldStr, at + oldStr.size())) {
    ++count;
  }
  if (count == 0) return BErr(fmt::format("edit: oldString not found in {}", path));
  bool all = ArgBool(args, "replaceAll");
  if (!all && count > 1) {
    return BErr(fmt::format("edit: oldString is not unique in {} ({} occurrences); use replaceAll", path, count));
  }
  std::string out;
  size_t from = 0;
  // Searches the original text, never `out`, so a newString that contains oldString is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = text->find(oldStr); at != std::string::npos; at = text->find(oldStr, from)) {
    out.append(*text, from, at - from);
    out += newStr;
    from = at + oldStr.size();
    if (!all) break;
  }
  // Copies what follows the last replacement; when the match ended the text, `from` equals its
  // size and this adds nothing.
  out.append(*text, from, std::string::npos);
  if (base::Error e = WritePlainFile(env, *resolved, out)) return BErr("edit: " + e.message());
  int64_t n = all ? count : 1;
  base::Json meta{{"replacements", n}};
  AddDiffMeta(meta, {FileChange{DiffPath(env.baseDir, path, *resolved), "modified", *text, out}});
  return BOk(fmt::format("Edited {} ({} replacement{})", path, n, n == 1 ? "" : "s"), std::move(meta));
}

}  // namespace

// The handler captures the shared pointer by value, so the environment lives as long as the
// handler does.
Tool ReadTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord(
      "read",
      "Read a file. A recognised media file (png/jpg/jpeg/gif/webp/pdf/mp3/wav) comes back as a content part; "
      "anything else is read as UTF-8 text, and with offset/limit only that line window.",
      ObjectSchema({{"path", Prop("string", "Path to the file to read")},
                    {"offset", Prop("number", "1-based line to start from")},
                    {"limit", Prop("number", "Maximum number of lines to read")}},
                   {"path"}),
      [env](const base::Json& args, const ToolContext*) { return Read(*env, args); });
}

Tool WriteTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord("write", "Write content to a file (create/overwrite), creating parent directories.",
                       ObjectSchema({{"path", Prop("string", "Path to write to")},
                                     {"content", Prop("string", "Content to write")}},
                                    {"path", "content"}),
                       [env](const base::Json& args, const ToolContext*) { return Write(*env, args); });
}

Tool EditTool(std::shared_ptr<const BuiltinEnv> env) {
  return BuiltinRecord(
      "edit", "Exact-string replace in a file. Default replaces a single unique occurrence; replaceAll replaces all.",
      ObjectSchema({{"path", Prop("string", "Path to the file to edit")},
                    {"oldString", Prop("string", "Exact string to replace")},
                    {"newString", Prop("string", "Replacement string")},
                    {"replaceAll", Prop("boolean", "Replace all occurrences")}},
                   {"path", "oldString", "newString"}),
      [env](const base::Json& args, const ToolContext*) { return Edit(*env, args); });
}

}  // namespace corvantix::builtin

// The read, write and edit tools.
#include <cmath>

#include <fmt/format.h>

#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/diff.h"
#include "corvantix/builtin/files.h"
#include "corvantix/content.h"

namespace corvantix {

namespace {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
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

std::string LastElement(const std::string& p) {
  size_t k = p.find_last_of("/\\");
  return k == std::string::npos ? p : p.substr(k + 1);
}

int64_t Truncated(double v) {
  if (!std::isfinite(v)) return v > 0 ? INT64_MAX / 4 : (v < 0 ? -(INT64_MAX / 4) : 0);
  if (v >= 9.0e18) return INT64_MAX / 4;
  if (v <= -9.0e18) return -(INT64_MAX / 4);
  return static_cast<int64_t>(v);
}

ToolResult Read(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("read: path is required");
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("read: " + resolved.error().message());
  auto data = ReadPlainFile(env, *resolved);
  if (!data.ok()) return BErr("read: " + data.error().message());
  MediaLookup media = lookupMedia(*resolved);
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
  if (!args.contains("offset") && !args.contains("limit")) return BOk(std::move(*data));
  std::vector<std::string_view> pieces;
  std::string_view text = *data;
  size_t from = 0;
  while (true) {
    size_t k = text.find('\n', from);
    if (k == std::string_view::npos) {
      pieces.push_back(text.substr(from));
      break;
    }
    pieces.push_back(text.substr(from, k - from));
    from = k + 1;
  }
  const int64_t n = static_cast<int64_t>(pieces.size());
  int64_t first = 1;
  if (auto [v, has] = argNumber(args, "offset"); has) first = std::max<int64_t>(Truncated(v), 1);
  int64_t count = n - first + 1;
  if (auto [v, has] = argNumber(args, "limit"); has) count = std::max<int64_t>(Truncated(v), 0);
  int64_t start = std::min(first - 1, n);
  int64_t end = std::min(std::max(start + std::min(count, INT64_MAX / 4), start), n);
  std::string out;
  for (int64_t i = start; i < end; ++i) {
    if (i > start) out += '\n';
    out += pieces[static_cast<size_t>(i)];
  }
  int64_t lines = pieces.back().empty() ? n - 1 : n;
  if (end < lines) {
    return BOk(std::move(out), base::Json{{"truncated", true}, {"totalLines", lines}, {"nextOffset", end + 1}});
  }
  return BOk(std::move(out));
}

ToolResult Write(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("write: path is required");
  std::string content = ArgString(args, "content").first;
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("write: " + resolved.error().message());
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

ToolResult Edit(const BuiltinEnv& env, const base::Json& args) {
  auto [path, ok] = ArgString(args, "path");
  if (!ok || path.empty()) return BErr("edit: path is required");
  auto [oldStr, hasOld] = ArgString(args, "oldString");
  if (!hasOld || oldStr.empty()) return BErr("edit: oldString is required");
  std::string newStr = ArgString(args, "newString").first;
  auto resolved = env.ResolvePath(path);
  if (!resolved.ok()) return BErr("edit: " + resolved.error().message());
  auto text = ReadPlainFile(env, *resolved);
  if (!text.ok()) return BErr("edit: " + text.error().message());
  int64_t count = 0;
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
  for (size_t at = text->find(oldStr); at != std::string::npos; at = text->find(oldStr, from)) {
    out.append(*text, from, at - from);
    out += newStr;
    from = at + oldStr.size();
    if (!all) break;
  }
  out.append(*text, from, std::string::npos);
  if (base::Error e = WritePlainFile(env, *resolved, out)) return BErr("edit: " + e.message());
  int64_t n = all ? count : 1;
  base::Json meta{{"replacements", n}};
  AddDiffMeta(meta, {FileChange{DiffPath(env.baseDir, path, *resolved), "modified", *text, out}});
  return BOk(fmt::format("Edited {} ({} replacement{})", path, n, n == 1 ? "" : "s"), std::move(meta));
}

}  // namespace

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

}  // namespace corvantix

/*
 * Defines the starting values tools are built from, turns tools and call results into JSON and
 * reads results back, and wraps a plain function as a tool. A maker copies a shared constant
 * template and fills in the copy, as the native wrapper does here. That wrapper turns every
 * failure its function returns into a flagged result, which can then be written out like a
 * success. Decoding is stricter: a field of the wrong type fails the whole result.
 */
#include "corvantix/tool.h"

#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/strings.h"

namespace corvantix {

// A const at namespace scope is normally private to its file; the extern declaration in the header
// is what lets other files link to this one.
const char* const kSkillToolDescription =
    "Load a specialized skill when the task at hand matches one of the skills listed in the system prompt.\n"
    "\n"
    "Use this tool to inject the skill's instructions and resources into current conversation. The output "
    "may contain detailed workflow guidance as well as references to scripts, files, etc in the same "
    "directory as the skill.\n"
    "\n"
    "The skill name must match one of the skills listed in your system prompt.";

namespace {

// Treats null and {} alike, so optional object fields vanish from the JSON in both cases. An empty
// array does not count as empty here.
bool EmptyMap(const base::Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

Tool MakeTemplate(const char* source, const char* name = "", const char* description = "") {
  Tool t;
  t.Source = source;
  t.Name = name;
  t.Description = description;
  return t;
}

}  // namespace

// Like the other templates, this is built once and shared by reference. Copy it before setting
// fields.
const Tool& nativeToolTemplate() {
  static const Tool t = MakeTemplate(kSourceNative);
  return t;
}
const Tool& a2aToolTemplate() {
  static const Tool t = MakeTemplate(kSourceA2A);
  return t;
}
const Tool& builtinToolTemplate() {
  static const Tool t = MakeTemplate(kSourceBuiltin);
  return t;
}
const Tool& mcpToolTemplate() {
  static const Tool t = MakeTemplate(kSourceMcp);
  return t;
}
const Tool& mcpCallToolTemplate() {
  static const Tool t = MakeTemplate(kSourceMcp, "", "Run a tool found with search_tools.");
  return t;
}
const Tool& mcpListResourcesTemplate() {
  static const Tool t = MakeTemplate(
      kSourceMcp, "list_mcp_resources",
      "List the resources MCP servers offer (uri, name, description, mimeType). Optionally for one server.");
  return t;
}
const Tool& mcpReadResourceTemplate() {
  static const Tool t = MakeTemplate(kSourceMcp, "read_mcp_resource",
                                     "Read one MCP resource by server and uri. Text comes back as text; "
                                     "binary content is described, not inlined.");
  return t;
}
const Tool& mediaToolTemplate() {
  static const Tool t = MakeTemplate(kSourceMedia);
  return t;
}
const Tool& skillToolTemplate() {
  static const Tool t = MakeTemplate(kSourceSkill, "skill", kSkillToolDescription);
  return t;
}
const Tool& toolSearchTemplate() {
  static const Tool t = MakeTemplate(kSourceBuiltin, "tool_search");
  return t;
}

base::OrderedJson ToolToJson(const Tool& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = t.Name;
  j["description"] = t.Description;
  // Written even when the schema is null, unlike outputSchema below, so a reader finds this key in
  // every tool.
  j["inputSchema"] = ExportJson(t.InputSchema);
  j["source"] = t.Source;
  if (!EmptyMap(t.OutputSchema)) j["outputSchema"] = ExportJson(t.OutputSchema);
  return j;
}

base::OrderedJson ToolResultToJson(const ToolResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["output"] = r.Output;
  j["isError"] = r.IsError;
  if (!r.Parts.empty()) {
    base::OrderedJson parts = base::OrderedJson::array();
    for (const auto& p : r.Parts) parts.push_back(PartToPublicJson(p));
    j["parts"] = std::move(parts);
  }
  if (!EmptyMap(r.Metadata)) j["metadata"] = MetadataToJson(r.Metadata);
  // Only null is left out here: {} or [] may be a tool's real structured answer, so both are kept,
  // while an empty metadata or meta object is dropped.
  if (!r.Structured.is_null()) j["structured"] = ExportJson(r.Structured);
  if (!EmptyMap(r.Meta)) j["meta"] = ExportJson(r.Meta);
  return j;
}

// The field reads below return no status; problems are gathered in the reader and checked once
// after the last read. A partly filled result is therefore never returned on a decode error.
base::Result<ToolResult> ToolResultFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("corvantix: decode tool result: want an object");
  ToolResult r;
  base::RecordReader rd(j);
  rd.String("output", &r.Output);
  rd.Bool("isError", &r.IsError);
  for (const base::RecordReader& e : rd.Member("parts").Elements()) {
    // An element that is not an object is reported against the list as a whole and ends the loop,
    // so PartFromJson only sees objects.
    if (!e.value()->is_object()) {
      rd.Member("parts").Fail("a list of objects");
      break;
    }
    r.Parts.push_back(PartFromJson(*e.value()));
  }
  rd.Object("metadata", &r.Metadata);
  rd.Any("structured", &r.Structured);
  rd.Object("meta", &r.Meta);
  if (const base::DecodeError* d = rd.error().As<base::DecodeError>()) {
    // The message names the field and the expected type, and the original error stays attached as
    // its cause.
    return base::Error::WithCause(
        fmt::format("corvantix: decode tool result: field {}: want {}", base::Quote(d->path), d->want), rd.error());
  }
  return r;
}

Tool NativeTool(std::string name, std::string description, base::Json schema, NativeFunc fn) {
  Tool t = nativeToolTemplate();
  t.Name = std::move(name);
  t.Description = std::move(description);
  // Only a null schema is replaced, by one that admits no arguments. An empty object {} is kept as
  // given.
  if (schema.is_null()) {
    schema = base::Json{{"type", "object"}, {"properties", base::Json::object()}, {"additionalProperties", false}};
  }
  t.InputSchema = std::move(schema);
  // The closure owns fn, so copying the tool copies the function object too. State it captured by
  // value is then separate in each copy, while state behind a pointer is shared between them.
  t.Execute = [fn = std::move(fn)](const base::Json& args, const ToolContext* tc) -> base::Result<ToolResult> {
    base::Context ctx = tc != nullptr ? tc->Ctx : base::Background();
    static const base::Json kNoArgs = base::Json::object();
    // Both choices are existing constant objects, so the reference binds without copying the
    // arguments. The static empty object outlives the call.
    const base::Json& a = args.is_null() ? kNoArgs : args;
    ToolResult r;
    // Tested at call time, so a tool made with an empty function can still be registered and
    // listed; calling it gives a flagged result.
    if (!fn) {
      r.Output = "corvantix: native tool has no function";
      r.IsError = true;
      return r;
    }
    base::Result<std::string> out = fn(ctx, a);
    if (!out.ok()) {
      r.Output = out.error().message();
      r.IsError = true;
      return r;
    }
    r.Output = std::move(out).value();
    return r;
  };
  return t;
}

// Decodes code points instead of bytes, so a two-byte letter gives one "_" and not two: "a.é"
// becomes "a__". Distinct names may become equal, so a caller that needs unique names has to check
// the result.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = base::DecodeRune(s, i, &len);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                cp == '-';
    // The narrowing cast loses nothing, because a kept code point is ASCII.
    out += keep ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

}  // namespace corvantix

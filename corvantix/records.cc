/*
 * Converts runs and the records inside them to JSON and back. Writers fill an OrderedJson, so the
 * order of their assignments is the member order of the output, and they leave out many optional
 * members that are empty. Readers pass each member through a Reader, which holds the error, and
 * check it once after the last member, so a failed read returns the error and drops the partly
 * filled record. Nested records use the same functions as top-level ones.
 */
#include "corvantix/records.h"

#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/strings.h"

namespace corvantix {

namespace {

// Null and {} both count as nothing to write; an empty array or string does not.
bool EmptyMap(const base::Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// A list written the way an unset list is: null when empty.
template <typename T, typename F>
base::OrderedJson ListToJson(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& item : items) out.push_back(each(item));
  return out;
}

// Gives [] for no parts, unlike ListToJson, which gives null; the tool call writer avoids this
// case by leaving the member out.
base::OrderedJson PartsToJson(const std::vector<ContentPart>& parts) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& p : parts) out.push_back(PartToPublicJson(p));
  return out;
}

// Reads the members of one record with the strict record reader; its errors
// read "corvantix: decode <record>: field "<key>": want ..., got ...".
class Reader {
 public:
  // The Object() call makes rd_ check the value itself, so a record that is not an object is
  // reported by err() like a bad member.
  Reader(const base::Json& j, std::string record) : rd_(j), record_(std::move(record)) { rd_.Object(); }

  void String(const char* key, std::string& out) { rd_.String(key, &out); }
  void Bool(const char* key, bool& out) { rd_.Bool(key, &out); }
  void Int(const char* key, int64_t& out) { rd_.Int(key, &out); }
  // An object member; null stays null.
  void Map(const char* key, base::Json& out) { rd_.Object(key, &out); }
  // Any value, kept as it is.
  void Any(const char* key, base::Json& out) { rd_.Any(key, &out); }
  // A list member: each element read by `each`; null leaves it empty.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F each) {
    // Reading stops at the first bad element. Its error is stored in rd_ under the list's key, as
    // in corvantix: decode tool call: "parts": followed by the element's own error. Elements read
    // before it stay in out, so the caller must check err() before using the list.
    for (const base::RecordReader& e : rd_.Member(key).Elements()) {
      base::Result<T> item = each(*e.value());
      if (!item.ok()) {
        rd_.Fail(base::Error::Wrap(fmt::format("corvantix: decode {}: {}", record_, base::Quote(key)), item.error()));
        return;
      }
      out.push_back(std::move(item).value());
    }
  }

  base::Error err() const {
    base::Error e = rd_.error();
    // An error with a cause is not looked at as a DecodeError, so the wording that List gave it is
    // kept instead of being replaced by a bare want and got.
    const base::DecodeError* d = e.cause() ? nullptr : e.As<base::DecodeError>();
    if (d == nullptr) return e;  // empty, or an element's error already worded
    // The path is empty when the error concerns the record itself, and the field part is then
    // dropped: corvantix: decode answer: want ..., got ...
    std::string field = d->path.empty() ? "" : fmt::format("field {}: ", base::Quote(d->path));
    return base::Error::WithCause(
        fmt::format("corvantix: decode {}: {}want {}, got {}", record_, field, d->want, d->got), e);
  }

 private:
  base::RecordReader rd_;
  std::string record_;
};

base::Result<ContentPart> PartFromValue(const base::Json& j) {
  // Tested before PartFromJson so that an element of the wrong type gets a plain message, such as
  // want an object, got string.
  if (!j.is_object()) return base::Error::New(fmt::format("want an object, got {}", j.type_name()));
  return PartFromJson(j);
}

}  // namespace

base::OrderedJson UsageToJson(const Usage& u) {
  base::OrderedJson j = base::OrderedJson::object();
  j["promptTokens"] = u.PromptTokens;
  j["completionTokens"] = u.CompletionTokens;
  j["totalTokens"] = u.TotalTokens;
  // Cache counts appear only when they are not zero, while the three main counts are written even
  // at 0.
  if (u.CacheReadTokens != 0) j["cacheReadTokens"] = u.CacheReadTokens;
  if (u.CacheWriteTokens != 0) j["cacheWriteTokens"] = u.CacheWriteTokens;
  return j;
}

base::OrderedJson ToolCallToJson(const ToolCall& c) {
  base::OrderedJson j = base::OrderedJson::object();
  j["name"] = c.Name;
  j["args"] = ExportJson(c.Args);
  j["output"] = c.Output;
  j["isError"] = c.IsError;
  // Metadata goes through MetadataToJson rather than ExportJson, so that a pending request inside
  // it gets the member order of RequestToJson.
  if (!EmptyMap(c.Metadata)) j["metadata"] = MetadataToJson(c.Metadata);
  if (!c.Parts.empty()) j["parts"] = PartsToJson(c.Parts);
  return j;
}

base::OrderedJson RunFileToJson(const RunFile& f) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = f.Type;
  if (!f.MimeType.empty()) j["mimeType"] = f.MimeType;
  if (!f.URL.empty()) j["url"] = f.URL;
  if (!f.Data.empty()) j["data"] = f.Data;
  if (!f.Name.empty()) j["name"] = f.Name;
  if (!f.Path.empty()) j["path"] = f.Path;
  // The origin members are written even when empty, unlike the optional ones above.
  j["from"] = f.From;
  j["callId"] = f.CallID;
  return j;
}

base::OrderedJson RequestToJson(const Request& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["prompt"] = r.Prompt;
  if (!r.URL.empty()) j["url"] = r.URL;
  if (!EmptyMap(r.Data)) j["data"] = ExportJson(r.Data);
  if (!r.ExpiresAt.empty()) j["expiresAt"] = r.ExpiresAt;
  return j;
}

base::OrderedJson AnswerToJson(const Answer& a) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = a.ID;
  // Written even when false, so a refusal is stated outright and not left to be inferred from a
  // missing member.
  j["ok"] = a.Ok;
  if (!EmptyMap(a.Data)) j["data"] = ExportJson(a.Data);
  if (!a.Reason.empty()) j["reason"] = a.Reason;
  return j;
}

base::OrderedJson RunResultToJson(const RunResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["text"] = r.Text;
  // Messages, tool calls and files become null when empty, but their keys stay in the output.
  j["messages"] = ListToJson(r.Messages, [](const base::Json& m) { return ExportJson(m); });
  j["toolCalls"] = ListToJson(r.ToolCalls, ToolCallToJson);
  j["files"] = ListToJson(r.Files, RunFileToJson);
  j["toolCallCount"] = r.ToolCallCount;
  j["turns"] = r.Turns;
  j["usage"] = UsageToJson(r.Usage);
  j["model"] = r.Model;
  j["status"] = r.Status;
  if (!r.Limit.empty()) j["limit"] = r.Limit;
  // The member is absent, not null, when the run waits for nothing.
  if (r.Pending) j["pending"] = RequestToJson(*r.Pending);
  return j;
}

// Exports metadata and, when its "pending" member looks like a request, rewrites that member in
// request order. Anything else is returned as ExportJson gave it.
base::OrderedJson MetadataToJson(const base::Json& md) {
  base::OrderedJson out = ExportJson(md);
  if (!md.is_object()) return out;
  auto pending = md.find("pending");
  if (pending == md.end() || !pending->is_object()) return out;
  for (const char* key : {"id", "kind", "prompt"}) {
    auto m = pending->find(key);
    // One missing or non-string member among these three is enough to treat the object as ordinary
    // data and leave its order alone.
    if (m == pending->end() || !m->is_string()) return out;
  }
  static const char* const kFieldOrder[] = {"id", "kind", "prompt", "url", "data", "expiresAt"};
  base::OrderedJson req = base::OrderedJson::object();
  for (const char* key : kFieldOrder) {
    auto m = pending->find(key);
    if (m != pending->end()) req[key] = ExportJson(*m);
  }
  // Members outside the fixed list are kept and follow it. A pending object with note, url,
  // prompt, kind and id comes out as id, kind, prompt, url, note; the contains test skips those
  // already placed.
  for (auto m = pending->begin(); m != pending->end(); ++m) {
    if (!req.contains(m.key())) req[m.key()] = ExportJson(m.value());
  }
  out["pending"] = std::move(req);
  return out;
}

base::Result<Usage> UsageFromJson(const base::Json& j) {
  Usage u;
  Reader rd(j, "usage");
  rd.Int("promptTokens", u.PromptTokens);
  rd.Int("completionTokens", u.CompletionTokens);
  rd.Int("totalTokens", u.TotalTokens);
  rd.Int("cacheReadTokens", u.CacheReadTokens);
  rd.Int("cacheWriteTokens", u.CacheWriteTokens);
  // One check is enough for all the reads above, because the reader keeps the error until it is
  // asked.
  if (rd.err()) return rd.err();
  return u;
}

base::Result<ToolCall> ToolCallFromJson(const base::Json& j) {
  ToolCall c;
  Reader rd(j, "tool call");
  rd.String("name", c.Name);
  rd.Map("args", c.Args);
  rd.String("output", c.Output);
  rd.Bool("isError", c.IsError);
  rd.Map("metadata", c.Metadata);
  // Each part goes through PartFromValue, so one bad part fails the whole tool call.
  rd.List("parts", c.Parts, PartFromValue);
  if (rd.err()) return rd.err();
  return c;
}

base::Result<RunFile> RunFileFromJson(const base::Json& j) {
  RunFile f;
  Reader rd(j, "run file");
  rd.String("type", f.Type);
  rd.String("mimeType", f.MimeType);
  rd.String("url", f.URL);
  rd.String("data", f.Data);
  rd.String("name", f.Name);
  rd.String("path", f.Path);
  rd.String("from", f.From);
  rd.String("callId", f.CallID);
  if (rd.err()) return rd.err();
  return f;
}

base::Result<Request> RequestFromJson(const base::Json& j) {
  Request r;
  Reader rd(j, "request");
  rd.String("id", r.ID);
  rd.String("kind", r.Kind);
  rd.String("prompt", r.Prompt);
  rd.String("url", r.URL);
  rd.Map("data", r.Data);
  rd.String("expiresAt", r.ExpiresAt);
  if (rd.err()) return rd.err();
  return r;
}

base::Result<Answer> AnswerFromJson(const base::Json& j) {
  Answer a;
  Reader rd(j, "answer");
  rd.String("id", a.ID);
  rd.Bool("ok", a.Ok);
  rd.Map("data", a.Data);
  rd.String("reason", a.Reason);
  if (rd.err()) return rd.err();
  return a;
}

base::Result<RunResult> RunResultFromJson(const base::Json& j) {
  RunResult r;
  Reader rd(j, "run result");
  rd.String("text", r.Text);
  // Messages are copied as they are, with no check of their shape, so an element of any JSON type
  // is accepted.
  rd.List("messages", r.Messages, [](const base::Json& m) -> base::Result<base::Json> { return m; });
  rd.List("toolCalls", r.ToolCalls, ToolCallFromJson);
  rd.List("files", r.Files, RunFileFromJson);
  rd.Int("toolCallCount", r.ToolCallCount);
  rd.Int("turns", r.Turns);
  base::Json usage;
  // Usage and pending are first taken as raw values and decoded after the check below, so an error
  // in the run result's own members is reported before one inside them.
  rd.Any("usage", usage);
  rd.String("model", r.Model);
  rd.String("status", r.Status);
  rd.String("limit", r.Limit);
  base::Json pending;
  rd.Any("pending", pending);
  if (rd.err()) return rd.err();
  // A null usage leaves the default-constructed Usage in place instead of failing.
  if (!usage.is_null()) {
    auto u = UsageFromJson(usage);
    // The nested error is passed on unwrapped, so its text names usage and not run result.
    if (!u.ok()) return u.error();
    r.Usage = *u;
  }
  // Null leaves r.Pending unset, which matches the writer leaving the member out.
  if (!pending.is_null()) {
    auto p = RequestFromJson(pending);
    if (!p.ok()) return p.error();
    r.Pending = std::move(p).value();
  }
  return r;
}

}  // namespace corvantix

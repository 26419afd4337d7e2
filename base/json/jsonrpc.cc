/*
 * Reads and writes JSON-RPC 2.0 messages, keeping ids as their original JSON text. Parse validates
 * the body with the full JSON parser, then goes back to the raw text for the id, using a small
 * scanner that finds where values begin and end without decoding them. That scanner relies on its
 * input being valid JSON, so validation has to come first. The two writers paste ids and results
 * in as they stand.
 */
#include "base/json/jsonrpc.h"

namespace base::jsonrpc {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte at or after `i` that is not JSON white space (a leading
// byte-order mark counts as white space, as the decoder skips it too).
size_t skipSpace(std::string_view t, size_t i) {
  // Only at offset 0, since a byte-order mark has this meaning only at the start of the text.
  if (i == 0 && t.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (i < t.size() && space(t[i])) ++i;
  return i;
}

// One past the end of the string literal that starts at `i`.
size_t stringEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated literal runs to the end of the text, which keeps callers' offsets in range.
  return t.size();
}

// One past the end of the value that starts at `i` of valid JSON text.
size_t valueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both bracket kinds, which is enough because they nest properly in valid
    // JSON. Strings are jumped over whole, so a brace inside one is not counted.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && !space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// Whether the string literal `lit` (quotes included) decodes to `key`.
bool keyIs(std::string_view lit, std::string_view key) {
  std::string_view inner = lit.substr(1, lit.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  Result<Json> k = base::Parse(lit);
  return k.ok() && k->is_string() && k->get_ref<const std::string&>() == key;
}

}  // namespace

// Looks at top-level members only, as valueEnd steps over nested values whole. The match is
// case-sensitive, unlike FindKey. The returned view points into `t`, so the text must outlive it.
std::optional<std::string_view> RawMember(std::string_view t, std::string_view key) {
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t kend = stringEnd(t, i);
    const bool match = keyIs(t.substr(i, kend - i), key);
    i = skipSpace(t, kend);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    const size_t vend = valueEnd(t, i);
    // The scan goes on after a match, so the last of several equal keys wins, as it does in the
    // parsed object.
    if (match) found = t.substr(i, vend - i);
    i = skipSpace(t, vend);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return found;
}

std::vector<std::string_view> RawElements(std::string_view t) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return out;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] != ']') {
    const size_t end = valueEnd(t, i);
    // An empty value, as in "[,1]", would leave `i` where it is and loop forever.
    if (end == i) break;
    out.push_back(t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

// Every refusal gives the same error, without the parser's detail. The version must be the string
// "2.0"; a number is refused. A null method counts as absent.
Result<Message> Parse(std::string_view body) {
  const Error bad = Error::New("not a JSON-RPC 2.0 message");
  auto parsed = base::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return bad;
  Json& v = *parsed;
  auto version = v.find("jsonrpc");
  if (version == v.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") return bad;
  Message m;
  if (auto it = v.find("method"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return bad;
    m.Method = it->get<std::string>();
  }
  // Taken from the text, not from `v`, so that an id such as 1.0 or a very long integer can be
  // echoed exactly. An explicit null gives "null", whereas a missing id leaves m.ID as it was
  // constructed.
  if (v.contains("id")) m.ID = std::string(RawMember(body, "id").value_or("null"));
  auto take = [&](const char* key, std::optional<Json>* out) {
    // A member that is present but null still sets the optional, to a JSON null, so it stays
    // distinct from a missing one. The value is moved out of `v`, which is not read again for that
    // key.
    if (auto it = v.find(key); it != v.end()) *out = std::move(*it);
  };
  take("params", &m.Params);
  take("result", &m.Result);
  take("error", &m.Error);
  return m;
}

// Both arguments must already be JSON text, since nothing is quoted here: a string id comes with
// its quotes.
std::string ResultText(std::string_view id, std::string_view result) {
  std::string out;
  // The fixed parts take 33 bytes, or 37 with "null" for an empty id, so 40 covers them in one
  // allocation.
  out.reserve(40 + id.size() + result.size());
  out += R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"result":)";
  out += result;
  out += '}';
  return out;
}

// Here `message` is plain text and gets quoted, while `id` is JSON text. A null `data` pointer
// leaves the member out; a pointer to a JSON null writes "data":null.
std::string ErrorText(std::string_view id, int code, std::string_view message, const Json* data) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"error":{"code":)";
  out += std::to_string(code);
  out += R"(,"message":)";
  out += JsonQuote(message);
  if (data != nullptr) {
    out += R"(,"data":)";
    out += Marshal(*data);
  }
  out += "}}";
  return out;
}

}  // namespace base::jsonrpc

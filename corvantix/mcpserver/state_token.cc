/*
 * Makes and checks the signed text that carries a tool name and a confirmation flag through the
 * client. Encoding turns the JSON into base64url and signs that encoded text; decoding recomputes
 * the MAC over the received text before it decodes or parses any of it. Both directions share
 * mac(), so changing what it hashes makes tokens already handed out fail to verify.
 */
#include "corvantix/mcpserver/state_token.h"

#include <optional>

#include "base/base64.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sha256.h"

namespace corvantix::inline mcpserver {

namespace {

constexpr size_t kKeyBytes = 32;
// Keeps these MACs apart from any other use of the same key.
constexpr std::string_view kDomain = "corvantix-mcp26-state\n";

// Null arguments are hashed as {}, so a call without arguments and one with an empty object get
// the same MAC. Encoded payloads hold no newline, so the one added here marks where the arguments
// begin.
std::string mac(std::string_view key, std::string_view payload, const base::Json& args) {
  std::string data(kDomain);
  data += payload;
  data += '\n';
  data += base::Marshal(args.is_null() ? base::Json::object() : args);
  return base::Base64UrlEncodeRaw(base::HmacSha256(key, data));
}

// Base64url without padding, strictly: only that alphabet, a length a
// valid encoding can have, no stray bits.
std::optional<std::string> decodeUrlRaw(std::string_view s) {
  // Four characters carry three bytes, so a remainder of 2 or 3 stands for one or two bytes, while
  // a single leftover character has 6 bits and cannot fill a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string std_form;
  std_form.reserve(s.size() + 3);
  for (char c : s) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      std_form += c;
    } else if (c == '-') {
      std_form += '+';
    } else if (c == '_') {
      std_form += '/';
    } else {
      return std::nullopt;
    }
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  base::Result<std::string> out = base::Base64Decode(std_form, true);
  if (!out.ok()) return std::nullopt;
  return *out;
}

}  // namespace

std::string NewStateKey() {
  base::Result<std::string> key = base::RandomBytes(kKeyBytes);
  if (!key.ok()) {
    base::Logf("[corvantix] mcp: no key for tool-call state tokens: {}", key.error().message());
    return {};
  }
  return *key;
}

std::string encodeState26(std::string_view key, const std::string& tool, bool confirmed, const base::Json& args) {
  base::OrderedJson st = base::OrderedJson::object();
  st["tool"] = tool;
  if (confirmed) st["confirmed"] = true;
  std::string payload = base::Base64UrlEncodeRaw(base::Marshal(st));
  std::string sig = mac(key, payload, args);
  return payload + "." + sig;
}

Mcp26State decodeState26(std::string_view key, const base::Json& token, const base::Json& args) {
  Mcp26State st;
  // An HMAC under an empty key could be computed by anyone, so such a key is refused before any
  // comparison.
  if (key.empty() || !token.is_string()) return st;
  const std::string& text = token.get_ref<const std::string&>();
  // The base64url alphabet has no dot, so the first one is the separator; a further dot stays in
  // sig and makes the comparison fail.
  size_t dot = text.find('.');
  if (dot == std::string::npos) return st;
  std::string_view payload = std::string_view(text).substr(0, dot);
  std::string_view sig = std::string_view(text).substr(dot + 1);
  if (!base::ConstantTimeEqual(sig, mac(key, payload, args))) return st;
  std::optional<std::string> json = decodeUrlRaw(payload);
  if (!json) return st;
  base::Result<base::Json> v = base::Parse(*json);
  if (!v.ok() || !v->is_object()) return st;
  auto t = v->find("tool");
  if (t == v->end() || !t->is_string()) return st;
  // Set only after every check has passed, so each early return above hands back the default state
  // with an empty Tool.
  st.Valid = true;
  st.Tool = t->get<std::string>();
  auto c = v->find("confirmed");
  st.Confirmed = c != v->end() && c->is_boolean() && c->get<bool>();
  return st;
}

}  // namespace corvantix::mcpserver

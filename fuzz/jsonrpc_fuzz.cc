// Feeds any bytes to the JSON-RPC message reader. What it keeps of a
// message must be what the JSON decoder read: the id's exact text decodes
// to the decoded id, the exact text of every member of an object decodes to
// that member, and an answer written with the kept id decodes to the same
// id again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/jsonrpc.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<base::Json> doc = base::Parse(text);
  if (!doc.ok() || !doc->is_object()) {
    check(!base::jsonrpc::Parse(text).ok(), "a message that is not one JSON object");
    return 0;
  }
  for (const auto& [key, value] : doc->items()) {
    std::optional<std::string_view> raw = base::jsonrpc::RawMember(text, key);
    check(raw.has_value(), "a member without its text");
    base::Result<base::Json> back = base::Parse(*raw);
    check(back.ok() && *back == value, "a member's text decodes to another value");
  }
  check(!base::jsonrpc::RawMember(text, "\x01 no such key").has_value() || doc->contains("\x01 no such key"),
        "the text of a member that is not there");
  base::Result<base::jsonrpc::Message> m = base::jsonrpc::Parse(text);
  if (!m.ok()) return 0;
  const auto id = doc->find("id");
  check((id == doc->end()) == m->ID.empty(), "an id kept that was not sent, or lost");
  for (const std::string& answer : {base::jsonrpc::ResultText(m->ID, "{}"), base::jsonrpc::ErrorText(m->ID, -1, "x")}) {
    base::Result<base::Json> a = base::Parse(answer);
    check(a.ok() && a->is_object(), "an answer that does not decode");
    check((*a)["id"] == (id == doc->end() ? base::Json() : *id), "an answer with another id");
  }
  return 0;
}

// Feeds any bytes to the JSON parser and walks the result with the record
// reader. A value that parses must also survive the round trips the wires
// rely on: written with Marshal and read back it is the same value, and the
// copies between the two object models lose nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Every typed read of every value, breadth first; `key` is also looked up
// in each object, exactly and with letters folded.
void walk(const base::Json& root, std::string_view key, base::RecordOptions opts) {
  base::RecordReader top(root, opts);
  // Each reader carries its whole path, so the walk stops at a depth where
  // paths stay short; the copies below check the deep parts.
  std::vector<std::pair<base::RecordReader, int>> todo{{top, 0}};
  size_t seen = 0;
  while (!todo.empty() && seen < 10000) {
    auto [r, depth] = todo.back();
    todo.pop_back();
    seen++;
    std::string s;
    bool b;
    int64_t i;
    double f;
    base::Json any;
    (void)r.String(&s);
    (void)r.Bool(&b);
    (void)r.Int(&i);
    (void)r.Float(&f);
    (void)r.Object();
    (void)r.Any(&any);
    (void)r.Member(key).String(&s);
    (void)r.Object(key).present();
    (void)r.error();
    if (r.value() != nullptr && r.value()->is_number()) (void)base::IntegerValue(*r.value());
    if (depth >= 64) continue;
    if (r.value() != nullptr && r.value()->is_object()) {
      for (auto it = r.value()->begin(); it != r.value()->end(); ++it) todo.push_back({r.Member(it.key()), depth + 1});
    }
    for (const base::RecordReader& e : r.Elements()) todo.push_back({e, depth + 1});
  }
  (void)top.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A short first line is the key looked up everywhere; the rest is the JSON.
  std::string_view key = "name";
  if (size_t nl = text.find('\n'); nl != std::string_view::npos && nl <= 32) {
    key = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  base::Result<base::Json> j = base::Parse(text);
  base::Result<base::OrderedJson> o = base::ParseOrdered(text);
  check(j.ok() == o.ok(), "Parse and ParseOrdered agree on validity");
  // Keeping lone surrogate halves changes no text's validity.
  check(base::Parse(text, base::Surrogates::kKeep).ok() == j.ok(), "keeping lone halves agrees on validity");
  if (!j.ok()) return 0;
  walk(*j, key, {});
  walk(*j, key, {base::KeyMatch::kExact, true});

  check(base::SortedCopy(base::OrderedCopy(*j)) == *j, "sorted copy of ordered copy");
  check(base::SortedCopy(*o) == *j, "sorted copy of the ordered parse");
  for (base::MarshalOptions mo : {base::MarshalOptions{}, base::MarshalOptions{false, 2}}) {
    std::string out = base::Marshal(*j, mo);
    base::Result<base::Json> back = base::Parse(out);
    check(back.ok(), "Marshal writes JSON that parses");
    check(*back == *j, "Marshal round trip keeps the value");
    check(base::Marshal(*o, mo).size() == out.size(), "both models write the same length");
  }
  return 0;
}

// Feeds any bytes to the template parser, in text and HTML mode, and runs
// every template of a set that parses on a small data tree. A parse or an
// execution may fail with an error; it must not crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/template/template.h"

namespace {

base::TemplateValue sampleData() {
  base::TemplateMap item{{"Name", "Tea <b>&</b>"}, {"Price", 2.5}, {"Qty", 3}, {"Tags", base::TemplateList{"a", "b"}}};
  base::TemplateMap root{
      {"Title", "Shop \"x\" 'y'"},
      {"Items", base::TemplateList{base::TemplateValue(item), base::TemplateValue(item)}},
      {"Empty", base::TemplateList{}},
      {"URL", "javascript:alert(1)"},
      {"N", 7},
      {"Ok", true},
      {"Nil", nullptr},
      {"Page", base::TemplateValue::SafeHTML("<p>hi</p>")},
      {"Rec", base::TemplateValue::Record("Order", [](std::string_view f) -> std::optional<base::TemplateValue> {
         if (f == "ID") return base::TemplateValue(42);
         if (f == "Self") return base::TemplateValue("self");
         return std::nullopt;
       })},
  };
  return base::TemplateValue(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode; the rest is the template text.
  base::TemplateOptions opts;
  opts.mode = (data[0] & 1) ? base::TemplateMode::kHTML : base::TemplateMode::kText;
  opts.funcs["inc"] = [](const base::TemplateArgs& a) -> base::Result<base::TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    base::Result<int64_t> n = a[0].ToInt();
    if (!n.ok()) return n.error();
    return base::TemplateValue(*n + 1);
  };
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto set = base::TemplateSet::Parse("fuzz", text, opts);
  if (!set.ok()) return 0;
  static const base::TemplateValue kData = sampleData();
  for (const std::string& name : (*set)->Names()) {
    auto out = (*set)->Execute(name, kData);
    (void)out;
  }
  return 0;
}

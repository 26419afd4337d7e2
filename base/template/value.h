// Go's %v printing of template values, shared by TemplateValue::String,
// print and printf. Internal to the template engine.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/template/template.h"

namespace base::template_detail {

// Appends Go's %v of `v` to `out`; `nil_text` is what a top-level null
// prints as (elements of lists and maps print null as "<nil>").
void AppendValue(std::string& out, const TemplateValue& v, std::string_view nil_text);

// Go's %v of `v`, null as "<nil>".
std::string GoString(const TemplateValue& v);

}  // namespace base::template_detail

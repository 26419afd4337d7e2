// Go's fmt.Sprintf, Sprint and Sprintln over template values, behind the
// built-in functions printf, print and println. Internal to the template
// engine.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/template/template.h"

namespace base::template_detail {

// Go's fmt.Sprintf of `format` with the operands args[first...]; bad verbs,
// missing and extra operands print as Go prints them ("%!d(string=x)").
std::string Sprintf(std::string_view format, const TemplateArgs& args, size_t first);

// Go's fmt.Sprint: a blank between operands when neither is a text.
std::string Sprint(const TemplateArgs& args);

// Go's fmt.Sprintln: a blank between all operands and a newline at the end.
std::string Sprintln(const TemplateArgs& args);

}  // namespace base::template_detail

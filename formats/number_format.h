// Spreadsheet number formats: the text a number shows under a format code
// of the Office Open XML number-format language, and the codes behind the
// built-in format ids a workbook's styles refer to.
//
// Known: General (Excel's 15 significant digits), digit patterns with 0, #
// and ?, decimals, thousands separators, percent, literal text ("quoted",
// \c, [$sym-...]) and up to three sections (positive; negative; zero).
// Dates, times, scientific and text codes show as General.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace formats {

// The text a number shows under a number format code ("General", "0.00",
// "#,##0", "0%", ...). Codes this reader does not know show as General.
std::string FormatNumber(double v, std::string_view format_code);

// The format code of a built-in number format id (1 "0", 2 "0.00", 3
// "#,##0", 4 "#,##0.00", 9 "0%", 10 "0.00%", 37 to 40 the accounting codes,
// 49 "@"); "General" for 0 and every id not listed.
std::string BuiltinNumberFormat(int id);

}  // namespace formats

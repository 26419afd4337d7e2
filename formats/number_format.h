// Spreadsheet number formats: the text a number shows under a format code
// of the Office Open XML number-format language, and the codes behind the
// built-in format ids a workbook's styles refer to.
//
// Known: General (Excel's 15 significant digits), digit patterns with 0, #
// and ?, decimals, thousands separators, percent, literal text ("quoted",
// \c, [$sym-...]) and up to three sections (positive; negative; zero).
// Digits are rounded half away from zero on the number's 15 significant
// digits, as Excel does (9.25 under "0.0" is 9.3, 1.005 under "0.00" 1.01).
// Dates and times (y, m, d, h, s, AM/PM, A/P, [h] [m] [s], fractions of a
// second) show a serial date of the 1900 system, Excel's 29 February 1900
// included, or of the 1904 system; English month and day names. A negative
// number or one past 9999-12-31 under a date code, and scientific and text
// codes, show as General.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace formats {

// The text a number shows under a number format code ("General", "0.00",
// "#,##0", "0%", "yyyy-mm-dd", ...). Codes this reader does not know show as
// General. `date1904`: serial dates count from 1904-01-01 (the workbook's
// 1904 date system) rather than from 1900.
std::string FormatNumber(double v, std::string_view format_code, bool date1904 = false);

// The format code of a built-in number format id (1 "0", 2 "0.00", 3
// "#,##0", 4 "#,##0.00", 9 "0%", 10 "0.00%", 14 to 22 and 45 to 47 the
// dates and times as Excel shows them in English (United States), 37 to 40
// the accounting codes, 49 "@"); "General" for 0 and every id not listed.
std::string BuiltinNumberFormat(int id);

}  // namespace formats

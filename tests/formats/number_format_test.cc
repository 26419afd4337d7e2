// Number formats: the text a number shows under a format code, and the
// codes behind the built-in format ids.
#include "formats/number_format.h"

#include <gtest/gtest.h>

namespace formats {
namespace {

TEST(XlsxFormat, NumbersShowAsTheirFormat) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {3, "General", "3"},
      {9.5, "General", "9.5"},
      {0.1 + 0.2, "General", "0.3"},
      {-0.5, "General", "-0.5"},
      {1e21, "General", "1E+21"},
      {123456789012345, "General", "123456789012345"},
      {12.5, "0.00", "12.50"},
      {12.345, "0.0", "12.3"},
      {0.5, "#.00", ".50"},
      {7, "0.##", "7"},
      {7.25, "0.##", "7.25"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {-1234, "#,##0", "-1,234"},
      {-1234, "#,##0;(#,##0)", "(1,234)"},
      {0.256, "0%", "26%"},
      {5, "0000", "0005"},
      {2.5, "\"Rs \"0.00", "Rs 2.50"},
      {2.5, "[$EUR-2] 0.00", "EUR 2.50"},
      {45000, "yyyy-mm-dd", "2023-03-15"},
      {1234.5, "0.00E+00", "1234.5"},
      {42, "@", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " " << c.code;
}

// Digits round half away from zero on the decimal a spreadsheet shows (15
// significant digits), not on the binary value and not to even.
TEST(XlsxFormat, RoundsTheShownDecimalHalfAwayFromZero) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {9.25, "0.0", "9.3"},         // exact in binary: a true half
      {-9.25, "0.0", "-9.3"},
      {9.35, "0.0", "9.4"},         // 9.3499999... in binary
      {1.005, "0.00", "1.01"},      // 1.00499999... in binary
      {2.675, "0.00", "2.68"},
      {1.0049, "0.00", "1.00"},
      {0.5, "0", "1"},
      {2.5, "#,##0", "3"},
      {-2.5, "#,##0", "-3"},
      {999.95, "0.0", "1000.0"},   // the carry reaches a new digit
      {9999999.5, "#,##0", "10,000,000"},
      {0.145, "0%", "15%"},         // 14.5 as shown, though 0.145 * 100 is 14.4999... in binary
      {1.005, "0%", "101%"},
      {0.0005, "0.00%", "0.05%"},
      {123456789012345678.0, "0.0", "123456789012346000.0"},  // beyond 15 digits: zeros
      {1e-7, "0.00", "0.00"},
      {-0.04, "0.0", "0.0"},        // rounds to zero: no minus sign
      {0.05, "#.0", ".1"},
      {7.5, "0.##", "7.5"},
      {0.125, "\"Rs \"0.00", "Rs 0.13"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " " << c.code;
}

TEST(XlsxFormat, DatesAndTimesShowAsExcelShowsThem) {
  struct Case {
    double v;
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {45293, "yyyy-mm-dd", "2024-01-02"},
      {45293, "d/m/yyyy", "2/1/2024"},
      {45293, "dd/mm/yy", "02/01/24"},
      {45293, "dddd, mmmm d, yyyy", "Tuesday, January 2, 2024"},
      {45293, "ddd d mmm", "Tue 2 Jan"},
      {45293, "mmmmm", "J"},
      {45351, "yyyy-mm-dd", "2024-02-29"},
      {2958465, "yyyy-mm-dd", "9999-12-31"},
      {45293.5, "yyyy-mm-dd hh:mm", "2024-01-02 12:00"},
      {45293.75, "h:mm", "18:00"},
      {45293.75, "h:mm AM/PM", "6:00 PM"},
      {45293.75, "hh:mm a/p", "06:00 p"},
      {45293.25, "h AM/PM", "6 AM"},
      {0, "h:mm AM/PM", "12:00 AM"},
      {0.5, "h:mm:ss", "12:00:00"},
      {0.25 + 30.0 / 86400, "h:mm", "6:00"},  // seconds not shown are cut, not rounded
      {0.0104166, "h:mm:ss", "0:15:00"},      // 14:59.994 rounds to the second shown
      {0.0104166, "h:mm", "0:15"},            // and so shows 0:15
      {0.0104166, "mm:ss.0", "15:00.0"},
      {0.0104166, "mm:ss.00", "14:59.99"},
      {45293.99999999, "yyyy-mm-dd h:mm", "2024-01-03 0:00"},  // rounds into the next day
      {1.5 / 86400, "mm:ss.0", "00:01.5"},
      {1.75, "[h]:mm", "42:00"},
      {1.75, "[mm]:ss", "2520:00"},
      {0.5, "[ss]", "43200"},
      {45293, "\"on \"d mmm", "on 2 Jan"},
      {45293, "[$-409]mmm-yy", "Jan-24"},
      {45293, "[Red]yyyy", "2024"},
      // The 1900 system keeps Excel's day 0 and its 29 February 1900.
      {0, "yyyy-mm-dd", "1900-01-00"},
      {1, "yyyy-mm-dd dddd", "1900-01-01 Sunday"},
      {59, "yyyy-mm-dd", "1900-02-28"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {61, "yyyy-mm-dd dddd", "1900-03-01 Thursday"},
      // Excel shows no date for these: they stay numbers.
      {-1, "yyyy-mm-dd", "-1"},
      {-0.5, "h:mm", "-0.5"},
      {2958466, "yyyy-mm-dd", "2958466"},
      {-1, "0.0;yyyy-mm-dd", "1900-01-01"},  // the negative section shows the number without its sign
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " " << c.code;
}

TEST(XlsxFormat, The1904DateSystemCountsFrom1904) {
  EXPECT_EQ(FormatNumber(0, "yyyy-mm-dd dddd", true), "1904-01-01 Friday");
  EXPECT_EQ(FormatNumber(43831, "yyyy-mm-dd dddd", true), "2024-01-02 Tuesday");  // 45293 in 1900
  EXPECT_EQ(FormatNumber(59, "yyyy-mm-dd", true), "1904-02-29");
  EXPECT_EQ(FormatNumber(43831.75, "h:mm", true), "18:00");
  EXPECT_EQ(FormatNumber(9.25, "0.0", true), "9.3");  // numbers do not change
}

TEST(BuiltinNumberFormat, IdsShowAsSpreadsheetsShowThem) {
  struct Case {
    int id;
    const char* code;  // the code behind the id
    double v;
    const char* want;  // v under that code
  };
  const Case cases[] = {
      {0, "General", 1234.56, "1234.56"},
      {1, "0", 1234.56, "1235"},
      {2, "0.00", 1234.56, "1234.56"},
      {3, "#,##0", 1234.56, "1,235"},
      {4, "#,##0.00", 1234.56, "1,234.56"},
      {9, "0%", 0.256, "26%"},
      {10, "0.00%", 0.256, "25.60%"},
      {37, "#,##0 ;(#,##0)", -1234, "(1,234)"},
      {38, "#,##0 ;[Red](#,##0)", -1234, "(1,234)"},
      {39, "#,##0.00;(#,##0.00)", -1234, "(1,234.00)"},
      {40, "#,##0.00;[Red](#,##0.00)", 1234, "1,234.00"},
      {49, "@", 42, "42"},
      {14, "m/d/yyyy", 45000, "3/15/2023"},
      {20, "h:mm", 45000.75, "18:00"},
      {22, "m/d/yyyy h:mm", 45000.75, "3/15/2023 18:00"},
      {11, "General", 1234.5, "1234.5"},  // scientific: not known, shown as General
      {-1, "General", 7, "7"},
      {164, "General", 7, "7"},  // the first custom id: the styles part says its code
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuiltinNumberFormat(c.id), c.code) << c.id;
    EXPECT_EQ(FormatNumber(c.v, BuiltinNumberFormat(c.id)), c.want) << c.id;
  }
}

}  // namespace
}  // namespace formats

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
      {45000, "yyyy-mm-dd", "45000"},
      {1234.5, "0.00E+00", "1234.5"},
      {42, "@", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatNumber(c.v, c.code), c.want) << c.v << " " << c.code;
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
      {14, "General", 45000, "45000"},  // a date id: not known, shown as General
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

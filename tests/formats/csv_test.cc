// CSV records: which fields get quoted, and that a spreadsheet reader (Python's
// csv module) reads every record back as the fields it was made of.
#include "formats/csv.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "tests/common/xlsx_peers.h"
#include "tests/common/temp_dir.h"

namespace formats {
namespace {

TEST(CSVLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  const Case cases[] = {
      {{"a", "", "b c"}, "a,,b c"},
      {{"x,y"}, "\"x,y\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"cr\rhere"}, "\"cr\rhere\""},
      {{" lead"}, "\" lead\""},
      {{"\tlead"}, "\"\tlead\""},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\""},
      {{"trail "}, "trail "},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSVLine(c.in), c.want);
}

TEST(CSVField, QuotesWhatARecordQuotes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"\"", "\"\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"\xe2\x80\x83" "em space", "\"\xe2\x80\x83" "em space\""},  // U+2003 leads: quoted
      {"=1+2", "=1+2"},                                               // formulas are the caller's rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CSVField(c.in), c.want) << base::Quote(c.in);
    // A one-field record is that field.
    EXPECT_EQ(CSVLine({c.in}), c.want) << base::Quote(c.in);
  }
}

TEST(CSVLine, PythonReadsTheFieldsBack) {
  const std::vector<std::vector<std::string>> records = {
      {"order", "name", "note"},
      {"1", "Asha, Pune", "said \"hi\""},
      {"2", " lead", "two\nlines"},
      {"3", "\xc2\xa0nbsp", "cr\rhere"},
      {"4", "", "caf\xc3\xa9"},
  };
  std::string text;
  for (const auto& r : records) text += CSVLine(r) + "\n";
  vendara_test::TempDir tmp;
  const std::string dir = tmp.str();
  ASSERT_FALSE(base::Env::Default()->WriteFile(dir + "/t.csv", text));
  std::string out = shop::testpeers::Python(
      dir, "import csv\nd = sys.argv[0].rsplit('/', 1)[0]\n"
           "print(json.dumps(list(csv.reader(open(d + '/t.csv', newline='', encoding='utf-8')))))\n");
  auto j = base::Parse(out);
  ASSERT_TRUE(j.ok()) << out;
  ASSERT_EQ(j->size(), records.size()) << out;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ((*j)[i].get<std::vector<std::string>>(), records[i]) << i;
  }
}

}  // namespace
}  // namespace formats

// The XLSX workbook layer against real peers: workbooks written by openpyxl
// and by LibreOffice are read as the cells show; every kind of write is
// opened again by both programs, with untouched cells, styles and parts
// unchanged.
#include "formats/xlsx.h"

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/os/env.h"
#include "base/json/json.h"
#include "tests/common/xlsx_peers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/files.h"

namespace formats {
namespace {

namespace fs = std::filesystem;
using shop::testpeers::Python;
using shop::testpeers::Soffice;
using Rows = std::vector<std::vector<std::string>>;

// Each test gets a fresh folder in which the Python scripts, LibreOffice and the workbook code
// exchange files by name. The helpers report a failure and hand back an empty value, so a test
// goes on to its own checks and shows what else differs.
class XlsxTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  // Reads one sheet as shown texts. A failed read is recorded with its message and gives no rows,
  // so the comparison in the caller fails as well without touching a missing result.
  Rows rows(Workbook& wb, const std::string& sheet) {
    auto r = wb.Rows(sheet);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Rows{};
  }
  // Runs a script and parses what it prints as JSON, the way openpyxl's view of a file gets back
  // into the test. The script must print one JSON value and nothing else; other output fails the
  // check and is shown as it is.
  base::Json py(const std::string& script) {
    std::string out = Python(dir_, script);
    auto j = base::Parse(out);
    EXPECT_TRUE(j.ok()) << out;
    return j.ok() ? *j : base::Json();
  }

  // The folder's path as a string, set in SetUp before any test body uses path() or py().
  std::string dir_;
};

// A workbook as openpyxl writes it: inline strings, no sharedStrings part,
// styles and a column width, sparse cells and rows.
void writeStyledBook(const std::string& dir, const std::string& file) {
  // The file name is spliced into the raw string between its two halves. The script finds the
  // folder from its own path in sys.argv[0], and uses openpyxl and sys without importing them, so
  // Python() has to provide both, as it does json for the scripts that print.
  Python(dir, R"(
from openpyxl.styles import Font, PatternFill
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Products'
ws.append(['sku', 'name', 'price', 'stock'])
ws.append(['A-1', 'Honey', 9.5, 20])
ws.append(['B-2', 'Oil', 12.5, 3])
ws['B2'].font = Font(bold=True, color='FF0000')
ws['C3'].fill = PatternFill('solid', fgColor='FFFF00')
ws.column_dimensions['B'].width = 31
ws['A6'] = 'after a gap'
ws['C6'] = 0.1 + 0.2
ws['D6'] = 3.0
ws['E6'] = True
ws['B7'] = ''
ws2 = wb.create_sheet('FAQ')
ws2['A1'] = 'question'
ws2['B1'] = 'answer'
ws2['A2'] = '  padded  '
ws2['B2'] = 'line\nbreak'
wb.save(sys.argv[0].rsplit('/', 1)[0] + '/)" + file + R"(')
)");
}

TEST_F(XlsxTest, ReadsOpenpyxlWorkbookAsCellsShow) {
  writeStyledBook(dir_, "book.xlsx");
  auto wb = Workbook::Open(path("book.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ((*wb)->SheetNames(), (std::vector<std::string>{"Products", "FAQ"}));
  // Rows keep their places but lose what is empty at the end: rows 4 and 5 come back as empty
  // lists, and row 7, whose only cell is an empty text, is not there at all. In row 6 the gap at B
  // becomes an empty string, 0.1 + 0.2 shows as 0.3, 3.0 as 3 and the boolean as TRUE.
  Rows want = {{"sku", "name", "price", "stock"},
               {"A-1", "Honey", "9.5", "20"},
               {"B-2", "Oil", "12.5", "3"},
               {},
               {},
               {"after a gap", "", "0.3", "3", "TRUE"}};
  EXPECT_EQ(rows(**wb, "Products"), want);
  EXPECT_EQ(rows(**wb, "FAQ"), (Rows{{"question", "answer"}, {"  padded  ", "line\nbreak"}}));
  // Reading looks a sheet up by its exact case, although two sheets whose names differ only in
  // case are not allowed in one workbook (see SheetNameRules).
  auto missing = (*wb)->Rows("products");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "no sheet products");
}

TEST_F(XlsxTest, ReadsLibreOfficeWorkbookWithSharedStrings) {
  // The quoted comma must stay inside one cell, the line of commas must become an empty row, and
  // 12.50 is stored as a number, so it reads back as 12.5 without the zero typed here.
  std::ofstream(path("shop.csv")) << "sku,name,price,stock\nA-1,\"Honey, raw\",9.5,20\n,,,\nB,Oil,12.50,-3\n";
  std::string out = Soffice(path("shop.csv"), dir_, "xlsx");
  // An empty path means that the conversion failed. The test stops here, since there is nothing to
  // open.
  ASSERT_FALSE(out.empty());
  auto wb = Workbook::Open(out);
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  ASSERT_EQ((*wb)->SheetNames().size(), 1u);
  // The sheet is looked up by the name found in the file, so the test does not depend on how
  // LibreOffice names a sheet made from a CSV.
  EXPECT_EQ(rows(**wb, (*wb)->SheetNames()[0]),
            (Rows{{"sku", "name", "price", "stock"}, {"A-1", "Honey, raw", "9.5", "20"}, {}, {"B", "Oil", "12.5", "-3"}}));
}

// Parts made by hand: shared strings with rich-text runs and phonetic runs,
// a prefixed main namespace, cells and rows without references, number
// formats, a formula string result and an error cell.
TEST_F(XlsxTest, ReadsRichTextPrefixesAndNumberFormats) {
  // The package avoids the usual layout on purpose of the lookup: the workbook sits under book/,
  // named by an absolute target in _rels/.rels, and the sheet's target goes through
  // "sheets/../sheets". A reader that assumed xl/workbook.xml, or joined paths without resolving
  // "..", would find no sheet.
  Python(dir_, R"(
import zipfile
z = zipfile.ZipFile(sys.argv[0].rsplit('/', 1)[0] + '/hand.xlsx', 'w')
z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/book/main.xml"/></Relationships>')
z.writestr('book/main.xml', '<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:rel="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><x:sheets><x:sheet name="Data" sheetId="1" rel:id="s1"/></x:sheets></x:workbook>')
z.writestr('book/_rels/main.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="s1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="sheets/../sheets/one.xml"/><Relationship Id="ss" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="strings.xml"/><Relationship Id="st" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>')
z.writestr('book/strings.xml', '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><r><t>Raw </t></r><r><rPr><b/></rPr><t>honey</t></r><rPh><t>IGNORED</t></rPh></si><si><t>tab_x0009_here</t></si></sst>')
z.writestr('book/styles.xml', '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts><numFmt numFmtId="164" formatCode="&quot;INR &quot;#,##0.00"/></numFmts><cellXfs><xf numFmtId="0"/><xf numFmtId="2"/><xf numFmtId="3"/><xf numFmtId="164"/><xf numFmtId="10"/><xf numFmtId="14"/></cellXfs></styleSheet>')
z.writestr('book/sheets/one.xml', '<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>'
  '<x:row><x:c t="s"><x:v>0</x:v></x:c><x:c t="s"><x:v>1</x:v></x:c></x:row>'
  '<x:row r="3"><x:c r="B3" s="1"><x:v>12.5</x:v></x:c><x:c s="2"><x:v>1299.5</x:v></x:c><x:c s="3"><x:v>-1234.5</x:v></x:c><x:c s="4"><x:v>0.125</x:v></x:c></x:row>'
  '<x:row><x:c t="str"><x:f>A1</x:f><x:v>formula text</x:v></x:c><x:c t="e"><x:v>#DIV/0!</x:v></x:c><x:c s="5"><x:v>45000</x:v></x:c><x:c><x:v>2.9999999999999996</x:v></x:c><x:c t="b"><x:v>0</x:v></x:c><x:c/></x:row>'
  '<x:row r="6"><x:c r="C6" t="inlineStr"><x:is><x:t></x:t></x:is></x:c></x:row>'
  '</x:sheetData></x:worksheet>')
z.close()
)");
  auto wb = Workbook::Open(path("hand.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  EXPECT_EQ((*wb)->SheetNames(), std::vector<std::string>{"Data"});
  // A row without a number follows the one before it: the first is 1, r="3" leaves row 2 empty,
  // and the next is 4. Cells count on likewise, so the one after B3 is C3. Styles index cellXfs:
  // s="2" is format 3, which shows 1299.5 as 1,300, and s="3" is the custom INR format, with the
  // minus sign before its prefix. The phonetic text is left out, _x0009_ is a tab, and row 6 with
  // only an empty text is dropped.
  EXPECT_EQ(rows(**wb, "Data"), (Rows{{"Raw honey", "tab\there"},
                                      {},
                                      {"", "12.50", "1,300", "-INR 1,234.50", "12.50%"},
                                      {"formula text", "#DIV/0!", "3/15/2023", "3", "FALSE"}}));
}

// Stored number texts as General shows them: whole numbers as written
// only when that is how General prints them, everything else through the
// number's value; a styled cell keeps its format.
TEST_F(XlsxTest, StoredNumberTextsShowAsGeneral) {
  struct Case {
    const char* raw;   // the <v> text
    const char* want;  // the shown text
  };
  // The raw text cannot simply be copied: "007", "+5", "-0" and "3.0" are numbers written in
  // another way than General prints them. Fifteen digits are shown in full, while the sixteen of
  // 1234567890123456 are rounded to fifteen and shown with an exponent. Text that is not a number,
  // such as "12abc", passes through as it stands.
  const Case cases[] = {
      {"42", "42"},         {"-7", "-7"},
      {"0", "0"},           {"-0", "0"},
      {"007", "7"},         {"+5", "5"},
      {"3.0", "3"},         {"1e3", "1000"},
      {"123456789012345", "123456789012345"},
      {"1234567890123456", "1.23456789012346E+15"},
      {"-123456789012345", "-123456789012345"},
      {"12abc", "12abc"},
  };
  std::string cells;
  // Without references the cells fill one row from column A onwards, so the index of a case is
  // also the index of its column.
  for (const Case& c : cases) cells += std::string("<c><v>") + c.raw + "</v></c>";
  // The same 42 under the second cell style, number format 2 (two decimals). Its text must come
  // from the format and not from the path for plain whole numbers.
  cells += "<c s=\"1\"><v>42</v></c>";
  Python(dir_, R"(
import zipfile
z = zipfile.ZipFile(sys.argv[0].rsplit('/', 1)[0] + '/nums.xlsx', 'w')
z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
z.writestr('xl/workbook.xml', '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="N" sheetId="1" r:id="s1"/></sheets></workbook>')
z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="s1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="one.xml"/><Relationship Id="st" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>')
z.writestr('xl/styles.xml', '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs><xf numFmtId="0"/><xf numFmtId="2"/></cellXfs></styleSheet>')
z.writestr('xl/one.xml', '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row>)" +
                   cells + R"(</row></sheetData></worksheet>')
z.close()
)");
  auto wb = Workbook::Open(path("nums.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  Rows got = rows(**wb, "N");
  ASSERT_EQ(got.size(), 1u);
  // One text for each case and one for the styled cell. The size is asserted first because the
  // loop below indexes by case.
  ASSERT_EQ(got[0].size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[0][i], cases[i].want) << cases[i].raw;
  EXPECT_EQ(got[0].back(), "42.00");
}

TEST(XlsxCellName, RoundTripsAndRefusesNonsense) {
  struct Case {
    int col, row;
    const char* name;
  };
  // Columns count in letters without a zero: Z is 26, AA is 26 + 1 = 27, AZ is 26 + 26 = 52 and
  // AAA is 676 + 26 + 1 = 703. XFD1048576 is the last cell of a sheet, 16,384 columns by 1,048,576
  // rows.
  const Case cases[] = {{1, 1, "A1"}, {26, 9, "Z9"}, {27, 10, "AA10"}, {52, 2, "AZ2"}, {703, 5, "AAA5"}, {16384, 1048576, "XFD1048576"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CellName(c.col, c.row), c.name);
    int col = 0, row = 0;
    ASSERT_TRUE(SplitCellName(c.name, &col, &row)) << c.name;
    EXPECT_EQ(col, c.col);
    EXPECT_EQ(row, c.row);
  }
  int col, row;
  // Both parts are required, letters first, and rows start at 1. XFE1 and A1048577 lie one step
  // past the last column and the last row, and the dollar signs of an absolute reference are not
  // accepted.
  for (const char* bad : {"", "A", "12", "A0", "1A", "A1B", "XFE1", "A1048577", "$A$1"}) {
    EXPECT_FALSE(SplitCellName(bad, &col, &row)) << bad;
  }
}

// Sets cells in an openpyxl workbook and checks with openpyxl that only
// those cells changed: other values, fonts, fills and widths stay, and the
// parts that were not touched keep their bytes.
TEST_F(XlsxTest, SetCellInPlaceKeepsEverythingElse) {
  writeStyledBook(dir_, "book.xlsx");
  auto wb = Workbook::Open(path("book.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // SetCell, Save and the other writers return a base::Error that is true when something went
  // wrong, so ASSERT_FALSE means success throughout these tests. The values are spelled as
  // int64_t, double or std::string, which settles whether a number or a text cell is written.
  ASSERT_FALSE((*wb)->SetCell("Products", "D2", int64_t{17}));   // styled row, number over number
  // The ampersand and the angle brackets have to be escaped in the XML, and the spaces at both
  // ends have to survive it.
  ASSERT_FALSE((*wb)->SetCell("Products", "B3", std::string(" Oil & <Co> ")));
  ASSERT_FALSE((*wb)->SetCell("Products", "C3", 13.75));         // keeps its yellow fill
  ASSERT_FALSE((*wb)->SetCell("Products", "H4", std::string("new")));  // new row between others
  ASSERT_FALSE((*wb)->SetCell("Products", "A10", 2.5));           // past the end
  ASSERT_FALSE((*wb)->Save());

  auto again = Workbook::Open(path("book.xlsx"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Index 2 is row 3. Our own reader is checked first, then openpyxl reads the same file
  // independently.
  EXPECT_EQ(rows(**again, "Products")[2], (std::vector<std::string>{"B-2", " Oil & <Co> ", "13.75", "3"}));

  base::Json j = py(R"(
wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/book.xlsx')
ws = wb['Products']
out = {'values': [[c.value for c in r] for r in ws.iter_rows()],
       'b2bold': ws['B2'].font.b, 'b2color': ws['B2'].font.color.rgb,
       'c3fill': ws['C3'].fill.fgColor.rgb, 'width': ws.column_dimensions['B'].width,
       'dims': ws.dimensions, 'faq': [[c.value for c in r] for r in wb['FAQ'].iter_rows()]}
print(json.dumps(out))
)");
  // iter_rows returns a full rectangle, here eight columns because of H4 and ten rows because of
  // A10, and every cell without a value is null. That the value at H4 and the one at A10 appear in
  // their places also shows that no other row was shifted by the inserted ones.
  base::Json wantValues = base::Json::parse(R"([
    ["sku","name","price","stock",null,null,null,null],
    ["A-1","Honey",9.5,17,null,null,null,null],
    ["B-2"," Oil & <Co> ",13.75,3,null,null,null,null],
    [null,null,null,null,null,null,null,"new"],
    [null,null,null,null,null,null,null,null],
    ["after a gap",null,0.3,3,true,null,null,null],
    [null,null,null,null,null,null,null,null],
    [null,null,null,null,null,null,null,null],
    [null,null,null,null,null,null,null,null],
    [2.5,null,null,null,null,null,null,null]])");
  EXPECT_EQ(j["values"], wantValues);
  EXPECT_EQ(j["b2bold"], true);
  // openpyxl puts two zeros for the alpha channel before a colour given as six digits, so FF0000
  // comes back as 00FF0000.
  EXPECT_EQ(j["b2color"], "00FF0000");
  EXPECT_EQ(j["c3fill"], "00FFFF00");
  EXPECT_EQ(j["width"], 31);
  // The used range must have grown with the writes: H comes from H4 and 10 from A10, while the
  // book was written with its last value in column E.
  EXPECT_EQ(j["dims"], "A1:H10");
  EXPECT_EQ(j["faq"], base::Json::parse(R"([["question","answer"],["  padded  ","line\nbreak"]])"));

  // Every part but the changed sheet is byte for byte what openpyxl wrote.
  writeStyledBook(dir_, "orig.xlsx");
  // docProps/core.xml is left out of the comparison, since openpyxl records times in it and two
  // runs may differ there. The names are compared as lists, so their order in the archive counts
  // as well.
  base::Json same = py(R"(
import zipfile
d = sys.argv[0].rsplit('/', 1)[0]
a, b = zipfile.ZipFile(d + '/orig.xlsx'), zipfile.ZipFile(d + '/book.xlsx')
print(json.dumps({'names': a.namelist() == b.namelist(),
  'differ': sorted(n for n in a.namelist() if n not in ('docProps/core.xml',) and a.read(n) != b.read(n))}))
)");
  EXPECT_EQ(same["names"], true);
  // Just the sheet differs and no part was added, so the new texts are held in the sheet itself
  // and the styles part is untouched.
  EXPECT_EQ(same["differ"], base::Json::parse(R"(["xl/worksheets/sheet1.xml"])"));
}

TEST_F(XlsxTest, RemoveRowMovesRowsUpAndMergesWithThem) {
  Python(dir_, R"(
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'S'
for i in range(1, 7):
    ws.append(['r%d' % i, i])
ws['A5'].font = Font(italic=True)
ws.merge_cells("C6:D6")
ws.merge_cells('C2:C3')
wb.save(sys.argv[0].rsplit('/', 1)[0] + '/rm.xlsx')
)");
  auto wb = Workbook::Open(path("rm.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // Each removal works on the numbering that the one before left. Removing row 3 leaves r1, r2,
  // r4, r5, r6; removing row 1 then leaves r2, r4, r5, r6. In the other order, the same two calls
  // would take out r1 and r4.
  ASSERT_FALSE((*wb)->RemoveRow("S", 3));
  ASSERT_FALSE((*wb)->RemoveRow("S", 1));
  ASSERT_FALSE((*wb)->RemoveRow("S", 40));  // beyond the data: nothing moves
  ASSERT_FALSE((*wb)->Save());
  // The merged ranges reach column D and widen every row that iter_rows returns, so the values are
  // cut to the first two columns.
  base::Json j = py(R"(
wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/rm.xlsx')
ws = wb['S']
print(json.dumps({'values': [[c.value for c in r][:2] for r in ws.iter_rows()],
  'italic': [ws.cell(row=i, column=1).font.i for i in range(1, 5)],
  'merged': sorted(str(m) for m in ws.merged_cells.ranges)}))
)");
  EXPECT_EQ(j["values"], base::Json::parse(R"([["r2",2],["r4",4],["r5",5],["r6",6]])"));
  // The italic font was on r5. That row moved from 5 to 3, and its style has to move with it.
  EXPECT_EQ(j["italic"], base::Json::parse("[false,false,true,false]"));
  // C6:D6 lies below both removed rows and goes up by two, to C4:D4. C2:C3 loses its second row
  // with the first removal and moves up with the second, which leaves the single cell C1.
  EXPECT_EQ(j["merged"], base::Json::parse(R"(["C1","C4:D4"])"));
  // The same object is read again after Save: the workbook stays usable and shows the state it has
  // just written.
  EXPECT_EQ(rows(**wb, "S"), (Rows{{"r2", "2"}, {"r4", "4"}, {"r5", "5"}, {"r6", "6"}}));
}

// Writes into a sheet with gaps between its rows, mixed with removals:
// new rows land in row order, a removal renumbers what later writes find,
// and openpyxl reads the same cells back.
TEST_F(XlsxTest, WritesBetweenRowsAndAfterRemovals) {
  Python(dir_, R"(
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'S'
for r in (1, 3, 5):
    ws.cell(row=r, column=1).value = 'r%d' % r
wb.save(sys.argv[0].rsplit('/', 1)[0] + '/gaps.xlsx')
)");
  auto wb = Workbook::Open(path("gaps.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // Rows 1, 3 and 5 exist at the start. This write goes to an existing row, and the next three
  // each have to create one: between two rows, after the last, and between two again, one of which
  // is itself new by then.
  ASSERT_FALSE((*wb)->SetCell("S", "B5", int64_t{5}));
  ASSERT_FALSE((*wb)->SetCell("S", "A2", std::string("new 2")));  // between rows 1 and 3
  ASSERT_FALSE((*wb)->SetCell("S", "A7", std::string("new 7")));  // after the last row
  ASSERT_FALSE((*wb)->SetCell("S", "A4", std::string("new 4")));
  // This takes out the row added as "new 2". What follows becomes r3 in row 2, "new 4" in row 3,
  // r5 in row 4 and "new 7" in row 6, so row 5 is free. The next two writes hit the right places
  // only if the lookup of rows was renumbered along with the sheet.
  ASSERT_FALSE((*wb)->RemoveRow("S", 2));                          // rows 3.. move up
  ASSERT_FALSE((*wb)->SetCell("S", "C4", std::string("was 5")));   // the old row 5
  ASSERT_FALSE((*wb)->SetCell("S", "A5", std::string("between")));  // the gap the old row 6 left
  const Rows want = {{"r1"}, {"r3"}, {"new 4"}, {"r5", "5", "was 5"}, {"between"}, {"new 7"}};
  // The rows are compared once in memory and once after reopening, which tells a wrong edit apart
  // from a wrong save.
  EXPECT_EQ(rows(**wb, "S"), want);
  ASSERT_FALSE((*wb)->Save());
  auto again = Workbook::Open(path("gaps.xlsx"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(rows(**again, "S"), want);
  base::Json j = py(R"(
ws = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/gaps.xlsx')['S']
print(json.dumps([[c.value for c in r] for r in ws.iter_rows()]))
)");
  EXPECT_EQ(j, base::Json::parse(R"([["r1",null,null],["r3",null,null],["new 4",null,null],["r5",5,"was 5"],)"
                                 R"(["between",null,null],["new 7",null,null]])"));
}

// A new workbook with added and renamed sheets and text and number cells,
// read back by openpyxl and converted by LibreOffice.
TEST_F(XlsxTest, NewWorkbookOpensInBothPrograms) {
  auto wb = Workbook::New();
  // A new workbook already has one sheet, called Sheet1. It is renamed here and not added, so it
  // stays first in the order checked below.
  ASSERT_FALSE(wb->RenameSheet("Sheet1", "Products"));
  ASSERT_FALSE(wb->AddSheet("FAQ"));
  ASSERT_FALSE(wb->AddSheet("Delivery slots"));
  ASSERT_FALSE(wb->SetRow("Products", "A1", {std::string("name"), std::string("price"), std::string("stock")}));
  ASSERT_FALSE(wb->SetRow("Products", "A2", {std::string("Honey, raw"), 9.5, int64_t{20}}));
  // SetRow starts at the cell it is given and goes right, here B3 and C3. Rows 1 and 2 and column
  // A stay empty, which openpyxl reports as null.
  ASSERT_FALSE(wb->SetRow("Delivery slots", "B3", {std::string("Sat"), int64_t{8}}));
  ASSERT_FALSE(wb->SaveAs(path("new.xlsx")));
  EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"Products", "FAQ", "Delivery slots"}));

  base::Json j = py(R"(
wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/new.xlsx')
print(json.dumps({'names': wb.sheetnames, 'p': [[c.value for c in r] for r in wb['Products'].iter_rows()],
  'd': [[c.value for c in r] for r in wb['Delivery slots'].iter_rows()], 'faq': wb['FAQ'].max_row}))
)");
  EXPECT_EQ(j["names"], base::Json::parse(R"(["Products","FAQ","Delivery slots"])"));
  EXPECT_EQ(j["p"], base::Json::parse(R"([["name","price","stock"],["Honey, raw",9.5,20]])"));
  EXPECT_EQ(j["d"], base::Json::parse(R"([[null,null,null],[null,null,null],[null,"Sat",8]])"));

  // The CSV holds just the first sheet, so the expected text has the two rows of Products. Honey,
  // raw comes back in quotes because of its comma.
  std::string csv = Soffice(path("new.xlsx"), dir_ + "/lo", "csv");
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(vendara_test::readFile(csv), "name,price,stock\n\"Honey, raw\",9.5,20\n");
}

TEST_F(XlsxTest, SheetNameRules) {
  auto wb = Workbook::New();
  ASSERT_FALSE(wb->AddSheet("Two"));
  // Here true means that the name was refused. The list covers an empty name, characters that
  // sheet names may not contain, an apostrophe at the ends, a name of 34 characters where 31 are
  // allowed, and two that match an existing sheet when case is ignored.
  for (const char* bad : {"", "a/b", "x[1]", "q?", "'quoted'", "0123456789012345678901234567890123", "two", "SHEET1"}) {
    EXPECT_TRUE(wb->AddSheet(bad)) << bad;
  }
  // Renaming follows the same rule as adding: sheet1 clashes with Sheet1. The next line passes
  // because a sheet is not compared with itself.
  EXPECT_TRUE(wb->RenameSheet("Two", "sheet1"));
  EXPECT_FALSE(wb->RenameSheet("Two", "TWO"));  // a sheet may change its own case
  EXPECT_TRUE(wb->RenameSheet("Missing", "X"));
  // The refused calls above left nothing behind: there are still two sheets, in their order, and
  // only the permitted rename took effect.
  EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"Sheet1", "TWO"}));
  // Three ways in which a write is refused: a reference with row 0, a number that a cell cannot
  // store, and a sheet that does not exist.
  EXPECT_TRUE(wb->SetCell("TWO", "A0", std::string("x")));
  EXPECT_TRUE(wb->SetCell("TWO", "A1", std::nan("")));
  EXPECT_TRUE(wb->SetCell("Nope", "A1", std::string("x")));
  EXPECT_TRUE(wb->Save());  // a new workbook has no file yet
}

TEST_F(XlsxTest, RefusesMalformedPackages) {
  std::ofstream(path("text.xlsx")) << "this is not a zip";
  // variant() copies a good workbook and changes one part, or drops it when the patch returns
  // None, so each file has a single defect. For liar.xlsx the script then finds the sheet's entry
  // in both the local header and the central directory and writes 100 over its uncompressed size,
  // while about three million bytes still come out of the compressed data.
  Python(dir_, R"(
import zipfile
d = sys.argv[0].rsplit('/', 1)[0]
z = zipfile.ZipFile(d + '/empty.xlsx', 'w'); z.writestr('hello.txt', 'hi'); z.close()
wb = openpyxl.Workbook(); wb.save(d + '/good.xlsx')
src = zipfile.ZipFile(d + '/good.xlsx')
def variant(name, patch):
    z = zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED)
    for n in src.namelist():
        data = patch(n, src.read(n))
        if data is not None: z.writestr(n, data)
    z.close()
variant('badwb.xlsx', lambda n, b: b'<workbook><sheets>' if n == 'xl/workbook.xml' else b)
variant('norels.xlsx', lambda n, b: None if n == 'xl/_rels/workbook.xml.rels' else b)
variant('badsheet.xlsx', lambda n, b: b'<worksheet><sheetData><row>' if n == 'xl/worksheets/sheet1.xml' else b)
variant('bomb.xlsx', lambda n, b: b'<worksheet><sheetData/></worksheet>' + b' ' * 3000000 if n == 'xl/worksheets/sheet1.xml' else b)
# The same bomb claiming 100 bytes in both of its headers.
import struct
b = bytearray(open(d + '/bomb.xlsx', 'rb').read())
name = b'xl/worksheets/sheet1.xml'
for sig, name_len_at, name_at, size_at in ((b'PK\x03\x04', 26, 30, 22), (b'PK\x01\x02', 28, 46, 24)):
    i = b.find(sig)
    while i >= 0:
        n = struct.unpack_from('<H', b, i + name_len_at)[0]
        if b[i + name_at:i + name_at + n] == name:
            struct.pack_into('<I', b, i + size_at, 100)
        i = b.find(sig, i + 4)
open(d + '/liar.xlsx', 'wb').write(b)
)");
  struct Case {
    const char* file;
    const char* want;  // start of the error
  };
  // The expected texts are only beginnings, because what follows varies: the system's reason, the
  // zip error or the offset in the XML. bomb.xlsx and liar.xlsx must give the same message, so the
  // limit has to count the bytes really unpacked and cannot rely on the size in the headers.
  const Case cases[] = {
      {"missing.xlsx", "open "},
      {"text.xlsx", "not an xlsx file: "},
      {"empty.xlsx", "missing part xl/workbook.xml"},
      {"badwb.xlsx", "xl/workbook.xml: XML error at offset "},
      {"norels.xlsx", "missing part xl/_rels/workbook.xml.rels"},
      {"bomb.xlsx", "xl/worksheets/sheet1.xml: part is larger than 1000000 bytes"},
      {"liar.xlsx", "xl/worksheets/sheet1.xml: part is larger than 1000000 bytes"},
  };
  WorkbookLimits small;
  // The cap lies below the roughly 3,000,000 bytes of the padded sheet and far above the parts of
  // an ordinary small workbook, so only the sheet runs into it.
  small.max_entry_bytes = 1000000;
  for (const auto& c : cases) {
    auto wb = Workbook::Open(path(c.file), base::Env::Default(), small);
    ASSERT_FALSE(wb.ok()) << c.file;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the wanted text.
    EXPECT_EQ(wb.error().message().rfind(c.want, 0), 0u) << c.file << ": " << wb.error().message();
  }
  // The same bomb passes the default caps; the total cap still applies.
  WorkbookLimits total;
  // Only the sum is limited here, while the cap for a single part keeps its default. The padded
  // sheet alone is already larger than 2,000,000 bytes.
  total.max_total_bytes = 2000000;
  auto bomb = Workbook::Open(path("bomb.xlsx"), base::Env::Default(), total);
  ASSERT_FALSE(bomb.ok());
  EXPECT_NE(bomb.error().message().find("larger than 2000000 bytes together"), std::string::npos);
  EXPECT_TRUE(Workbook::Open(path("bomb.xlsx")).ok());

  // A broken sheet opens but its rows report the XML error.
  auto wb = Workbook::Open(path("badsheet.xlsx"));
  // Open succeeds although the sheet is cut off in the middle of a row: the sheet's XML is not
  // parsed until its rows are asked for. The workbook part is different, and an error in it fails
  // Open, as badwb.xlsx shows above.
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  // "Sheet" is the title openpyxl gives to the first sheet of a new workbook.
  auto r = (*wb)->Rows("Sheet");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("xl/worksheets/sheet1.xml: XML error", 0), 0u) << r.error().message();
}

// A sheet whose part or relationship is missing keeps failing after a new
// sheet is added and the workbook saved: the new sheet gets a part and a
// relationship id of its own, not the ones the broken sheet points at.
TEST_F(XlsxTest, AddedSheetDoesNotTakeTheMissingPartOfAnother) {
  // The script looks up the relationship id of "Gone" in the workbook part. One variant drops that
  // sheet's part and keeps the relationship, the other drops the relationship and keeps the part,
  // so both halves of the link are tested separately.
  Python(dir_, R"py(
import re, zipfile
d = sys.argv[0].rsplit('/', 1)[0]
wb = openpyxl.Workbook(); wb.active.title = 'Stock'; wb.active['A1'] = 'kept'
wb.create_sheet('Gone'); wb.save(d + '/two.xlsx')
src = zipfile.ZipFile(d + '/two.xlsx')
rels = src.read('xl/_rels/workbook.xml.rels').decode()
gone_id = re.search(r'<sheet [^>]*name="Gone"[^>]*r:id="(\w+)"', src.read('xl/workbook.xml').decode()).group(1)
def variant(name, patch):
    z = zipfile.ZipFile(d + '/' + name, 'w')
    for n in src.namelist():
        data = patch(n, src.read(n))
        if data is not None: z.writestr(n, data)
    z.close()
variant('nopart.xlsx', lambda n, b: None if n == 'xl/worksheets/sheet2.xml' else b)
variant('norel.xlsx', lambda n, b: re.sub(r'<Relationship [^>]*Id="%s"[^>]*/>' % gone_id, '', b.decode()).encode()
        if n == 'xl/_rels/workbook.xml.rels' else b)
)py");
  for (const char* file : {"nopart.xlsx", "norel.xlsx"}) {
    SCOPED_TRACE(file);
    auto wb = Workbook::Open(path(file));
    ASSERT_TRUE(wb.ok()) << wb.error().message();
    // The sheet has to be broken before the edit. Otherwise the same check after the save would
    // prove nothing.
    ASSERT_FALSE((*wb)->Rows("Gone").ok());
    ASSERT_FALSE((*wb)->AddSheet("New"));
    ASSERT_FALSE((*wb)->SetCell("New", "B2", std::string("fresh")));
    // Bytes() returns the package in memory and OpenBytes() reads it back, so the round trip needs
    // no second file.
    auto bytes = (*wb)->Bytes();
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto again = Workbook::OpenBytes(*bytes);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ((*again)->SheetNames(), (std::vector<std::string>{"Stock", "Gone", "New"}));
    // If AddSheet had reused the free part name or the free id, "Gone" would now open and show
    // "fresh". It must still fail, with a message that says something is missing.
    auto gone = (*again)->Rows("Gone");
    ASSERT_FALSE(gone.ok());
    EXPECT_NE(gone.error().message().find("missing"), std::string::npos) << gone.error().message();
    // The only cell is B2, so row 1 reads as an empty list and A2 as an empty string.
    EXPECT_EQ(rows(**again, "New"), (Rows{{}, {"", "fresh"}}));
    EXPECT_EQ(rows(**again, "Stock"), (Rows{{"kept"}}));
  }
}

// A workbook part may bind the relationship namespace to a prefix that our
// XML reader takes but that cannot start an attribute name ("2"); a sheet
// added to it uses a prefix of its own, so the saved workbook opens again.
// (Namespace-aware readers such as openpyxl refuse that part already.)
TEST_F(XlsxTest, AddedSheetWritesOnlyAPrefixThatReadsBack) {
  // The script binds a second prefix, "2", to the namespace that r already stands for. Its assert
  // stops the script if the replacement found nothing, because the test would then pass on an
  // ordinary workbook.
  Python(dir_, R"py(
import zipfile
d = sys.argv[0].rsplit('/', 1)[0]
wb = openpyxl.Workbook(); wb.active.title = 'Stock'; wb.active['A1'] = 'kept'; wb.save(d + '/plain.xlsx')
src = zipfile.ZipFile(d + '/plain.xlsx')
z = zipfile.ZipFile(d + '/prefix.xlsx', 'w')
rel = b'"http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
for n in src.namelist():
    data = src.read(n)
    if n == 'xl/workbook.xml':
        data = data.replace(b'xmlns:r=' + rel, b'xmlns:r=' + rel + b' xmlns:2=' + rel, 1)
        assert b'xmlns:2=' in data
    z.writestr(n, data)
z.close()
)py");
  auto wb = Workbook::Open(path("prefix.xlsx"));
  ASSERT_TRUE(wb.ok()) << wb.error().message();
  ASSERT_FALSE((*wb)->AddSheet("New"));
  ASSERT_FALSE((*wb)->SetCell("New", "A1", std::string("fresh")));
  ASSERT_FALSE((*wb)->SaveAs(path("saved.xlsx")));
  // Reopening is the real check: a sheet entry written with "2:id" would produce a workbook part
  // that cannot be read back, and both sheets would be lost with it.
  auto again = Workbook::Open(path("saved.xlsx"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)->SheetNames(), (std::vector<std::string>{"Stock", "New"}));
  EXPECT_EQ(rows(**again, "New"), (Rows{{"fresh"}}));
  EXPECT_EQ(rows(**again, "Stock"), (Rows{{"kept"}}));
}

// An environment whose reads go to the wrapped one and whose writes fail. Opening a workbook
// through it works as usual, and the failure appears only when the workbook is saved.
class FailingWrites : public base::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // Nothing is written before the error is returned, so whatever the folder holds after a failed
  // save was done by the save itself and not by this call.
  base::Error WriteFile(const std::string& p, std::string_view, int) override {
    return base::Error::Format("open {}: permission denied", p);
  }
};

TEST_F(XlsxTest, FailedSaveLeavesTheFileAsItWas) {
  writeStyledBook(dir_, "book.xlsx");
  const std::string before = vendara_test::readFile(path("book.xlsx"));
  // The workbook uses this object again in Save, so it has to outlive the workbook. Being declared
  // first, it is destroyed last.
  FailingWrites env(base::Env::Default());
  auto wb = Workbook::Open(path("book.xlsx"), &env);
  ASSERT_TRUE(wb.ok());
  ASSERT_FALSE((*wb)->SetCell("Products", "A1", std::string("changed")));
  base::Error err = (*wb)->Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("permission denied"), std::string::npos);
  EXPECT_EQ(vendara_test::readFile(path("book.xlsx")), before);
  // A third entry in the folder would be a temporary file that the failed save left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // book + script
}

// The raw entries of a package as Python's zipfile holds them: for each
// name, its CRC, compressed size, method and compressed bytes in hex.
const char* kRawEntries = R"(
import zipfile, struct, warnings
warnings.filterwarnings('ignore')
def raw(path):
    out = {}
    with open(path, 'rb') as f:
        z = zipfile.ZipFile(path)
        for i in z.infolist():
            f.seek(i.header_offset)
            h = f.read(30)
            n, e = struct.unpack('<HH', h[26:30])
            f.seek(i.header_offset + 30 + n + e)
            out[i.filename] = [i.CRC, i.compress_size, i.compress_type, f.read(i.compress_size).hex()]
    return out
)";

// A sheet with what a one-pass rewrite must carry through: rows and cells
// without references, a prefixed namespace, self-closing rows and cells,
// column spans, a row's extension list, a formula, shared and inline
// strings, typed numbers, styles, comments, CDATA and entities.
void writeTrickyBook(const std::string& dir, const std::string& file) {
  // Each row has its own difficulty. Row 2 has no numbers on itself or its cells and holds an XML
  // comment; row 3 has a formula, an empty styled cell and an extension list after its cells; row
  // 4 is a single self-closing tag; row 5 has CDATA and a gap between A and D. Row 6 is plain.
  Python(dir, R"(
import zipfile
z = zipfile.ZipFile(sys.argv[0].rsplit('/', 1)[0] + '/)" + file + R"(', 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>')
z.writestr('_rels/.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="a" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
z.writestr('xl/workbook.xml', '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="s1"/></sheets></workbook>')
z.writestr('xl/_rels/workbook.xml.rels', '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="s1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="ss" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="st" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>')
z.writestr('xl/sharedStrings.xml', '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>Honey</t></si><si><r><t>Raw </t></r><r><t>oil</t></r></si></sst>')
z.writestr('xl/styles.xml', '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="2" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>')
z.writestr('xl/worksheets/sheet1.xml', '<?xml version="1.0" encoding="UTF-8"?>\n<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:dimension ref="A1:D6"/><x:sheetData>\n'
  '<x:row r="1" spans="1:4"><x:c r="A1" t="inlineStr"><x:is><x:t>name</x:t></x:is></x:c><x:c r="B1" t="inlineStr"><x:is><x:t>stock</x:t></x:is></x:c><x:c r="D1" t="inlineStr"><x:is><x:t>note &amp; more</x:t></x:is></x:c></x:row>\n'
  '<x:row spans="1:2"><x:c t="s"><x:v>0</x:v></x:c><x:c s="1" t="n"><x:v>20</x:v></x:c><!-- kept --></x:row>\n'
  '<x:row r="3"><x:c r="A3" t="s"><x:v>1</x:v></x:c><x:c r="B3"><x:f>1+2</x:f><x:v>3</x:v></x:c><x:c r="C3" s="1"/><x:extLst><x:ext uri="u"/></x:extLst></x:row>\n'
  '<x:row r="4"/>\n'
  '<x:row r="5"><x:c r="A5" t="inlineStr"><x:is><x:t><![CDATA[Tea <green>]]></x:t></x:is></x:c><x:c r="D5"><x:v>7</x:v></x:c></x:row>\n'
  '<x:row r="6"><x:c r="A6" t="inlineStr"><x:is><x:t>Salt</x:t></x:is></x:c><x:c r="B6"><x:v>1</x:v></x:c></x:row>\n'
  '</x:sheetData></x:worksheet>')
z.writestr('docProps/app.xml', '<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"/>')
z.close()
)");
}

// EditRows sets what SetCell sets, on the books of both peers and on a
// sheet written by hand: the rows read back the same, openpyxl sees the
// same values, and after either save every part but the edited sheet
// keeps its compressed bytes as the peer wrote them.
TEST_F(XlsxTest, EditRowsSetsWhatSetCellSetsAndCopiesTheOtherParts) {
  writeStyledBook(dir_, "openpyxl.xlsx");
  writeTrickyBook(dir_, "hand.xlsx");
  Python(dir_, R"(
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Data'
for r in [['name', 'stock', 'price'], ['Honey', 20, 9.5], ['Oil', 3, 12], [], ['Salt', 1, 2]]: ws.append(r)
wb.create_sheet('Other')['A1'] = 'x'
wb.save(sys.argv[0].rsplit('/', 1)[0] + '/lo-in.xlsx')
)");
  std::string lo = Soffice(path("lo-in.xlsx"), dir_ + "/lo", "xlsx");  // shared strings, LibreOffice's own parts
  ASSERT_FALSE(lo.empty());
  // The converted file is copied from lo/ to the top folder under a simple name, so that the loop
  // can form the paths of all three books and of their copies in the same way.
  fs::copy_file(lo, path("lo.xlsx"));
  // One cell to set, with row and column counted from 1. The column goes into CellName on one side
  // and straight into the edit list on the other.
  struct Edit {
    int row, col;
    CellValue v;
  };
  struct Book {
    const char* file;
    const char* sheet;
    std::vector<Edit> edits;
  };
  // The callback of EditRows can act only on rows it is handed, so the edits name rows the sheets
  // hold. Their order is free: in row 6 of the first book column 8 comes before column 2, and the
  // cells must still be stored in column order. A few edits repeat the value already there.
  const Book books[] = {
      {"openpyxl.xlsx", "Products",
       {{2, 4, int64_t{17}}, {3, 2, std::string(" Oil & <Co> ")}, {3, 3, 13.75}, {6, 8, std::string("new")},
        {6, 2, std::string("in the gap")}, {2, 1, std::string("A-1")}}},
      {"hand.xlsx", "Data",
       {{2, 2, int64_t{21}},                  // typed number under a style
        {2, 3, int64_t{5}},                   // a new cell past the row's span
        {3, 2, int64_t{4}},                   // a formula replaced by a number
        {3, 3, std::string("styled")},        // a self-closing cell
        {3, 5, int64_t{9}},                   // a new cell before the row's extension list
        {4, 2, int64_t{1}},                   // a self-closing row
        {5, 1, std::string("Tea & coffee")},  // CDATA replaced
        {5, 3, 2.5},                          // between two cells
        {6, 2, int64_t{1}},                   // the value it holds
        {1, 4, std::string("note & more")}}}, // the text it holds
      {"lo.xlsx", "Data", {{2, 2, int64_t{19}}, {3, 1, std::string("Olive oil")}, {5, 2, int64_t{0}}, {5, 4, int64_t{8}}}},
  };
  for (const Book& b : books) {
    SCOPED_TRACE(b.file);
    const std::string orig = path(b.file), viaCell = path(std::string("cell-") + b.file),
                      viaRows = path(std::string("rows-") + b.file);
    // Two copies of one book take the same edits by the two routes, and the original stays
    // untouched as the reference for the comparison of parts.
    fs::copy_file(orig, viaCell);
    fs::copy_file(orig, viaRows);
    auto a = Workbook::Open(viaCell);
    auto e = Workbook::Open(viaRows);
    ASSERT_TRUE(a.ok() && e.ok());
    for (const Edit& x : b.edits) ASSERT_FALSE((*a)->SetCell(b.sheet, CellName(x.col, x.row), x.v));
    std::vector<int> seen;
    // The pass calls the function for a row and applies what it put into the set as pairs of
    // column and value. Rows without an edit leave the set empty. An empty base::Error means that
    // the pass goes on.
    ASSERT_FALSE((*e)->EditRows(b.sheet, [&](const RowCells& row, CellEdits* set) {
      seen.push_back(row.Number());
      for (const Edit& x : b.edits) {
        if (x.row == row.Number()) set->emplace_back(x.col, x.v);
      }
      return base::Error();
    }));
    ASSERT_FALSE((*a)->Save());
    ASSERT_FALSE((*e)->Save());
    auto ra = Workbook::Open(viaCell), re = Workbook::Open(viaRows);
    ASSERT_TRUE(ra.ok() && re.ok());
    // Both copies are reopened from disk before they are compared, so what is tested is the saved
    // XML and not the state in memory.
    EXPECT_EQ(rows(**re, b.sheet), rows(**ra, b.sheet));
    // raw() reads the compressed bytes straight from the archive. Equal entries therefore mean
    // that a part was copied; one that was unpacked and compressed again could hold the same
    // content and still differ.
    base::Json j = py(std::string(kRawEntries) + R"(
d = sys.argv[0].rsplit('/', 1)[0]
vals = lambda p: [[c.value for c in r] for r in openpyxl.load_workbook(p)[')" + b.sheet + R"('].iter_rows()]
a, e, o = raw(d + '/cell-)" + b.file + R"('), raw(d + '/rows-)" + b.file + R"('), raw(d + '/)" + b.file + R"(')
print(json.dumps({'same': vals(d + '/cell-)" + b.file + R"(') == vals(d + '/rows-)" + b.file + R"('),
  'changed': sorted(n for n in o if e.get(n) != o[n]), 'changedByCell': sorted(n for n in o if a.get(n) != o[n]),
  'names': sorted(o) == sorted(e)}))
)");
    EXPECT_EQ(j["same"], true) << "openpyxl reads other values";
    EXPECT_EQ(j["names"], true);
    // Every part of the peer's but the edited sheet, compressed as it was.
    EXPECT_EQ(j["changed"].size(), 1u) << j["changed"].dump();
    // Together with the count of one above, this shows that both routes changed the same single
    // part.
    EXPECT_EQ(j["changedByCell"], j["changed"]);
    if (std::string(b.file) == "hand.xlsx") {
      // The hand-made sheet must hand over all six rows in order, including row 2, which carries
      // no number, and row 4, which has no cells.
      EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    }
  }
  // What the hand-made sheet holds after the one-pass edit.
  auto wb = Workbook::Open(path("rows-hand.xlsx"));
  ASSERT_TRUE(wb.ok());
  // B2 shows 21.00 because the new number keeps the cell's two-decimal style. In row 3 the formula
  // has given way to 4, and E3 leaves D3 as an empty string. Row 1 still has its gap at C1.
  EXPECT_EQ(rows(**wb, "Data"), (Rows{{"name", "stock", "", "note & more"},
                                      {"Honey", "21.00", "5"},
                                      {"Raw oil", "4", "styled", "", "9"},
                                      {"", "1"},
                                      {"Tea & coffee", "", "2.5", "7"},
                                      {"Salt", "1"}}));
}

// A pass that sets every cell to the value it shows changes no byte: the
// save copies the sheet, compressed as it was.
TEST_F(XlsxTest, EditRowsThatChangesNothingCopiesTheSheet) {
  writeTrickyBook(dir_, "hand.xlsx");
  fs::copy_file(path("hand.xlsx"), path("same.xlsx"));
  auto wb = Workbook::Open(path("same.xlsx"));
  ASSERT_TRUE(wb.ok());
  // Two cells are set to what they already hold: the number 20, stored with an explicit type under
  // a two-decimal style, and the inline text Salt. The pass has to compare by value, since
  // rewriting either cell in another form would change the XML.
  ASSERT_FALSE((*wb)->EditRows("Data", [](const RowCells& row, CellEdits* set) {
    if (row.Number() == 2) set->emplace_back(2, int64_t{20});
    if (row.Number() == 6) set->emplace_back(1, std::string("Salt"));
    return base::Error();
  }));
  ASSERT_FALSE((*wb)->Save());
  // The whole tables are compared, with CRC, sizes, method and compressed bytes. A sheet that was
  // written out again and compressed anew could differ here even with the same content.
  base::Json j = py(std::string(kRawEntries) + R"(
d = sys.argv[0].rsplit('/', 1)[0]
a, b = raw(d + '/hand.xlsx'), raw(d + '/same.xlsx')
print(json.dumps({'equal': a == b}))
)");
  EXPECT_EQ(j["equal"], true);
}

// The one-pass reader takes a sheet in pieces of any size: a long text, a
// row of 3,000 cells and many rows cross the reads' boundaries, and read
// as openpyxl reads them; an edit of the last row keeps them whole.
TEST_F(XlsxTest, LongSheetsReadAndEditAcrossReads) {
  Python(dir_, R"(
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Big'
ws.append(['name', 'stock', 'text'])
for i in range(20000): ws.append(['item %d' % i, i, 'x' * (i % 50)])
ws.append(['long', 1, 'y' * 30000])
ws.append(list(range(3000)))
wb.save(sys.argv[0].rsplit('/', 1)[0] + '/big.xlsx')
)");
  auto wb = Workbook::Open(path("big.xlsx"));
  ASSERT_TRUE(wb.ok());
  Rows got = rows(**wb, "Big");
  // One heading, 20,000 items, the long text and the row of 3,000 cells make 20,003 rows.
  ASSERT_EQ(got.size(), 20003u);
  ASSERT_EQ(got[20001].size(), 3u);
  // The comparison is wrapped in EXPECT_TRUE so that a failure prints the length found and not two
  // texts of 30,000 characters.
  EXPECT_TRUE(got[20001][2] == std::string(30000, 'y')) << got[20001][2].size();
  EXPECT_EQ(got[20002].size(), 3000u);
  EXPECT_EQ(got[20002][2999], "2999");
  // Index 5000 is row 5001, which is item 4999 because the heading takes the first row. 4999 % 50
  // is 49, the number of x's in its third cell.
  EXPECT_EQ(got[5000], (std::vector<std::string>{"item 4999", "4999", std::string(4999 % 50, 'x')}));
  ASSERT_FALSE((*wb)->EditRows("Big", [](const RowCells& row, CellEdits* set) {
    // Only the first cell of the last row changes. Everything before it and the other 2,999 cells
    // of that row have to come through the pass unharmed, which openpyxl checks below.
    if (row.Number() == 20003) set->emplace_back(1, std::string("changed"));
    if (row.Number() == 20002) {
      // Text() counts columns from 1, so 3 is column C. The callback must see the long text whole,
      // even though it does not fit the pieces in which the sheet is read.
      EXPECT_EQ(row.Text(3).size(), 30000u);
    }
    return base::Error();
  }));
  ASSERT_FALSE((*wb)->Save());
  base::Json j = py(R"(
ws = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/big.xlsx')['Big']
print(json.dumps({'n': ws.max_row, 'a': ws['A20003'].value, 'long': len(ws['C20002'].value), 'b': ws.cell(20003, 3000).value}))
)");
  // The row count, the long text and the last of the 3,000 cells show that nothing was cut at the
  // point where one piece of the sheet ends and the next begins.
  EXPECT_EQ(j["n"], 20003);
  EXPECT_EQ(j["a"], "changed");
  EXPECT_EQ(j["long"], 30000);
  EXPECT_EQ(j["b"], 2999);
}

// The pass ends with the sheet unchanged on an error: its own XML errors
// and those of the edit, and a value it cannot write.
TEST_F(XlsxTest, EditRowsErrorsLeaveTheSheetAsItWas) {
  writeTrickyBook(dir_, "hand.xlsx");
  auto wb = Workbook::Open(path("hand.xlsx"));
  ASSERT_TRUE(wb.ok());
  base::Error mine = base::Error::New("stop here");
  int calls = 0;
  // The function puts an edit into the set for rows 1, 2 and 3 and returns its error at row 3. Its
  // message must come back unchanged, and the count of three calls shows that the pass stops there
  // and does not visit rows 4 to 6.
  EXPECT_EQ((*wb)->EditRows("Data", [&](const RowCells& row, CellEdits* set) {
                 ++calls;
                 set->emplace_back(1, std::string("x"));
                 return row.Number() == 3 ? mine : base::Error();
               }).message(),
            "stop here");
  EXPECT_EQ(calls, 3);
  // The function itself succeeds here; it is the value that is refused. NaN has no written form as
  // a cell's number, so the pass ends with its own error.
  EXPECT_EQ((*wb)->EditRows("Data", [](const RowCells&, CellEdits* set) {
                 set->emplace_back(2, std::nan(""));
                 return base::Error();
               }).message(),
            "cannot write nan into a number cell");
  EXPECT_EQ((*wb)->EditRows("Nope", [](const RowCells&, CellEdits*) { return base::Error(); }).message(),
            "no sheet Nope");
  // A1 was set to "x" in the first pass, before the error at row 3. That it still reads "name"
  // shows that edits take effect only when the whole pass succeeds.
  EXPECT_EQ(rows(**wb, "Data")[0][0], "name");
  ASSERT_FALSE((*wb)->Save());
  // After the save, the sheet's entry must still be in the package with data in it; index 1 of a
  // raw entry is its compressed size.
  base::Json j = py(std::string(kRawEntries) + R"(
d = sys.argv[0].rsplit('/', 1)[0]
print(json.dumps({'sheet': raw(d + '/hand.xlsx')['xl/worksheets/sheet1.xml'][1] > 0}))
)");
  EXPECT_EQ(j["sheet"], true);

  // A sheet whose XML breaks after its first rows is refused whole.
  Python(dir_, R"(
import zipfile
d = sys.argv[0].rsplit('/', 1)[0]
src = zipfile.ZipFile(d + '/hand.xlsx'); out = zipfile.ZipFile(d + '/broken.xlsx', 'w')
for n in src.namelist():
    b = src.read(n)
    if n == 'xl/worksheets/sheet1.xml': b = b.replace(b'</x:sheetData>', b'<x:row r="9"><x:c></x:row></x:sheetData>')
    out.writestr(n, b)
out.close()
)");
  auto broken = Workbook::Open(path("broken.xlsx"));
  ASSERT_TRUE(broken.ok());
  // The edits for the rows before the break are accepted one by one. The error found afterwards
  // must still be the result of the whole pass.
  base::Error err = (*broken)->EditRows("Data", [](const RowCells&, CellEdits* set) {
    set->emplace_back(2, int64_t{1});
    return base::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("xl/worksheets/sheet1.xml: XML error at offset ", 0), 0u) << err.message();
  EXPECT_FALSE((*broken)->Rows("Data").ok());
}

// Fields of one CSV line as LibreOffice writes them ("" inside quotes).
std::vector<std::string> csvFields(const std::string& line) {
  // The list starts with one empty field, and each comma outside quotes adds another. A line
  // therefore has one field more than it has such commas: an empty line gives one empty field, and
  // "a," gives two.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Two quotes in a row inside a quoted field stand for one quote, and both are consumed. This
    // has to be tested before the single quote below, which would close the field. For example,
    // "say ""hi"", now" in quotes becomes the one field say "hi", now.
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      out.back() += '"';
      ++i;
    } else if (c == '"') {
      // A single quote only opens or closes the quoted state and is not copied. While the state is
      // open, commas count as text.
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// The cells of the first sheet as LibreOffice shows them, through its CSV
// export with "save cell contents as shown" on.
std::vector<std::vector<std::string>> shownByLibreOffice(const std::string& src, const std::string& outdir) {
  // LibreOffice gets a user profile inside the output folder, so the conversion does not depend on
  // the settings of the person running the tests or on an instance already open under the usual
  // profile.
  std::string profile = outdir + "/profile";
  auto r = shop::testpeers::RunCommand(
      "/usr/bin/soffice -env:UserInstallation=file://" + profile + " --headless --norestore --convert-to " +
      shop::testpeers::ShellQuote("csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true") + " --outdir " +
      shop::testpeers::ShellQuote(outdir) + " " + shop::testpeers::ShellQuote(src));
  // The converter names its output after the source file: shown.xlsx becomes shown.csv in the
  // output folder.
  std::string csv = outdir + "/" + fs::path(src).stem().string() + ".csv";
  std::ifstream in(csv);
  // A failed conversion is recorded along with the program's output, and the function returns no
  // rows. The caller then stops at its own check for an empty result.
  EXPECT_TRUE(in.good()) << "soffice conversion failed: " << r.output;
  std::vector<std::vector<std::string>> rows;
  // One line is taken as one row, so this works for cells without line breaks, as numbers and
  // dates are.
  for (std::string line; std::getline(in, line);) rows.push_back(csvFields(line));
  return rows;
}

// Values under number, date and time formats, written by openpyxl (custom
// codes and built-in ids) and shown by LibreOffice, read back as the cells'
// texts. LibreOffice stands in for Excel; where the two are known to differ
// the cell shows Excel's text, listed below.
TEST_F(XlsxTest, CellTextsMatchLibreOfficeForNumbersDatesAndTimes) {
  // The same serials are tested under both date systems. They name days 1,462 apart: 45293 is 2
  // January 2024 in the 1900 system and 3 January 2028 in the 1904 system.
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "1904 date system" : "1900 date system");
    fs::create_directories(path("lo"));
    // The date system reaches the script as a first line of Python put in front of it. Each value
    // gets a row and each format of its group a column. The script prints the position, value and
    // format of every cell, so the loop below needs no second copy of these tables. Serial 61 is 1
    // March 1900, the first day after the 29 February that the 1900 system counts although it
    // never existed.
    base::Json cells = py(std::string(mac ? "mac = True\n" : "mac = False\n") + R"(
from openpyxl.utils.datetime import CALENDAR_MAC_1904
d = sys.argv[0].rsplit('/', 1)[0]
groups = [
  # numbers under digit patterns
  (['0.0', '0.00', '#,##0', '0', '#,##0.00', '0.00%', '0.0#', '"Rs "0.00', '#,##0;(#,##0)'],
   [9.25, 1.005, 2.675, 2.5, 0.5, -9.25, -2.5, -0.04, 12.345, 45293.5, 1234567.891, 0.1 + 0.2, 1 / 3, 0,
    1e-7, 123456789012345678, 999.95, 0.125]),
  (['0%'], [9.25, 0.256, 0.5, -0.125, 0.3, 2.675, 0.005]),
  (['General'], [9.25, 1.005, -9.25, 45293.5, 1234567.891, 0.1 + 0.2, 1 / 3, 0, 123456789012345]),
  # dates, also with times, on serials after February 1900
  (['yyyy-mm-dd', 'd/m/yyyy', 'mm-dd-yy', 'd-mmm-yy', 'mmm d, yyyy', 'dddd', 'ddd d mmmm yyyy', 'm/d/yy h:mm',
    'dd/mm/yyyy hh:mm:ss', 'mmmm yyyy', 'yy'],
   [61, 45293, 45293.5, 45293.75, 45293.2569444, 45657.999, 45351, 2957000]),
  # times, also beyond one day
  (['h:mm', 'h:mm:ss', 'hh:mm AM/PM', 'h:mm AM/PM', '[h]:mm', '[h]:mm:ss', '[mm]:ss', 'mm:ss', 'mm:ss.0',
    'h:mm:ss AM/PM'],
   [0, 0.25, 0.5, 0.75, 0.999994, 1.75, 9.25, 1.005, 0.3, 1 / 3, 0.6, 45293.75, 0.0000001]),
]
wb = openpyxl.Workbook()
if mac:
  wb.epoch = CALENDAR_MAC_1904
ws = wb.active
out = []
row = 1
for fmts, vals in groups:
  for v in vals:
    for col, f in enumerate(fmts, 1):
      c = ws.cell(row=row, column=col, value=v)
      c.number_format = f
      out.append({'row': row, 'col': col, 'v': v, 'f': f})
    row += 1
wb.save(d + '/shown.xlsx')
print(json.dumps(out))
)");
    // If the script failed, py() has already reported it and returned null. The test stops before
    // the loop could run over nothing and pass.
    ASSERT_TRUE(cells.is_array());
    auto lo = shownByLibreOffice(path("shown.xlsx"), path("lo"));
    auto wb = Workbook::Open(path("shown.xlsx"));
    ASSERT_TRUE(wb.ok()) << wb.error().message();
    Rows ours = rows(**wb, (*wb)->SheetNames().front());

    // Where LibreOffice does not show what Excel shows.
    struct Differs {
      double v;
      const char* code;
      std::string excel;  // what Excel shows and we read
    };
    // Worked through for 45657.999: 0.999 of a day is 86,313.6 seconds, or 23:58:33.6, which
    // rounds to 23:58:34. The expected texts depend on the date system, because the same serial is
    // another day there.
    const Differs differs[] = {
        // LibreOffice cuts a fraction of a second it does not show; Excel
        // rounds to the second (6:09:59.996 is 6:10:00).
        {45293.2569444, "m/d/yy h:mm", mac ? "1/3/2028 6:10" : "1/2/2024 6:10"},
        {45293.2569444, "dd/mm/yyyy hh:mm:ss", mac ? "03/01/2028 06:10:00" : "02/01/2024 06:10:00"},
        {45657.999, "dd/mm/yyyy hh:mm:ss", mac ? "01/01/2029 23:58:34" : "31/12/2024 23:58:34"},
    };
    ASSERT_FALSE(lo.empty());
    for (const auto& c : cells) {
      // The script counts rows and columns from 1, as a sheet does, and the vectors start at 0.
      size_t r = c["row"].get<size_t>() - 1, col = c["col"].get<size_t>() - 1;
      double v = c["v"].get<double>();
      std::string code = c["f"].get<std::string>();
      std::string got = r < ours.size() && col < ours[r].size() ? ours[r][col] : "<none>";
      std::string want = r < lo.size() && col < lo[r].size() ? lo[r][col] : "<none>";
      for (const Differs& d : differs) {
        // The exact comparison of doubles is sound here: Python prints a float with enough digits
        // to read back the same value, and the literals in the table are parsed to that value too.
        if (d.v == v && code == d.code) want = d.excel;
      }
      // Seventeen digits identify a double exactly, so a failure near a rounding boundary, such as
      // 1.005 or 2.675, shows which side of it the stored number is on.
      EXPECT_EQ(got, want) << fmt::format("{:.17g} under {}", v, code);
    }
  }
}

}  // namespace
}  // namespace formats

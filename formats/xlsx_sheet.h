// The worksheet XML under a workbook (formats/xlsx.h): the edits of its
// cells and rows on the parsed tree of a worksheet part, and the cell text
// coding that these edits and the one-pass reader and rewriter
// (formats/xlsx_stream.h) share. Internal to the workbook.
//
// Edits keep what they do not touch: a changed cell keeps its style and its
// other attributes, rows and cells that were not touched keep their bytes
// except that every row and cell gets an explicit reference first
// (normalizeSheet), so an insertion never changes what the others mean.
//
// Thread-safety: pure functions over the nodes they are given.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.h"
#include "formats/xlsx.h"

namespace formats {

// Largest row number and column number of a sheet.
inline constexpr int kMaxSheetRows = 1048576;
inline constexpr int kMaxSheetCols = 16384;

// An element or attribute name without its namespace prefix.
std::string_view xmlLocalName(const char* name);
// The first child element of `n` with that local name.
pugi::xml_node xmlChild(pugi::xml_node n, std::string_view local);
// Calls f for every child element of `n` with that local name.
template <typename F>
void xmlEachChild(pugi::xml_node n, std::string_view local, F&& f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xmlLocalName(c.name()) == local) f(c);
  }
}
// The element name `local` with the namespace prefix of `like`.
std::string xmlSameNS(pugi::xml_node like, std::string_view local);

// Decodes the _xHHHH_ escapes spreadsheet writers use for control
// characters; "_x005F_" stands for a literal underscore.
std::string decodeCellEscapes(std::string_view s);
// Text fit for a cell of an XML part: invalid UTF-8 becomes U+FFFD,
// characters XML cannot hold become _xHHHH_ escapes, and a literal
// "_xHHHH_" is protected.
std::string encodeCellText(std::string_view s);
// The <v> text of a number value ("" for a text value); an error for a
// number that is not finite.
base::Result<std::string> cellNumberText(const CellValue& v);

// What the texts of a sheet's cells depend on besides the cells.
struct CellContext {
  std::vector<std::string> shared;     // shared string texts
  std::vector<std::string> xfFormats;  // cell style index -> number format code
  bool date1904 = false;               // serial dates count from 1904-01-01
};

// Gives every row and cell of sheetData an explicit reference.
void normalizeSheet(pugi::xml_node sd);
// The row elements of a normalised sheetData by number (the first of a
// repeated number).
using RowIndex = std::map<int, pugi::xml_node>;
RowIndex indexRows(pugi::xml_node sd);
// Sets the cell at (col, row) of a normalised sheetData, making its row and
// cell in order when they are missing; `idx` is the sheet's row index and
// learns a new row.
base::Error setSheetCell(pugi::xml_node sd, RowIndex& idx, int col, int row, const CellValue& v);
// Removes sheet row `row` of a normalised sheetData: the rows below move up
// by one, and so do the merged ranges of the worksheet element `root`.
void removeSheetRow(pugi::xml_node root, pugi::xml_node sd, int row);
// Sets the worksheet's <dimension> to the range its cells cover.
void updateDimension(pugi::xml_node root, pugi::xml_node sd);

}  // namespace formats

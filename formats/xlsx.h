// XLSX workbooks (Office Open XML spreadsheets) on libzip + pugixml: open a
// package, list its sheets, read a sheet's rows as the texts the cells show,
// change cells, add, rename and remove rows and sheets, and save.
//
// Saving rewrites only the parts that were changed: every other part of the
// package (styles, themes, other sheets, drawings, ...) is copied as it was,
// compressed bytes and all, and inside a changed sheet only the touched
// cells and rows differ. A save goes to a temporary file that is renamed
// over the target, so a reader never sees half a workbook.
//
// Sheets are read, and rewritten by EditRows, in one pass over their XML as
// it is inflated, so memory stays small however long the sheet is; only
// the edits that change a sheet's structure (SetCell, RemoveRow) hold its
// parsed tree.
//
// Reading refuses malformed packages with an error, never a crash: not a
// zip, missing parts, XML errors, and entries whose uncompressed size passes
// the caps of `WorkbookLimits` (zip bombs).
//
//   auto wb = Workbook::Open("products.xlsx");
//   if (!wb.ok()) return wb.error();
//   auto rows = (*wb)->Rows("Products");
//   (*wb)->SetCell("Products", CellName(5, 2), int64_t{7});
//   if (auto err = (*wb)->Save()) return err;
//
// Thread-safety: a Workbook is a plain value; use one from one thread at a
// time. Different Workbook objects are independent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "formats/number_format.h"
#include "formats/xlsx_package.h"

namespace formats {

// A value written into a cell: a text cell, or a number cell.
using CellValue = std::variant<std::string, int64_t, double>;

// The A1-style name of a cell: column 1 is "A", 27 is "AA"; rows from 1.
std::string CellName(int col, int row);
// Splits "AB12" into column 28 and row 12; false when it is no cell name.
bool SplitCellName(std::string_view name, int* col, int* row);

// One row of a sheet as EditRows meets it; valid only during the call.
class RowCells {
 public:
  virtual ~RowCells() = default;
  // The sheet row number (from 1).
  virtual int Number() const = 0;
  // The text the cell in column `col` (from 1) shows; empty without one.
  virtual std::string Text(int col) const = 0;
  // The row's length as Rows gives it: the column of its last cell that
  // shows a text, 0 for a blank row.
  virtual int Width() const = 0;
};

// The cells to set in a row: column (from 1) and value.
using CellEdits = std::vector<std::pair<int, CellValue>>;

// Called for each row of a sheet in order; adds the cells to set in that
// row to `set`. An error ends the pass and leaves the sheet unchanged.
using RowEdit = std::function<base::Error(const RowCells& row, CellEdits* set)>;

class Workbook {
 public:
  ~Workbook();
  Workbook(const Workbook&) = delete;
  Workbook& operator=(const Workbook&) = delete;

  // Reads the package at `path` through `env`. Errors: the file's read
  // error, "not an xlsx file: ..." for a file that is no zip, "missing part
  // NAME", "NAME: XML error ..." and "NAME: part is larger than N bytes".
  static base::Result<std::unique_ptr<Workbook>> Open(const std::string& path,
                                                      base::Env* env = base::Env::Default(),
                                                      const WorkbookLimits& limits = {});
  // Reads a package held in memory (same checks as Open).
  static base::Result<std::unique_ptr<Workbook>> OpenBytes(std::string data,
                                                           const WorkbookLimits& limits = {});
  // A new workbook with one empty sheet "Sheet1"; Save needs SaveAs first.
  static std::unique_ptr<Workbook> New(base::Env* env = base::Env::Default());

  // The sheet names in workbook order.
  std::vector<std::string> SheetNames() const;

  // The sheet's rows: element i is sheet row i+1, each a list of the texts
  // the cells show (missing cells are empty texts); blank rows inside the
  // used area are empty lists; blank cells at the end of a row and blank
  // rows after the last used one are left out. "no sheet NAME" when the
  // workbook has no sheet of that exact name.
  base::Result<std::vector<std::vector<std::string>>> Rows(std::string_view sheet);

  // Sets one cell ("B7") to a text or number cell, keeping its style and
  // dropping any formula it held.
  base::Error SetCell(std::string_view sheet, std::string_view cell, const CellValue& v);
  // Sets the cells of one row from `start` ("A3") rightwards.
  base::Error SetRow(std::string_view sheet, std::string_view start, const std::vector<CellValue>& values);
  // Removes sheet row `row` (from 1); the rows below move up by one.
  base::Error RemoveRow(std::string_view sheet, int row);
  // Sets cells of the rows the sheet has, in one pass over it: `edit` sees
  // every row the sheet's XML holds, in order (blank rows that it leaves
  // out are not met), and names the cells to set in it, as SetCell would
  // set them. A cell set to the value it holds already keeps its bytes. The
  // sheet must read as Rows reads it; its errors, and those of `edit`, end
  // the pass with nothing changed.
  base::Error EditRows(std::string_view sheet, const RowEdit& edit);

  // Adds an empty sheet at the end. Names are 1 to 31 characters without
  // []:*?/\ and unique without regard to case.
  base::Error AddSheet(std::string_view name);
  // Renames a sheet (same name rules).
  base::Error RenameSheet(std::string_view from, std::string_view to);

  // Saves over the file the workbook was opened from (or last saved to).
  base::Error Save();
  // Saves to `path`, creating or replacing the file.
  base::Error SaveAs(const std::string& path);
  // The package as bytes, as Save would write it.
  base::Result<std::string> Bytes();

 private:
  struct SheetRef;
  struct Impl;
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace formats

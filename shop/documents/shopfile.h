// The shop file: the owner's Excel workbook (products.xlsx) that is the
// master copy of the catalogue. A read brings its "Products", "FAQ" and
// "Delivery slots" sheets into the store in one transaction; the change
// watch reads it again when the owner saves it; the writes put stock levels
// back after orders, add or update product rows, remove rows and empty the
// file.
//
// Stock write-back that fails (the file is open in a spreadsheet program)
// leaves the setting "stock_dirty" at "1"; the next write-back or read
// retries it, and until it succeeds a read keeps the database's stock.
// The store sets the same mark inside every order change (shop/store/db.h),
// so a process killed before its write-back also leaves it; a successful
// write-back clears it only when no order change committed meanwhile.
//
// A save goes through a temporary file "<file>.tmp<hex>" beside the
// workbook; one left by a kill is removed by RemoveTempFiles at start.
//
// Every own write records the file's new modification time, so the watch
// does not read the program's own writes back in.
//
// Thread-safety: every public method takes the ShopFile's lock for its
// whole run (Watch only for its time comparison). Two ShopFiles for
// different paths do not exclude each other but write the same store. Lock
// order: the bot's lock first, then this one; nothing here takes the bot's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/os/env.h"
#include "base/error.h"
#include "shop/store/db.h"
#include "shop/store/types.h"
#include "formats/xlsx.h"

namespace shop {

// The workbook types of formats/xlsx.h that this module's functions take.
using formats::CellValue;
using formats::Workbook;

// What the pages and the command line show about the shop file.
struct FileStatus {
  std::string Path;   // the workbook's path
  std::string Loaded; // local time of the last successful read "YYYY-MM-DD HH:MM:SS", or empty
  std::string Err;    // the last failure of a read or stock write-back, or empty
  int64_t Products = 0;  // product rows taken by the last successful read
  int64_t FAQ = 0;       // non-blank FAQ rows of the last successful read
  bool Exists = false;   // the file exists now
};

// One sheet for writeWorkbook: its name and rows of text or number cells.
struct sheetData {
  std::string Name;                          // sheet name
  std::vector<std::vector<CellValue>> Rows;  // row k goes to sheet row k+1 from column A
};

// One workbook and the store it feeds.
class ShopFile {
 public:
  using Clock = std::chrono::system_clock;

  // A ShopFile for that store and path; nothing is read. `env` is the file
  // seam (tests fail chosen calls through it).
  ShopFile(std::shared_ptr<Store> s, std::string path, base::Env* env = base::Env::Default());

  std::shared_ptr<Store> S;  // the database a read writes into
  std::string Path;          // path of the workbook file
  // The clock for the time of the last read (tests set it).
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };

  // Reads the workbook into the store and keeps the error text for Status.
  base::Error Load();
  // Checks once whether the file changed since the last read or own write
  // and, when it did, reads it again and logs the outcome ("products file
  // changed: reloaded" or "products file: <error>"). True when it read.
  bool Check();
  // Runs Check every `interval` until the context ends.
  void Watch(const base::Context& ctx, std::chrono::milliseconds interval);
  // The status snapshot.
  FileStatus Status();

  // Writes the database's stock into the Products sheet (the after-order
  // hook); a failure marks the write-back pending.
  base::Error WriteStock();
  // Adds rows for products the sheet lacks and updates price, type and
  // minutes of the rows it has, creating the file when missing; then reads
  // the file into the store.
  base::Error PutRows(const std::vector<Product>& products);
  // Removes the Products rows whose name is listed, and saves. Records no
  // modification time: callers read the file again themselves.
  base::Error RemoveRows(const std::vector<std::string>& names);
  // Replaces the file with three sheets holding only their header rows.
  base::Error Empty();
  // Removes the temporary files of saves that never finished (the process
  // was killed mid-save) from the workbook's folder; the first error, after
  // trying every one. Run at start, before anything saves the file.
  base::Error RemoveTempFiles();

  // The read itself, without the lock; the caller holds it.
  base::Error load();
  // The stock write-back with its bookkeeping, without the lock.
  base::Error writeStock();
  // The workbook part of the stock write-back.
  base::Error writeStockFile();
  // The workbook part of PutRows.
  base::Error putRows(const std::vector<Product>& products);

 private:
  base::Env* env_;           // file access
  std::mutex mu;             // held by every public operation
  int64_t mod = 0;           // file mtime (ns) as of the last read or own write; 0 before
  Clock::time_point loaded;  // end of the last successful read; zero when none
  int64_t nProd = 0;         // product rows of the last successful read
  int64_t nFAQ = 0;          // non-blank FAQ rows of the last successful read
  std::string lastErr;       // last failure of a read or stock write-back
};

// A new ShopFile for that store and path; nothing is read.
std::shared_ptr<ShopFile> NewShopFile(std::shared_ptr<Store> s, std::string path,
                                      base::Env* env = base::Env::Default());

// Whether `name` is a temporary file that a save of the workbook named
// `base` makes: `base` + ".tmp" + 1 to 8 lower-case hex digits.
bool isSaveTemp(std::string_view name, std::string_view base);

// The file's modification time in nanoseconds, 0 when its status cannot be
// read (a missing file included).
int64_t modTime(const std::string& path, base::Env* env = base::Env::Default());

// A price as the owner writes it in the workbook or a console form: blanks
// around it removed, every "," read as ".", then a decimal number (a sign,
// digits with at most one point, an exponent) as a 64-bit float. Nothing
// for any other text, a number out of range, or one below zero (a price
// cannot be negative); -0 reads as 0.
std::optional<double> parsePrice(std::string_view text);

// One data row of a sheet: column name -> trimmed cell text.
using Record = std::map<std::string, std::string>;

// The records of a sheet read as a table: row 1 names the columns (trimmed,
// lower-cased; the rightmost of a repeated name wins); blank rows dropped.
std::vector<Record> tableRows(const std::vector<std::vector<std::string>>& rows);

// The records of the sheet whose trimmed name equals `name` without regard
// to case (the last such sheet); for "Products" the first sheet when none
// matches. found=false, no error, when there is no such sheet.
struct SheetRecords {
  std::vector<Record> records;  // the sheet's records
  bool found = false;           // a sheet matched
};
base::Result<SheetRecords> sheetRows(Workbook& wb, const std::string& name);

// Writes a new workbook at `path` with these sheets, in order.
base::Error writeWorkbook(const std::string& path, const std::vector<sheetData>& sheets,
                          base::Env* env = base::Env::Default());

}  // namespace shop

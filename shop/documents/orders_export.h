// The orders export: orders.csv in the data folder, a spreadsheet-friendly
// copy of the newest 200 placed orders, oldest first, rewritten whole after
// every order change.
//
// Cells holding customers' text (customer, items, deliver_to) that begin
// like a formula get a leading single quote; see formulaSafe.
//
// The file is written to "<path>.tmp", synced and renamed over the path, so
// the old export stays complete whenever writing or renaming fails (a
// spreadsheet program holding the file open); a failed export leaves no
// temporary file.
//
// Thread-safety: exports may start from several threads at once; they take
// turns on one process-wide lock, so they never interleave in the
// temporary file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/os/env.h"
#include "base/error.h"
#include "shop/store/db.h"

namespace shop {

// Writes the export of the store's orders to `path`. Errors: the store's,
// the temporary file's, or "orders.csv not updated (is it open in Excel?): "
// and the rename's error.
base::Error WriteOrdersCSV(Store& s, const std::string& path, base::Env* env = base::Env::Default());

// The cell with a single quote in front when its first byte is "=", "+",
// "-", "@", a tab or a carriage return, so a spreadsheet program opening the
// export shows customers' text instead of running it as a formula. Applied
// to the customer, items and deliver_to cells before CSV quoting
// (formats/csv.h).
std::string formulaSafe(std::string cell);

}  // namespace shop

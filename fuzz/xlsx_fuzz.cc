// Feeds any bytes to the workbook reader. An input that starts with "PK" is
// read as the package itself; any other input is a list of parts, each
// "==> NAME" on a line of its own followed by the part's bytes, packed
// uncompressed into a package first, so that mutations reach the XML of the
// parts instead of breaking the zip's checksums.
//
// A workbook that opens is read whole, edited the way the catalogue import
// edits it, written to bytes, and read back: what it wrote must open again
// with the same sheets and rows. The one-pass edit (EditRows) is checked
// against the tree edit (SetCell) on two fresh copies: the same cells set
// in every row give the same rows once both are written and read back,
// and a sheet the one pass cannot read is one Rows cannot read either.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/xlsx.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::vector<std::pair<std::string, std::string>> splitParts(std::string_view in) {
  std::vector<std::pair<std::string, std::string>> parts;
  constexpr std::string_view kMark = "==> ";
  size_t at = in.rfind(kMark, 0) == 0 ? 0 : in.find("\n==> ");
  if (at != 0 && at != std::string_view::npos) at++;
  while (at != std::string_view::npos) {
    size_t nameEnd = in.find('\n', at);
    if (nameEnd == std::string_view::npos) nameEnd = in.size();
    std::string name(in.substr(at + kMark.size(), nameEnd - at - kMark.size()));
    size_t body = std::min(nameEnd + 1, in.size());
    size_t next = in.find("\n==> ", body);
    size_t end = next == std::string_view::npos ? in.size() : next;
    parts.emplace_back(std::move(name), std::string(in.substr(body, end - body)));
    at = next == std::string_view::npos ? next : next + 1;
  }
  return parts;
}

// Rows as text, one line each, for the report of a broken invariant.
std::string show(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& c : r) out += "[" + c + "]";
    out += "\n";
  }
  return out;
}

// The parts packed as a zip without compression; "" when libzip refuses.
std::string pack(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_error_fini(&ze);
  if (src == nullptr) return "";
  zip_source_keep(src);
  zip_error_init(&ze);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  zip_error_fini(&ze);
  if (za == nullptr) {
    zip_source_free(src);
    zip_source_free(src);
    return "";
  }
  for (const auto& [name, data] : parts) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (s == nullptr) continue;
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(s);
      continue;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(za) != 0) {
    zip_discard(za);
  } else if (zip_source_open(src) == 0) {
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

}  // namespace

// The rows of `sheet` after `edit` ran on a fresh copy of the package and
// it was written and read back; the error of any step.
base::Result<std::vector<std::vector<std::string>>> afterSave(
    const std::string& bytes, const formats::WorkbookLimits& limits, const std::string& sheet,
    const std::function<base::Error(formats::Workbook&)>& edit) {
  auto wb = formats::Workbook::OpenBytes(bytes, limits);
  if (!wb.ok()) return wb.error();
  if (base::Error e = edit(**wb)) return e;
  auto out = (*wb)->Bytes();
  if (!out.ok()) return out.error();
  auto again = formats::Workbook::OpenBytes(std::move(*out));
  if (!again.ok()) {
    std::fprintf(stderr, "reopening: %s\n", again.error().message().c_str());
    check(false, "a written workbook opens again");
  }
  return (*again)->Rows(sheet);
}

// Cells to set in a row: a text, a number past the row's cells, and one
// in the first column, as the stock write-back and the catalogue edits do.
formats::CellEdits editsFor(int row) {
  formats::CellEdits set;
  if (row % 2 == 0) set.emplace_back(2, std::string("tea & <cake>"));
  if (row % 3 == 0) set.emplace_back(7, int64_t{row});
  if (row == 1) set.emplace_back(1, 2.5);
  return set;
}

void compareEdits(const std::string& bytes, const formats::WorkbookLimits& limits, const std::string& sheet) {
  std::vector<int> met;
  auto passed = afterSave(bytes, limits, sheet, [&](formats::Workbook& wb) {
    return wb.EditRows(sheet, [&](const formats::RowCells& row, formats::CellEdits* set) {
      met.push_back(row.Number());
      *set = editsFor(row.Number());
      return base::Error();
    });
  });
  auto plain = formats::Workbook::OpenBytes(bytes, limits);
  if (!plain.ok()) return;
  auto before = (*plain)->Rows(sheet);
  if (!passed.ok() && before.ok()) {
    std::fprintf(stderr, "the one pass: %s\n", passed.error().message().c_str());
    check(false, "a sheet that Rows reads is one the one pass edits");
  }
  if (!passed.ok()) return;
  check(before.ok(), "a sheet the one pass edits is one Rows reads");
  auto treed = afterSave(bytes, limits, sheet, [&](formats::Workbook& wb) {
    for (int r : met) {
      for (const auto& [col, v] : editsFor(r)) {
        if (base::Error e = wb.SetCell(sheet, formats::CellName(col, r), v)) return e;
      }
    }
    return base::Error();
  });
  if (!treed.ok()) return;  // the tree reader refused what the one pass took
  if (*passed != *treed) {
    std::fprintf(stderr, "one pass:\n%s\ntree:\n%s\n", show(*passed).c_str(), show(*treed).c_str());
    check(false, "the one pass sets what SetCell sets");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string bytes = in.rfind("PK", 0) == 0 ? std::string(in) : pack(splitParts(in));
  formats::WorkbookLimits limits;
  limits.max_entry_bytes = 1 << 20;
  limits.max_total_bytes = 4 << 20;
  {
    auto first = formats::Workbook::OpenBytes(bytes, limits);
    if (first.ok() && !(*first)->SheetNames().empty()) compareEdits(bytes, limits, (*first)->SheetNames()[0]);
  }
  auto wb = formats::Workbook::OpenBytes(std::move(bytes), limits);
  if (!wb.ok()) return 0;
  std::vector<std::string> names = (*wb)->SheetNames();
  for (const std::string& n : names) (void)(*wb)->Rows(n);
  if (names.empty()) return 0;

  const std::string& first = names[0];
  (void)(*wb)->SetCell(first, "B2", std::string("tea & <cake>"));
  (void)(*wb)->SetRow(first, "A3", {std::string("x"), int64_t{7}, 2.5});
  (void)(*wb)->RemoveRow(first, 1);
  (void)(*wb)->AddSheet("Fuzz");
  std::vector<std::string> after = (*wb)->SheetNames();
  auto rows = (*wb)->Rows(first);
  auto out = (*wb)->Bytes();
  if (!out.ok()) return 0;
  auto again = formats::Workbook::OpenBytes(std::move(*out));
  if (!again.ok()) std::fprintf(stderr, "reopening: %s\n", again.error().message().c_str());
  check(again.ok(), "a written workbook opens again");
  check((*again)->SheetNames() == after, "the sheets survive a save");
  auto rowsAgain = (*again)->Rows(first);
  if (rows.ok() != rowsAgain.ok()) {
    std::fprintf(stderr, "before the save: %s\nafter: %s\n", rows.ok() ? "rows" : rows.error().message().c_str(),
                 rowsAgain.ok() ? "rows" : rowsAgain.error().message().c_str());
    check(false, "the edited sheet reads after a save as before");
  }
  if (rows.ok() && *rows != *rowsAgain) {
    std::fprintf(stderr, "before the save:\n%s\nafter:\n%s\n", show(*rows).c_str(), show(*rowsAgain).c_str());
    check(false, "the edited rows survive a save");
  }
  return 0;
}

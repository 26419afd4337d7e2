// The shop file with 5,000 product rows, the owner's kind of workbook
// (written by openpyxl, inline strings):
//   - BM_WorkbookLoadSetStockSave: open the package, read the Products
//     sheet's rows, set one row's stock cell, save in place;
//   - BM_ShopFileLoadAndWriteStock: the shop's whole path: read the
//     workbook into the store (one transaction of 5,000 upserts), change
//     one product's stock, write the stock back into the workbook;
// each beside openpyxl doing load_workbook, one cell set and save on the
// same file, timed inside one Python run (counter openpyxl_ms, the mean of
// its runs; openpyxl_process_ms is the whole subprocess with interpreter
// start-up). Counter x_faster is openpyxl_ms over our mean time; the
// *_kb counters are the file's size as each one saved it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shop/store/db.h"
#include "shop/documents/shopfile.h"
#include "formats/xlsx.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 5000;


// Output of a shell command; empty when it failed.
std::string shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The 5,000-row workbook, made once by openpyxl, and openpyxl's own time
// for load, one stock cell and save on it.
struct Book {
  vendara_test::TempDir tmp{"xlsxbench-"};  // removed with the book
  std::string dir = tmp.str();
  std::string path = dir + "/products.xlsx";
  double openpyxlMs = 0;         // mean of the in-script runs
  double openpyxlProcessMs = 0;  // the whole subprocess
  double openpyxlKB = 0;         // the file as openpyxl saved it
  std::string error;             // why there are no figures

  Book() {
    const std::string script = dir + "/peer.py";
    std::ofstream(script) << R"PY(
import sys, time, openpyxl
path, rows, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Products"
ws.append(["sku", "name", "description", "price", "stock", "keywords", "type", "minutes"])
for i in range(rows):
    ws.append(["SKU-%05d" % i, "Product number %d" % i, "A fine organic thing, batch %d" % (i % 97),
               round(1 + (i % 500) * 0.25, 2), i % 90, "word%d, other, organic" % (i % 31), "product", ""])
ws2 = wb.create_sheet("FAQ")
ws2.append(["question", "answer", "keywords"])
ws2.append(["Open?", "Every day.", "hours"])
ws3 = wb.create_sheet("Delivery slots")
ws3.append(["label", "capacity"])
ws3.append(["Saturday 10:00-12:00", 8])
wb.save(path)
times = []
for k in range(runs):
    t = time.perf_counter()
    wb = openpyxl.load_workbook(path)
    wb["Products"].cell(row=2 + k, column=5).value = 1000 + k
    wb.save(path)
    times.append(time.perf_counter() - t)
print(sum(times) / len(times) * 1000.0)
)PY";
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    std::string out = shell("/usr/bin/python3 " + script + " " + path + " " + std::to_string(kRows) + " 3 2>&1", &status);
    openpyxlProcessMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The last line is the figure; warnings may come before it.
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    char* end = nullptr;
    openpyxlMs = std::strtod(last.c_str(), &end);
    if (status != 0 || last.empty() || end != last.c_str() + last.size()) {
      error = "openpyxl run failed (install python3-openpyxl): " + out;
      return;
    }
    openpyxlKB = static_cast<double>(fs::file_size(path)) / 1024;
  }
  ~Book() { fs::remove_all(dir); }
};

Book& book() {
  static Book b;
  return b;
}

void report(benchmark::State& state, double oursMs) {
  const Book& b = book();
  state.counters["openpyxl_ms"] = b.openpyxlMs;
  state.counters["openpyxl_process_ms"] = b.openpyxlProcessMs;
  state.counters["ours_ms"] = oursMs;
  state.counters["x_faster"] = oursMs > 0 ? b.openpyxlMs / oursMs : 0;
  state.counters["openpyxl_kb"] = b.openpyxlKB;
  state.counters["ours_kb"] = static_cast<double>(fs::file_size(b.path)) / 1024;
}

void BM_WorkbookLoadSetStockSave(benchmark::State& state) {
  Book& b = book();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  int64_t k = 0;
  double total = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    auto wb = formats::Workbook::Open(b.path);
    if (!wb.ok()) {
      state.SkipWithError(wb.error().message().c_str());
      return;
    }
    auto rows = (*wb)->Rows("Products");
    if (!rows.ok() || rows->size() != kRows + 1) {
      state.SkipWithError("the Products sheet did not read back");
      return;
    }
    int row = 2 + static_cast<int>(k % kRows);
    if (auto err = (*wb)->SetCell("Products", formats::CellName(5, row), int64_t{2000} + k)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    if (auto err = (*wb)->Save()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    ++k;
  }
  report(state, total / static_cast<double>(k));
}
BENCHMARK(BM_WorkbookLoadSetStockSave)->Unit(benchmark::kMillisecond);

void BM_ShopFileLoadAndWriteStock(benchmark::State& state) {
  Book& b = book();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  vendara_test::TempDir tmp("xlsxbench-");
  const std::string dir = tmp.str();
  {
    auto store = shop::OpenTestStore(dir + "/vendara.db");
    if (!store.ok()) {
      state.SkipWithError(store.error().message().c_str());
      return;
    }
    shop::ShopFile file(*store, b.path);
    int64_t k = 0;
    double total = 0;
    for (auto _ : state) {
      auto t = std::chrono::steady_clock::now();
      if (auto err = file.Load()) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      (void)shop::StorePeer::DB(**store).Exec("UPDATE products SET stock=? WHERE name=?", int64_t{3000} + k,
                              "Product number " + std::to_string(k % kRows));
      if (auto err = file.WriteStock()) {
        state.SkipWithError(err.message().c_str());
        break;
      }
      total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
      ++k;
    }
    if (k > 0) report(state, total / static_cast<double>(k));
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ShopFileLoadAndWriteStock)->Unit(benchmark::kMillisecond);

}  // namespace

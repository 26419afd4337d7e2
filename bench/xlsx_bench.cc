// The shop file, the owner's kind of workbook (written by openpyxl, inline
// strings), at 500, 5,000 and 50,000 product rows:
//   - BM_WorkbookLoadSetStockSave: open the package, read the Products
//     sheet's rows, set one row's stock cell, save in place (5,000 rows);
//   - BM_ShopFileLoadAndWriteStock: the shop's whole path: read the
//     workbook into the store (one transaction of 5,000 upserts), change
//     one product's stock, write the stock back into the workbook;
//   - BM_WriteStock/N: the stock write-back alone, as it runs after every
//     order change: one product's stock changed in the store, then
//     WriteStock;
//   - BM_Sale/N: a sale as a customer waits for it: a cart of one line
//     confirmed, with the after-order hook of the running shop (stock
//     write-back, then orders.csv) on the confirming thread;
//   - BM_RssTenSales/50000: the process's resident memory with the shop
//     file read (rss_idle_mib), then after ten sales made one each on ten
//     threads that stay alive, as the server's request threads do
//     (rss_after_mib); the heaps set up as the program sets them up.
// The first two run beside openpyxl doing load_workbook, one cell set and
// save on the same file, timed inside one Python run (counter openpyxl_ms,
// the mean of its runs; openpyxl_process_ms is the whole subprocess with
// interpreter start-up). Counter x_faster is openpyxl_ms over our mean
// time; the *_kb counters are the file's size as each one saved it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/os/memory.h"
#include "shop/documents/orders_export.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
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

// The resident set of this process in MiB (VmRSS), 0 when unreadable.
double rssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// A workbook of `rows` product rows made once by openpyxl, and openpyxl's
// own time for load, one stock cell and save on it (`runs` times; none
// for 0).
struct Book {
  vendara_test::TempDir tmp{"xlsxbench-"};  // removed with the book
  std::string dir = tmp.str();
  std::string path = dir + "/products.xlsx";
  int rows = 0;
  double openpyxlMs = 0;         // mean of the in-script runs
  double openpyxlProcessMs = 0;  // the whole subprocess
  double openpyxlKB = 0;         // the file as openpyxl saved it
  std::string error;             // why there are no figures

  Book(int n, int runs) : rows(n) {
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
print(sum(times) / len(times) * 1000.0 if times else 0.0)
)PY";
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    std::string out = shell("/usr/bin/python3 " + script + " " + path + " " + std::to_string(n) + " " +
                                std::to_string(runs) + " 2>&1",
                            &status);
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

// The book of `rows` rows, made on first use (with openpyxl's timing runs
// only for the 5,000-row book that the openpyxl comparison uses).
Book& book(int rows) {
  static std::map<int, std::unique_ptr<Book>> books;
  auto& b = books[rows];
  if (!b) b = std::make_unique<Book>(rows, rows == kRows ? 3 : 0);
  return *b;
}

void report(benchmark::State& state, double oursMs) {
  const Book& b = book(kRows);
  state.counters["openpyxl_ms"] = b.openpyxlMs;
  state.counters["openpyxl_process_ms"] = b.openpyxlProcessMs;
  state.counters["ours_ms"] = oursMs;
  state.counters["x_faster"] = oursMs > 0 ? b.openpyxlMs / oursMs : 0;
  state.counters["openpyxl_kb"] = b.openpyxlKB;
  state.counters["ours_kb"] = static_cast<double>(fs::file_size(b.path)) / 1024;
}

void BM_WorkbookLoadSetStockSave(benchmark::State& state) {
  Book& b = book(kRows);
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
  Book& b = book(kRows);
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

// A shop of its own on a copy of the book of `rows` rows, read into its
// store, with the running shop's after-order hook installed.
struct Shop {
  vendara_test::TempDir tmp{"xlsxbench-"};
  std::shared_ptr<shop::Store> store;
  std::unique_ptr<shop::ShopFile> file;
  int64_t customer = 0;
  std::vector<shop::Product> products;  // what the sales sell
  std::string error;

  explicit Shop(int rows) {
    Book& b = book(rows);
    if (!b.error.empty()) {
      error = b.error;
      return;
    }
    const std::string path = tmp.str("products.xlsx");
    fs::copy_file(b.path, path);
    auto s = shop::OpenTestStore(tmp.str("vendara.db"));
    if (!s.ok()) {
      error = s.error().message();
      return;
    }
    store = *s;
    file = std::make_unique<shop::ShopFile>(store, path);
    if (auto err = file->Load()) {
      error = err.message();
      return;
    }
    (void)shop::StorePeer::DB(*store).Exec("UPDATE products SET stock=1000000000");
    if (auto err = file->WriteStock()) {
      error = err.message();
      return;
    }
    const std::string orders = tmp.str("orders.csv");
    store->AfterOrder = [f = file.get(), s = store.get(), orders] {
      (void)f->WriteStock();
      (void)shop::WriteOrdersCSV(*s, orders);
    };
    auto c = store->Customer("+919800000001", "Ana", "919800000001@s.whatsapp.net");
    if (!c.ok()) {
      error = c.error().message();
      return;
    }
    customer = c->ID;
    auto all = store->Products();
    if (!all.ok() || all->empty()) {
      error = "no products";
      return;
    }
    products = std::move(*all);
  }

  // One sale: a cart of one line of the k-th product, confirmed.
  base::Error sale(int64_t k) {
    auto cart = store->EnsureCart(customer);
    if (!cart.ok()) return cart.error();
    if (!*cart) return base::Error::New("no cart");
    if (auto err = store->AddItem((*cart)->ID, products[static_cast<size_t>(k) % products.size()], 1)) return err;
    auto o = store->Order((*cart)->ID);
    if (!o.ok()) return o.error();
    auto inv = store->Confirm(**o);
    if (!inv.ok()) return inv.error();
    return {};
  }
};

void BM_WriteStock(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  Shop shop(rows);
  if (!shop.error.empty()) {
    state.SkipWithError(shop.error.c_str());
    return;
  }
  int64_t k = 0;
  for (auto _ : state) {
    (void)shop::StorePeer::DB(*shop.store).Exec("UPDATE products SET stock=stock-1 WHERE name=?",
                              "Product number " + std::to_string(k++ % rows));
    if (auto err = shop.file->WriteStock()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.counters["file_kb"] = static_cast<double>(fs::file_size(shop.file->Path)) / 1024;
}
BENCHMARK(BM_WriteStock)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_Sale(benchmark::State& state) {
  Shop shop(static_cast<int>(state.range(0)));
  if (!shop.error.empty()) {
    state.SkipWithError(shop.error.c_str());
    return;
  }
  int64_t k = 0;
  for (auto _ : state) {
    if (auto err = shop.sale(k++)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_Sale)->Arg(500)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Ten threads that stay alive, each running the jobs given to it in turn.
class Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Runs `job` on thread `i` and waits for it.
  void run(size_t i, std::function<void()> job) {
    std::unique_lock<std::mutex> l(mu_);
    job_ = std::move(job);
    who_ = i;
    cv_.notify_all();
    cv_.wait(l, [&] { return !job_; });
  }

 private:
  void loop(size_t i) {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (job_ && who_ == i); });
      if (stop_) return;
      auto job = std::move(job_);
      l.unlock();
      job();
      l.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  size_t who_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void BM_RssTenSales(benchmark::State& state) {
  base::KeepHeapsSmall();
  Shop shop(static_cast<int>(state.range(0)));
  if (!shop.error.empty()) {
    state.SkipWithError(shop.error.c_str());
    return;
  }
  double idle = 0, after = 0;
  for (auto _ : state) {
    Workers workers(10);
    idle = rssMiB();
    for (int64_t k = 0; k < 10; ++k) {
      base::Error err;
      workers.run(static_cast<size_t>(k), [&] { err = shop.sale(k); });
      if (err) {
        state.SkipWithError(err.message().c_str());
        return;
      }
    }
    after = rssMiB();
  }
  state.counters["rss_idle_mib"] = idle;
  state.counters["rss_after_mib"] = after;
}
BENCHMARK(BM_RssTenSales)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

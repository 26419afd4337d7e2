// The grep, glob and read tools beside the programs a person would use for
// the same job, on the same files in the same run:
//
//   BM_Grep/fixed, BM_Grep/regex   the grep tool over a tree of 20,000 files
//   BM_Rg/fixed, BM_Rg/regex       ripgrep (rg -n) over the same tree, its
//                                  output read from a pipe
//   BM_Glob, BM_Fdfind             the glob tool and fdfind --glob, same tree
//   BM_ReadWindow, BM_SedWindow    200 lines near the end of a 100 MB text
//                                  file: the read tool and sed -n 'A,Bp'
//
// The tree (about 200 MB) and the big file are written once into a
// temporary folder before the runs and removed after them. Each tool run
// checks its count against the program's, so both do the same work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/os/process.h"
#include "corvantix/builtin/builtin.h"
#include "tests/common/temp_dir.h"

namespace {

constexpr int kDirs = 20;
constexpr int kSubdirs = 10;
constexpr int kFilesPerSubdir = 100;  // 20,000 files
constexpr size_t kTreeBytes = 200u << 20;
constexpr size_t kBigBytes = 100u << 20;

constexpr const char* kFixed = "SHOP_LIMIT_REACHED";
constexpr const char* kRegex = R"(price_[a-z]+\(\d+\))";
constexpr const char* kGlob = "*7.txt";

const char* const kWords[] = {"order", "stock", "item", "customer", "invoice", "delivery", "slot", "cart",
                              "total", "payment", "receipt", "catalogue", "product", "service", "owner",
                              "message", "reply", "status", "shipped", "packed", "value", "price", "name"};

// One line of made-up text; now and then a line the searches look for.
std::string Line(std::mt19937_64& rng) {
  std::string s;
  int words = 6 + static_cast<int>(rng() % 7);
  for (int w = 0; w < words; ++w) {
    if (w > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  uint64_t r = rng() % 4000;
  if (r == 0) s += std::string(" ") + kFixed;
  if (r == 1) s += fmt::format(" price_{}({})", kWords[rng() % std::size(kWords)], rng() % 1000);
  if (r == 2) s += " price_Total(x)";  // near miss for the expression
  return s + '\n';
}

// Writes the tree under `root`; file sizes vary around the mean.
void MakeTree(const std::string& root) {
  std::mt19937_64 rng(7);
  const size_t mean = kTreeBytes / (kDirs * kSubdirs * kFilesPerSubdir);
  for (int d = 0; d < kDirs; ++d) {
    for (int s = 0; s < kSubdirs; ++s) {
      std::string dir = fmt::format("{}/pkg{:02}/mod{:02}", root, d, s);
      std::filesystem::create_directories(dir);
      for (int f = 0; f < kFilesPerSubdir; ++f) {
        size_t want = mean / 2 + rng() % mean;
        std::string text;
        while (text.size() < want) text += Line(rng);
        std::ofstream(fmt::format("{}/file{:04}.txt", dir, d * 1000 + s * 100 + f), std::ios::binary) << text;
      }
    }
  }
}

// Writes the big text file; returns its number of lines.
int64_t MakeBig(const std::string& path) {
  std::mt19937_64 rng(11);
  std::ofstream out(path, std::ios::binary);
  size_t size = 0;
  int64_t lines = 0;
  std::string chunk;
  while (size < kBigBytes) {
    chunk.clear();
    for (int i = 0; i < 4096; ++i) {
      chunk += Line(rng);
      ++lines;
    }
    out << chunk;
    size += chunk.size();
  }
  return lines;
}

// Runs argv and counts the lines it prints (read from a pipe, as a caller
// would); -1 when it fails.
int64_t RunCounting(const std::vector<std::string>& argv) {
  base::ProcessOptions o;
  o.Argv = argv;
  o.Stdout = base::Stdio::kPipe;
  auto p = base::Process::Start(o);
  if (!p.ok()) return -1;
  int64_t lines = 0;
  char buf[1 << 16];
  while (true) {
    ssize_t n = read((*p)->Stdout(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  if ((*p)->Wait()) return -1;
  return lines;
}

corvantix::Tool ToolNamed(const std::vector<corvantix::Tool>& set, const std::string& name) {
  for (const auto& t : set) {
    if (t.Name == name) return t;
  }
  std::abort();
}

void Grep(benchmark::State& state, const corvantix::Tool& grep, const std::string& root, const char* pattern) {
  int64_t want = RunCounting({"rg", "-n", "--no-heading", "-e", pattern, root});
  for (auto _ : state) {
    auto r = grep.Execute({{"pattern", pattern}, {"path", root}}, nullptr);
    if (!r.ok() || r->IsError) {
      state.SkipWithError("grep failed");
      return;
    }
    const auto& m = r->Metadata;
    int64_t total = m.contains("total") ? m["total"].get<int64_t>() : m["count"].get<int64_t>();
    if (total != want) {
      state.SkipWithError(fmt::format("grep found {} lines, rg {}", total, want).c_str());
      return;
    }
  }
  state.counters["matches"] = static_cast<double>(want);
}

void Rg(benchmark::State& state, const std::string& root, const char* pattern) {
  int64_t n = 0;
  for (auto _ : state) n = RunCounting({"rg", "-n", "--no-heading", "-e", pattern, root});
  if (n < 0) state.SkipWithError("rg failed");
  state.counters["matches"] = static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vendara_test::TempDir dir("vendara_search_bench_");
  const std::string root = (dir.path() / "tree").string();
  const std::string big = (dir.path() / "big.txt").string();
  MakeTree(root);
  const int64_t bigLines = MakeBig(big);
  const int64_t first = bigLines - 300, last = first + 199;

  auto set = corvantix::BuiltinTools(base::Json{{"shell", {"sh", "-c"}}});
  const corvantix::Tool grep = ToolNamed(set, "grep"), glob = ToolNamed(set, "glob"), read = ToolNamed(set, "read");

  for (const char* kind : {"fixed", "regex"}) {
    const char* pattern = std::string_view(kind) == "fixed" ? kFixed : kRegex;
    benchmark::RegisterBenchmark(fmt::format("BM_Grep/{}", kind).c_str(),
                                 [&, pattern](benchmark::State& s) { Grep(s, grep, root, pattern); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(fmt::format("BM_Rg/{}", kind).c_str(),
                                 [&, pattern](benchmark::State& s) { Rg(s, root, pattern); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_Glob", [&](benchmark::State& s) {
    int64_t want = RunCounting({"fdfind", "--type", "f", "--glob", kGlob, root});
    for (auto _ : s) {
      auto r = glob.Execute({{"pattern", kGlob}, {"path", root}, {"limit", 1 << 30}}, nullptr);
      if (!r.ok() || r->IsError || r->Metadata["count"].get<int64_t>() != want) {
        s.SkipWithError("glob and fdfind disagree");
        return;
      }
    }
    s.counters["files"] = static_cast<double>(want);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Fdfind", [&](benchmark::State& s) {
    int64_t n = 0;
    for (auto _ : s) n = RunCounting({"fdfind", "--type", "f", "--glob", kGlob, root});
    if (n < 0) s.SkipWithError("fdfind failed");
    s.counters["files"] = static_cast<double>(n);
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ReadWindow", [&](benchmark::State& s) {
    for (auto _ : s) {
      auto r = read.Execute({{"path", big}, {"offset", first}, {"limit", 200}}, nullptr);
      if (!r.ok() || r->IsError || r->Metadata["nextOffset"].get<int64_t>() != last + 1) {
        s.SkipWithError("read failed");
        return;
      }
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_SedWindow", [&](benchmark::State& s) {
    int64_t n = 0;
    for (auto _ : s) n = RunCounting({"sed", "-n", fmt::format("{},{}p", first, last), big});
    if (n != 200) s.SkipWithError("sed failed");
  })->Unit(benchmark::kMillisecond)->UseRealTime();

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

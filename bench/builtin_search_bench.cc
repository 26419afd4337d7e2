// The grep, glob and read tools beside the programs a person would use for
// the same job, on the same files in the same run:
//
//   BM_Grep/<tree>/<kind>, BM_Rg/<tree>/<kind>
//       the grep tool and ripgrep (its output read from a pipe) over three
//       trees: "synthetic" (20,000 made-up files), "include" and "share"
//       (copies of a few thousand files of /usr/include and /usr/share);
//       <kind> is "fixed" (a plain string) or "regex" (an expression with
//       word boundaries and a class)
//   BM_Glob, BM_Fdfind             the glob tool and fdfind --glob, synthetic tree
//   BM_ReadWindow, BM_SedWindow    200 lines near the end of a 100 MB text
//                                  file: the read tool and sed -n 'A,Bp'
//
// ripgrep runs with the settings that make it search what the tool searches:
// every file (hidden ones, ignore files disregarded), binary files as text,
// no transcoding, ASCII classes and word boundaries as RE2 has them. Every
// grep run checks its match count against ripgrep's, so both do the same
// work. For rounds that alternate between the tools, run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true;
// each benchmark reports min, median and max over the repetitions.
//
// The trees (about 200 MB made up, the copies capped at 160 MB each) and
// the big file are written into a temporary folder before the runs and
// removed after them, or kept in $VENDARA_SEARCH_BENCH_DIR when that is set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/os/process.h"
#include "corvantix/builtin/builtin.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDirs = 20;
constexpr int kSubdirs = 10;
constexpr int kFilesPerSubdir = 100;  // 20,000 files
constexpr size_t kTreeBytes = 200u << 20;
constexpr size_t kBigBytes = 100u << 20;
constexpr size_t kCopyFiles = 6000;          // files taken from each real tree
constexpr uintmax_t kCopyBytes = 160u << 20;  // and bytes at most

constexpr const char* kFixed = "SHOP_LIMIT_REACHED";
constexpr const char* kRegex = R"(price_[a-z]+\(\d+\))";
constexpr const char* kGlob = "*7.txt";

// A tree searched by both tools, with its two patterns.
struct Tree {
  const char* name;
  std::string root;
  const char* fixed;
  const char* regex;
};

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
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerSubdir; ++f) {
        size_t want = mean / 2 + rng() % mean;
        std::string text;
        while (text.size() < want) text += Line(rng);
        std::ofstream(fmt::format("{}/file{:04}.txt", dir, d * 1000 + s * 100 + f), std::ios::binary) << text;
      }
    }
  }
}

// Copies a spread of the plain files of `from` (evenly over them in path
// order, links and the folders the tool skips left out) into `to`, at most
// kCopyFiles files and kCopyBytes bytes; the number of files copied.
size_t CopyTree(const std::string& from, const std::string& to) {
  std::vector<fs::path> all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (it->is_directory(ec) && !it->is_symlink(ec) && (p.filename() == "node_modules" || p.filename() == ".git")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && access(p.c_str(), R_OK) == 0) all.push_back(p);
  }
  std::sort(all.begin(), all.end());
  const size_t take = std::min(all.size(), kCopyFiles);
  size_t copied = 0;
  uintmax_t bytes = 0;
  for (size_t k = 0; k < take; ++k) {
    const fs::path& from1 = all[k * all.size() / take];
    uintmax_t size = fs::file_size(from1, ec);
    if (ec || bytes + size > kCopyBytes) continue;
    fs::path dest = fs::path(to) / fs::relative(from1, from, ec);
    fs::create_directories(dest.parent_path(), ec);
    if (fs::copy_file(from1, dest, ec)) {
      ++copied;
      bytes += size;
    }
  }
  return copied;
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
  // Exit status 1 is ripgrep's "no match" (and its lines then number 0).
  if ((*p)->Wait() && !((*p)->Status().Exited && (*p)->Status().Code == 1 && lines == 0)) return -1;
  return lines;
}

// ripgrep searching what the grep tool searches (see the header).
std::vector<std::string> RgArgv(const std::string& root, const char* pattern) {
  return {"rg", "-n", "--no-heading", "--no-config", "--no-ignore", "--hidden", "--text", "--encoding", "none",
          "--no-unicode", "--no-messages", "-e", pattern, root};
}

corvantix::Tool ToolNamed(const std::vector<corvantix::Tool>& set, const std::string& name) {
  for (const auto& t : set) {
    if (t.Name == name) return t;
  }
  std::abort();
}

void Grep(benchmark::State& state, const corvantix::Tool& grep, const std::string& root, const char* pattern) {
  int64_t want = RunCounting(RgArgv(root, pattern));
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
  for (auto _ : state) n = RunCounting(RgArgv(root, pattern));
  if (n < 0) state.SkipWithError("rg failed");
  state.counters["matches"] = static_cast<double>(n);
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Milliseconds of real time, with min and max over the repetitions.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", Min)->ComputeStatistics("max", Max);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // With VENDARA_SEARCH_BENCH_DIR the files stay in that folder (made when
  // missing), so two builds can be compared on the very same files.
  const char* keep = std::getenv("VENDARA_SEARCH_BENCH_DIR");
  std::optional<vendara_test::TempDir> temp;
  if (keep == nullptr || *keep == '\0') temp.emplace("vendara_search_bench_");
  const fs::path dir = temp ? temp->path() : fs::path(keep);
  const std::string synthetic = (dir / "synthetic").string();
  const std::string include = (dir / "include").string();
  const std::string share = (dir / "share").string();
  const std::string big = (dir / "big.txt").string();
  const fs::path made = dir / "complete";
  if (!fs::exists(made)) {
    // Files of anything else are never written over or removed.
    if (fs::exists(dir) && !fs::is_empty(dir)) {
      std::fprintf(stderr, "%s is not empty and holds no files of this benchmark\n", dir.c_str());
      return 1;
    }
    fs::create_directories(dir);
    MakeTree(synthetic);
    size_t includeFiles = CopyTree("/usr/include", include);
    size_t shareFiles = CopyTree("/usr/share", share);
    std::fprintf(stderr, "copied %zu files of /usr/include and %zu of /usr/share\n", includeFiles, shareFiles);
    std::ofstream(made) << MakeBig(big) << "\n";
  }
  int64_t bigLines = 0;
  std::ifstream(made) >> bigLines;
  const int64_t first = bigLines - 300, last = first + 199;

  auto set = corvantix::BuiltinTools(base::Json{{"shell", {"sh", "-c"}}});
  const corvantix::Tool grep = ToolNamed(set, "grep"), glob = ToolNamed(set, "glob"), read = ToolNamed(set, "read");

  const std::vector<Tree> trees = {
      {"synthetic", synthetic, kFixed, kRegex},
      {"include", include, "PTHREAD_MUTEX_INITIALIZER", R"(\bstruct [a-z_]+_ops\b)"},
      {"share", share, "Free Software Foundation", R"(\b[Ll]icen[cs]ed?\b)"},
  };
  for (const Tree& t : trees) {
    for (const char* kind : {"fixed", "regex"}) {
      const char* pattern = std::string_view(kind) == "fixed" ? t.fixed : t.regex;
      const std::string root = t.root;
      Timed(benchmark::RegisterBenchmark(fmt::format("BM_Grep/{}/{}", t.name, kind).c_str(),
                                         [&grep, root, pattern](benchmark::State& s) { Grep(s, grep, root, pattern); }));
      Timed(benchmark::RegisterBenchmark(fmt::format("BM_Rg/{}/{}", t.name, kind).c_str(),
                                         [root, pattern](benchmark::State& s) { Rg(s, root, pattern); }));
    }
  }
  Timed(benchmark::RegisterBenchmark("BM_Glob", [&](benchmark::State& s) {
    int64_t want = RunCounting({"fdfind", "--type", "f", "--glob", kGlob, synthetic});
    for (auto _ : s) {
      auto r = glob.Execute({{"pattern", kGlob}, {"path", synthetic}, {"limit", 1 << 30}}, nullptr);
      if (!r.ok() || r->IsError || r->Metadata.value("count", int64_t{-1}) != want) {
        s.SkipWithError("glob and fdfind disagree");
        return;
      }
    }
    s.counters["files"] = static_cast<double>(want);
  }));
  Timed(benchmark::RegisterBenchmark("BM_Fdfind", [&](benchmark::State& s) {
    int64_t n = 0;
    for (auto _ : s) n = RunCounting({"fdfind", "--type", "f", "--glob", kGlob, synthetic});
    if (n < 0) s.SkipWithError("fdfind failed");
    s.counters["files"] = static_cast<double>(n);
  }));
  Timed(benchmark::RegisterBenchmark("BM_ReadWindow", [&](benchmark::State& s) {
    for (auto _ : s) {
      auto r = read.Execute({{"path", big}, {"offset", first}, {"limit", 200}}, nullptr);
      if (!r.ok() || r->IsError || r->Metadata.value("nextOffset", int64_t{-1}) != last + 1) {
        s.SkipWithError("read failed");
        return;
      }
    }
  }));
  Timed(benchmark::RegisterBenchmark("BM_SedWindow", [&](benchmark::State& s) {
    int64_t n = 0;
    for (auto _ : s) n = RunCounting({"sed", "-n", fmt::format("{},{}p", first, last), big});
    if (n != 200) s.SkipWithError("sed failed");
  }));

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

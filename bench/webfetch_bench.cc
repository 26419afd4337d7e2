// webfetch on a local server: the markup removal alone on pages of 64 KiB
// and of the 5 MiB cap, and whole fetches of a 1 MiB page through the tool
// (HTTP on 127.0.0.1, the body read under the cap, then stripped).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "corvantix/builtin/web.h"

namespace {

// A page of the given size made of paragraphs, links, a style and scripts.
std::string Page(size_t bytes) {
  std::string out = "<html><head><style>body { margin: 0 }\np { color: #333 }</style></head><body>\n";
  int i = 0;
  while (out.size() < bytes) {
    out += "<div class=\"item\"><h2>Item " + std::to_string(i) + "</h2>\n  <p>Fresh bread &amp; cake, baked <b>daily</b>."
           "  <a href=\"/item/" + std::to_string(i) + "\">more</a></p>   \n\n\n";
    if (i % 20 == 0) out += "<script>window.track && track(" + std::to_string(i) + ");</script>\n";
    ++i;
  }
  return out + "</body></html>";
}

void BM_StripHTML(benchmark::State& state) {
  const std::string page = Page(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvantix::StripHTML(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_StripHTML)->Arg(64 << 10)->Arg(static_cast<int>(corvantix::kWebfetchMaxBytes))->Unit(benchmark::kMillisecond);

void BM_WebfetchLocal(benchmark::State& state) {
  const std::string page = Page(1 << 20);
  base::Router router;
  if (router.Handle("GET /page", [&page](base::Request&, base::Response& res) { res.Bytes(200, "text/html", page); })) {
    std::abort();
  }
  base::HttpServer server(router);
  auto port = server.Start("127.0.0.1", 0);
  if (!port.ok()) {
    std::fprintf(stderr, "serve: %s\n", port.error().message().c_str());
    std::abort();
  }
  corvantix::Tool tool = corvantix::WebfetchTool();
  const base::Json args{{"url", "http://127.0.0.1:" + std::to_string(*port) + "/page"},
                        {"format", state.range(0) == 1 ? "html" : "text"}};
  for (auto _ : state) {
    auto r = tool.Execute(args, nullptr);
    if (!r.ok() || r->IsError) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  server.Stop();
}
// 0: text (stripped), 1: html (raw).
BENCHMARK(BM_WebfetchLocal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

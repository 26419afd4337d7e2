// Feeds any bytes to the router and the request decoding behind it: the
// input is read as a request ("METHOD TARGET" on the first line, header
// lines, a blank line, the body), served by a router with one route of each
// pattern kind, whose form route parses url-encoded and multipart bodies,
// one with a header check and one with its own over-limit answer, first in
// the header phase the engine runs and then in full; and the framing rules
// and host checks the engine applies to the head.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/framing.h"
#include "base/http/http_server.h"
#include "base/http/local_guard.h"
#include "base/strings.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The one place that turns the fuzz input into the server's request type.
// The request line and headers end at "\n" (a "\r" before it is dropped).
std::unique_ptr<base::Request> makeRequest(std::string_view in) {
  auto line = [&in]() {
    size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  size_t sp = first.find(' ');
  std::string method(first.substr(0, sp));
  std::string target = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  base::Headers headers;
  while (!in.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  return std::make_unique<base::Request>(std::move(method), std::move(target), std::move(headers), std::string(in),
                                         "127.0.0.1:40000", base::Background());
}

// Reads everything a handler may read of a request.
void readAll(base::Request& q, base::Response& s) {
  (void)q.PathValue("id");
  (void)q.PathValue("rest");
  (void)q.Cookies();
  (void)q.CookieValue("session");
  (void)q.Host();
  if (base::Error e = q.ParseForm()) {
    s.Error(400, e.message());
    return;
  }
  std::string out = q.FormValue("name") + q.PostFormValue("qty");
  if (const base::FormFile* f = q.File("photo")) out += f->FileName + f->ContentType + std::to_string(f->Data.size());
  for (const auto& [k, v] : q.PostForm().Items) out += k + v;
  for (const auto& [k, f] : q.Files()) out += k + f.FileName;
  (void)q.JsonBody();
  s.Text(200, out);
}

std::unique_ptr<base::Router> makeRouter() {
  auto r = std::make_unique<base::Router>();
  for (const char* p : {"GET /orders/{id}/status", "/health", "GET /{$}", "GET /static/", "GET /files/{rest...}",
                        "POST /form", "PUT /orders/{id}", "DELETE /orders/{id}"}) {
    check(!r->Handle(p, readAll), "a route registers");
  }
  base::RouteOptions small;
  small.BodyLimit = 64;
  check(!r->Handle("POST /small", readAll, small), "a route registers");
  base::RouteOptions guarded;
  guarded.BodyLimit = 128;
  guarded.Check = base::LocalJSONCheck({.HostRefusal = "local only", .BodyLimit = 32});
  guarded.TooLarge = [](base::Request&, base::Response& s) { s.Json(413, base::Json{{"error", "too large"}}); };
  check(!r->Handle("POST /api", readAll, guarded), "a route registers");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<base::Router> router = makeRouter();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<base::Request> owned = makeRequest(in);
  base::Request& req = *owned;

  // The framing verdict is a pure function of the head; a valid host is a
  // valid authority.
  std::string_view first = in.substr(0, in.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const size_t sp = first.find(' ');
  const std::string_view target = sp == std::string_view::npos ? std::string_view("/") : first.substr(sp + 1);
  base::Result<base::BodyFraming> framing = base::CheckFraming(req.Method(), target, req.AllHeaders());
  if (framing.ok()) check(!(framing->Chunked && framing->Length), "never both framings");
  (void)base::ValidHost(req.Host());
  (void)base::LocalHost(req.Host());
  (void)base::TargetAuthority(req.Host());

  // The header phase answers or admits; an admitted request is served in
  // full without its checks running again.
  base::Response head;
  req.SetHeaderPhase(true);
  router->ServeHTTP(req, head);
  req.SetHeaderPhase(false);
  check(req.Admitted() || head.Answered(), "the header phase answers or admits");
  base::Response res;
  router->ServeHTTP(req, res);
  std::vector<std::pair<std::string, std::string>> values;
  int status = 0;
  std::string allow;
  (void)router->Match(req.Method(), req.RawPath(), &values, &status, &allow);
  (void)base::PathUnescape(req.RawPath());

  // A pair escaped with QueryEscape reads back as it was.
  std::string k(in.substr(0, size / 2)), v(in.substr(size / 2));
  base::FormValues back = base::ParseQuery(base::QueryEscape(k) + "=" + base::QueryEscape(v));
  check(back.Items.size() == 1, "one escaped pair is one item");
  check(back.Items[0].first == k && back.Items[0].second == v, "an escaped pair reads back");
  return 0;
}

/*
 * Renders the owner console's pages and provides the routes and the server that deliver them.
 * Routes registered through handleConsoleRoute get the local-only check in front of their handler.
 * A handler then redirects with a feedback line through back, or hands its data to App::page,
 * where renderPage adds the settings-based keys and runs a template whose functions come from
 * pageFuncs. The built-in template set is shared by all requests: it is parsed once, and
 * ConsoleFrameRoutes forces that before serving. Errors in templates or route patterns at start-up
 * end the process through fatal.
 */
#include "shop/console/web.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/embed.h"
#include "base/http/local_guard.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicase.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

VENDARA_DECLARE_EMBEDDED(console_pages);
VENDARA_DECLARE_EMBEDDED(console_style);

namespace shop::console {

using base::Request;
using base::Result;
using base::Response;
using base::TemplateArgs;
using base::TemplateList;
using base::TemplateMap;
using base::TemplateValue;

namespace {

// std::exit runs static destructors but does not unwind the stack, so locals of the callers are
// not destroyed. Callers rely on it never returning and have no fallback after it.
[[noreturn]] void fatal(std::string_view line) {
  base::LogLine(line);
  std::exit(1);
}

}  // namespace

constexpr const char* kConsoleHostRefusal = "the console is served on this computer only";

base::Handler consoleGuard(base::Handler inner) { return base::LocalPageGuard(kConsoleHostRefusal, std::move(inner)); }

// Replaces any Check the caller put in `opts`, so no route registered here can go without the
// local one; the other options, such as Quick, pass through unchanged.
void handleConsoleRoute(base::Router& r, const char* pattern, base::Handler h, base::RouteOptions opts) {
  // The guard runs from the headers, before any of the body is read.
  opts.Check = base::LocalPageCheck(kConsoleHostRefusal);
  if (base::Error e = r.Handle(pattern, std::move(h), opts)) {
    fatal(fmt::format("web: route {}: {}", pattern, e.message()));
  }
}

// ---- helpers ----

std::string plural(int64_t n, std::string_view word) {
  // Just the number 1 is singular: 0 gives "0 products". The plural is a bare added "s", so `word`
  // must be one that forms it that way.
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::string feedbackLine(std::string_view text) {
  if (text.size() <= kMaxFeedback) return std::string(text);
  // Whole characters only: the head ends, and the tail starts, on a
  // character boundary.
  constexpr size_t kSide = kMaxFeedback / 2;
  // With a limit of 1000 each side gets 500 bytes: a 1200-byte ASCII text keeps bytes 0 to 499 and
  // 700 to 1199.
  size_t head = 0, tail = text.size();
  for (size_t i = 0; i < text.size();) {
    size_t n;
    base::DecodeRune(text, i, &n);
    // Moves forward only when the whole character fits: a three-byte character starting at byte
    // 499 would end at 502, so the head stays at 499.
    if (i + n <= kSide) head = i + n;
    // The text is longer than kMaxFeedback here, so the subtraction cannot wrap and the tail
    // cannot start before the head ends. A character that straddles the limit is left out, which
    // makes the tail a little shorter.
    if (i >= text.size() - kSide) {
      tail = i;
      break;
    }
    i += n;
  }
  return std::string(text.substr(0, head)) + "\u2026" + std::string(text.substr(tail));
}

void back(Response& w, const Request& /*r*/, std::string_view path, std::string_view text) {
  // `path` must not have a query of its own, since "?msg=" is appended as it is. Status 303 makes
  // the browser fetch the page with GET, so reloading it does not post the form again. The cut
  // comes before the escaping, so an escape sequence is never split.
  w.Redirect(fmt::format("{}?msg={}", path, base::QueryEscape(feedbackLine(text))), 303);
}

// On true the answer is already written, so the caller must return without writing another.
bool answerBusy(Response& w, const base::Error& e) {
  if (!e.Is(base::ErrServerBusy())) return false;
  w.Error(base::kServerBusyStatus, e.message());
  return true;
}

// The query value only picks between two fixed paths; its text never becomes part of the redirect.
std::string ret(const Request& r) { return r.Query("ret") == "setup" ? "/setup/4" : "/settings"; }

TemplateList navFor(std::string_view sells) {
  auto entry = [](const char* seg, const char* label) { return TemplateValue(TemplateList{seg, label}); };
  TemplateList nav;
  // Any other value, the empty one of a new shop included, gets the product entries. For services
  // the segment stays "products" and just the label changes, so both kinds of shop use the same
  // address.
  if (sells == "services") {
    nav = {entry("orders", "Orders"), entry("calendar", "Calendar"), entry("products", "Services")};
  } else {
    nav = {entry("orders", "Orders"), entry("products", "Products")};
  }
  nav.push_back(entry("chats", "Chats"));
  nav.push_back(entry("users", "Users"));
  nav.push_back(entry("settings", "Settings"));
  return nav;
}

TemplateList setupSteps(std::string_view sells) {
  auto step = [](const char* label, const char* href) {
    return TemplateValue(TemplateMap{{"Label", label}, {"Href", href}});
  };
  const bool services = sells == "services";
  return {step("Shop", ""), services ? step("Services", "/setup/type?picked=1") : step("Products", ""),
          step("Payment", ""), step("Chat channels", "")};
}

// ---- template functions ----

namespace {

Result<TemplateValue> fnMoney(const TemplateArgs& a) {
  // The count is checked first because a[0] may be read only once it is known to exist; the
  // functions below keep the same order.
  if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
  Result<double> x = a[0].ToFloat();
  if (!x.ok()) return x.error();
  return TemplateValue(fmt::format("{:.2f}", *x));
}

std::string titleCase(std::string_view s) {
  if (s.empty()) return {};
  size_t n = 0;
  uint32_t cp = base::DecodeRune(s, 0, &n);
  // DecodeRune reports the byte length of the first character, so a multi-byte letter is replaced
  // whole. The rest is copied unchanged: "in transit" becomes "In transit".
  std::string out;
  base::AppendRune(out, base::ToUpperRune(cp));
  out.append(s.substr(n));
  return out;
}

}  // namespace

base::TemplateFuncs pageFuncs() {
  base::TemplateFuncs f;
  f["money"] = fnMoney;
  f["label"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    Result<std::string> s = a[0].ToText();
    if (!s.ok()) return s.error();
    return TemplateValue(std::string(statusLabel(*s)));
  };
  f["steps"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 0)) return e;
    return TemplateValue(TemplateList{"paid", "packed", "shipped", "delivered"});
  };
  f["split"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    Result<std::string> s = a[0].ToText();
    if (!s.ok()) return s.error();
    TemplateList out;
    for (const std::string& w : base::Fields(*s)) out.emplace_back(w);
    return TemplateValue(std::move(out));
  };
  f["inc"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    Result<int64_t> n = a[0].ToInt();
    if (!n.ok()) return n.error();
    return TemplateValue(*n + 1);
  };
  f["title"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    Result<std::string> s = a[0].ToText();
    if (!s.ok()) return s.error();
    return TemplateValue(titleCase(*s));
  };
  // The argument order matters: the first is read as a whole number and the second as a decimal
  // one, so 3 and 2.5 give 7.5.
  f["mulf"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    Result<int64_t> q = a[0].ToInt();
    if (!q.ok()) return q.error();
    Result<double> x = a[1].ToFloat();
    if (!x.ok()) return x.error();
    return TemplateValue(static_cast<double>(*q) * *x);
  };
  f["plural"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    Result<int64_t> n = a[0].ToInt();
    if (!n.ok()) return n.error();
    Result<std::string> w = a[1].ToText();
    if (!w.ok()) return w.error();
    return TemplateValue(plural(*n, *w));
  };
  f["svcrow"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 6)) return e;
    Result<int64_t> i = a[0].ToInt();
    if (!i.ok()) return i.error();
    Result<int64_t> min = a[2].ToInt();
    if (!min.ok()) return min.error();
    Result<double> price = a[3].ToFloat();
    if (!price.ok()) return price.error();
    // A negative index puts the placeholder "__i__" where the row number would stand: 2 gives "2",
    // -1 gives "__i__". Index, minutes and price are converted above, so a bad number fails here
    // instead of inside the row's template.
    return TemplateValue(TemplateMap{{"I", *i < 0 ? std::string("__i__") : std::to_string(*i)},
                                     {"Name", a[1]},
                                     {"Min", *min},
                                     {"Price", *price},
                                     {"Cur", a[4]},
                                     {"Durs", a[5]}});
  };
  // Packs positional arguments into one map, because a nested template receives a single value.
  f["rng"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 5)) return e;
    return TemplateValue(TemplateMap{{"F", a[0]}, {"T", a[1]}, {"From", a[2]}, {"To", a[3]}, {"Times", a[4]}});
  };
  f["ovrow"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    return TemplateValue(TemplateMap{{"R", a[0]}, {"Times", a[1]}});
  };
  return f;
}

std::string_view styleSheet() { return VENDARA_EMBEDDED(console_style); }
std::string_view pageTemplateText() { return VENDARA_EMBEDDED(console_pages); }

Result<std::shared_ptr<const base::TemplateSet>> parsePageTemplates(std::string_view text) {
  base::TemplateOptions opts;
  opts.mode = base::TemplateMode::kHTML;
  opts.funcs = pageFuncs();
  return base::TemplateSet::Parse("pages", text, std::move(opts));
}

const base::TemplateSet& pageTemplates() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait. It holds the set until the process exits, so the returned reference stays valid.
  static const std::shared_ptr<const base::TemplateSet> set = [] {
    auto parsed = parsePageTemplates(pageTemplateText());
    if (!parsed.ok()) fatal(fmt::format("templates: {}", parsed.error().message()));
    return *parsed;
  }();
  return *set;
}

// ---- rendering ----

void renderPage(const base::TemplateSet& set, Store& s, Response& w, std::string_view name, TemplateMap data) {
  base::DenyFraming(w);  // also for pages served behind other guards (the web chat)
  // One read for the frame's settings.
  std::vector<std::string> v = s.GetEach({"sells", "shop_name", "currency"});
  // A reference into `v`, whose order follows the requested keys. This element must not be moved
  // out like the other two, because it is still read below.
  const std::string& sells = v[0];
  // The common keys overwrite entries of the same name, so a page cannot use them for data of its
  // own.
  data["Page"] = std::string(name);
  data["Shop"] = std::move(v[1]);
  data["Cur"] = std::move(v[2]);
  data["Sells"] = sells;
  data["Nav"] = navFor(sells);
  // Looked up with find, since data["Setup"] would add the key to pages that never set it.
  auto setup = data.find("Setup");
  if (setup != data.end() && setup->second.Truth()) data["Steps"] = setupSteps(sells);

  Result<std::string> out = set.Execute(name, TemplateValue(std::move(data)));
  if (!out.ok()) {
    w.Error(500, out.error().message());
    return;
  }
  w.Bytes(200, "text/html; charset=utf-8", std::move(*out));
}

void App::page(Response& w, std::string_view name, TemplateMap data) const {
  // `Pages` may be absent, but `S` is dereferenced unconditionally and must be set.
  renderPage(Pages ? *Pages : pageTemplates(), *S, w, name, std::move(data));
}

bool App::setupDone() const { return S->Get("setup_done") == "1"; }

TemplateMap App::values(const std::vector<std::string>& keys) const {
  TemplateMap v;
  std::vector<std::string> values = S->GetEach(keys);
  // Pairs keys and values by position, so it depends on GetEach returning one value per key in the
  // order asked.
  for (size_t i = 0; i < keys.size(); i++) v[keys[i]] = std::move(values[i]);
  return v;
}

std::string App::haveText() const {
  Result<std::vector<Product>> ps = S->Sellable();
  // A failed read counts as no products, so the caller cannot tell it from an empty shop.
  size_t n = ps.ok() ? ps->size() : 0;
  if (n == 0) return "";
  return plural(static_cast<int64_t>(n), "product");
}

// ---- the frame's own routes ----

namespace {

// A temporary redirect, because the target changes once the wizard is done and a browser must not
// remember the old one.
void root(const App& a, Request& /*r*/, Response& w) { w.Redirect(a.setupDone() ? "/orders" : "/setup/1", 302); }

void health(const App& /*a*/, Request& /*r*/, Response& w) { w.Text(200, "vendara"); }

void style(const App& /*a*/, Request& /*r*/, Response& w) { w.Bytes(200, "text/css", std::string(styleSheet())); }

}  // namespace

void ConsoleFrameRoutes(base::Router& r, const App& frame) {
  (void)pageTemplates();  // a broken template set stops the program here, before serving
  struct Route {
    const char* pattern;                               // method and path
    void (*handler)(const App&, Request&, Response&);  // what answers it
    bool quick;                                        // answered where it arrives (never blocks)
  };
  // The root route reads a setting from the store and may therefore wait, so it is not quick; the
  // other two answer from memory.
  static const Route kFrame[] = {
      {"GET /{$}", root, false},
      {"GET /health", health, true},
      {"GET /style.css", style, true},
  };
  for (const Route& route : kFrame) {
    auto fn = route.handler;
    // The handler owns a copy of `frame`, whose shared pointers keep the store alive as long as
    // the route exists.
    handleConsoleRoute(r, route.pattern, [frame, fn](Request& q, Response& w) { fn(frame, q, w); },
                       {.Quick = route.quick});
  }
}

// ---- serving ----

std::unique_ptr<base::Threads> serveHTTP(const std::string& address, base::Handler handler,
                                         std::function<void(const base::Error&)> fail, base::ServerOptions server_opts) {
  // `fail` can run on the serving task's thread or, when the task cannot start, on the caller's,
  // so a custom one must cope with both.
  if (!fail) fail = [](const base::Error& e) { fatal(e.message()); };
  std::string host = "127.0.0.1";
  // Stays -1 for a missing or malformed port, which the task reports through `fail` before it
  // binds.
  int port = -1;
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080". The
  // brackets are then removed, and ":8080" keeps the default host.
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    std::string h = address.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (!h.empty()) host = h;
    const std::string p = address.substr(colon + 1);
    char* end = nullptr;
    long v = p.empty() ? -1 : std::strtol(p.c_str(), &end, 10);
    // The whole text must be a number: "80x" stops at the "x" and is refused. A value too large
    // for long is clamped by strtol and then fails the range test.
    if (!p.empty() && end && *end == '\0' && v >= 0 && v <= 65535) port = static_cast<int>(v);
  }
  // Shared, because both the task and its cancel callback use the server after this function has
  // returned.
  auto server = std::make_shared<base::HttpServer>(std::move(handler), server_opts);
  // The server serves until its task is stopped; the task holds it.
  auto task = std::make_unique<base::Threads>("vd-console");
  base::Error started = task->Go([server, host, port, address, fail](const base::Context& ctx) {
    if (port < 0) {
      fail(base::Error::Wrap("web", base::Error::Format("listen tcp {}: bad address", address)));
      return;
    }
    Result<int> bound = server->Bind(host, port);
    if (!bound.ok()) {
      fail(base::Error::Wrap("web", bound.error()));
      return;
    }
    // Stop before Serve makes Serve return at once.
    base::CancelRegistration stop = ctx.OnCancel([server] { server->Stop(); });
    if (base::Error e = server->Serve()) fail(base::Error::Wrap("web", e));
  });
  // The task body never ran in this case, so nothing else reports the error. If `fail` returns,
  // the caller still receives a non-null owner.
  if (started) fail(base::Error::Wrap("web", started));
  return task;
}

}  // namespace shop::console

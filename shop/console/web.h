// The owner console's frame: the `App` record of what the frame and its
// pages render with, the frame's own routes, page rendering with the common
// page data, the redirect-with-feedback convention, and the small helpers
// the pages share.
//
// Pages are server-rendered HTML from one template set built into the
// executable (shop/console/pages/pages.tmpl, parsed once, in HTML mode: every inserted
// value is escaped for its place, so customer texts cannot inject mark-up).
// The style sheet (shop/console/pages/style.css) is served byte for byte.
//
// The console has no log-in: it is meant to be reached only on this
// computer. Every console route therefore refuses
//   - a request whose Host header names another computer (a web page that
//     re-points its own name at 127.0.0.1 must not read or drive the
//     console): 403 "the console is served on this computer only";
//   - a state-changing request (any method but GET, HEAD, OPTIONS) whose
//     Origin names another site, or whose Sec-Fetch-Site is "cross-site"
//     (a form on a foreign page posting here): 403 "forbidden origin".
// Requests without those headers (command-line clients, tests) pass.
// No other site may frame a console page: every answer of consoleGuard,
// every rendered page (the web chat's too) and every answer of the
// program's listeners (shop/app/compose.h `webHandler`) carries "X-Frame-Options: DENY" and "Content-Security-Policy:
// frame-ancestors 'none'".
//
// Adding a console page: write its handlers as free functions in a file of
// its own with a `XxxRoutes(base::Router&, const XxxDeps&)` that registers
// them behind consoleGuard, its template as a {{define}} in a file of its
// own, shop/console/pages/<page>.tmpl (starting with {{template "head" .}}
// and ending with {{template "foot" .}}), any style rules of its own in
// shop/console/pages/<page>.css (the build joins every .tmpl after
// pages.tmpl and every .css after style.css), and call XxxRoutes from the
// composition root (shop/app/compose.cc) at its place in the console's
// route order.
//
// Thread-safety: one `App` serves every request at once; it takes no lock
// of its own (settings are read through the store's single connection on
// each render, the template set is only read). Routes hold copies of the
// records they are given, so nothing needs to outlive the router.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/template/template.h"
#include "base/threads.h"

namespace shop {
class Store;
}  // namespace shop

namespace shop::console {

// Wraps a console handler in the local-only checks described at the top.
base::Handler consoleGuard(base::Handler inner);

// Registers one console route behind consoleGuard. A pattern the router
// refuses is a programming error: it is logged and the program ends.
void handleConsoleRoute(base::Router& r, const char* pattern, base::Handler h, base::RouteOptions opts = {});

// What the frame and the console pages render with; copied into the
// routes that use it.
struct App {
  std::shared_ptr<Store> S;                         // the shop database
  std::shared_ptr<const base::TemplateSet> Pages;   // the page templates; absent: the built-in set

  // Renders the page template `name` with `data` plus the common keys
  // (Page, Shop, Cur, Sells, Nav, and Steps when data["Setup"] is true)
  // into memory, then answers it as "text/html; charset=utf-8"; a failing
  // template answers 500 with the error's text and nothing of the page.
  void page(base::Response& w, std::string_view name, base::TemplateMap data = {}) const;

  // The setting setup_done is exactly "1".
  bool setupDone() const;
  // Each setting key mapped to its stored value ("" when missing): the V
  // map of the settings and wizard pages.
  base::TemplateMap values(const std::vector<std::string>& keys) const;
  // "" when the shop has nothing sellable, else plural(count, "product").
  std::string haveText() const;
};

// Registers the frame's own routes on `r`, each behind consoleGuard:
//   GET /{$}        302 to "/orders" once the wizard is done, else "/setup/1"
//   GET /health     200 "vendara" (the single-instance check reads it)
//   GET /style.css  the built-in style sheet as "text/css"
// Parses the built-in page templates first, so a broken template set stops
// the program before it serves. A route that cannot be registered ends the
// process.
void ConsoleFrameRoutes(base::Router& r, const App& frame);

// Renders `name` of `set` as `page` does, with the common keys read from
// `s` (`page` calls it with its Pages or the built-in set); the answer
// forbids framing, a failing template's 500 too.
void renderPage(const base::TemplateSet& set, Store& s, base::Response& w, std::string_view name,
                base::TemplateMap data);

// The navigation entries for the setting sells: a list of [segment, label].
base::TemplateList navFor(std::string_view sells);
// The four wizard steps for the setting sells: maps {Label, Href}.
base::TemplateList setupSteps(std::string_view sells);

// The most bytes of one feedback line that a redirect carries. The line
// travels in the answer's Location and again in the browser's next request
// line, both bounded by the HTTP engine's header space, so a line that
// quotes a long name or text must be cut, or the change it reports would
// be stored with no answer at all.
inline constexpr size_t kMaxFeedback = 1000;

// `text` as a feedback line a redirect can carry: unchanged up to
// kMaxFeedback bytes; a longer one keeps its first and last
// kMaxFeedback / 2 bytes of whole characters around "…", so the cut falls
// inside what the line quotes and its own words at both ends stay.
std::string feedbackLine(std::string_view text);

// 303 See Other to path + "?msg=" + the text (cut by feedbackLine) as a
// query component (blanks become "+"). Every console form answers this way.
void back(base::Response& w, const base::Request& r, std::string_view path, std::string_view text);

// When `e` is base::ErrServerBusy (a decode found no room), answers as the
// HTTP engine answers a request it has no room for, kServerBusyStatus and
// that text, and is true; else writes nothing and is false.
bool answerBusy(base::Response& w, const base::Error& e);

// "/setup/4" when the query value ret is exactly "setup", else "/settings".
std::string ret(const base::Request& r);

// "1 word" for 1, else "<n> words".
std::string plural(int64_t n, std::string_view word);

// The function map of the page template set (money, label, steps, split,
// inc, title, mulf, plural, svcrow, rng, ovrow).
base::TemplateFuncs pageFuncs();

// Parses a page template set in HTML mode with pageFuncs.
base::Result<std::shared_ptr<const base::TemplateSet>> parsePageTemplates(std::string_view text);

// The built-in page template set, parsed on first use; a parse failure
// logs "templates: <error>" and ends the process with exit code 1.
const base::TemplateSet& pageTemplates();

// The built-in style sheet and template text.
std::string_view styleSheet();
std::string_view pageTemplateText();

// Starts a task that serves `handler` on `address` ("host:port"; an empty
// host serves on 127.0.0.1), until the returned owner of that task is
// stopped or destroyed, which stops the server and joins the task. When
// serving ends with an error, `fail` gets "web: <error>"; the default logs
// it and ends the process with exit code 1. `server` sets the server (its
// BodyLimits: the router inside `handler`, whose limits apply before bodies
// are read).
[[nodiscard]] std::unique_ptr<base::Threads> serveHTTP(const std::string& address, base::Handler handler,
                                                       std::function<void(const base::Error&)> fail = {},
                                                       base::ServerOptions server = {});

}  // namespace shop::console

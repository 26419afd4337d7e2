// The webfetch and websearch tools.
#include "corvantix/builtin/web.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/http/http_client.h"
#include "base/strings.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

namespace {

// The five patterns of StripHTML, compiled once. They match byte-wise
// (Latin-1), so bytes that are no UTF-8 match "." too and a page in another
// encoding loses its markup all the same.
struct StripPatterns {
  // The script and style patterns ignore case and let "." cross line breaks, and their lazy ".*?"
  // stops at the first closing tag, so text between two elements survives:
  // "<script>a</script>B<script>c</script>" leaves "B".
  RE2 script;
  RE2 style;
  RE2 tag;
  RE2 blankEnd;
  RE2 manyBreaks;

  static RE2::Options Opts() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    // Large pages would otherwise push the DFA out to the slower matcher.
    o.set_max_mem(int64_t{64} << 20);
    return o;
  }

  StripPatterns()
      : script("(?is)<script.*?</script>", Opts()),
        style("(?is)<style.*?</style>", Opts()),
        tag("<[^>]+>", Opts()),
        blankEnd("[ \t]+\n", Opts()),
        manyBreaks("\n{3,}", Opts()) {}
};

// The static is built on the first call, under the language's own guard against two threads doing
// it at once; later calls only return the reference.
const StripPatterns& Patterns() {
  static const StripPatterns p;
  return p;
}

}  // namespace

void CompileStripPatterns() { (void)Patterns(); }

namespace {

// Seconds from the model as a duration that cannot overflow a deadline.
std::chrono::milliseconds TimeoutOf(const base::Json& args) {
  auto [secs, ok] = argNumber(args, "timeout");
  if (!ok) return std::chrono::seconds(30);
  // Fractions of a millisecond are cut off: 1.2345 seconds gives 1234.
  double ms = std::trunc(secs * 1000.0);
  // Ten years: a deadline that far off still fits the clock's nanoseconds.
  constexpr double kMax = 10 * 365 * 86400e3;
  // Written as a negated "<" so that NaN, which fails every comparison, is caught together with
  // infinity and huge values; casting any of them to int64_t unchecked would be undefined.
  if (!(ms < kMax)) ms = kMax;
  if (ms < 0) ms = 0;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// Other 3xx answers, such as 300 and 304, are not followed; Webfetch reports them as a plain HTTP
// status error.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next hop of a redirect answer: its resolved Location with the
// current hop's credentials left behind when the host changes; an error
// result when the hop may not be taken.
base::Result<std::string> NextHop(const std::string& current, const base::HttpStream& st) {
  std::string next = st.RedirectURL();
  // A relative Location that gets here unresolved, such as "/next", has no scheme and is refused
  // by the check below.
  if (next.empty()) next = st.Headers().Get("Location");
  if (!WebfetchAllowed(next)) {
    return base::Error::New(
        fmt::format("redirect to {} refused: only http and https URLs are fetched", base::Quote(next)));
  }
  // The comparison covers the port too, so a move from a.example to a.example:8080 counts as
  // another host.
  if (SplitURL(next).hostPort != SplitURL(current).hostPort) next = WithoutUserinfo(next);
  return next;
}

// The body, at most kWebfetchMaxBytes; the transfer ends once past that.
base::Result<std::string> ReadCapped(base::HttpStream& st) {
  std::string body;
  std::vector<char> buf(64 << 10);
  for (;;) {
    base::Result<size_t> n = st.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return body;
    // Checked before the append, so the buffer never grows past the cap: a body of exactly 5242880
    // bytes passes, one byte more fails the call and no partial body is returned.
    if (body.size() + *n > kWebfetchMaxBytes) {
      st.Close();
      return base::Error::New(fmt::format("response body is over the {} byte limit", kWebfetchMaxBytes));
    }
    body.append(buf.data(), *n);
  }
}

ToolResult Webfetch(base::HttpClient& http, const base::Json& args, const ToolContext* tc) {
  auto [url, ok] = ArgString(args, "url");
  if (!ok || url.empty()) return BErr("webfetch: url is required");
  auto [fmtArg, hasFmt] = ArgString(args, "format");
  // An unknown format is no error; it falls back to markdown.
  std::string format = hasFmt && (fmtArg == "text" || fmtArg == "html") ? fmtArg : "markdown";
  if (!WebfetchAllowed(url)) {
    return BErr(fmt::format("webfetch: only http and https URLs are fetched, not {}", base::Quote(url)));
  }
  // Made once, before the loop, so all hops and the body read share one deadline and a redirect
  // does not restart the clock.
  auto [ctx, cancel] = base::WithTimeout(tc != nullptr ? tc->Ctx : base::Background(), TimeoutOf(args));
  // Runs the cancel function on every way out, early error returns included. It is declared before
  // the loop's streams, so each stream is destroyed before the cancel runs.
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } release{cancel};

  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    base::HttpRequest req;
    req.Method = "GET";
    req.URL = hop;
    base::Result<std::unique_ptr<base::HttpStream>> st = http.Open(ctx, req);
    if (!st.ok()) return BErr("webfetch: " + st.error().message());
    int status = (*st)->Status();
    if (IsRedirect(status) && (*st)->Headers().Has("Location")) {
      // The counter holds the redirects already followed, so with a limit of 10 up to eleven
      // requests go out and the eleventh redirect answer ends the call.
      if (redirects == kWebfetchMaxRedirects) {
        return BErr(fmt::format("webfetch: stopped after {} redirects", kWebfetchMaxRedirects));
      }
      base::Result<std::string> next = NextHop(hop, **st);
      if (!next.ok()) return BErr("webfetch: " + next.error().message());
      hop = std::move(*next);
      continue;
    }
    // A redirect status without a Location header ends here too, as for example "HTTP 302". The
    // body of a failed answer is not read.
    if (status < 200 || status > 299) return BErr(fmt::format("HTTP {}", status), base::Json{{"status", status}});
    base::Result<std::string> body = ReadCapped(**st);
    if (!body.ok()) return BErr("webfetch: " + body.error().message());
    // Only html keeps the raw body; text and markdown both go through StripHTML and differ just in
    // the format reported back.
    std::string text = format == "html" ? std::move(*body) : StripHTML(*body);
    return BOk(std::move(text), base::Json{{"status", status}, {"format", format}});
  }
}

ToolResult WebSearch(const WebSearchFunc& search, const base::Json& args, const ToolContext* tc) {
  auto [query, ok] = ArgString(args, "query");
  // Trimming serves this test only; the search function gets the query as it was given.
  if (!ok || base::TrimSpace(query).empty()) return BErr("websearch: query is required");
  int limit = 5;
  auto [n, hasN] = argNumber(args, "limit");
  // A fraction is cut (3.7 gives 3), a value below 1 or NaN keeps the default of 5, and the cap is
  // applied before the cast so that the number fits an int.
  if (hasN && n >= 1) limit = n >= 1e6 ? 1000000 : static_cast<int>(n);
  base::Result<std::vector<WebSearchResult>> hits = search(tc != nullptr ? tc->Ctx : base::Background(), query, limit);
  if (!hits.ok()) return BErr("websearch: " + hits.error().message());
  std::vector<WebSearchResult> kept = std::move(*hits);
  // The search function may return more hits than asked for; cutting here keeps the text, the list
  // and the count in step.
  if (kept.size() > static_cast<size_t>(limit)) kept.resize(static_cast<size_t>(limit));
  if (kept.empty()) return BOk("No results.", base::Json{{"count", 0}});
  std::string text;
  base::Json list = base::Json::array();
  for (size_t i = 0; i < kept.size(); ++i) {
    const WebSearchResult& r = kept[i];
    if (i > 0) text += "\n\n";
    text += fmt::format("{}. {}\n   {}", i + 1, r.Title, r.URL);
    // An empty snippet adds no line to the text, but the list entry still carries it as an empty
    // string.
    if (!r.Snippet.empty()) text += "\n   " + r.Snippet;
    list.push_back(base::Json{{"title", r.Title}, {"url", r.URL}, {"snippet", r.Snippet}});
  }
  return BOk(std::move(text), base::Json{{"count", kept.size()}, {"results", std::move(list)}});
}

}  // namespace

std::string StripHTML(std::string_view html) {
  const StripPatterns& p = Patterns();
  std::string s(html);
  // Script and style must go before the general tag pattern, which would remove only their tags
  // and leave the code inside as page text.
  RE2::GlobalReplace(&s, p.script, "");
  RE2::GlobalReplace(&s, p.style, "");
  RE2::GlobalReplace(&s, p.tag, "");
  // Must come before the break pattern, since blanks on otherwise empty lines hide a run of
  // breaks: "a\n \n \nb" becomes "a\n\n\nb" here and "a\n\nb" in the next step.
  RE2::GlobalReplace(&s, p.blankEnd, "\n");
  RE2::GlobalReplace(&s, p.manyBreaks, "\n\n");
  return std::string(base::TrimSpace(s));
}

URLParts SplitURL(std::string_view url) {
  URLParts out;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return out;
  // The first colon may belong to a path or query instead; a character no scheme can hold, as the
  // "/" in "a/b:c", leaves all parts empty.
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return out;
  }
  out.scheme = base::ToLowerAscii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // A URL without an authority, such as "mailto:x", keeps its scheme but has no host, so
  // WebfetchAllowed refuses it.
  if (!rest.starts_with("//")) return out;
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last "@" ends the userinfo, so "u@x@host" yields the host "host" and not "x@host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    out.userinfoAt = start;
    authority.remove_prefix(at + 1);
  }
  out.hostPort = base::ToLowerAscii(authority);
  return out;
}

bool WebfetchAllowed(std::string_view url) {
  URLParts p = SplitURL(url);
  return (p.scheme == "http" || p.scheme == "https") && !p.hostPort.empty();
}

std::string WithoutUserinfo(std::string_view url) {
  URLParts p = SplitURL(url);
  if (p.userinfo.empty()) return std::string(url);
  return std::string(url.substr(0, p.userinfoAt)) + std::string(url.substr(p.userinfoAt + p.userinfo.size() + 1));
}

Tool WebfetchTool() {
  // One client per tool set; it follows no redirects, so every hop is checked here.
  auto http = std::make_shared<base::HttpClient>(base::HttpClientOptions{.FollowRedirects = false});
  base::Json format = Prop("string", "Response format (default markdown)");
  // Keep these names in step with the format test in Webfetch, which silently treats a name it
  // does not know as markdown.
  format["enum"] = {"text", "markdown", "html"};
  base::Json schema = ObjectSchema(
      {{"url", Prop("string", "URL to fetch")}, {"format", format}, {"timeout", Prop("number", "Timeout in seconds (default 30)")}},
      {"url"});
  // The handler holds its own reference to the client, which therefore lives as long as any copy
  // of the handler.
  return BuiltinRecord("webfetch", "HTTP GET a URL and return its body as text, markdown, or html.", std::move(schema),
                       [http](const base::Json& args, const ToolContext* tc) { return Webfetch(*http, args, tc); });
}

Tool WebSearchTool(WebSearchFunc search) {
  base::Json schema = ObjectSchema(
      {{"query", Prop("string", "The search query")}, {"limit", Prop("number", "Maximum number of results (default 5)")}},
      {"query"});
  return BuiltinRecord("websearch", "Search the web. Returns numbered results with title, URL and snippet.",
                       std::move(schema), [search = std::move(search)](const base::Json& args, const ToolContext* tc) {
                         return WebSearch(search, args, tc);
                       });
}

}  // namespace corvantix::builtin

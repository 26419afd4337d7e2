// The console frame over a real listener on 127.0.0.1 and a real client:
// the frame's routes, page rendering, feedback redirects and the local-only
// checks; plus the helpers and template functions.
#include "shop/console/web.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "shop/app/compose.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/thread_names.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using base::TemplateList;
using base::TemplateMap;
using base::TemplateValue;
using ::testing::HasSubstr;
using ::testing::Not;

// Serves the frame's own routes plus two test routes that play the part of a page module: one form
// that answers through back, and one page that shows the message it receives. Together they cover
// the round trip of a feedback line.
class WebTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.path();
    auto s = OpenTestStore((dir_ / "vendara.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    app_.S = *s;
    router_ = std::make_shared<base::Router>();
    ConsoleFrameRoutes(*router_, app_);
    // Test-only routes in the way page modules add theirs.
    ASSERT_FALSE(router_->Handle("POST /test/form", consoleGuard([](base::Request& r, base::Response& w) {
                   // Echoes the posted text as the feedback line, so a test chooses what goes
                   // through the redirect.
                   back(w, r, "/test/page", r.FormValue("text"));
                 })));
    // Renders the head alone with the query's msg as Msg. The handler uses this fixture's app_,
    // and TearDown stops the server before the members go.
    ASSERT_FALSE(router_->Handle("GET /test/page", consoleGuard([this](base::Request& r, base::Response& w) {
                   app_.page(w, "head", TemplateMap{{"Msg", r.Query("msg")}});
                 })));
    httptest::ServeLocal(*router_, &server_, &base_);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Like a browser that stops at the first answer: redirects are returned, not followed. A
  // transport failure is recorded, and the caller then gets a default response.
  base::HttpResponse Do(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = "") {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = std::move(method);
    req.URL = base_ + path;
    for (auto& [k, v] : headers) req.Headers.Add(k, v);
    req.Body = std::move(body);
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }

  std::filesystem::path dir_;
  App app_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

TEST_F(WebTest, RootRedirectFollowsSetupDone) {
  struct Case {
    const char* value;  // nullptr: setting absent
    const char* want;
  };
  // The absent case has to come first, since the loop stores values and does not remove them
  // again. Only the exact text "1" counts as done: "true" and " 1" with its leading space both
  // still lead to the setup.
  const Case cases[] = {{nullptr, "/setup/1"}, {"", "/setup/1"}, {"true", "/setup/1"},
                        {"0", "/setup/1"},     {" 1", "/setup/1"}, {"1", "/orders"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<absent>");
    if (c.value) {
      ASSERT_FALSE(app_.S->Set("setup_done", c.value));
    }
    base::HttpResponse r = Do("GET", "/");
    EXPECT_EQ(r.Status, 302);
    EXPECT_EQ(r.Headers.Get("Location"), c.want);
  }
  // "/{$}" is the root alone.
  EXPECT_EQ(Do("GET", "/x").Status, 404);
}

TEST_F(WebTest, HealthStyleAndUnknownPaths) {
  base::HttpResponse h = Do("GET", "/health");
  EXPECT_EQ(h.Status, 200);
  EXPECT_EQ(h.Body, "vendara");

  base::HttpResponse css = Do("GET", "/style.css");
  EXPECT_EQ(css.Status, 200);
  EXPECT_EQ(css.Headers.Get("Content-Type"), "text/css");
  EXPECT_EQ(css.Body, std::string(styleSheet()));
  EXPECT_THAT(css.Body, HasSubstr("prefers-color-scheme: dark"));

  base::HttpResponse none = Do("GET", "/no/such/page");
  EXPECT_EQ(none.Status, 404);
  EXPECT_EQ(none.Body, "404 page not found\n");

  // A known path with the wrong method is told apart from an unknown path: 405 here, 404 above.
  base::HttpResponse post = Do("POST", "/health");
  EXPECT_EQ(post.Status, 405);
}

TEST_F(WebTest, FormAnswersSeeOtherWithFeedbackThatThePageShowsEscaped) {
  base::HttpResponse r = Do("POST", "/test/form", {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "text=" + base::QueryEscape("Read 3 products and 2 questions."));
  EXPECT_EQ(r.Status, 303);
  // The spaces come back as plus signs and the final dot stays as it is, so the Location is
  // compared in its encoded form.
  EXPECT_EQ(r.Headers.Get("Location"), "/test/page?msg=Read+3+products+and+2+questions.");

  // A customer's name with mark-up in a feedback line and as the shop name.
  ASSERT_FALSE(app_.S->Set("shop_name", "Tom & <i>Jerry</i>"));
  base::HttpResponse page =
      Do("GET", "/test/page?msg=" + base::QueryEscape("Sent to <script>alert(1)</script> \"Asha\""));
  EXPECT_EQ(page.Status, 200);
  EXPECT_EQ(page.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.Body, HasSubstr("<div class=\"msg\" role=\"status\">Sent to &lt;script&gt;alert(1)&lt;/script&gt; "
                                   "&#34;Asha&#34;</div>"));
  EXPECT_THAT(page.Body, HasSubstr("<title>Vendara AI - Tom &amp; &lt;i&gt;Jerry&lt;/i&gt;</title>"));
  // This holds for the whole body, so the head template itself may not contain a bare script tag
  // either.
  EXPECT_THAT(page.Body, Not(HasSubstr("<script>")));
  EXPECT_THAT(page.Body, Not(HasSubstr("<i>Jerry")));
}

TEST_F(WebTest, ForeignHostIsRefusedOnEveryMethod) {
  // The names include one that merely begins with "localhost" and an address from the local
  // network. The comparison takes case into account, so LOCALHOST is refused too.
  const char* hosts[] = {"evil.example", "evil.example:2007", "192.168.1.20:2007", "localhost.evil.example",
                         "LOCALHOST"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    base::HttpResponse g = Do("GET", "/health", {{"Host", host}});
    EXPECT_EQ(g.Status, 403);
    EXPECT_EQ(g.Body, "the console is served on this computer only\n");
    // The same post with a local Host would give a 303, so the 403 comes from the Host check and
    // not from the form.
    base::HttpResponse p = Do("POST", "/test/form", {{"Host", host}});
    EXPECT_EQ(p.Status, 403);
  }
  const char* local[] = {"localhost", "localhost:2007", "127.0.0.1:9", "[::1]:2007", "[::1]"};
  for (const char* host : local) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Do("GET", "/health", {{"Host", host}}).Body, "vendara");
  }
}

TEST_F(WebTest, CrossSitePostsAreRefusedSameSiteAndHeaderlessPass) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  };
  // Either header is enough to refuse a post: a local Origin does not make up for a Sec-Fetch-Site
  // of cross-site. The literal Origin "null" counts as foreign. A local Origin passes on any port,
  // and a 303 means that the request reached the form handler.
  const Case cases[] = {
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://localhost.evil.example:2007"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://192.168.1.20:2007"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://localhost:2007"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Origin", "http://localhost:2007"}}, 303},
      {{{"Origin", "http://127.0.0.1:2007"}, {"Sec-Fetch-Site", "same-origin"}}, 303},
      {{{"Origin", "http://[::1]:2007"}}, 303},
      {{{"Sec-Fetch-Site", "none"}}, 303},
      {{}, 303},  // curl and tests send neither
  };
  for (const Case& c : cases) {
    // The content type is added to a copy, so the trace below prints only the headers that make up
    // the case.
    auto headers = c.headers;
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    base::HttpResponse r = Do("POST", "/test/form", headers, "text=ok");
    std::string trace;
    for (auto& [k, v] : c.headers) trace += k + ": " + v + "; ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(r.Status, c.want);
    if (c.want == 403) {
      EXPECT_EQ(r.Body, "forbidden origin\n");
    }
  }
  // A page read from a foreign page's link is no state change: it passes.
  EXPECT_EQ(Do("GET", "/health", {{"Origin", "https://evil.example"}}).Body, "vendara");
}

TEST(Helpers, PluralRetAndBack) {
  // Only exactly 1 takes the singular, so 0 and -1 both get the plural ending.
  EXPECT_EQ(plural(1, "row"), "1 row");
  EXPECT_EQ(plural(0, "row"), "0 rows");
  EXPECT_EQ(plural(2, "question"), "2 questions");
  EXPECT_EQ(plural(-1, "day"), "-1 days");

  base::Router router;
  // Written by the handler on a server thread through a reference, and read here only after the
  // client has its answer.
  std::string got;
  ASSERT_FALSE(router.Handle("GET /r", [&](base::Request& r, base::Response&) { got = ret(r); }));
  ASSERT_FALSE(router.Handle("POST /b", [](base::Request& r, base::Response& w) {
    back(w, r, "/products", "Saved. 100% & done?");
  }));
  base::HttpServer server(router);
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  struct Case {
    const char* query;
    const char* want;
  };
  // The query value picks between two fixed paths and is not itself used as a target. Only the
  // exact lower-case "setup" leads to /setup/4, anything else falls back to /settings, and of
  // repeated values the first one counts.
  const Case cases[] = {{"?ret=setup", "/setup/4"}, {"?ret=Setup", "/settings"}, {"?ret=", "/settings"},
                        {"", "/settings"},          {"?ret=setup&ret=x", "/setup/4"}};
  for (const Case& c : cases) {
    base::HttpRequest req;
    req.URL = base + "/r" + c.query;
    ASSERT_TRUE(client.Do(base::Background(), req).ok());
    EXPECT_EQ(got, c.want) << c.query;
  }
  base::HttpRequest post;
  post.Method = "POST";
  post.URL = base + "/b";
  auto res = client.Do(base::Background(), post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Status, 303);
  // The percent sign, the ampersand and the question mark are encoded, so the text cannot end the
  // msg value early or be decoded wrongly.
  EXPECT_EQ(res->Headers.Get("Location"), "/products?msg=Saved.+100%25+%26+done%3F");
  server.Stop();
}

// A feedback line over the redirect's budget keeps both its ends and loses
// the middle, where a long quoted text sits, and never half a character.
TEST(Helpers, FeedbackLinesAreCutInTheMiddleAtWholeCharacters) {
  const std::string e = "\xc3\xa9";  // é, 2 bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  const std::string ell = "\xe2\x80\xa6";  // …
  // The expected texts follow from two halves of kMaxFeedback / 2, which is 500 bytes. With the
  // long name, "Booked " takes 7 bytes of the head and leaves 493 for the name, while " at 10:00."
  // takes 10 of the tail and leaves 490. With accents the head ends at 7 + 2 * 246 = 499 bytes,
  // because the byte left over would hold half a letter.
  struct Case {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"short", "Saved.", "Saved."},
      {"at the limit", std::string(kMaxFeedback, 'a'), std::string(kMaxFeedback, 'a')},
      {"one byte over", std::string(kMaxFeedback + 1, 'a'),
       std::string(kMaxFeedback / 2, 'a') + ell + std::string(kMaxFeedback / 2, 'a')},
      {"a long name inside",
       "Booked " + std::string(100000, 'n') + " at 10:00.",
       "Booked " + std::string(kMaxFeedback / 2 - 7, 'n') + ell + std::string(kMaxFeedback / 2 - 10, 'n') +
           " at 10:00."},
      // 2-byte letters: "Booked " (7) leaves 493 bytes of the head, 246
      // whole letters; the tail's 500 bytes are 245 letters and " at 10:00.".
      {"accents", "Booked " + times(e, 50000) + " at 10:00.",
       "Booked " + times(e, 246) + ell + times(e, 245) + " at 10:00."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = feedbackLine(c.text);
    // The sizes show how far off a wrong cut is, where the strings themselves are too long to
    // compare by eye.
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_EQ(got, c.want);
    // The ellipsis is not counted in the limit. A text one byte over, 1001 bytes, therefore comes
    // out as 500 + 3 + 500 = 1003.
    EXPECT_LE(got.size(), kMaxFeedback + ell.size());
  }
}

// Parses the text as a set of its own and runs its top level, which goes by the name "pages". A
// parse or run failure is recorded and gives an empty string, so the caller's comparison normally
// fails as well.
std::string RunPage(std::string_view text, const TemplateValue& data) {
  auto set = parsePageTemplates(text);
  EXPECT_TRUE(set.ok()) << set.error().message();
  if (!set.ok()) return "";
  auto out = (*set)->Execute("pages", data);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : "";
}

TEST(PageFuncs, Values) {
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Some results are easy to miss: money rounds 0.005 up to 0.01, an unknown label gives an empty
  // text, and split treats runs of spaces and tabs as one separator. title raises a first letter
  // of more than one byte, as in élan. svcrow turns the index -1 into the placeholder "__i__",
  // while 0 and 7 stay numbers.
  const Case cases[] = {
      {"{{money 3}}", "3.00"},
      {"{{money 12.5}}", "12.50"},
      {"{{money 0.005}}", "0.01"},
      {"{{label \"awaiting_payment\"}}|{{label \"cart\"}}|{{label \"cancelled\"}}", "Waiting for payment|In cart|Cancelled"},
      {"[{{label \"lost\"}}]", "[]"},
      {"{{range steps}}{{.}} {{end}}", "paid packed shipped delivered "},
      {"{{range split \"  a  b\tc \"}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{inc 0}} {{inc 41}}", "1 42"},
      {"{{title \"products\"}} {{title \"\"}}|{{title \"élan\"}}", "Products |Élan"},
      {"{{mulf 3 2.5}}", "7.5"},
      {"{{plural 1 \"row\"}}, {{plural 3 \"question\"}}", "1 row, 3 questions"},
      {"{{with svcrow -1 \"Cut\" 30 12.5 \"INR\" .D}}{{.I}}/{{.Name}}/{{.Min}}/{{.Price}}/{{.Cur}}/{{len .Durs}}{{end}}",
       "__i__/Cut/30/12.5/INR/2"},
      {"{{(svcrow 0 \"Cut\" 30 12.5 \"INR\" .D).I}} {{(svcrow 7 \"Cut\" 30 12.5 \"INR\" .D).I}}", "0 7"},
      {"{{with rng \"f\" \"t\" \"09:00\" \"17:00\" .D}}{{.F}} {{.T}} {{.From}} {{.To}} {{len .Times}}{{end}}",
       "f t 09:00 17:00 2"},
      {"{{with ovrow \"row\" .D}}{{.R}} {{len .Times}}{{end}}", "row 2"},
  };
  // The two entries are what the "len" results of 2 count. In the "with" cases .D is read from
  // this map before the dot moves to the new row.
  TemplateValue data(TemplateMap{{"D", TemplateList{15, 30}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(RunPage(c.tmpl, data), c.want);
  }
  // A wrong argument fails the rendering instead of guessing.
  auto set = parsePageTemplates("{{money \"x\"}}");
  // The text itself is well formed, so parsing succeeds. The wrong argument type shows up only
  // when the template runs.
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE((*set)->Execute("pages", {}).ok());
}

TEST(Frame, BuiltInTemplatesParseAndDefineTheFrame) {
  const base::TemplateSet& set = pageTemplates();
  for (const char* name : {"head", "foot", "steps", "sells"}) EXPECT_TRUE(set.Defines(name)) << name;
  // Both the action and the define are left open. The parser has to report this as an error value.
  EXPECT_FALSE(parsePageTemplates("{{define \"head\"}}{{.X}").ok());
}

// Renders `name` of the built-in set with the common keys from a store.
class FrameTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    path_ = tmp_.path() / "frame_test.db";
    auto s = OpenTestStore(path_.string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
  }
  // Lets go of the store while its folder still exists.
  void TearDown() override { s_.reset(); }
  // Renders without a server or routes: the Response is filled in memory, so neither the guard nor
  // the router has a part in it. The status is handed back only to callers that ask for it.
  std::string Render(const base::TemplateSet& set, std::string_view name, TemplateMap data, int* status = nullptr) {
    base::Response w;
    renderPage(set, *s_, w, name, std::move(data));
    if (status) *status = w.Status();
    return w.BodyText();
  }
  std::filesystem::path path_;
  std::shared_ptr<Store> s_;
};

TEST_F(FrameTest, NavigationFollowsWhatTheShopSells) {
  // The caller passes no shop data. The title and the navigation checked below come from what
  // renderPage adds from the store, and a new store calls itself "My Shop".
  std::string products = Render(pageTemplates(), "head", {{}});
  EXPECT_THAT(products, HasSubstr("<nav><a href=\"/orders\">Orders</a><a href=\"/products\">Products</a>"
                                  "<a href=\"/chats\">Chats</a><a href=\"/users\">Users</a>"
                                  "<a href=\"/settings\">Settings</a></nav>"));
  EXPECT_THAT(products, Not(HasSubstr("Calendar")));
  EXPECT_THAT(products, HasSubstr("<title>Vendara AI - My Shop</title>"));
  EXPECT_THAT(products, HasSubstr("<link rel=\"stylesheet\" href=\"/style.css\">"));
  EXPECT_THAT(products, Not(HasSubstr("http-equiv=\"refresh\"")));
  EXPECT_THAT(products, Not(HasSubstr("class=\"msg\"")));

  // Selling services adds the Calendar entry and renames Products, but the renamed entry keeps its
  // address /products.
  ASSERT_FALSE(s_->Set("sells", "services"));
  std::string services = Render(pageTemplates(), "head", {{}});
  EXPECT_THAT(services, HasSubstr("<a href=\"/orders\">Orders</a><a href=\"/calendar\">Calendar</a>"
                                  "<a href=\"/products\">Services</a><a href=\"/chats\">Chats</a>"));
}

TEST_F(FrameTest, CurrentEntryRefreshAndSetupHideNavigation) {
  // Adds two templates to the full built-in text, so they can call the real head, steps and foot.
  // The probe prints the currency that renderPage supplies, and the wizard stands in for a setup
  // page.
  auto set = parsePageTemplates(std::string(pageTemplateText()) +
                                "{{define \"curprobe\"}}<p>{{.Cur}}</p>{{end}}"
                                "{{define \"wizard\"}}{{template \"head\" .}}{{template \"steps\" .}}{{template \"foot\" .}}{{end}}");
  ASSERT_TRUE(set.ok()) << set.error().message();
  // Nothing in the data says which navigation entry is current, so the mark on Orders follows from
  // the name of the template being rendered.
  std::string orders = Render(**set, "orders", {{"Refresh", true}});
  EXPECT_THAT(orders, HasSubstr("<a href=\"/orders\" class=\"current\" aria-current=\"page\">Orders</a>"));
  // The whole page reloads only without scripts; the blocks that follow a
  // state refresh themselves.
  EXPECT_THAT(orders, HasSubstr("<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"));
  EXPECT_THAT(Render(**set, "curprobe", {}), HasSubstr("<p>INR</p>"));
  EXPECT_THAT(orders, HasSubstr("<a class=\"startover\" href=\"/settings#start-over\">Start over</a>"));
  EXPECT_THAT(orders, HasSubstr("Not affiliated with, endorsed by, or sponsored by WhatsApp, Meta or Telegram."));

  ASSERT_FALSE(s_->Set("sells", "services"));
  // Setup takes away both the navigation and the link to start over. Step picks the entry marked
  // as current.
  std::string wizard = Render(**set, "wizard", {{"Setup", true}, {"Step", 1}});
  EXPECT_THAT(wizard, Not(HasSubstr("<nav>")));
  EXPECT_THAT(wizard, Not(HasSubstr("Start over")));
  // From step 1 a services shop can go on to step 2 through a link with picked=1, while steps 3
  // and 4 are plain text. The list is compared as one string, so an extra link anywhere in it
  // would fail.
  EXPECT_THAT(wizard, HasSubstr("<ol class=\"steps\"><li><span class=\"current\">1. Shop</span></li>"
                                "<li><a href=\"/setup/type?picked=1\">2. Services</a></li>"
                                "<li><span>3. Payment</span></li><li><span>4. Chat channels</span></li></ol>"));
  // On its own step the services step is no link; a products shop's step 2 never is.
  std::string step2 = Render(**set, "wizard", {{"Setup", true}, {"Step", 2}});
  EXPECT_THAT(step2, HasSubstr("<li><span class=\"current\">2. Services</span></li>"));
  // The store is switched back between two renders, and the second has to follow it at once, with
  // the other label and without the link.
  ASSERT_FALSE(s_->Set("sells", "products"));
  std::string prod = Render(**set, "wizard", {{"Setup", true}, {"Step", 1}});
  EXPECT_THAT(prod, HasSubstr("<li><span>2. Products</span></li>"));
}

TEST_F(FrameTest, SellsCardsCheckTheStoredChoice) {
  struct Case {
    TemplateValue v;
    const char* checked;  // nullptr: none
  };
  // An empty choice and a value that is not a map at all both fall back to products, as on a first
  // visit. An unknown word such as "other" is not replaced by the default and leaves both cards
  // unchecked.
  const Case cases[] = {
      {TemplateValue(TemplateMap{{"sells", "services"}}), "services"},
      {TemplateValue(TemplateMap{{"sells", "products"}}), "products"},
      {TemplateValue(TemplateMap{{"sells", ""}}), "products"},
      {TemplateValue(), "products"},
      {TemplateValue(TemplateMap{{"sells", "other"}}), nullptr},
  };
  for (const Case& c : cases) {
    std::string out = Render(pageTemplates(), "sells", {{"V", c.v}});
    EXPECT_THAT(out, HasSubstr("<legend>What do you sell?</legend>"));
    EXPECT_THAT(out, HasSubstr("<b>Products</b>\n<small>Things you sell and deliver</small>"));
    EXPECT_THAT(out, HasSubstr("<b>Services</b>\n<small>Appointments people book</small>"));
    // Looks at both inputs in each case, so a page with both cards checked fails as surely as one
    // with the wrong card checked.
    for (const char* word : {"products", "services"}) {
      std::string input = std::string("value=\"") + word + "\" checked>";
      bool want = c.checked && std::string(c.checked) == word;
      EXPECT_EQ(out.find(input) != std::string::npos, want) << word << " in " << out;
    }
  }
}

TEST_F(FrameTest, FailingTemplateAnswers500WithoutPartialPage) {
  // The head comes first and renders without trouble, and the failure follows at index 5 of a list
  // with one entry. By then there is output, so a body without the html tag shows that nothing is
  // sent until the whole template has succeeded.
  auto set = parsePageTemplates(std::string(pageTemplateText()) +
                                "{{define \"broken\"}}{{template \"head\" .}}<p>{{index .L 5}}</p>{{end}}");
  ASSERT_TRUE(set.ok()) << set.error().message();
  int status = 0;
  std::string body = Render(**set, "broken", {{"L", TemplateList{1}}}, &status);
  EXPECT_EQ(status, 500);
  EXPECT_THAT(body, HasSubstr("index out of range"));
  EXPECT_THAT(body, Not(HasSubstr("<html")));
  // An unknown page name fails the same way.
  body = Render(pageTemplates(), "nope", {}, &status);
  EXPECT_EQ(status, 500);
  // The error text for an unknown name contains no markup whatsoever, not even an opening bracket.
  EXPECT_THAT(body, Not(HasSubstr("<")));
}

TEST_F(FrameTest, ValuesAndHaveText) {
  App app;
  app.S = s_;
  // Each key asked for gets an entry, so an unknown one yields an empty text and still counts
  // towards the size of 3.
  TemplateMap v = app.values({"shop_name", "currency", "no_such_key"});
  EXPECT_EQ(v["shop_name"].text(), "My Shop");
  EXPECT_EQ(v["currency"].text(), "INR");
  EXPECT_EQ(v["no_such_key"].text(), "");
  EXPECT_EQ(v.size(), 3u);

  EXPECT_EQ(app.haveText(), "");
  Product p;
  p.Name = "Honey";
  p.SKU = "HON";
  p.Price = 5;
  ASSERT_FALSE(s_->UpsertProduct(p));
  EXPECT_EQ(app.haveText(), "1 product");
  // Reuses the same struct with its SKU unchanged. The new name alone makes it a second product,
  // and Honey and Oats are the 2 counted below.
  p.Name = "Oats";
  ASSERT_FALSE(s_->UpsertProduct(p));
  Product svc;
  svc.Name = "Haircut";
  svc.Kind = "service";
  svc.Minutes = 30;
  ASSERT_FALSE(s_->UpsertProduct(svc));
  EXPECT_EQ(app.haveText(), "2 products");  // services are not sold by a products shop
  ASSERT_FALSE(s_->Set("sells", "services"));
  // Now only the haircut counts. The word stays "product" even in a shop that sells services.
  EXPECT_EQ(app.haveText(), "1 product");
}

TEST(ServeHTTP, ServesAndReportsAListenFailure) {
  base::Router router;
  ASSERT_FALSE(router.Handle("GET /ping", [](base::Request&, base::Response& w) { w.Text(200, "pong"); }));
  // Hold a port so the second listener fails.
  base::HttpServer holder(router);
  auto port = holder.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());

  // The failure is reported from another thread. The message is written before the count goes
  // down, so it can be read after the wait. Both are declared before the task, and so they outlive
  // the callback that refers to them.
  std::latch failed(1);
  std::string message;
  auto served = serveHTTP("127.0.0.1:" + std::to_string(*port), [](base::Request&, base::Response&) {},
                          [&](const base::Error& e) {
                            message = e.message();
                            failed.count_down();
                          });
  failed.wait();
  EXPECT_THAT(message, ::testing::StartsWith("web: listen tcp 127.0.0.1:"));

  std::latch bad(1);
  std::string badMsg;
  // An address without a port cannot be listened on at all, and this too arrives through the
  // callback. Only the common prefix is checked, as the rest of the text differs from a listen
  // failure.
  auto servedBad = serveHTTP("no-port", [](base::Request&, base::Response&) {}, [&](const base::Error& e) {
    badMsg = e.message();
    bad.count_down();
  });
  bad.wait();
  EXPECT_THAT(badMsg, ::testing::StartsWith("web: "));
  holder.Stop();
}

TEST(ServeHTTP, StoppingTheTaskStopsTheServerAndJoinsIt) {
  // Picks a free port, then serves on it.
  base::HttpServer probe([](base::Request&, base::Response&) {});
  auto free = probe.Bind("127.0.0.1", 0);
  ASSERT_TRUE(free.ok());
  // Gives the port back, so that serveHTTP can bind the same number.
  probe.Stop();
  const int port = *free;
  // Atomic because the callback that raises it runs on another thread than the test.
  std::atomic<int> failures{0};
  auto served = serveHTTP(
      "127.0.0.1:" + std::to_string(port), [](base::Request&, base::Response& w) { w.Text(200, "pong"); },
      [&](const base::Error&) { failures++; });
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1, 0);
  std::string body;
  // serveHTTP may return before the listener is up, so the request is repeated up to 200 times
  // with 10 ms between failed tries.
  for (int i = 0; i < 200 && body.empty(); i++) {
    if (auto r = cli.Get("/ping")) {
      body = r->body;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(body, "pong");
  // The task and the server's workers, which take its name.
  EXPECT_GE(testing_threads::threadsNamed("vd-console"), 1);

  // Dropping the handle has to stop the server and join its threads before it returns, because the
  // next line counts them without waiting.
  served.reset();
  EXPECT_EQ(testing_threads::threadsNamed("vd-console"), 0);
  EXPECT_EQ(failures.load(), 0);  // a stop is not a failure
  // A new client, so the result cannot come from a connection kept open since the first request.
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(1, 0);
  EXPECT_FALSE(after.Get("/ping"));  // nothing listens any more
}

// No other site may frame the console: the program's whole route table,
// served as the program serves it (through webHandler, on serveHTTP as
// the terminal chat does; `serve` uses the same handler) and as the tests'
// bare servers do, answers every kind of page with both framing headers.
TEST(ConsoleFraming, EveryAnswerForbidsFraming) {
  // The process ID keeps test programs that run at the same time in separate folders, and the
  // removal clears what an earlier process with the same ID may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("web_test_framing_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = OpenTestStore((dir / "vendara.db").string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The full route table on a real store. The requests below get by with the three members left
  // null.
  std::shared_ptr<base::Router> router = app::webRoutes({*s, nullptr, nullptr, nullptr, dir.string()});

  base::HttpServer probe([](base::Request&, base::Response&) {});
  auto free = probe.Bind("127.0.0.1", 0);
  ASSERT_TRUE(free.ok());
  probe.Stop();
  auto served = serveHTTP("127.0.0.1:" + std::to_string(*free), app::webHandler(router));
  std::unique_ptr<base::HttpServer> bare;
  std::string bareURL;
  // The same router without webHandler around it, so a header missing from only one of the two
  // servers shows where it should have been added.
  httptest::ServeLocal(*router, &bare, &bareURL);

  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    bool routerOwn;  // answered by the router itself, which only the program's handler wraps
  };
  // Each case that the router does not answer itself runs on both servers over one store, so ann
  // is posted twice. The second post finds the name taken and still answers 303, as feedback goes
  // through the redirect either way.
  const Case cases[] = {
      {"root redirect", "GET", "/", {}, "", 302, false},
      {"users page", "GET", "/users", {}, "", 200, false},
      {"web chat page", "GET", "/webchat", {}, "", 200, false},
      {"style sheet", "GET", "/style.css", {}, "", 200, false},
      {"form post redirect", "POST", "/users/web", {{"Content-Type", form}}, "username=ann&password=pw", 303, false},
      {"form post refused", "POST", "/users/web",
       {{"Content-Type", form}, {"Origin", "https://evil.example"}}, "username=bob&password=pw", 403, false},
      {"foreign host", "GET", "/users", {{"Host", "evil.example:2007"}}, "", 403, false},
      {"unknown page", "GET", "/no/such/page", {}, "", 404, true},
      {"wrong method", "POST", "/health", {}, "", 405, true},
  };
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
  auto call = [&](const std::string& url, const Case& c) {
    base::HttpRequest req;
    req.Method = c.method;
    req.URL = url + c.path;
    for (auto& [k, v] : c.headers) req.Headers.Add(k, v);
    req.Body = c.body;
    // The program's listener may still be coming up.
    for (int i = 0;; i++) {
      auto res = client.Do(base::Background(), req);
      // Only a failed connection or exchange is tried again. An error status such as 403 is a
      // result and returns at once. After 200 repeats the last failure is handed back for the
      // caller to report.
      if (res.ok() || i == 200) return res;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  for (const Case& c : cases) {
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(*free), bareURL}) {
      const bool program = url != bareURL;
      // The router's own 404 and 405 do not pass through the page handlers, so on the bare server
      // there is nothing to add the headers to them.
      if (!program && c.routerOwn) continue;
      SCOPED_TRACE(std::string(c.name) + (program ? " (program)" : " (bare server)"));
      auto res = call(url, c);
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->Status, c.status);
      // Checked on refusals, redirects and error pages as well as on normal pages, because the
      // headers must not depend on the status.
      EXPECT_EQ(res->Headers.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(res->Headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    }
  }
  EXPECT_TRUE(channels::WebUsers(**s).ok());
  // The one row is ann, and the count covers the posts to both servers.
  EXPECT_EQ(channels::WebUsers(**s)->size(), 1u) << "the refused post added nobody";
  // Both servers stop before the folder is removed, so no request can still be using it.
  served.reset();
  bare->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace shop::console

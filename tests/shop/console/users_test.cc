// The users page and its forms over a real listener on 127.0.0.1 and a real
// client: the lists, escaping, feedback redirects, the block list, and a
// test customer added by the real `vendara webuser add`.
#include "shop/console/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "shop/console/web.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own store and a server that carries the users routes alone. Tests seed and
// inspect rows directly through app_.S while the requests go over HTTP, so both sides see the same
// data.
class UsersPage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenTestStore(dir_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    app_.S = *s;
    router_ = std::make_shared<base::Router>();
    UsersRoutes(*router_, app_);
    httptest::ServeLocal(*router_, &server_, &base_);
  }
  // A failed store open ends SetUp before the server exists, and gtest still runs TearDown then,
  // hence the null check.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Sends one request on a client of its own. Redirects are not followed, so a caller sees the 303
  // and its Location. A transport failure is recorded without ending the test, and the default
  // response returned then has nothing in it for the caller to match.
  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(10), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    for (auto& [k, v] : headers) req.Headers.Set(k, v);
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }

  // Posts a form and returns the feedback line of its redirect, after
  // checking it is a 303 to the users page.
  std::string Post(const std::string& path, const std::string& form = "") {
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    std::string loc = r.Headers.Get("Location");
    const std::string prefix = "/users?msg=";
    EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc;
    // The check above does not stop the function, so a Location of another shape has to leave here
    // before it is parsed.
    if (loc.rfind(prefix, 0) != 0) return "";
    // For example "/users?msg=no+web+user+7" is cut after the question mark to
    // "msg=no+web+user+7", which decodes to "no web user 7".
    return base::ParseQuery(loc.substr(loc.find('?') + 1)).Get("msg");
  }

  // The page the browser lands on after the redirect of a form.
  std::string Follow(const std::string& path, const std::string& form = "") {
    base::HttpResponse r = Do("POST", path, form);
    // Do puts base_ in front, so this works because the redirect's Location is a path and not a
    // full URL.
    base::HttpResponse page = Do("GET", r.Headers.Get("Location"));
    EXPECT_EQ(page.Status, 200);
    return page.Body;
  }

  // Seeds a customer row straight in the store and returns its ID, the number that the page's
  // block and unblock actions carry. The result is 0 if the row could not be made.
  int64_t customer(const std::string& key, const std::string& name, const std::string& channel) {
    auto c = app_.S->Customer(key, name, key);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return 0;
    app_.S->SetCustomerChannel(c->ID, channel, "acct");
    return c->ID;
  }

  // Declared first and so destroyed last: the store and the server are released before the
  // folder's destructor runs.
  vendara_test::TempDir dir_;
  App app_;
  // Declared before server_, which is started on a reference to it, so the router is still there
  // when the server is destroyed.
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

TEST_F(UsersPage, EmptyPageHasItsSectionsAndForms) {
  base::HttpResponse r = Do("GET", "/users");
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string& b = r.Body;
  // Each entry is matched as raw HTML, so the order of attributes, the quotes and the wording in
  // the template all count. A harmless reordering in the page has to be repeated here.
  for (const char* want : {
           "<h1>Users</h1>", "Test customers (web chat)", "<a href=\"/webchat\">/webchat</a>",
           "No test customers yet.", "Add a test customer", "action=\"/users/web\"",
           "name=\"username\" placeholder=\"username\" required",
           "type=\"password\" name=\"password\" placeholder=\"password\" required",
           "name=\"display_name\" placeholder=\"display name\"", ">Add</button>",
           "For testing only: use made-up names and passwords.", "<h2>Customers</h2>",
           "Everyone who wrote to the shop, on every channel. A blocked customer gets no reply at all; their "
           "past orders stay on the Orders page.",
           "<th>Customer</th><th>Name</th><th>Channel</th><th class=\"num\">Orders</th>", "No customers yet.",
           "aria-current=\"page\">Users</a>"}) {
    EXPECT_THAT(b, HasSubstr(want));
  }
  EXPECT_THAT(b, Not(HasSubstr("class=\"msg\""))) << "no feedback line without msg";
}

TEST_F(UsersPage, ListsTestCustomersAndCustomersWithMarkupEscaped) {
  // bob goes in before alice, so the name order checked further down cannot come from the order of
  // insertion. The calls return an error value that tests false on success.
  ASSERT_FALSE(channels::AddWebUser(*app_.S, "bob", "pw", ""));
  ASSERT_FALSE(channels::AddWebUser(*app_.S, "alice", "pw", "<i>Alice</i>"));
  auto users = channels::WebUsers(*app_.S);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);

  // The plain customer is created first and the marked one second, so a newest-first list has to
  // show them the other way round.
  int64_t plain = customer("+31600000001", "Ravi", "whatsapp");
  int64_t marked = customer("tg:42", "<script>alert(1)</script>", "telegram");
  ASSERT_FALSE(app_.S->SetBlocked("tg:42", true));
  // One confirmed order and one open cart: only the order counts.
  auto cart = app_.S->EnsureCart(plain);
  ASSERT_TRUE(cart.ok() && cart->has_value());
  // Sets the status by SQL, past the store's own order handling. The row stops being a cart, so
  // the next EnsureCart has to open a new one.
  ASSERT_TRUE(shop::StorePeer::DB(*app_.S).Exec("UPDATE orders SET status='paid' WHERE id=?", (*cart)->ID).ok());
  auto cart2 = app_.S->EnsureCart(plain);
  ASSERT_TRUE(cart2.ok() && cart2->has_value());
  // Proves that the customer now has two rows in orders, without which the count of 1 checked
  // below would say nothing about carts being left out.
  ASSERT_NE((*cart2)->ID, (*cart)->ID);

  std::string b = Do("GET", "/users").Body;
  // Test customers by user name, each with its delete form.
  for (const WebUser& u : *users) {
    EXPECT_THAT(b, HasSubstr("<b>" + u.Username + "</b>"));
    EXPECT_THAT(b, HasSubstr("added " + u.Created));
    EXPECT_THAT(b, HasSubstr("action=\"/users/web/" + std::to_string(u.ID) + "/delete\""));
  }
  // A missing string would give npos and could make this comparison pass or fail by accident, but
  // the loop above has already required both names.
  EXPECT_LT(b.find("<b>alice</b>"), b.find("<b>bob</b>"));
  EXPECT_THAT(b, HasSubstr("<b>bob</b> <span>bob</span>")) << "an empty display name shows the user name";
  EXPECT_THAT(b, HasSubstr("&lt;i&gt;Alice&lt;/i&gt;"));
  EXPECT_THAT(b, Not(HasSubstr("<i>Alice</i>")));
  EXPECT_THAT(b, Not(HasSubstr("No test customers yet.")));

  // Customers newest first; the blocked one with its marker and unblock form.
  EXPECT_THAT(b, HasSubstr("<td>&#43;31600000001</td><td>Ravi</td><td>whatsapp</td><td class=\"num\">1</td>"));
  EXPECT_THAT(b, HasSubstr("<td>tg:42</td><td>&lt;script&gt;alert(1)&lt;/script&gt;</td><td>telegram</td>"
                           "<td class=\"num\">0</td>"));
  EXPECT_THAT(b, Not(HasSubstr("<script>alert(1)")));
  // The plus sign is searched in its escaped form, since that is how the page writes the phone
  // number.
  EXPECT_LT(b.find("tg:42"), b.find("&#43;31600000001"));
  EXPECT_THAT(b, HasSubstr("blocked</span> <form method=\"post\" action=\"/users/" + std::to_string(marked) +
                           "/unblock\"><button class=\"ghost\" type=\"submit\">Unblock</button>"));
  EXPECT_THAT(b, HasSubstr("action=\"/users/" + std::to_string(plain) + "/block\""));
  // Each row offers only the action that changes its state: no unblock for the plain customer, and
  // no block for the blocked one in the next check.
  EXPECT_THAT(b, Not(HasSubstr("/users/" + std::to_string(plain) + "/unblock")));
  EXPECT_THAT(b, Not(HasSubstr("/users/" + std::to_string(marked) + "/block\"")));
  EXPECT_THAT(b, Not(HasSubstr("No customers yet.")));
}

TEST_F(UsersPage, AddAndDeleteFormsAnswerWithTheirFeedback) {
  struct Case {
    const char* name;
    std::string form;
    std::string want;
  };
  // One byte more than the 72 that bcrypt accepts.
  const std::string longPw(73, 'p');
  // The cases run in order on one store: "taken" needs the carol that "added" left behind. There
  // "+carol+" decodes to the name with a space on either side, and the bare "carol" checked after
  // the loop shows that these are trimmed. The space inside "da+ve" is refused instead.
  const Case adds[] = {
      {"added", "username=+carol+&password=secret&display_name=Carol+C", kWebUserAdded},
      {"taken", "username=carol&password=other", "Not added: username carol already exists"},
      {"empty password", "username=dave&password=", "Not added: password is empty"},
      {"bad name", "username=da+ve&password=x",
       "Not added: username: letters, digits, dot, dash or underscore, up to 40"},
      {"over bcrypt's 72 bytes", "username=erin&password=" + longPw,
       "Not added: bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : adds) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Post("/users/web", c.form), c.want);
  }
  auto users = channels::WebUsers(*app_.S);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u) << "only the good form added anybody";
  EXPECT_EQ((*users)[0].Username, "carol");
  EXPECT_EQ((*users)[0].DisplayName, "Carol C");
  const std::string id = std::to_string((*users)[0].ID);

  // The same delete is posted twice. The first removes the row, and the second finds nothing and
  // names the key it was given, still as a 303 with a feedback line.
  EXPECT_EQ(Post("/users/web/" + id + "/delete"), kWebUserDeleted);
  // A second window deleting the same test customer.
  EXPECT_EQ(Post("/users/web/" + id + "/delete"), "no web user " + id);
  ASSERT_FALSE(channels::AddWebUser(*app_.S, "frank", "pw", ""));
  EXPECT_EQ(Post("/users/web/frank/delete"), kWebUserDeleted) << "a user name works as the key too";
  EXPECT_TRUE(channels::WebUsers(*app_.S)->empty());
}

TEST_F(UsersPage, BlockAndUnblockAreIdempotentAndSilenceTheCustomer) {
  int64_t id = customer("+31600000002", "Mina", "whatsapp");
  const std::string path = "/users/" + std::to_string(id);
  struct Step {
    std::string route;
    std::string want;
    bool blocked;
  };
  // The steps build on each other, and blocked is the state expected after each one. The last two
  // name customers that do not exist, so the block set just before them has to stay. In a path the
  // plus sign stands for itself, unlike in a form body.
  const Step steps[] = {
      {path + "/unblock", kUnblockedLine, false},  // unblocking an unblocked customer
      {path + "/block", kBlockedLine, true},
      {path + "/block", kBlockedLine, true},  // twice
      {"/users/+31600000002/unblock", kUnblockedLine, false},  // by phone key
      {"/users/+31600000002/block", kBlockedLine, true},
      {"/users/+31699999999/block", "no customer +31699999999", true},
      {"/users/999/unblock", "no customer 999", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.route);
    EXPECT_EQ(Post(s.route), s.want);
    // Asked by phone key in each step, so a block made through the numeric ID and one made through
    // the phone key must reach the same customer.
    EXPECT_EQ(app_.S->isBlocked("+31600000002"), s.blocked);
  }
}

TEST_F(UsersPage, WebChatCustomerRowOutlivesItsTestCustomer) {
  ASSERT_FALSE(channels::AddWebUser(*app_.S, "alice", "pw", "Alice"));
  // The page lists two separate records here: the login "alice" and the customer "web:alice".
  // Deleting the first must leave the second and its place in the table alone.
  customer("web:alice", "Alice", "web");
  std::string before = Do("GET", "/users").Body;
  EXPECT_THAT(before, HasSubstr("<td>web:alice</td><td>Alice</td><td>web</td>"));

  std::string after = Follow("/users/web/alice/delete");
  EXPECT_THAT(after, HasSubstr("Test customer deleted."));
  EXPECT_THAT(after, HasSubstr("No test customers yet."));
  EXPECT_THAT(after, HasSubstr("<td>web:alice</td><td>Alice</td><td>web</td>"));
}

TEST_F(UsersPage, FeedbackWithSpacesAndPunctuationArrivesIntact) {
  // A taken name with punctuation in it comes back byte for byte.
  ASSERT_FALSE(channels::AddWebUser(*app_.S, "a.b-c_d", "pw", ""));
  // The password decodes to x&y=?+ and is sent encoded, because a bare ampersand would end the
  // field.
  std::string page = Follow("/users/web", "username=a.b-c_d&password=x%26y%3D%3F%2B");
  EXPECT_THAT(page, HasSubstr("<div class=\"msg\" role=\"status\">Not added: username a.b-c_d already exists</div>"));
  // Escaping of the feedback line itself: & and + and ? survive the query.
  base::HttpResponse r = Do("GET", "/users?msg=" + base::QueryEscape("Blocked: 1 & 2 + 3? <ok>"));
  EXPECT_THAT(r.Body, HasSubstr("Blocked: 1 &amp; 2 &#43; 3? &lt;ok&gt;"));
  // The %20 becomes a space before the lookup, and the space then has to survive the trip through
  // the redirect's query.
  EXPECT_EQ(Post("/users/web/nobody%20here/delete"), "no web user nobody here");
}

TEST_F(UsersPage, FormsRefuseAForeignOrigin) {
  // The store has no customer 1, and that alone would give a 303 with a "no customer" line. The
  // 403 therefore shows that the origin is checked before the handler's work.
  base::HttpResponse r = Do("POST", "/users/1/block", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Body, "forbidden origin\n");
  base::HttpResponse page = Do("GET", "/users", "", {{"Host", "evil.example"}});
  EXPECT_EQ(page.Status, 403);
}

TEST_F(UsersPage, TestCustomerAddedByTheProgramShowsOnThePage) {
  // A separate process writes to the same database file while this test's store has it open, and
  // the page has to show the row without being restarted.
  vendara_test::Vendara v({"webuser", "add", "--db", dir_.str("vendara.db"), "zoe", "pw1", "--name", "Zoe Q"}, {},
                          dir_.str());
  ASSERT_TRUE(v.proc) << v.startError;
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  EXPECT_EQ(v.Out(), "added zoe\n");
  std::string b = Do("GET", "/users").Body;
  EXPECT_THAT(b, HasSubstr("<b>zoe</b> <span>Zoe Q</span>"));
  // The password hash written by the other process must also be accepted by the login check in
  // this one.
  EXPECT_TRUE(channels::WebLogin(*app_.S, "zoe", "pw1").ok());
}

}  // namespace
}  // namespace shop::console

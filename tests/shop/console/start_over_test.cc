// Start over through the real router on a real store in a temporary data
// folder: the confirmation, the backup (a database that opens, the shop
// file's bytes), clearing and resetting with their effects on the next
// order, orders.csv and the workbook (read back by openpyxl), the bot's
// lock against a message arriving meanwhile, and failed steps that change
// nothing.
#include "shop/console/start_over.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "shop/app/compose.h"
#include "shop/bot/bot.h"
#include "shop/channels/channel.h"
#include "shop/channels/telegram.h"
#include "shop/channels/webchat_store.h"
#include "shop/channels/whatsapp.h"
#include "shop/console/web.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/files.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vendara_test::eventually;

// A brain that always fails: every message the fast path does not answer
// is handed over, after it was logged.
class failingBrain : public shop::Brain {
 public:
  std::pair<corvantix::RunResult, base::Error> Run(const base::Context&, const std::string&,
                                                   const corvantix::Toolkit*) override {
    return {corvantix::RunResult{}, base::Error::New("no model")};
  }
};

// The table calls confirmOK directly, with no store or server. Surrounding blanks are dropped
// first; then CLEAR must match exactly, while the shop name matches in any letter case. So "clear"
// is refused for the shop Demo but accepted for a shop named Clear, where the name rule lets it
// through.
TEST(ConfirmOK, ShopNameOrUpperCaseClear) {
  struct Case {
    const char* confirm;  // what the owner typed
    const char* shop;     // the shop's name
    bool ok;              // accepted
  };
  const Case cases[] = {
      {"CLEAR", "Demo", true},
      {"  CLEAR\t", "Demo", true},
      {"clear", "Demo", false},
      {"Clear", "Demo", false},
      {"clear", "Clear", true},  // the shop is called clear
      {"  dEMO shop ", "Demo Shop", true},
      {"demo", "Demo Shop", false},
      {"ÉCOLE", "école", true},  // case folding beyond ASCII
      {"", "", false},
      {"  ", "  ", false},  // an empty shop name matches nothing but CLEAR
      {"CLEAR", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    // Both strings are printed in quotes, so a failing case that differs only in blanks can still
    // be told apart.
    EXPECT_EQ(confirmOK(c.confirm, c.shop), c.ok) << "'" << c.confirm << "' for shop '" << c.shop << "'";
  }
}

// Fixture with a store, a bot, a shop file and a hook counter, all tied together in deps_. A test
// either calls Serve and posts forms, or passes deps_ straight to ClearTestData or ResetShop.
// Changes to deps_ must be made before Serve if the routes are to use them.
class StartOverTest : public ::testing::Test {
 protected:
  // Only the database exists after this: products.xlsx is not written until Fill. Env, Now and Hub
  // stay at their defaults in deps_, for single tests to replace.
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore(dir_ + "/vendara.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    ASSERT_FALSE(s_->Set("shop_name", "Demo Shop"));
    ASSERT_FALSE(s_->Set("port", "2007"));
    bot_ = std::make_shared<shop::Bot>();
    bot_->S = s_;
    bot_->M = std::make_shared<failingBrain>();
    file_ = std::make_shared<ShopFile>(s_, dir_ + "/products.xlsx");
    app::setAfterOrder(s_, file_, dir_);
    deps_.Frame.S = s_;
    deps_.Bot = bot_;
    deps_.File = file_;
    deps_.Dir = dir_;
    deps_.OnClear = std::make_shared<ClearHooks>();
    // The hook can run on a server thread or on a thread the test started while the test body
    // reads the number, which is why hooks_ is atomic.
    deps_.OnClear->push_back([this] { hooks_++; });
  }
  // Tests that call ClearTestData or ResetShop directly have no server, hence the null check.
  // Where there is one, it stops while the router, store and bot its handlers use are still alive.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Serves the frame's and the start-over routes with the current deps.
  void Serve() {
    if (server_) server_->Stop();  // a second call serves the deps as they are now
    server_.reset();
    // The old server is gone by now, so the router it was started on can be replaced. An empty
    // router also keeps the same routes from being registered twice.
    router_ = std::make_shared<base::Router>();
    ConsoleFrameRoutes(*router_, deps_.Frame);
    StartOverRoutes(*router_, deps_);
    httptest::ServeLocal(*router_, &server_, &base_);
  }

  // Needs base_, so Serve has to come first. Redirects are not followed because the tests check
  // the 303 and its Location themselves. A request that gets no answer records a failure and
  // returns an empty response, and the test goes on.
  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "") {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(20), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }

  // Posts the form; the redirect's path and its feedback line.
  std::pair<std::string, std::string> Post(const std::string& path, const std::string& form) {
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << r.Body;
    const std::string loc = r.Headers.Get("Location");
    const size_t q = loc.find("?msg=");
    if (q == std::string::npos) return {loc, ""};
    // For "/orders?msg=Done", q is 7: the first part is "/orders", and the query is parsed from
    // the character after the question mark, "msg=Done", which also undoes its URL escaping.
    return {loc.substr(0, q), base::ParseQuery(loc.substr(q + 1)).Get("msg")};
  }

  // The table name is joined into the SQL as it is, so pass plain table names only. A failed query
  // gives -1, which no expected count can equal.
  int64_t count(const std::string& table) {
    auto n = shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(n.ok()) << table;
    return n.value_or(-1);
  }

  // A shop with a catalogue, a slot, a confirmed order with its invoice and
  // receipt images, chats, a hand-off, a blocked time, and a web chat test
  // user with messages.
  void Fill() {
    // Fill puts a new ShopFile into deps_ and points the after-order hook at it, so tests that
    // clear or reset filled data through the routes call Fill before Serve.
    ASSERT_FALSE(s_->Set("sent_today", "7"));  // a guard counter: kept by clearing
    file_ = std::make_shared<ShopFile>(s_, dir_ + "/products.xlsx");
    ASSERT_FALSE(file_->PutRows({Product{0, "HNY", "Honey", "", "", 250, 10, "product", 0}}));
    deps_.File = file_;
    app::setAfterOrder(s_, file_, dir_);
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 5, 0)").ok());
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO faq(question, answer) VALUES ('open?', 'yes')").ok()) << "faq";
    // The product and the slot have to be in place by now, because order() picks the first product
    // and a slot from the store.
    order("+911", 2);
    s_->Log("+911", "in", "hello", "", "");
    s_->Handoff("+911", "help me", "asked for a person");
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO blocks(at) VALUES ('2026-01-01 10:00')").ok());
    ASSERT_FALSE(channels::AddWebUser(*s_, "tester", "secret123", "Tess"));
    ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("INSERT INTO web_messages(username, ts, direction, text) VALUES ('tester', ?, 'in', 'hi')",
                            shop::Stamp(s_->Now()))
                    .ok());
    // One placeholder per folder shows which folders go: clearing removes invoices and receipts
    // but keeps images and uploads, while a reset removes all four.
    for (const char* sub : {"invoices", "receipts", "images", "uploads"}) {
      ASSERT_FALSE(base::Env::Default()->MkdirAll(dir_ + "/" + sub));
      ASSERT_FALSE(base::Env::Default()->WriteFile(dir_ + "/" + sub + "/x.png", "png"));
    }
  }

  // Confirms an order of `qty` honey for customer `key` in slot 1; its id.
  int64_t order(const std::string& key, int64_t qty) {
    // The checks here are EXPECT and not ASSERT because the method returns a value, and gtest's
    // ASSERT macros only work in functions returning void.
    auto c = s_->Customer(key, "Asha", key + "@c.us");
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE(s_->SetAddress(c->ID, "12 MG Road"));
    auto o = s_->EnsureCart(c->ID);
    EXPECT_TRUE(o.ok() && *o);
    auto products = s_->Products();
    EXPECT_TRUE(products.ok() && !products->empty());
    EXPECT_FALSE(s_->AddItem((*o)->ID, products->front(), qty));
    auto slot = shop::StorePeer::DB(*s_).QueryInt("SELECT id FROM slots LIMIT 1");
    EXPECT_TRUE(slot.ok());
    EXPECT_FALSE(s_->SetSlot((*o)->ID, *slot));
    // The order from EnsureCart was read before the item and the slot were set, so it is loaded
    // again to give Confirm its present state.
    auto loaded = s_->Order((*o)->ID);
    EXPECT_TRUE(loaded.ok() && *loaded);
    auto inv = s_->Confirm(**loaded);
    EXPECT_TRUE(inv.ok()) << inv.error().message();
    return (*o)->ID;
  }

  // The folders under backups/.
  std::vector<std::string> backups() {
    // A backups folder that was never created reads as an empty list, so tests can check that
    // nothing was written without telling the two cases apart.
    auto names = base::Env::Default()->ListDir(dir_ + "/backups");
    return names.ok() ? *names : std::vector<std::string>{};
  }

  // Declared first and so destroyed last: the folder outlives the store, the shop file and the
  // server that use files in it.
  vendara_test::TempDir tmp_{"vendara_so_"};
  std::string dir_;
  std::shared_ptr<Store> s_;
  std::shared_ptr<shop::Bot> bot_;
  std::shared_ptr<ShopFile> file_;
  StartOverDeps deps_;
  std::atomic<int> hooks_{0};
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

TEST_F(StartOverTest, PagesShowTheirKindAndUnknownKindsAre404) {
  Serve();
  base::HttpResponse clear = Do("GET", "/start-over/clear?msg=" + base::QueryEscape("</script><b>x</b>"));
  ASSERT_EQ(clear.Status, 200);
  EXPECT_THAT(clear.Body, HasSubstr("<h1>Clear test data</h1>"));
  EXPECT_THAT(clear.Body, HasSubstr("Order numbers start again at 1042."));
  EXPECT_THAT(clear.Body, HasSubstr("Kept: products and services, photos, settings, payment details, WhatsApp and Telegram."));
  EXPECT_THAT(clear.Body, HasSubstr("A backup is written to <code class=\"path\">" + dir_ + "/backups</code> first."));
  EXPECT_THAT(clear.Body, HasSubstr("Type the shop name (Demo Shop) or CLEAR to confirm"));
  EXPECT_THAT(clear.Body, HasSubstr("action=\"/start-over/clear\""));
  EXPECT_THAT(clear.Body, HasSubstr(">Clear test data</button>"));
  EXPECT_THAT(clear.Body, HasSubstr("href=\"/settings\""));
  // The choice to disconnect belongs to the reset page alone; the checks below expect it there.
  EXPECT_THAT(clear.Body, Not(HasSubstr("name=\"disconnect\"")));
  // The feedback line is escaped, never mark-up.
  EXPECT_THAT(clear.Body, HasSubstr("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;"));
  EXPECT_THAT(clear.Body, Not(HasSubstr("</script><b>")));

  base::HttpResponse reset = Do("GET", "/start-over/reset");
  ASSERT_EQ(reset.Status, 200);
  EXPECT_THAT(reset.Body, HasSubstr("<h1>Delete this shop and start a new one</h1>"));
  EXPECT_THAT(reset.Body, HasSubstr("Then you set up a new shop from step 1."));
  EXPECT_THAT(reset.Body, HasSubstr("name=\"disconnect\" value=\"on\""));
  EXPECT_THAT(reset.Body, HasSubstr("Also disconnect WhatsApp and Telegram"));
  EXPECT_THAT(reset.Body, HasSubstr(">Delete this shop</button>"));

  Fill();
  // The form carries a valid confirmation, so the 404 can only come from the unknown kind. The
  // order from Fill and the missing backup then show that nothing was started.
  for (const char* method : {"GET", "POST"}) {
    base::HttpResponse other = Do(method, "/start-over/other", "confirm=CLEAR");
    EXPECT_EQ(other.Status, 404) << method;
    EXPECT_EQ(other.Body, "404 page not found\n");
  }
  EXPECT_EQ(count("orders"), 1);
  EXPECT_TRUE(backups().empty());
}

TEST_F(StartOverTest, ShopNameWithHtmlIsEscapedInTheLabel) {
  ASSERT_FALSE(s_->Set("shop_name", "<img src=x onerror=alert(1)>"));
  Serve();
  base::HttpResponse page = Do("GET", "/start-over/reset");
  ASSERT_EQ(page.Status, 200);
  // The name is stored raw and escaped when the page is written. One check wants the escaped form
  // and the next rules out the raw tag, since a page could hold both.
  EXPECT_THAT(page.Body, HasSubstr("Type the shop name (&lt;img src=x onerror=alert(1)&gt;) or CLEAR"));
  EXPECT_THAT(page.Body, Not(HasSubstr("<img src=x")));
}

TEST_F(StartOverTest, UnconfirmedChangesNothing) {
  Fill();
  Serve();
  // The shop is called Demo Shop, so these are CLEAR in the wrong case, an empty field, part of
  // the name, no field at all, and CLEAR with a letter too many. Each one must lead back to its
  // own page.
  for (const char* form : {"confirm=clear", "confirm=", "confirm=Demo", "", "confirm=CLEARX"}) {
    auto [to, msg] = Post("/start-over/clear", form);
    EXPECT_EQ(to, "/start-over/clear") << form;
    EXPECT_EQ(msg, kStartOverNotConfirmed) << form;
    auto [rto, rmsg] = Post("/start-over/reset", form);
    EXPECT_EQ(rto, "/start-over/reset") << form;
    EXPECT_EQ(rmsg, kStartOverNotConfirmed) << form;
  }
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(count("customers"), 1);
  EXPECT_EQ(count("products"), 1);
  EXPECT_EQ(hooks_, 0);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/invoices/x.png")->exists);
}

TEST_F(StartOverTest, ClearBacksUpThenClearsAndTheNextOrderIs1042) {
  Fill();
  // Read before the post, so the backup is compared with the workbook as it stood before the
  // clearing.
  const std::string workbook = vendara_test::readFile(dir_ + "/products.xlsx");
  ASSERT_FALSE(workbook.empty());
  Serve();
  // In a form a plus is a blank, so this arrives as " demo SHOP " and matches Demo Shop once
  // trimmed and case-folded.
  auto [to, msg] = Post("/start-over/clear", "confirm=+demo+SHOP+");
  EXPECT_EQ(to, "/orders");
  ASSERT_THAT(msg, StartsWith(kClearDone)) << msg;
  // The message is kClearDone followed directly by the folder's path. The ASSERT above must hold
  // first, as substr throws when the start lies past the end.
  const std::string folder = msg.substr(std::string(kClearDone).size());
  EXPECT_THAT(folder, StartsWith(dir_ + "/backups/"));

  // The backup: a database that opens with the old order in it, the
  // workbook byte for byte, and kept private.
  {
    auto old = OpenTestStore(folder + "/vendara.db");
    ASSERT_TRUE(old.ok()) << old.error().message();
    EXPECT_EQ(*shop::StorePeer::DB(**old).QueryInt("SELECT COUNT(*) FROM orders"), 1);
    EXPECT_EQ((*old)->Get("shop_name"), "Demo Shop");
  }
  EXPECT_EQ(vendara_test::readFile(folder + "/products.xlsx"), workbook);
  // The mask 077 keeps the permission bits of group and others: 0600 gives 0, while 0644 would
  // give 044 and fail.
  EXPECT_EQ(base::Env::Default()->Stat(folder)->mode & 077, 0u);
  EXPECT_EQ(base::Env::Default()->Stat(folder + "/products.xlsx")->mode & 077, 0u);
  EXPECT_EQ(base::Env::Default()->Stat(folder + "/vendara.db")->mode & 077, 0u);  // it holds the bot token

  for (const char* table : {"receipts", "invoices", "order_items", "orders", "customers", "chat_log", "web_messages",
                            "handoffs", "blocks"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // The slot itself stays, as the next line checks, but with nothing used, since the orders that
  // could fill it are gone.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT SUM(used) FROM slots"), 0);
  EXPECT_EQ(count("slots"), 1);
  EXPECT_EQ(count("products"), 1);
  EXPECT_EQ(count("faq"), 1);
  EXPECT_EQ(s_->Get("sent_today"), "7");
  EXPECT_EQ(s_->Get("shop_name"), "Demo Shop");
  // The test user's messages were deleted above, but the account and its password still work.
  EXPECT_TRUE(channels::WebLogin(*s_, "tester", "secret123").ok());
  EXPECT_FALSE(base::Env::Default()->Stat(dir_ + "/invoices")->exists);
  EXPECT_FALSE(base::Env::Default()->Stat(dir_ + "/receipts")->exists);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/images/x.png")->exists);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/uploads/x.png")->exists);
  EXPECT_EQ(hooks_, 1);
  // The after-order hook rewrote orders.csv: its header alone.
  const std::string csv = vendara_test::readFile(dir_ + "/orders.csv");
  // Each line ends in one newline, so a single order left in the file would make this 2.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1) << csv;

  // This is the number the clear page promises. The order can be placed at once because the
  // product and the slot survived the clearing.
  EXPECT_EQ(order("+912", 1), 1042);
}

TEST_F(StartOverTest, TwoBackupsInOneSecondGetTheirOwnFolders) {
  // With the clock fixed, both calls want the same folder name, and the second must take the
  // suffix -2 instead of writing into the first backup.
  deps_.Now = [] { return std::time_t{1767225600}; };  // a fixed second
  auto first = ClearTestData(deps_);
  auto second = ClearTestData(deps_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The folder name uses local time, so the expected stamp is worked out the same way and holds in
  // any time zone. In UTC it would be 20260101-000000.
  std::tm tm{};
  std::time_t t = 1767225600;
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  EXPECT_EQ(*first, dir_ + "/backups/" + stamp);
  EXPECT_EQ(*second, dir_ + "/backups/" + stamp + "-2");
  EXPECT_TRUE(OpenTestStore(*second + "/vendara.db").ok());
}

TEST_F(StartOverTest, WithoutAShopFileTheDatabaseAloneIsBackedUp) {
  deps_.Bot = nullptr;  // no bot: no lock to take
  Serve();              // products.xlsx was never written
  auto [to, msg] = Post("/start-over/clear", "confirm=CLEAR");
  EXPECT_EQ(to, "/orders") << msg;
  const std::string folder = msg.substr(std::string(kClearDone).size());
  EXPECT_TRUE(base::Env::Default()->Stat(folder + "/vendara.db")->exists);
  // A missing workbook is no error: the clearing goes through and the backup simply lacks that
  // file.
  EXPECT_FALSE(base::Env::Default()->Stat(folder + "/products.xlsx")->exists);
}

TEST_F(StartOverTest, FailedBackupChangesNothingAndSaysSo) {
  Fill();
  struct Case {
    vendara_test::FsOp op;  // the call that fails
    int nth;                // its how-manieth call
    const char* match;      // on which path
    const char* prefix;     // the error after "Stopped: "
  };
  // The number counts only calls of that kind on a matching path. The second open under backups,
  // for example, is the one that fails in the workbook's copy, after an earlier open there went
  // through.
  const Case cases[] = {
      {vendara_test::FsOp::kMkdir, 1, "backups", "mkdir "},
      {vendara_test::FsOp::kOpen, 1, "vendara.db", "database backup: "},
      {vendara_test::FsOp::kOpen, 2, "backups", "products file backup: "},
      {vendara_test::FsOp::kReadFile, 1, "products.xlsx", "products file backup: "},
      {vendara_test::FsOp::kClose, 2, "backups", "products file backup: "},
  };
  for (const Case& c : cases) {
    for (const char* kind : {"clear", "reset"}) {
      // A new env in every round starts its count afresh; otherwise the reset round would find the
      // failure already used up.
      vendara_test::FailingEnv env(c.op, c.nth, c.match);
      deps_.Env = &env;
      Serve();
      auto [to, msg] = Post(std::string("/start-over/") + kind, "confirm=CLEAR");
      EXPECT_EQ(to, std::string("/start-over/") + kind) << c.match;
      EXPECT_THAT(msg, StartsWith(std::string(kStartOverStopped) + c.prefix)) << msg;
      EXPECT_THAT(msg, HasSubstr("injected failure"));
      // Shows that the injected call was really reached, so the stop had the intended cause.
      EXPECT_TRUE(env.Fired());
    }
  }
  // Ten stopped attempts, five failures for each of two kinds, must leave all that Fill made as it
  // was.
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(count("customers"), 1);
  EXPECT_EQ(count("products"), 1);
  EXPECT_EQ(s_->Get("shop_name"), "Demo Shop");
  EXPECT_EQ(hooks_, 0);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/invoices/x.png")->exists);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/images/x.png")->exists);
}

TEST_F(StartOverTest, FailedStatementRollsBackTheClearing) {
  // Fill is needed here: a SQLite delete trigger runs once per deleted row, so without the stored
  // web message it would never fire. ABORT undoes only its own statement; the six deletions before
  // it come back only if the whole transaction is rolled back.
  Fill();
  // A trigger makes the seventh statement fail after six ran.
  ASSERT_FALSE(shop::StorePeer::DB(*s_).ExecScript("CREATE TRIGGER no_del BEFORE DELETE ON web_messages BEGIN "
                                 "SELECT RAISE(ABORT, 'kept on purpose'); END;"));
  // The count is remembered instead of assumed, and must be above zero, or the comparison after
  // the failure would prove nothing.
  const int64_t invoices = count("invoices");
  ASSERT_GT(invoices, 0);
  auto r = ClearTestData(deps_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "DELETE FROM web_messages: kept on purpose");
  EXPECT_EQ(count("orders"), 1);
  EXPECT_EQ(count("invoices"), invoices);
  EXPECT_EQ(count("chat_log"), 1);
  EXPECT_EQ(hooks_, 0);
  EXPECT_EQ(backups().size(), 1u);  // the backup was written first
}

TEST_F(StartOverTest, ResetLeadsToTheWizardWithAnEmptyWorkbook) {
  Fill();
  // These settings differ from a new shop's values, so the checks below can tell what the reset
  // cleared from what it kept.
  ASSERT_FALSE(s_->Set("setup_done", "1"));
  ASSERT_FALSE(s_->Set("wa_accounts", "shop1"));
  ASSERT_FALSE(s_->Set("telegram_token", "123:abc"));
  ASSERT_FALSE(s_->Set("currency", "EUR"));
  Serve();
  // Asked before and after the reset: the start page leads to the orders while setup_done is set,
  // and to step 1 of the setup once it is gone.
  EXPECT_EQ(Do("GET", "/").Headers.Get("Location"), "/orders");
  auto [to, msg] = Post("/start-over/reset", "confirm=CLEAR");
  EXPECT_EQ(to, "/setup/1");
  ASSERT_THAT(msg, StartsWith(kResetDone)) << msg;
  const std::string folder = msg.substr(std::string(kResetDone).size());
  EXPECT_EQ(Do("GET", "/").Headers.Get("Location"), "/setup/1");

  for (const char* table : {"products", "web_users", "faq", "slots", "orders", "customers"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  // The port and the channel settings survive because disconnect was not ticked; the shop's own
  // settings fall back to their defaults.
  EXPECT_EQ(s_->Get("port"), "2007");
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1");
  EXPECT_EQ(s_->Get("telegram_token"), "123:abc");
  EXPECT_EQ(s_->Get("shop_name"), "My Shop");  // the default again
  EXPECT_EQ(s_->Get("setup_done"), "");
  EXPECT_EQ(s_->Get("currency"), "INR");  // the default again
  EXPECT_EQ(s_->Get("sent_today"), "");
  for (const char* sub : {"images", "uploads", "invoices", "receipts"}) {
    EXPECT_FALSE(base::Env::Default()->Stat(dir_ + "/" + sub)->exists) << sub;
  }
  EXPECT_EQ(hooks_, 1);
  // The live products table is empty by now, but the backup still holds the one product.
  EXPECT_EQ(*shop::StorePeer::DB(*OpenTestStore(folder + "/vendara.db").value()).QueryInt("SELECT COUNT(*) FROM products"), 1);

  // The workbook: three sheets with their header rows alone.
  const std::string out = shop::testpeers::Python(
      dir_, "wb = openpyxl.load_workbook('" + dir_ + "/products.xlsx')\n"
            "print(json.dumps([[ws.title, ws.max_row] for ws in wb.worksheets]))\n");
  EXPECT_EQ(base::TrimSpace(out), R"([["Products", 1], ["FAQ", 1], ["Delivery slots", 1]])");
  // The empty workbook can be opened, yet Load reports an error for it because it has no product
  // rows.
  base::Error load = file_->Load();
  EXPECT_THAT(load.message(), HasSubstr("sheet has no products"));
}

TEST_F(StartOverTest, ResetWithDisconnectStopsTheChannelsAndForgetsThem) {
  std::unique_ptr<base::Process> api;
  std::string apiURL;
  httptest::StartBotApiStub({"123:abc"}, &api, &apiURL);
  auto hub = std::make_shared<channels::Hub>();
  deps_.Hub = hub;
  const std::string storeRoot = dir_ + "/wacli";
  for (const char* acct : {"shop1", "shop2"}) {
    ASSERT_FALSE(base::Env::Default()->MkdirAll(storeRoot + "/" + acct, 0700));
    auto wa = std::make_shared<channels::Wacli>(vendara_test::buildDir() + "/wacli", acct, storeRoot + "/" + acct);
    wa->linkedTimeout = std::chrono::seconds(10);
    ASSERT_FALSE(hub->Add(wa));
  }
  auto tg = std::make_shared<channels::Telegram>("123:abc", apiURL, nullptr);
  ASSERT_FALSE(hub->Add(tg));
  // The last name is no real account. Joined to the store root it would give wacli/../evil, which
  // is the evil folder made below, so a reset that followed it would visibly delete that folder.
  ASSERT_FALSE(s_->Set("wa_accounts", "shop1,shop2,../evil"));
  ASSERT_FALSE(s_->Set("telegram_token", "123:abc"));
  ASSERT_FALSE(base::Env::Default()->MkdirAll(dir_ + "/evil"));

  // Without disconnect everything keeps running.
  ASSERT_TRUE(ResetShop(deps_, false).ok());
  // Two WhatsApp accounts and the Telegram bot.
  EXPECT_EQ(hub->List().size(), 3u);
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1,shop2,../evil");

  // The second reset runs on the shop the first one already emptied, so what changes now comes
  // from the disconnect choice.
  auto r = ResetShop(deps_, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(hub->List().empty());
  EXPECT_EQ(s_->Get("wa_accounts"), "");
  EXPECT_EQ(s_->Get("telegram_token"), "");
  EXPECT_FALSE(base::Env::Default()->Stat(storeRoot + "/shop1")->exists);
  EXPECT_FALSE(base::Env::Default()->Stat(storeRoot + "/shop2")->exists);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/evil")->exists);  // a bad name touches no folder
  EXPECT_TRUE(tg->WaitStopped(std::chrono::seconds(10)));
}

// The id of the calling thread, for /proc/self/task.
pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread sleeps in a futex wait (blocked on a mutex).
bool inFutexWait(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in. A
  // thread that is running or already gone gives false, so callers poll. A wait on a condition
  // variable looks the same as one on a mutex.
  auto sc = base::Env::Default()->ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return sc.ok() && base::Fields(*sc).size() > 0 && base::Fields(*sc)[0] == std::to_string(SYS_futex);
}

// An Env that stops the first backup-folder creation until released.
class gateEnv : public base::EnvWrapper {
 public:
  gateEnv() : EnvWrapper(base::Env::Default()) {}
  // Only the first backup folder is held up, as entered stays true afterwards. The mutex is let go
  // before the real call, so later callers are not blocked by it.
  base::Error MkdirAll(const std::string& path, int mode) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      if (!entered && path.find("backups") != std::string::npos) {
        entered = true;
        cv.notify_all();
        cv.wait(lk, [this] { return released; });
      }
    }
    return EnvWrapper::MkdirAll(path, mode);
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;   // a backup is being written
  bool released = false;  // it may go on
};

TEST_F(StartOverTest, AMessageDuringClearWaitsForItAndIsKept) {
  Fill();
  gateEnv gate;
  deps_.Env = &gate;
  // Starts as an error, so the check at the end fails if the thread never stored a result.
  base::Result<std::string> cleared = base::Error::New("not run");
  std::thread owner([&] { cleared = ClearTestData(deps_); });
  {
    std::unique_lock<std::mutex> lk(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  // Start over holds the bot's lock now; a customer writes.
  std::atomic<pid_t> tid{0};
  std::thread customer([&] {
    // Set before Handle is called, since the test finds this thread in /proc by that number and
    // treats 0 as not started.
    tid = threadID();
    shop::Inbound m;
    m.Channel = "web";
    m.Account = "local";
    m.SenderID = "carol";
    m.Phone = "web:carol";
    m.Name = "Carol";
    m.Text = "do you have honey?";
    (void)bot_->Handle(base::Background(), m);
  });
  // The message is held at the bot's lock, not handled.
  EXPECT_TRUE(eventually([&] { return tid != 0 && inFutexWait(tid); }, std::chrono::seconds(10)));
  // Zero shows that the message is held before it is logged. Had it been logged first, the
  // clearing would delete it.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM chat_log WHERE text='do you have honey?'"), 0);
  {
    // Changed under the mutex, so the waiting thread cannot check the flag, miss the notification
    // and then sleep on.
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.released = true;
  }
  gate.cv.notify_all();
  // Both threads have to end before cleared and the tables are read.
  owner.join();
  customer.join();
  ASSERT_TRUE(cleared.ok()) << cleared.error().message();
  // Handled after the clearing: the customer and the message are there.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM chat_log WHERE text='do you have honey?'"), 1);
  // The customer from Fill was cleared, so the one row left is Carol's, added by her message after
  // the clearing.
  EXPECT_EQ(count("customers"), 1);
  EXPECT_EQ(shop::StorePeer::DB(*s_).QueryText("SELECT name FROM customers").value_or(""), "Carol");
}

}  // namespace
}  // namespace shop::console

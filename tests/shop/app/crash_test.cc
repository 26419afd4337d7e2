// The running shop killed at random points: `vendara serve` on a data folder
// made by the sample kit, customers ordering through the web chat, and a
// SIGKILL either at a random moment or the instant a save of the workbook
// has begun (its temporary file appears). After every kill the database is
// sound and holds every confirmed order whole with the stock it took, and
// the restarted shop brings the workbook to the same stock with no
// temporary file left behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kSeed = 20261227;
constexpr int kRounds = 8;
const char* const kUsers[] = {"asha", "bilal", "chen"};
// What the customers ask for: phrases the stand-in model reads as one
// product each.
const char* const kWants[] = {"raw honey", "millet flour", "beeswax soap", "rolled oats",
                              "turmeric powder", "lavender soap", "herbal tea", "coconut oil"};

// Product name -> stock.
using StockMap = std::map<std::string, int64_t>;

// One web chat customer's session against the running shop.
class ChatClient {
 public:
  ChatClient(std::string url, std::string user)
      : url_(std::move(url)),
        user_(std::move(user)),
        http_(base::HttpClientOptions{.Timeout = std::chrono::seconds(3), .Cookies = true}) {}

  // Logs in; false when the shop is not answering.
  bool login() {
    base::Json body = {{"username", user_}, {"password", "pw"}};
    auto r = post("/webchat/login", body.dump());
    if (!r) return false;
    // Start after the history of earlier rounds.
    return poll();
  }

  // Sends `text` and waits for the shop's first answer to it; false when
  // the shop died or did not answer within the deadline.
  bool say(const std::string& text) {
    if (!post("/webchat/send", base::Json({{"text", text}}).dump())) return false;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int64_t mine = 0;
    while (Clock::now() < deadline) {
      if (!poll()) return false;
      for (const auto& m : fresh_) {
        if (mine == 0 && m.in && m.text == text) mine = m.id;
        if (mine != 0 && !m.in && m.id > mine) return true;
      }
      std::this_thread::sleep_for(milliseconds(3));
    }
    return false;
  }

  // The order numbers whose confirmation this customer was shown.
  std::set<int64_t> confirmed;

 private:
  struct Msg {
    int64_t id = 0;    // message id
    bool in = false;   // the customer's own message
    std::string text;  // its text
  };

  bool post(const std::string& path, const std::string& body) {
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = url_ + path;
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
    auto res = http_.Do(base::Background(), req);
    return res.ok() && res->Status == 200;
  }

  // Reads the messages after the last one seen into fresh_ (the ones since
  // the last send) and notes confirmations.
  bool poll() {
    base::HttpRequest req;
    req.URL = fmt::format("{}/webchat/messages?after={}", url_, after_);
    auto res = http_.Do(base::Background(), req);
    if (!res.ok() || res->Status != 200) return false;
    base::Json j = base::Json::parse(res->Body, nullptr, false);
    if (!j.is_object() || !j["messages"].is_array()) return false;
    static const std::regex kConfirmed(R"(Order (\d+) confirmed\. Invoice INV-\1)");
    for (const auto& m : j["messages"]) {
      Msg msg{m.value("id", int64_t{0}), m.value("direction", "") == "in", m.value("text", "")};
      after_ = std::max(after_, msg.id);
      std::smatch hit;
      if (!msg.in && std::regex_search(msg.text, hit, kConfirmed)) confirmed.insert(std::stoll(hit[1].str()));
      fresh_.push_back(std::move(msg));
    }
    return true;
  }

  std::string url_, user_;
  base::HttpClient http_;
  int64_t after_ = 0;
  std::vector<Msg> fresh_;
};

// The workbook's Products stock by name, read by openpyxl.
StockMap workbookStock(const std::string& dir) {
  std::string out = shop::testpeers::Python(dir, R"(
wb = openpyxl.load_workbook(sys.argv[0].rsplit('/', 1)[0] + '/shop/products.xlsx')
print(json.dumps({r[1]: r[4] for r in wb['Products'].iter_rows(min_row=2, values_only=True)}))
)");
  StockMap m;
  base::Json j = base::Json::parse(out, nullptr, false);
  if (!j.is_object()) {
    ADD_FAILURE() << "openpyxl could not read the workbook: " << out;
    return m;
  }
  for (const auto& [name, v] : j.items()) m[name] = v.is_number_integer() ? v.get<int64_t>() : -1;
  return m;
}

// The temporary files of workbook saves in `dir`.
std::vector<std::string> saveTemps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("products.xlsx.tmp", 0) == 0) out.push_back(n);
  }
  return out;
}

// What the checks after a kill found.
struct AfterKill {
  StockMap stock;        // the database's stock
  bool pending = false;  // the write-back mark was set
};

// Checks the stopped shop's database: sound, every confirmed order whole,
// stock equal to the seeded stock less what the orders took, and every
// confirmation a customer saw still there.
AfterKill checkDatabase(const std::string& db, const StockMap& seeded, const std::set<int64_t>& shown) {
  AfterKill out;
  auto opened = OpenTestStore(db);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.error().message();
    return out;
  }
  Store& s = **opened;
  EXPECT_EQ(shop::StorePeer::DB(s).QueryText("PRAGMA integrity_check").value_or("?"), "ok");
  {
    auto fk = shop::StorePeer::DB(s).Query("PRAGMA foreign_key_check");
    if (!fk.ok()) {
      ADD_FAILURE() << fk.error().message();
    } else if (fk->Step().value_or(true)) {
      ADD_FAILURE() << "a row points at nothing: table " << fk->Text(0);
    }
  }
  std::map<std::string, double> price;
  {
    auto st = shop::StorePeer::DB(s).Query("SELECT name, price, stock FROM products WHERE active=1");
    while (st.ok() && st->Step().value_or(false)) {
      price[st->Text(0)] = st->Real(1);
      out.stock[st->Text(0)] = st->Int(2);
    }
  }
  StockMap taken;
  std::set<int64_t> placed;
  std::vector<int64_t> orderIDs;
  {
    auto ids = shop::StorePeer::DB(s).Query("SELECT id FROM orders WHERE status NOT IN ('cart','cancelled') ORDER BY id");
    while (ids.ok() && ids->Step().value_or(false)) orderIDs.push_back(ids->Int(0));
  }
  for (int64_t id : orderIDs) {
    SCOPED_TRACE(fmt::format("order {}", id));
    auto o = s.Order(id);
    if (!o.ok() || !*o) {
      ADD_FAILURE() << (o.ok() ? "gone" : o.error().message());
      continue;
    }
    const shop::Order& order = **o;
    placed.insert(id);
    EXPECT_EQ(order.Status, StatusAwaitingPayment);
    EXPECT_EQ(order.Invoice, fmt::format("INV-{}", id));
    EXPECT_FALSE(order.Items.empty());
    EXPECT_FALSE(order.DeliverTo.empty());
    double sum = 0;
    for (const Item& it : order.Items) {
      EXPECT_GT(it.Qty, 0);
      EXPECT_EQ(it.Price, price[it.Name]) << it.Name;
      sum += static_cast<double>(it.Qty) * it.Price;
      taken[it.Name] += it.Qty;
    }
    EXPECT_DOUBLE_EQ(order.Total, sum);
    auto inv = shop::StorePeer::DB(s).Query("SELECT total FROM invoices WHERE order_id=?", id);
    EXPECT_TRUE(inv.ok() && inv->Step().value_or(false) && inv->Real(0) == sum) << "the invoice holds the total";
  }
  for (const auto& [name, stock] : seeded) {
    EXPECT_EQ(out.stock[name], stock - taken[name]) << name << ": seeded " << stock << ", taken " << taken[name];
  }
  for (int64_t id : shown) EXPECT_TRUE(placed.count(id)) << "order " << id << " was confirmed to the customer";
  out.pending = s.Get("stock_dirty") == "1";
  return out;
}

// Stops every thread of `pid` (SIGSTOP) and waits until each one is
// stopped, so nothing of it runs on while the caller looks.
void stopAll(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto until = Clock::now() + std::chrono::seconds(5);
  for (bool all = false; !all && Clock::now() < until;) {
    all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      const char st = vendara_test::procState(t.path().string());
      if (st != 'T' && st != 't' && st != 'Z' && st != 0) all = false;
    }
    if (!all) std::this_thread::sleep_for(milliseconds(1));
  }
}

// Ends the program inside a save of the workbook (after `skip` earlier
// ones) or at `at`, whichever comes first; true when it was inside a save.
// When a save starts the program is stopped and looked at: a save that a
// busy machine let finish before the stop is let go, and the next one is
// waited for.
bool killOnSave(pid_t pid, const std::string& dir, int skip, Clock::time_point at) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  EXPECT_GE(fd, 0);
  (void)inotify_add_watch(fd, dir.c_str(), IN_CREATE);
  bool onSave = false;
  while (!onSave && Clock::now() < at) {
    pollfd p{fd, POLLIN, 0};
    int wait = static_cast<int>(std::chrono::duration_cast<milliseconds>(at - Clock::now()).count()) + 1;
    if (::poll(&p, 1, wait) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    bool started = false;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name).rfind("products.xlsx.tmp", 0) == 0 && skip-- <= 0) started = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
    if (!started) continue;
    stopAll(pid);
    onSave = !saveTemps(dir).empty();
    if (!onSave) ::kill(pid, SIGCONT);
  }
  ::kill(pid, SIGKILL);
  ::close(fd);
  return onSave;
}

TEST(CrashedShop, KilledAtRandomItLosesNoOrderAndNoStock) {
  vendara_test::TempDir dir;
  const std::string shopDir = dir.str("shop"), db = dir.str("shop/vendara.db");
  const std::vector<std::string> env = {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                                        "HOME=" + dir.str(), "VENDARA_MODELS="};
  {
    vendara_test::Vendara sample({"sample", "shop"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.str()}, dir.str());
    ASSERT_TRUE(sample.proc) << sample.startError;
    ASSERT_EQ(sample.exitCode(), 0) << sample.Err();
  }
  // Room in every delivery slot for all the orders of the run, saved the
  // way a spreadsheet program saves.
  shop::testpeers::Python(dir.str(), R"(
import os
d = sys.argv[0].rsplit('/', 1)[0] + '/shop'
wb = openpyxl.load_workbook(d + '/products.xlsx')
for row in wb['Delivery slots'].iter_rows(min_row=2):
    row[1].value = 10000
wb.save(d + '/saving.xlsx')
os.replace(d + '/saving.xlsx', d + '/products.xlsx')
)");
  const StockMap seeded = workbookStock(dir.str());
  ASSERT_EQ(seeded.size(), 15u);
  {
    // The customers, with an address, so a YES confirms at once; and a send
    // cap above the run's replies.
    auto s = OpenTestStore(db);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->Set("daily_send_cap", "100000"));
    for (const char* u : kUsers) {
      ASSERT_FALSE(channels::AddWebUser(**s, u, "pw", u));
      auto c = (*s)->Customer(std::string("web:") + u, u, "");
      ASSERT_TRUE(c.ok()) << c.error().message();
      ASSERT_FALSE((*s)->SetAddress(c->ID, "12 Market Road"));
    }
  }

  std::mt19937 rng(kSeed);
  std::set<int64_t> shown;  // confirmations the customers saw, over all rounds
  StockMap dbStock = seeded;
  int savesCut = 0, pendingAfterKill = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(fmt::format("seed {}, round {}", kSeed, round));
    vendara_test::Vendara shop({"serve", "--addr", "127.0.0.1:0", "--db", db}, env, dir.str());
    ASSERT_TRUE(shop.proc) << shop.startError;
    const int port = shop.waitPort();
    ASSERT_NE(port, 0) << shop.Err();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // The start has written the database's stock into the workbook.
    EXPECT_EQ(workbookStock(dir.str()), dbStock);
    EXPECT_EQ(saveTemps(shopDir), std::vector<std::string>{});
    if (round == kRounds) break;  // the last start only checks; the shop stops gently

    const pid_t pid = shop.proc->Pid();
    const std::vector<pid_t> kids = vendara_test::childrenOf(pid);
    // Every other round ends inside a save (after a few whole ones), the
    // others at a random moment. A round that ends inside a save waits for
    // that save however slowly a busy machine serves the orders: its 60 s
    // only bound a round whose customers ran out of messages first.
    const bool atSave = round % 2 == 0;
    const int skip = atSave ? static_cast<int>(rng() % 4) : std::numeric_limits<int>::max();
    const auto at = Clock::now() + milliseconds(atSave ? 60000 : 150 + rng() % 700);
    std::atomic<bool> killed{false};
    std::vector<std::unique_ptr<ChatClient>> clients;
    std::vector<std::thread> talk;
    for (size_t u = 0; u < std::size(kUsers); ++u) {
      clients.push_back(std::make_unique<ChatClient>(url, kUsers[u]));
      const unsigned seed = static_cast<unsigned>(rng());
      talk.emplace_back([&killed, c = clients.back().get(), seed] {
        std::mt19937 r(seed);
        if (!c->login()) return;
        // Bounded: a round ends by the kill long before this.
        for (int n = 0; n < 40 && !killed; ++n) {
          const std::string want = fmt::format("add {} {}", 1 + r() % 2, kWants[r() % std::size(kWants)]);
          if (r() % 4 == 0 && !c->say("what are your opening hours?")) return;
          if (!c->say(want) || !c->say(fmt::format("slot {}", 1 + r() % 3)) || !c->say("yes")) return;
        }
      });
    }
    bool cut = killOnSave(pid, shopDir, skip, at);
    killed = true;
    EXPECT_EQ(shop.exitCode(), -1) << "ended by the kill";
    for (auto& t : talk) t.join();
    // The model server ends with its parent; make sure before the next start.
    for (pid_t k : kids) {
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (vendara_test::alive(k) && Clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
      if (vendara_test::alive(k)) ::kill(k, SIGKILL);
    }
    for (const auto& c : clients) shown.insert(c->confirmed.begin(), c->confirmed.end());
    if (cut && !saveTemps(shopDir).empty()) ++savesCut;

    AfterKill after = checkDatabase(db, seeded, shown);
    if (after.pending) ++pendingAfterKill;
    dbStock = after.stock;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(shown.empty()) << "no order was confirmed in any round";
  EXPECT_GT(savesCut, 0) << "no kill landed inside a workbook save";
  RecordProperty("orders_confirmed", static_cast<int>(shown.size()));
  RecordProperty("saves_cut", savesCut);
  RecordProperty("rounds_with_pending_write_back", pendingAfterKill);
}

}  // namespace
}  // namespace shop::app

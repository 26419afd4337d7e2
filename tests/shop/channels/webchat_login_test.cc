// The web chat's log-in gate on its own: the limits on failed log-ins per
// user name and per client address against the test's clock, attempts made
// side by side, and the client address of a remote address.
#include "shop/channels/webchat_login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shop/store/db.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/test_store.h"

namespace shop::channels {
namespace {

using Time = std::chrono::steady_clock::time_point;
using std::chrono::seconds;

// A store with the test customer "ann" (password "right") and a gate on the
// test's clock.
struct gateFixture {
  vendara_test::TempDir dir;
  std::shared_ptr<Store> store;
  Time now{};
  std::unique_ptr<LoginGate> gate;

  explicit gateFixture(LoginGateOptions o) {
    auto s = OpenTestStore(dir.str("vendara.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
    EXPECT_FALSE(AddWebUser(*store, "ann", "right", "Ann"));
    o.Now = [this] { return now; };
    gate = std::make_unique<LoginGate>(o);
  }
  // "ok", the error's text otherwise.
  std::string login(const std::string& name, const std::string& password, const std::string& addr = "127.0.0.1") {
    base::Result<WebUser> u = gate->LogIn(*store, name, password, addr);
    return u.ok() ? "ok" : u.error().message();
  }
};

// The gate's options with these limits over a minute.
LoginGateOptions limits(int perName, int perAddress, size_t maxTracked = 10000) {
  LoginGateOptions o;
  o.PerName = perName;
  o.PerAddress = perAddress;
  o.Window = seconds(60);
  o.MaxTracked = maxTracked;
  o.QueueLimit = 64;
  return o;
}

constexpr const char* kWrong = "wrong username or password";
constexpr const char* kTooMany = "too many attempts, try again in a minute";

// A name has its fill of failures within the window, a known and an
// unknown name alike; after that even the right password is refused
// unchecked, until the oldest failure leaves the window.
TEST(LoginGate, FailuresPerNameWithinTheWindow) {
  gateFixture f(limits(3, 100));
  for (const std::string name : {"ann", "ghost"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 3; i++) EXPECT_EQ(f.login(name, "guess"), kWrong);
    EXPECT_EQ(f.login(name, "guess"), kTooMany);
    EXPECT_EQ(f.login(" " + name + " ", "guess"), kTooMany) << "the name counts trimmed";
  }
  EXPECT_EQ(f.login("ann", "right"), kTooMany);
  EXPECT_EQ(f.login("bob", "guess"), kWrong) << "another name is not held back";
  f.now += seconds(59);
  EXPECT_EQ(f.login("ann", "right"), kTooMany);
  f.now += seconds(1);
  EXPECT_EQ(f.login("ann", "right"), "ok");
  // A right password takes its own attempt back: it is no failure.
  for (int i = 0; i < 5; i++) EXPECT_EQ(f.login("ann", "right"), "ok");
  EXPECT_EQ(f.login("ann", "guess"), kWrong);
}

// One client address has its fill of failures over every name it tries;
// another address is not held back by it.
TEST(LoginGate, FailuresPerAddress) {
  gateFixture f(limits(100, 4));
  for (int i = 0; i < 4; i++) EXPECT_EQ(f.login("name" + std::to_string(i), "guess", "10.0.0.1"), kWrong);
  EXPECT_EQ(f.login("ann", "right", "10.0.0.1"), kTooMany);
  EXPECT_EQ(f.login("ann", "right", "10.0.0.2"), "ok");
  f.now += seconds(30);
  EXPECT_EQ(f.login("ann", "right", "10.0.0.1"), kTooMany);
  f.now += seconds(30);
  EXPECT_EQ(f.login("ann", "right", "10.0.0.1"), "ok");
}

// Attempts made side by side count from the moment they are let in, so
// many at once cannot all be checked before the first failure is counted.
TEST(LoginGate, AttemptsSideBySideCannotSlipPastTheLimit) {
  gateFixture f(limits(3, 100));
  std::atomic<int> wrong{0}, refused{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 24; i++) {
    ts.emplace_back([&] {
      const std::string got = f.login("ann", "guess");
      if (got == kWrong) {
        wrong++;
      } else if (got == kTooMany) {
        refused++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 3);
  EXPECT_EQ(refused.load(), 21);
  EXPECT_EQ(other.load(), 0);
}

// The names and addresses remembered stay bounded; the ones forgotten
// first are the oldest.
TEST(LoginGate, RemembersABoundedNumberOfKeys) {
  gateFixture f(limits(1, 1000, 3));
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(f.login(name, "guess"), kWrong);
    f.now += seconds(1);
  }
  EXPECT_EQ(f.login("a", "guess"), kTooMany);
  EXPECT_EQ(f.login("d", "guess"), kWrong);  // "a" is the oldest and goes
  EXPECT_EQ(f.login("a", "guess"), kWrong);
  EXPECT_EQ(f.login("c", "guess"), kTooMany);
}

TEST(LoginGate, ClientAddress) {
  struct Case {
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1:51234", "127.0.0.1"}, {"[::1]:8080", "::1"}, {"::1", "::1"}, {"", ""}, {"localhost", "localhost"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientAddress(c.remote), c.want) << c.remote;
}

}  // namespace
}  // namespace shop::channels

// The web chat's log-in gate: password checks on a small pool of their
// own, so that a flood of log-ins cannot take the server's workers or its
// processors from the pages and the chat, and a limit on failed log-ins per
// user name and per client address, so that passwords cannot be guessed
// at speed.
//
//   LoginGate gate;                                   // 2 checks at once
//   base::Result<WebUser> u = gate.LogIn(store, name, password, "127.0.0.1");
//   if (!u.ok() && u.error().Is(ErrTooManyLogins)) ...   // refused, nothing checked
//
// Limits: at most PerName failed log-ins of one user name, and PerAddress
// from one client address, in any Window. An attempt counts as failed from
// the moment it is let through until its password is found right, so
// attempts made side by side cannot slip past the limit together. A name
// that no test customer has counts like any other, and a refused attempt
// checks nothing and reads nothing, so neither the answer nor its timing
// tells which names exist.
//
// Thread-safety: every operation may be called from any thread. One lock
// covers the failure records and is held only to read or change them; the
// password check runs on a pool worker while the caller waits for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/pool.h"
#include "shop/channels/webchat_store.h"

namespace shop {
class Store;
}

namespace shop::channels {

// The refusal of a log-in past a limit, or while the checks are all taken:
// "too many attempts, try again in a minute".
extern const base::Error ErrTooManyLogins;

// The sizes and limits of a LoginGate.
struct LoginGateOptions {
  size_t Workers = 2;                 // password checks at once
  size_t QueueLimit = 16;             // checks waiting for a worker; past it a log-in is refused
  int PerName = 10;                   // failed log-ins of one user name in any Window
  int PerAddress = 30;                // failed log-ins from one client address in any Window
  std::chrono::seconds Window{60};    // the span the limits count over
  size_t MaxTracked = 10000;          // names and addresses remembered; the oldest go first
  std::function<std::chrono::steady_clock::time_point()> Now;  // the clock; steady_clock when empty
};

// The log-in gate of the web chat.
class LoginGate {
 public:
  explicit LoginGate(LoginGateOptions opts = {});
  // Waits for the checks under way.
  ~LoginGate();
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // WebLogin of `username` and `password` (webchat_store.h) run on the
  // gate's pool, when neither the name (trimmed) nor `address` has had its
  // fill of failures: the test customer, WebLogin's error, or
  // ErrTooManyLogins (then nothing was read or checked).
  base::Result<WebUser> LogIn(Store& s, std::string_view username, std::string_view password,
                              std::string_view address);

 private:
  using Time = std::chrono::steady_clock::time_point;
  // The failures of one key within the window, oldest first.
  struct record {
    std::deque<Time> failed;  // when each counted attempt began
    Time last{};              // the newest of them, for choosing what to forget
  };

  Time now() const;
  // Counts an attempt for both keys when both are under their limits;
  // false (nothing counted) otherwise. Lock held.
  bool admit(const std::string& name, const std::string& address, Time t);
  // Takes back the attempt counted at `t` for both keys (it succeeded or
  // was never checked). Lock held.
  void forgive(const std::string& name, const std::string& address, Time t);
  // Drops the failures of `r` older than the window; whether any are left.
  bool prune(record& r, Time t) const;
  // Forgets the keys with nothing left in the window, then the oldest,
  // down to MaxTracked. Lock held.
  void trim(std::map<std::string, record>& m, Time t);

  const LoginGateOptions opts_;
  std::mutex mu_;                            // guards the two tables
  std::map<std::string, record> byName_;     // failures per user name
  std::map<std::string, record> byAddress_;  // failures per client address
  base::WorkerPool pool_;                    // runs the password checks; last, so stopped first
};

// The client address of a request's "ip:port" remote address: the part
// before the port, without brackets.
std::string ClientAddress(std::string_view remote);

}  // namespace shop::channels

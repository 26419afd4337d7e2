// The send guard: the Sender between the bot (and the owner's messages) and
// the chat channels. Before a reply reaches the inner sender it
//   - refuses customers that never wrote (no sender id): nothing counted;
//   - counts the reply against the daily cap of its channel account
//     (setting "daily_send_cap", 200 by default, 0 refuses everything); a
//     reply over the cap becomes a hand-off for the owner instead;
//   - paces replies to one chat like a person: at least MinGap after the
//     previous reply to that chat, then a typing indicator for 25 ms per
//     byte of text (1 s to 4 s). Web chat replies are counted but not paced.
//
// Daily counters are settings rows "sent_<YYYY-MM-DD>[_<channel>_<account>]"
// (local date from Now) holding a decimal count; old days stay.
//
// Thread-safety: Send may be called from any number of threads. The lock
// covers only the counter and the chat's reserved time; pauses, typing and
// the inner send happen after it is released, so one chat's pause never
// holds up another chat. Two replies to one chat from different threads are
// still spaced, since each reserves its time before pausing. Set the public
// fields before the first Send and leave them alone afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "shop/bot/bot.h"
#include "shop/store/types.h"

namespace shop {

class Store;

// The send guard.
class Guard : public Sender {
 public:
  using Clock = std::chrono::system_clock;

  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  std::shared_ptr<Sender> Inner;                         // where accepted replies go (the hub)
  std::shared_ptr<Store> S;                              // settings (cap, counters) and hand-offs
  std::function<void(const Customer&, bool)> Typing;     // typing indicator on/off; optional
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };  // the clock
  std::function<void(Clock::duration)> Sleep = [](Clock::duration d) {   // pauses the caller
    std::this_thread::sleep_for(d);
  };
  Clock::duration MinGap = std::chrono::seconds(2);      // least time between two replies to one chat

  // The cap: setting "daily_send_cap" as a whole decimal number; 200 when
  // empty, not a number or negative.
  int64_t DailyCap() const;
  // Today's counter key for the customer's channel account and the count
  // stored under it (0 when missing or not a number).
  std::pair<std::string, int64_t> sentToday(const Customer& c) const;
  // Refuses, counts, paces and hands the reply to Inner; returns Inner's
  // result, or the refusal:
  //   "<key> never wrote to the shop; Vendara AI only replies"
  //   "daily send cap of <n> reached" (with a hand-off for the owner)
  base::Error Send(const Customer& c, const Out& o) override;

  // The typing time of a text of `bytes` bytes: 25 ms each, 1 s to 4 s.
  static Clock::duration typingTime(size_t bytes);

 private:
  std::mutex mu;                                 // guards the counter update and last
  std::map<std::string, Clock::time_point> last;  // per chat: when its latest reply is due at the channel
};

// A guard in front of `inner` with the system clock and sleep and a 2 s gap.
std::shared_ptr<Guard> NewGuard(std::shared_ptr<Sender> inner, std::shared_ptr<Store> s,
                                std::function<void(const Customer&, bool)> typing = {});

}  // namespace shop

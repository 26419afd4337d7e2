#include "shop/bot/guard.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "shop/store/db.h"

namespace shop {

namespace {

constexpr int64_t kDefaultCap = 200;
constexpr std::string_view kCapReason = "not sent: daily send cap reached (Settings)";

// A whole decimal number with an optional sign, nothing around it.
std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The local date of `t` as 2026-11-21.
std::string localDate(Guard::Clock::time_point t) {
  std::time_t secs = Guard::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return std::string(buf, n);
}

}  // namespace

int64_t Guard::DailyCap() const {
  if (!S) return kDefaultCap;
  auto v = wholeNumber(S->Get("daily_send_cap"));
  if (!v || *v < 0) return kDefaultCap;
  return *v;
}

std::pair<std::string, int64_t> Guard::sentToday(const Customer& c) const {
  std::string key = "sent_" + localDate(Now());
  if (!c.Channel.empty()) key += "_" + c.Channel + "_" + c.Account;
  int64_t n = 0;
  if (S) {
    if (auto v = wholeNumber(S->Get(key))) n = *v;
  }
  return {key, n};
}

Guard::Clock::duration Guard::typingTime(size_t bytes) {
  using std::chrono::milliseconds;
  Clock::duration d = milliseconds(25) * static_cast<int64_t>(std::min<size_t>(bytes, 1000000));
  return std::clamp<Clock::duration>(d, std::chrono::seconds(1), std::chrono::seconds(4));
}

base::Error Guard::Send(const Customer& c, const Out& o) {
  if (c.JID.empty()) {
    return base::Error::Format("{} never wrote to the shop; Vendara AI only replies", c.Phone);
  }

  Clock::duration pause{0};
  Clock::duration typing = typingTime(o.Text.size());
  {
    std::unique_lock<std::mutex> lock(mu);
    auto [key, count] = sentToday(c);
    int64_t cap = DailyCap();
    if (count >= cap) {
      lock.unlock();
      if (S) S->Handoff(c.Phone, o.Text, kCapReason);
      return base::Error::Format("daily send cap of {} reached", cap);
    }
    // The reply counts from here on, whatever happens to the send.
    // A counter that cannot be stored is not the send's failure: the send
    // guard reports no settings errors. It goes to disk with the reply
    // (below).
    if (S) (void)S->Set(key, std::to_string(count + 1), Durability::kLater);

    std::string chat = c.Channel + "|" + c.Account + "|" + c.Phone;
    auto it = last.find(chat);
    if (it != last.end()) pause = it->second + MinGap - Now();
    last[chat] = Now() + std::max(pause, Clock::duration(0)) + typing;
  }

  if (!Inner) return base::Error::New("no sender connected");
  // A web chat reply is a row of the store that waits for the disk, and
  // takes what was written before it along.
  if (c.Channel == "web") return Inner->Send(c, o);

  if (pause > Clock::duration(0)) Sleep(pause);
  if (Typing) Typing(c, true);
  Sleep(typing);
  if (Typing) Typing(c, false);
  // What was written for this reply (its chat log row, the count) is on
  // disk before the reply leaves the process.
  if (S) (void)S->Sync();
  return Inner->Send(c, o);
}

std::shared_ptr<Guard> NewGuard(std::shared_ptr<Sender> inner, std::shared_ptr<Store> s,
                                std::function<void(const Customer&, bool)> typing) {
  auto g = std::make_shared<Guard>();
  g->Inner = std::move(inner);
  g->S = std::move(s);
  g->Typing = std::move(typing);
  return g;
}

}  // namespace shop

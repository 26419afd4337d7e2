// DecodeBudget: a bound on the memory that image decodes hold at once. A
// decode reserves the peak it will hold, estimated from the file's header,
// before it decodes, and gives it back when its reservation ends; decodes
// that do not fit wait in arrival order. One that needs more than the whole
// budget waits until it is alone, so the peak is the larger of the budget
// and the largest single decode.
//
// A caller whose waiting ties up something shared (a server's handler
// thread) takes its turn with TryReserve instead: at most the budget's
// waiter limit of such callers wait at once, and one more is refused at
// once, so that it can answer "busy" rather than queue without end.
//
//   formats::DecodeBudget decodes(256 << 20, 4);   // owned by the caller
//   {
//     auto held = decodes.Reserve(peak);           // may wait
//     ... decode ...
//   }                                              // given back here
//   if (auto held = decodes.TryReserve(peak)) { ... } else { /* busy */ }
//
// Thread-safety: every member may be called from any thread at once. A
// Reservation belongs to one thread at a time and must end before the
// budget is destroyed. A thread that holds a reservation must not reserve
// again: it could wait for its own bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

namespace formats {

class DecodeBudget {
 public:
  // Bytes held by one decode from Reserve until it ends. Movable; a
  // moved-from or default one holds nothing.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&& o) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // The bytes this reservation holds of the budget.
    uint64_t Bytes() const { return bytes_; }

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* owner, uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    void End();

    DecodeBudget* owner_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // A waiter limit that never refuses: TryReserve then waits as Reserve.
  static constexpr int kNoWaiterLimit = std::numeric_limits<int>::max();

  // A budget of `bytes` (at least 1) in which at most `maxWaiters` (at
  // least 0) callers of TryReserve wait at once.
  explicit DecodeBudget(uint64_t bytes, int maxWaiters = kNoWaiterLimit);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until `bytes` fit beside what is held (or, for more than the
  // whole budget, until nothing is held) and every earlier caller has its
  // reservation, then holds them until the reservation ends.
  [[nodiscard]] Reservation Reserve(uint64_t bytes);

  // As Reserve, but when the bytes cannot be had at once and MaxWaiters()
  // callers of TryReserve are already waiting, nullopt at once (nothing
  // held, nothing queued). Callers of Reserve wait beside them and do not
  // count towards the limit.
  [[nodiscard]] std::optional<Reservation> TryReserve(uint64_t bytes);

  // The budget's size in bytes.
  uint64_t Capacity() const { return capacity_; }
  // How many callers of TryReserve may wait at once.
  int MaxWaiters() const { return max_waiters_; }
  // The bytes held now.
  uint64_t Held() const;
  // Callers waiting in Reserve or TryReserve now.
  int Waiting() const;

 private:
  // Reserve's wait; with `limited` (TryReserve) refused as that says.
  std::optional<Reservation> Take(uint64_t bytes, bool limited);
  // Whether `bytes` fit beside what is held; mu_ held.
  bool Fits(uint64_t bytes) const;
  void Release(uint64_t bytes);

  const uint64_t capacity_;
  const int max_waiters_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;          // guarded by mu_
  uint64_t next_ticket_ = 0;   // guarded by mu_: the next caller's place
  uint64_t serving_ = 0;       // guarded by mu_: the place served next
  int limited_waiting_ = 0;    // guarded by mu_: callers of TryReserve waiting
};

}  // namespace formats

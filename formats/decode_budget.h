// DecodeBudget: a bound on the memory that image decodes hold at once. A
// decode reserves the peak it will hold, estimated from the file's header,
// before it decodes, and gives it back when its reservation ends; decodes
// that do not fit wait in arrival order. One that needs more than the whole
// budget waits until it is alone, so the peak is the larger of the budget
// and the largest single decode.
//
//   formats::DecodeBudget decodes(256 << 20);      // owned by the caller
//   {
//     auto held = decodes.Reserve(peak);           // may wait
//     ... decode ...
//   }                                              // given back here
//
// Thread-safety: every member may be called from any thread at once. A
// Reservation belongs to one thread at a time and must end before the
// budget is destroyed. A thread that holds a reservation must not reserve
// again: it could wait for its own bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

  // A budget of `bytes` (at least 1).
  explicit DecodeBudget(uint64_t bytes);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Waits until `bytes` fit beside what is held (or, for more than the
  // whole budget, until nothing is held) and every earlier caller has its
  // reservation, then holds them until the reservation ends.
  [[nodiscard]] Reservation Reserve(uint64_t bytes);

  // The budget's size in bytes.
  uint64_t Capacity() const { return capacity_; }
  // The bytes held now.
  uint64_t Held() const;
  // Callers waiting in Reserve now.
  int Waiting() const;

 private:
  void Release(uint64_t bytes);

  const uint64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;          // guarded by mu_
  uint64_t next_ticket_ = 0;   // guarded by mu_: the next caller's place
  uint64_t serving_ = 0;       // guarded by mu_: the place served next
};

}  // namespace formats

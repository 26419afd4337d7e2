/*
 * Bounds the bytes held at once with a ticket queue: a caller draws a ticket under the mutex,
 * sleeps until it is served and its bytes fit, and leaves with a Reservation whose end returns the
 * bytes and wakes the waiters.
 */
#include "formats/decode_budget.h"

#include <algorithm>
#include <utility>

namespace formats {

DecodeBudget::Reservation::Reservation(Reservation&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Gives back the bytes held so far, which would stay counted once owner_ is overwritten.
    End();
    owner_ = std::exchange(o.owner_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Reservation::~Reservation() { End(); }

void DecodeBudget::Reservation::End() {
  if (owner_ != nullptr) owner_->Release(bytes_);
  owner_ = nullptr;
  bytes_ = 0;
}

DecodeBudget::DecodeBudget(uint64_t bytes, int maxWaiters)
    : capacity_(std::max<uint64_t>(bytes, 1)), max_waiters_(std::max(maxWaiters, 0)) {}

// Take gives nullopt only when limited, so the dereference is sound here.
DecodeBudget::Reservation DecodeBudget::Reserve(uint64_t bytes) { return *Take(bytes, false); }

std::optional<DecodeBudget::Reservation> DecodeBudget::TryReserve(uint64_t bytes) { return Take(bytes, true); }

bool DecodeBudget::Fits(uint64_t bytes) const {
  return held_ == 0 || (bytes <= capacity_ && held_ + bytes <= capacity_);
}

std::optional<DecodeBudget::Reservation> DecodeBudget::Take(uint64_t bytes, bool limited) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool now = next_ticket_ == serving_ && Fits(bytes);
  // Checked before a ticket is drawn, since a ticket nobody waits on would block the queue.
  if (!now && limited && limited_waiting_ >= max_waiters_) return std::nullopt;
  const uint64_t ticket = next_ticket_++;
  if (!now) {
    if (limited) limited_waiting_++;
    // In arrival order, so a large decode is not passed over for ever by
    // small ones that keep fitting beside the others.
    cv_.wait(lock, [&] { return ticket == serving_ && Fits(bytes); });
    if (limited) limited_waiting_--;
  }
  held_ += bytes;
  serving_++;
  lock.unlock();
  cv_.notify_all();
  return Reservation(this, bytes);
}

void DecodeBudget::Release(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

uint64_t DecodeBudget::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

int DecodeBudget::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(next_ticket_ - serving_);
}

}  // namespace formats

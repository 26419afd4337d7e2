// The owner's booking of a walk-in or phoned-in customer for one service at
// a given time. The booking becomes an ordinary order on the channel
// "walk-in", confirmed at once (invoice, status "awaiting_payment", the
// after-order hook), so it shows on the calendar, the orders page and the
// orders export like any chat booking. Nothing is sent to anyone.
//
// A customer without a phone is keyed "walkin:" and the name as typed; such
// a customer has no sender id, and the calendar never messages them.
//
// The order, its line, its booked time and its confirmation are written in
// one transaction (Store::PlaceOrder): a booking that fails leaves no order.
//
// Thread-safety: no lock of its own; two bookings of one time at once are
// separated by that transaction, which tests the time again.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace shop {
class Store;
}  // namespace shop

namespace shop::console {

// The key prefix of a walk-in customer without a phone.
inline constexpr std::string_view kWalkinPrefix = "walkin:";

// Books `service` (a SKU, else a service name, among the active services)
// for the customer `name` (non-empty) with `phone` (may be empty) at `at`
// ("YYYY-MM-DD HH:MM", local). The new order's id, or "pick a service",
// "<at> is not a free time", the store's error or the confirmation's error
// ("that time was just booked by someone else"); a failure leaves the
// customer row and no order.
base::Result<int64_t> ManualBooking(Store& s, std::string_view name, std::string_view phone,
                                    std::string_view service, std::string_view at);

}  // namespace shop::console

// Orders: the customer's open cart, its lines and total, confirmation into
// an order with an invoice, the status succession (awaiting payment, paid,
// packed, shipped, delivered), cancellation and moving a booked time. The
// operations are declared on `Store` in shop/db.h and defined in orders.cc.
//
// Confirmation and cancellation each run in one transaction: stock, slot
// places, the booked-time check, the invoice and the status change either
// all happen or none does. What they need from outside the transaction (the
// booking schedule) is read before it begins. Each also commits the stock
// write-back mark (db.h) with its change. The after-order hook runs after
// the commit, with the connection released.
//
// Thread-safety: as the store; the single connection orders every
// transaction, so two customers can never both take the last unit or the
// same booked time.
#pragma once

#include "base/error.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop {

// A booked time that lies in the past at a customer's confirmation. Its
// text is "that time has already passed"; it also reports errTimeTaken to
// Is, so a caller that only knows the taken case still offers new times.
// Recognise it first with err.Is(errTimePassed) to tell the customer why.
extern const base::Error errTimePassed;

// How a confirmation treats the cart it is given.
//
// A customer confirms with the defaults: a booked time already behind the
// present minute is refused with errTimePassed. The owner books a walk-in
// or a phone call on the customer's behalf, possibly after the fact, so an
// owner booking sets OwnerBooking and is checked only for the time being
// free (opening hours, other bookings, blocks, the day's limit).
//
// A delivery slot is counted up at confirmation whatever its capacity:
// capacity only keeps a full slot out of the slots offered to customers.
struct ConfirmOptions {
  bool OwnerBooking = false;  // skip the past-time check (the owner's own booking)
};

}  // namespace shop

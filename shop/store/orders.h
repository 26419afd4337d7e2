// Orders: the customer's open cart, its lines and total, confirmation into
// an order with an invoice, the status succession (awaiting payment, paid,
// packed, shipped, delivered), cancellation and moving a booked time. The
// operations are declared on `Store` in shop/db.h and defined in orders.cc.
//
// Confirmation and cancellation each run in one transaction: stock, slot
// places, the booked-time check, the invoice and the status change either
// all happen or none does. What they need from outside the transaction (the
// booking schedule) is read before it begins. The after-order hook runs
// after the commit, with the connection released.
//
// Thread-safety: as the store; the single connection orders every
// transaction, so two customers can never both take the last unit or the
// same booked time.
#pragma once

#include "base/error.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop {

// A booked time that lies in the past at confirmation. Its text is
// "that time has already passed"; it also reports errTimeTaken to Is, so
// callers that offer new times for a taken one do the same here.
extern const base::Error errTimePassed;

// The cart's delivery slot has no place left at confirmation:
// "that delivery slot is full".
extern const base::Error errSlotFull;

}  // namespace shop

// Orders: the customer's open cart, its lines and total, confirmation into
// an order with an invoice, the status succession (awaiting payment, paid,
// packed, shipped, delivered), cancellation and moving a booked time. The
// operations are declared on `Store` in db.h and defined in orders.cc.
//
// Two ways make an order. The bot builds a cart message by message
// (EnsureCart, AddItem, SetSlot, the booking day and time) and confirms it
// with Confirm. Callers that know the whole order at once (the commerce
// endpoint, the owner's walk-in booking) place it with PlaceOrder, which
// writes the order, its lines, its slot or booked time and runs the same
// confirmation in ONE transaction: a failure leaves no order behind.
//
// Confirmation and cancellation each run in one transaction: stock, slot
// places, the booked-time check, the invoice and the status change either
// all happen or none does. Status moves and cancellation are conditional
// on the status the order had when it was read: of two concurrent moves of
// one order only the first happens, the second gets the refusal text of
// the status it then finds. What they need from outside the transaction (the
// booking schedule) is read before it begins. Each also commits the stock
// write-back mark (db.h) with its change. The after-order hook runs after
// the commit, with the connection released.
//
// Thread-safety: as the store; the single connection orders every
// transaction, so two customers can never both take the last unit or the
// same booked time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One line of an order to place: the product as it is now (its name and
// price go on the line) and the quantity.
struct NewLine {
  Product P;        // the product, with its id, name and price
  int64_t Qty = 0;  // how many
};

// A whole order to place at once, on a channel without a chat cart.
struct NewOrder {
  int64_t CustomerID = 0;       // the customer (stored before; it stays either way)
  std::string Channel;          // e.g. "ucp" or "walk-in"
  std::string Account;          // the channel's account, often empty
  std::vector<NewLine> Lines;   // in order; lines of one product are summed
  std::optional<int64_t> SlotID;  // delivery slot; one that is gone is left out
  std::string BookAt;           // booked start "YYYY-MM-DD HH:MM", or empty
  int64_t BookMin = 0;          // booked length in minutes
  std::string UcpCheckout;      // a shopping agent's checkout id, or empty
  std::string UcpPhone;         // the digits of the buyer's phone, or empty
  std::string UcpEmail;         // the buyer's e-mail, or empty
  ConfirmOptions Confirm;       // how the confirmation treats it
};

// Marks a PlaceOrder failure of the confirmation steps (stock, the booked
// time, the invoice, the status) apart from a failure to write the order's
// rows: err.As<ConfirmFailed>() is set for the former. The message and Is
// are the confirmation's own ("not enough stock for Tea", errTimeTaken).
class ConfirmFailed : public base::ErrorDetail {
 public:
  ConfirmFailed() = default;
};

}  // namespace shop

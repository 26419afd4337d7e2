// Records of the shop database that travel through the program: catalogue
// items, FAQ rows, delivery slots, customers, orders with their lines, and
// the order statuses with their labels and their one allowed succession.
//
// Plain values: no database access here, so any module may include this
// header without pulling in the store.
//
// Thread-safety: values; the tables behind the status functions are
// constant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shop {

// The search address of the public maps service, up to and including the
// query key. A location is written as this, then "%.6f,%.6f" (lat, lng).
inline constexpr std::string_view mapSearchURL = "https://maps.google.com/?q=";

// One catalogue row (table products).
struct Product {
  int64_t ID = 0;           // row id
  std::string SKU;          // the owner's item code; also names the photo file
  std::string Name;         // unique among products
  std::string Description;  // free text
  std::string Keywords;     // extra search words
  double Price = 0;         // unit price in the shop currency
  int64_t Stock = 0;        // units on hand (services keep theirs untouched)
  std::string Kind;         // "product" or "service"
  int64_t Minutes = 0;      // length of a service

  // True when Kind is exactly "service".
  bool IsService() const { return Kind == "service"; }
};

// One row of the owner's questions and answers (table faq).
struct FAQ {
  int64_t ID = 0;         // row id
  std::string Question;   // the owner's question
  std::string Answer;     // the answer sent to customers
  std::string Keywords;   // extra matching words
};

// A delivery slot with its capacity and the confirmed orders holding it.
struct Slot {
  int64_t ID = 0;        // row id
  std::string Label;     // e.g. "Sat 10-12"
  int64_t Capacity = 0;  // orders the slot can take
  int64_t Used = 0;      // confirmed orders that hold it
};

// One customers row, without its creation time and blocked flag.
struct Customer {
  int64_t ID = 0;         // row id
  std::string Phone;      // the customer key: phone, or channel prefix and id
  std::string Name;       // display name, may be empty
  std::string JID;        // sender address on its channel; replies go there
  std::string Channel;    // channel the customer last wrote on
  std::string Account;    // account of that channel
  std::string Address;    // delivery address
  bool WaitAddr = false;  // the bot asked for an address and waits for it
};

// A customer as the users page lists it.
struct CustomerRow : Customer {
  bool Blocked = false;  // the owner blocked this customer
  int64_t Orders = 0;    // the customer's orders that are not carts
};

// One order line as loaded.
struct Item {
  int64_t ProductID = 0;  // products.id of the line
  std::string Name;       // product name when the line was made
  int64_t Qty = 0;        // quantity
  double Price = 0;       // unit price when the line was made
  bool Service = false;   // the product is (now) a service
  int64_t Minutes = 0;    // the product's (current) length in minutes
};

// The order statuses.
inline constexpr std::string_view StatusCart = "cart";
inline constexpr std::string_view StatusAwaitingPayment = "awaiting_payment";
inline constexpr std::string_view StatusPaid = "paid";
inline constexpr std::string_view StatusPacked = "packed";
inline constexpr std::string_view StatusShipped = "shipped";
inline constexpr std::string_view StatusDelivered = "delivered";
inline constexpr std::string_view StatusCancelled = "cancelled";

// The customer-facing label of a status ("Waiting for payment"); empty for
// a status that is not one of the seven.
std::string_view statusLabel(std::string_view status);

// The one status an order may move to next ("awaiting_payment" -> "paid"
// ... "shipped" -> "delivered"); empty for "cart", "delivered",
// "cancelled" and unknown statuses.
std::string_view nextStatus(std::string_view status);

// An order or the open cart, with what hangs on it.
struct Order {
  int64_t ID = 0;                 // the order number
  int64_t CustomerID = 0;         // orders.customer_id
  std::string Status;             // one of the seven statuses
  std::optional<int64_t> SlotID;  // chosen delivery slot
  std::string SlotLabel;          // slot label, or the booking label when booked
  double Total = 0;               // sum of quantity times price of the lines
  std::string Created;            // creation time stamp
  std::vector<Item> Items;        // lines in line order
  shop::Customer Customer;            // with the order's channel and account when set
  std::string Invoice;            // "INV-<id>", empty before confirmation
  bool Paid = false;              // the invoice is marked paid
  std::string PaidAt;             // payment time stamp, or empty
  std::string Receipt;            // receipt image path, or empty
  std::string DeliverTo;          // delivery address
  std::string BookDay;            // chosen booking day "YYYY-MM-DD"
  std::string BookAt;             // booked start "YYYY-MM-DD HH:MM"
  int64_t BookMin = 0;            // booked length in minutes
  std::string Channel;            // channel the order was placed on
  std::string Account;            // account of that channel

  // The label of Status; empty for an unknown status.
  std::string StatusLabel() const { return std::string(statusLabel(Status)); }
  // The next status, or empty.
  std::string Next() const { return std::string(nextStatus(Status)); }
  // The maps link inside DeliverTo, up to the next white space; empty when
  // DeliverTo holds none.
  std::string MapURL() const;
  // Any line is a service.
  bool HasService() const;
  // Any line is not a service.
  bool HasProduct() const;
  // Sum over service lines of quantity x minutes, a line without minutes
  // counting `step`.
  int64_t ServiceMinutes(int64_t step) const;
  // Has lines, and a booked time when it holds a service, else a slot.
  bool Ready() const;
  // BookAt with its first blank replaced by "T" (a date-time input value).
  std::string BookInput() const;
};

// What an order placed by a shopping agent stores to tell its buyer: the
// checkout id, the digits of the buyer's phone and the buyer's e-mail.
struct UcpProof {
  std::string Checkout;  // orders.ucp_checkout
  std::string Phone;     // orders.ucp_phone
  std::string Email;     // orders.ucp_email
};

}  // namespace shop

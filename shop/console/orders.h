// The console page /orders: every placed order with its lines, invoice,
// payment, delivery slot, address, booked time and receipt, and the forms
// that move an order along its statuses, cancel it, change its delivery
// address or booked time, and write to its customer. Also the receipt
// images and the orders export download.
//
//   OrdersRoutes(*router, {frame, bot, dir});   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /orders                    the page "orders" (query field msg: feedback)
//   GET  /orders.csv                rewrites the export, then serves it as a download
//   POST /orders/{id}/status        to: the next status, or "cancelled"
//   POST /orders/{id}/reply         text: a message to the order's customer
//   POST /orders/{id}/deliver       deliver_to: the delivery address (empty clears it)
//   POST /orders/{id}/book          at: "YYYY-MM-DDTHH:MM" (or with a blank): the new booked time
//   GET  /orders/{id}/receipt.png   the stored receipt (query download: as an attachment)
// The path value id is a decimal 64-bit integer; anything else names order 0,
// which does not exist. Every form route answers 303 to /orders with one
// feedback line in "msg"; a refused change changes nothing and comes back as
// that line.
//
// Messages to customers (status updates, replies, moved bookings) go through
// Bot::Notify: logged as owner messages, then handed to the bot's sender (the
// send guard and the hub), so they are capped and paced like the bot's own.
// A status change stands even when its message could not be sent; the
// feedback says so.
//
// Thread-safety: the handlers take no lock of their own (Notify does not take
// the bot's lock); they rely on the store's single connection. The routes
// hold a copy of the deps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "shop/console/web.h"

namespace shop {
class Bot;
}  // namespace shop

namespace shop::console {

// What the orders page works with; copied into its routes.
struct OrdersDeps {
  App Frame;                       // the store and the page templates
  std::shared_ptr<shop::Bot> Bot;  // status messages and Notify; absent: nothing is sent
  std::string Dir;                 // the data folder: receipts/ and orders.csv
};

// Feedback lines of the form routes that carry no value.
inline constexpr const char kNothingToSend[] = "Nothing to send.";
inline constexpr const char kReplySent[] = "Reply sent.";
inline constexpr const char kCustomerNotified[] = " Customer notified.";
inline constexpr const char kNotNotified[] = " The message to the customer was NOT sent: ";
inline constexpr const char kNotSent[] = "Not sent: ";

// Registers the seven orders routes on `r`. A route that cannot be
// registered ends the process.
void OrdersRoutes(base::Router& r, const OrdersDeps& d);

// The path of the orders export: orders.csv inside the data folder.
std::string ordersCSV(const OrdersDeps& d);

// Tells the customer of order `id` its booking's new time (the bot's
// "status" reply) through Notify. Nothing happens for an unknown order, a
// walk-in customer (key "walkin:..."), a customer without a sender id, or
// without a bot; a sending failure is not reported.
void notifyMoved(const OrdersDeps& d, int64_t id);

// The path value "id" of `r` as a decimal 64-bit integer; 0 when it does
// not parse as one whole.
int64_t pathID(const base::Request& r);

}  // namespace shop::console

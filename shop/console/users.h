// The console page /users: the web chat's test customers, which the owner
// adds and deletes here, and every customer who ever wrote to the shop on
// any channel, each of whom the owner can block or unblock. The bot drops
// every message of a blocked customer, on every channel; their past orders
// stay on the orders page.
//
//   UsersRoutes(*router, frame);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /users                     the page "users" (query field msg: feedback)
//   POST /users/web                 username, password, display_name: add a test customer
//   POST /users/web/{id}/delete     delete a test customer (number or user name)
//   POST /users/{id}/block          block a customer (number or phone key)
//   POST /users/{id}/unblock        unblock a customer
// Every form route answers 303 to /users with one feedback line in "msg";
// a failure changes nothing and comes back as that line.
//
// The page needs what the frame renders with (the store and the page
// templates), so the frame's `App` is its deps record.
//
// Thread-safety: the handlers take no lock of their own; they rely on the
// store's single connection. The routes hold a copy of the App.
#pragma once

#include "base/http/http_server.h"
#include "shop/console/web.h"

namespace shop::console {

// Feedback lines of the form routes.
inline constexpr const char kWebUserAdded[] = "Test customer added. They log in at /webchat on this computer.";
inline constexpr const char kWebUserDeleted[] = "Test customer deleted.";
inline constexpr const char kBlockedLine[] = "Blocked: the shop will not reply to them on any channel.";
inline constexpr const char kUnblockedLine[] = "Unblocked.";

// Registers the five users routes on `r`. A route that cannot be
// registered ends the process.
void UsersRoutes(base::Router& r, const App& frame);

// GET /users: the test customers and the customers (newest first, with
// their blocked flag and count of orders that are not carts) and the
// feedback line. A list that cannot be read shows as empty.
void usersPage(const App& a, base::Response& w, base::Request& r);

// POST /users/{id}/block and /unblock: sets the blocked flag of the
// customer whose number or phone key is the path value.
void blockRoute(const App& a, base::Response& w, base::Request& r, bool block);

}  // namespace shop::console

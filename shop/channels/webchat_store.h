// The web chat's own data in the shop database: the test customers who may
// log in to the local web chat (each with a bcrypt password hash) and the
// messages exchanged with them, which the browser fetches by polling.
//
// The tables `web_users` and `web_messages` are the store's
// (shop/store/webchat.h); these functions check names and passwords and
// hand the rows to it.
//
// Passwords: bcrypt at cost 10. bcrypt only looks at the first 72 bytes of a
// password, so a longer one is refused when it is added and never matches at
// log-in (otherwise every password sharing those 72 bytes would log in).
// Hashes are compared in constant time.
//
// Thread-safety: no locks of their own; every function may be called from
// any thread, the store's single connection serialises the statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "shop/store/webchat.h"

namespace shop {
class Store;
}

namespace shop::channels {

// The longest password bcrypt can take whole, in bytes.
inline constexpr size_t kMaxPasswordBytes = 72;

// The web chat's rows, as the store keeps them.
using shop::kWebImagePrefix;
using shop::WebMsg;
using shop::WebUser;

// {"id","ts","direction","text","image"} in that order; "image" only when set.
base::OrderedJson ToJson(const WebMsg& m);

// bcrypt hash (cost 10) of `password`; refuses passwords over 72 bytes
// with "bcrypt: password length exceeds 72 bytes".
base::Result<std::string> hashPassword(std::string_view password);

// Whether `password` matches the bcrypt `hash` (constant-time compare;
// false for passwords over 72 bytes and for unreadable hashes).
bool checkPassword(std::string_view hash, std::string_view password);

// Adds a test customer. The user name is trimmed and must be 1 to 40 ASCII
// letters, digits, ".", "-" or "_"; the password is taken as given and must
// not be empty; an empty display name becomes the user name. Errors:
// "username: letters, digits, dot, dash or underscore, up to 40",
// "password is empty", the hashing error, "username <name> already exists",
// or the database error.
base::Error AddWebUser(Store& s, std::string_view username, std::string_view password,
                       std::string_view displayName);

// Every test customer, ordered by user name in byte order.
base::Result<std::vector<WebUser>> WebUsers(Store& s);

// Deletes the test customers whose user name or decimal id is `key` (not
// trimmed), then every message left without a test customer. The shop's
// customer record of that user is kept. "no web user <key>" when none matched.
base::Error DeleteWebUser(Store& s, std::string_view key);

// Checks a log-in (user name trimmed, password as given); the test customer,
// or "wrong username or password" for every kind of failure. An unknown user
// name costs the same bcrypt check as a wrong password, so the time of the
// answer does not tell whether a name exists.
base::Result<WebUser> WebLogin(Store& s, std::string_view username, std::string_view password);

// The test customer of exactly that user name; found is false when there is
// none or it cannot be read.
std::pair<WebUser, bool> webUser(Store& s, std::string_view username);

// Stores one message stamped now; the new id, or 0 when the insert failed.
int64_t addWebMsg(Store& s, std::string_view username, std::string_view direction,
                  std::string_view text, std::string_view imagePath);

// The user's messages with an id above `after`, oldest first, at most 500.
// A failed query gives its error and no messages; an error met while reading
// the rows comes with the rows read before it. No rows: an empty list.
std::pair<std::vector<WebMsg>, base::Error> webMsgs(Store& s, std::string_view username, int64_t after);

}  // namespace shop::channels

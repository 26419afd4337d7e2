// The web chat's rows in the shop database: the test customers who may log
// in to the local web chat (each with a password hash) and the messages
// exchanged with them. The operations are declared on `Store` in db.h and
// defined in webchat.cc; checking names and passwords is the web chat's own
// (shop/channels/webchat_store.h).
//
// Thread-safety: values; the operations run on the store's connection.
#pragma once

#include <cstdint>
#include <string>

namespace shop {

// One test customer of the web chat. It has no JSON form.
struct WebUser {
  int64_t ID = 0;           // row id
  std::string Username;     // log-in name
  std::string DisplayName;  // the name shown to the shop
  std::string Created;      // database time stamp of the addition
};

// The URL prefix under which the browser fetches a message's image.
inline constexpr const char kWebImagePrefix[] = "/webchat/image/";

// One web chat message, in either direction.
struct WebMsg {
  int64_t ID = 0;         // increasing message number; the polling cursor
  std::string TS;         // database time stamp
  std::string Direction;  // "in" (from the test customer) or "out" (from the shop)
  std::string Text;       // message text, or the caption of an image
  std::string Image;      // "/webchat/image/<id>" when the message has an image, else ""
  std::string Path;       // stored image file path; not part of the JSON form
};

}  // namespace shop

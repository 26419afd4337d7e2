// The console page /chats: the open hand-offs (what the shop could not
// settle by itself), newest first, each of which the owner answers and
// closes or just closes, and the latest lines of the chat log.
//
//   ChatsRoutes(*router, {frame, bot});   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /chats            the page "chats" (query field msg: feedback)
//   POST /handoffs/{id}    text: the reply; empty closes without answering
// The path value id is a decimal integer; anything else names hand-off 0,
// which does not exist. The form answers 303 to /chats with one feedback
// line in "msg".
//
// A reply goes through Bot::Notify (logged as an owner message, then the
// send guard and the hub), so it is capped and paced like the bot's own;
// a reply that could not be sent leaves the hand-off open. A hand-off is
// resolved before its answer goes out, so a second answer to it (a double
// click, a second tab) sends nothing and answers "Marked done.".
//
// Thread-safety: the handlers take no lock of their own (Notify does not take
// the bot's lock); they rely on the store's single connection. The routes
// hold a copy of the deps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/http/http_server.h"
#include "base/template/template.h"
#include "shop/store/chatlog.h"
#include "shop/console/web.h"

namespace shop {
class Bot;
}  // namespace shop

namespace shop::console {

// What the chats page works with; copied into its routes.
struct ChatsDeps {
  App Frame;                       // the store and the page templates
  std::shared_ptr<shop::Bot> Bot;  // Notify; absent: replies fail with "no sender connected"
};

// How many chat log lines the page shows.
inline constexpr int64_t kChatLogLines = 60;

// Feedback lines of the hand-off form.
inline constexpr const char kHandoffReplied[] = "Reply sent.";
inline constexpr const char kHandoffDone[] = "Marked done.";
inline constexpr const char kHandoffNotSent[] = "Not sent: ";

// The page's own keys of the template "chats" (the frame adds its keys and
// the handler "Msg"): "Handoffs", the open hand-offs, and "Log", the chat
// log lines, each a list in the order given of records with the row's
// fields (ID, TS, Phone, Text, Reason; TS, Phone, Direction, Text).
base::TemplateMap ChatsData(std::vector<HandoffRow> handoffs, std::vector<LogLine> log);

// Registers the two chats routes on `r`. A route that cannot be registered
// ends the process.
void ChatsRoutes(base::Router& r, const ChatsDeps& d);

}  // namespace shop::console

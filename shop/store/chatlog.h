// The shop's history: the chat log (every message the bot handled and every
// reply sent), the open hand-offs the owner must answer, the receipt record
// of a paid order, and the word splitter all text matching rests on.
//
// The history writes (`Log`, `Handoff` of Store) never report failure: a
// lost row is not an error for the conversation that caused it. Listings
// are newest first by row id, so rows stamped in the same second still come
// back in reverse insertion order.
//
// Thread-safety: the operations run on the store's single connection, which
// orders them; `words` is a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace shop {

// One chat_log row, in the column order.
struct LogRow {
  std::string TS;         // time stamp "YYYY-MM-DD HH:MM:SS", local time
  std::string Phone;      // customer key
  std::string Direction;  // "in" for a customer's message, "out" for a reply
  std::string Text;       // message text
  std::string Tool;       // tool or rule that produced the row
  std::string Raw;        // the model's tool calls or a marker of the rule
};

// The columns of a chat_log row that the console's chats page shows.
struct LogLine {
  std::string TS;         // time stamp "YYYY-MM-DD HH:MM:SS", local time
  std::string Phone;      // customer key
  std::string Direction;  // "in" or "out"
  std::string Text;       // message text
};

// One open hand-off (a handoffs row without `resolved`).
struct HandoffRow {
  int64_t ID = 0;      // row id
  std::string TS;      // time stamp
  std::string Phone;   // customer key
  std::string Text;    // the customer's message, or a placeholder
  std::string Reason;  // short phrase naming the tool, rule or situation
};

// The lower-cased words of `text`: split at every ASCII character other than
// a-z and 0-9; every other code point (accented and non-Latin letters,
// digits of other scripts, symbols, emoji) belongs to its word. No empty
// words.
//   words("Hello, World!") == {"hello", "world"}
//   words("don't") == {"don", "t"}
std::vector<std::string> words(std::string_view text);

}  // namespace shop

// The fast path before the model: what `goFirst` of `Bot` settles without
// the language model once the conversation-state steps have passed a
// message on: a bare greeting (the shop's introduction), a booking or
// wanting phrase that names an item (one of it into the cart), the built-in
// keyword rules (shop/bot/faq_builtin.h) and a request for the catalogue. With
// items in the cart only the rules answer here, and questions about free
// times, stock, price and duration go to the model, which sees the cart.
//
// The answers the rules share with the fast path live here too: the hours
// answer, the next free times of a service, the catalogue, the item a
// message names, and the fallback of the FAQ and search tools. They are
// members of `Bot` (declared in shop/bot/bot.h, defined in fastpath.cc).
//
// Thread-safety: the word tables are constant; the Bot members run under
// the bot's lock and read the store afresh on every call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace shop {

// The greetings a message may open with, tried in this order.
inline constexpr std::string_view greetingPhrases[] = {
    "good morning", "good afternoon", "good evening", "hello there", "hi there", "hello",
    "hi",           "hii",            "hiii",         "hey",         "hallo",    "hola",
    "bonjour",      "vanakkam",       "namaste",      "namaskar",    "salaam",   "hai",
};

// What may follow a greeting in a bare greeting (besides nothing at all).
inline constexpr std::string_view greetingTails[] = {
    "how are you", "how r u", "how are u", "sir", "madam", "there", "all",
};

// The words left out before a booking phrase is matched to an item.
inline constexpr std::string_view bookFillers[] = {
    "book", "i",    "want", "to", "a",   "an",  "appointment", "for",  "please",
    "need", "would", "like", "id", "get", "me", "slot",        "session",
};

// The phrases that ask for the catalogue.
inline constexpr std::string_view catalogPhrases[] = {
    "services",         "service",          "products",        "what do you have", "what do you offer",
    "what you offer",   "what you have",    "offer",           "menu",             "price list",
    "list",             "available",        "catalog",         "catalogue",        "rates",
    "what can i book",  "what can i order", "what do you sell", "items",
};

// The text after a leading greeting (the message's words joined by single
// blanks; empty when only a greeting tail follows) and true; without a
// greeting the text unchanged and false.
std::pair<std::string, bool> splitGreeting(std::string_view text);

}  // namespace shop

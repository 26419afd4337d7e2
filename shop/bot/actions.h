// The bot's own actions behind the shop tools and the text tests that the
// conversation steps share: keyword sets and matching of FAQ entries,
// products and delivery slots; the product search reply; adding to the cart
// with its quantity and stock rules; choosing a delivery slot; the cart
// reply; the payment reply; and the tests for greetings, questions about
// the shop and yes-words.
//
// The actions themselves are members of `Bot` (declared in shop/bot/bot.h,
// defined in actions.cc). Every action returns replies and never an error:
// what it cannot do it hands over with `handoff` of `Bot`.
//
// Thread-safety: the free functions here are pure (or only read the store,
// which has its own lock). The Bot actions run under the bot's lock, inside
// the handling of one message.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/template/template.h"
#include "shop/store/types.h"

namespace shop {

class Store;

// A keyword set: the lower-cased words of a text, less the stop words and
// the words of one byte, each cut to its first 5 bytes. The commerce
// endpoint's catalogue search matches with the same sets.
using KeySet = std::set<std::string, std::less<>>;

// The keyword set of `text` ("Do you have organic honey?" -> {honey, organ}).
KeySet keySet(std::string_view text);

// The number of keywords of `a` that are in `b`.
int sharedKeys(const KeySet& a, const KeySet& b);

// The texts that count as a yes (after the text's words are joined by
// single blanks).
inline constexpr std::array<std::string_view, 13> yesWords = {
    "y", "ja", "si", "sí", "yes", "oui", "sim", "ok yes", "نعم", "confirm", "yes please", "yes confirm",
    "yes i confirm",
};

// The text's words (lower-cased, split at ASCII non-alphanumerics) joined
// by single blanks.
std::string joinedWords(std::string_view text);

// The whole message is a greeting ("hello", "Good morning!").
bool isGreeting(std::string_view text);
// A greeting, or a text with one of the words who, sell, shop, about, store.
bool isAboutShop(std::string_view text);
// The whole message is a yes-word ("Yes!", "YES, please"; not "ok").
bool isYes(std::string_view text);

// The first standalone number of one to three digits in `text` (a run of
// ASCII digits with no letter, digit or underscore on either side).
std::optional<std::string> firstNumber(std::string_view text);

// The payment data of an order: Order, Cur, Shop, QR (flag: a payment QR
// image is set), Link, Note (trimmed, trailing full stops removed) and,
// only when the setting upi_id is set, UPI (the UPI payment link). The
// commerce endpoint renders "pay" and "pay_none" with it too.
base::TemplateMap payDetails(Store& s, const Order& o);

}  // namespace shop

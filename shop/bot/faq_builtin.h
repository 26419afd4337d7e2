// The built-in keyword rules: twelve fixed rules that answer the common
// questions (thanks, a person, order status, cancelling, payment, delivery,
// free times, hours, the shop's address, how long a service takes, prices,
// stock) before a message reaches the model.
//
// A rule fires on a phrase found as whole words, or on a whole message
// equal to one of its phrases; the first rule of the table that fires wins.
// For most rules an answer from the owner's own FAQ table comes before the
// rule's reply. The matching and the replies are members of `Bot`
// (builtinMatch, builtin, ownerFAQ, handoffSay; declared in shop/bot/bot.h,
// defined in faq_builtin.cc).
//
// Thread-safety: the table and the word sets are built once, on first use
// (thread-safe static initialisation), and never change. The replies read
// settings, orders, products and FAQ rows afresh on every message.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shop/bot/bot.h"

namespace shop {

// A message prepared for matching.
struct msgWords {
  std::string text;    // the message as received
  std::string padded;  // joined with one blank before and after
  std::string joined;  // the message's words joined by single blanks

  // The phrase's words stand together as whole words in the message.
  bool has(std::string_view phrase) const;
};

// The msgWords of `text`.
msgWords normalise(std::string_view text);

// One keyword rule.
struct builtinRule {
  std::string name;                // reported as the tool of the reply
  std::vector<std::string> any;    // any one found as whole words fires the rule
  std::vector<std::string> only;   // the whole message equal to one fires the rule
  std::function<bool(const Bot&, const msgWords&)> need;  // must also hold, when set
  std::function<std::vector<Out>(Bot&, const Customer&, std::string_view)> say;  // the reply
  bool own = false;                // true: never answered from the owner's FAQ
};

// The twelve rules, in the order that decides which one wins.
const std::vector<builtinRule>& builtinRules();

// The words that never name a product: every word of every rule phrase plus
// a few booking and question words.
const std::set<std::string, std::less<>>& knownWords();

// The words the owner-FAQ lookup drops from the message before scoring.
inline constexpr std::string_view questionWords[] = {"where", "when", "time", "what", "how"};

// "a", "a and b", "a, b and c"; empty for no items.
std::string joinAnd(const std::vector<std::string>& items);

}  // namespace shop

// The records the bot's own files share and nothing outside shop/bot uses:
// the state of a model turn in progress and the two word tables of the
// bot's text matching. The program and the channels include shop/bot/bot.h
// only.
//
// Thread-safety: the tables are constant; the turn state belongs to the
// message holding the bot's lock.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "shop/bot/bot.h"
#include "shop/store/types.h"

namespace shop {

// The model turn in progress (lives only during one turn).
struct turnState {
  Customer c;                      // the customer being answered
  std::string text;                // the text given to the model
  std::vector<Out> outs;           // replies gathered from the tool calls so far
  std::vector<std::string> calls;  // tool names called so far; refused ones end in " (skipped)"
};

// The words keyword matching drops.
inline constexpr std::array<std::string_view, 28> stopWords = {
    "the", "a",  "an", "do", "you",  "your", "have", "is",     "are",  "what", "of",  "to", "i",  "can",
    "me",  "my", "for", "and", "it", "any",  "how",  "much",   "please", "want", "add", "in", "on", "we",
};

// The whole-message greetings (words joined by single blanks).
inline constexpr std::array<std::string_view, 11> greetingWords = {
    "hello", "hi", "hey", "hallo", "hola", "bonjour", "good morning", "good afternoon", "good evening",
    "hello there", "hi there",
};

}  // namespace shop

// The model turn of the bot and its ten shop tools.
//
// When neither the conversation steps nor the built-in rules settle a
// message, the bot gives it to the model for one turn with a toolkit of the
// ten shop tools below. A tool call does not feed the model data to talk
// about: it makes the bot act, and the bot's own action for that tool makes
// the replies. The model turn (`ask`), the execution of calls (`exec`, one
// action per message, several add_to_order calls merged into one cart
// reply) and the dispatcher (`run`) are members of `Bot` (declared in
// shop/bot/bot.h, defined in model_turn.cc).
//
// The tool table is public: the application shell builds its model
// request's tool list from it and scores the model's tool choice against
// it, with `stringArgs` and `callString` below.
//
// Thread-safety: the table is constant. `exec` changes the bot's turn state
// without a lock of its own; that is safe because the shop tools carry no
// concurrency hints, so the agent library runs them one at a time, and only
// while `ask` waits in the brain's Run under the bot's lock.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace shop {

// One row of the shop tool table.
struct ShopTool {
  std::string_view Name;                   // tool name offered to the model
  std::string_view Description;            // given to the model unchanged
  std::vector<std::string_view> Args;      // argument names
  std::vector<std::string_view> Required;  // names of the required arguments
};

// The ten shop tools, in the order they are registered and offered.
const std::vector<ShopTool>& shopTools();

// The arguments typed "integer" in the schemas; every other one is "string".
inline constexpr std::array<std::string_view, 1> intArgs = {"quantity"};

// The input schema of a tool: {"properties": {arg: {"type": ...}},
// "required": [...] (never absent, possibly empty), "type": "object"}.
base::Json toolSchema(const ShopTool& t);

// The present (non-null) arguments of a call as trimmed texts: texts as
// they are, numbers in their shortest decimal form (2, 2.5), flags as true
// or false, lists and objects as compact JSON.
std::map<std::string, std::string> stringArgs(const base::Json& args);

// One call as a line for the chat log: name(key=value, ...) with the keys in
// byte order and the values unquoted, e.g.
// add_to_order(product=honey, quantity=2).
std::string callString(std::string_view name, const base::Json& args);

}  // namespace shop

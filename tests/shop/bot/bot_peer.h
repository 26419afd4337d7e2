// The bot tests' access to the private steps of `shop::Bot`: each member
// here calls the step of the same name on the bot it was made with.
//
//   shop::BotPeer peer(bot);
//   auto outs = peer.search("honey", "do you have honey?", customer);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shop/bot/bot.h"

namespace shop {

// The peer keeps a reference, not a copy, so it acts on the live bot: a store, brain, clock or
// debug callback set on the bot after the peer was made is used by the next call. The bot must
// outlive the peer. BotBase declares its peer after its bot for that reason, as members are built
// in declaration order and destroyed in reverse.
class BotPeer {
 public:
  explicit BotPeer(Bot& b) : b_(b) {}

  // Forwarding keeps each argument an lvalue or rvalue as the caller gave it. The inner call then
  // deduces the same pack A, and the format string, whose type is built from A, still fits.
  // Passing the arguments as plain names would change the deduced types.
  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... args) const {
    b_.debug(f, std::forward<A>(args)...);
  }
  base::TemplateMap words() const { return b_.words(); }
  // The map is taken by value and moved on, so a caller that passes a named map keeps it
  // unchanged.
  std::string renderW(std::string_view name, base::TemplateMap data) const { return b_.renderW(name, std::move(data)); }
  std::vector<Out> handoff(std::string_view text, std::string_view reason, const Customer& c) const {
    return b_.handoff(text, reason, c);
  }
  std::vector<Out> faq(std::string_view query, std::string_view text, const Customer& c) { return b_.faq(query, text, c); }
  std::vector<Product> matchProducts(std::string_view query) const { return b_.matchProducts(query); }
  std::vector<Out> search(std::string_view query, std::string_view text, const Customer& c) {
    return b_.search(query, text, c);
  }
  // The quantity travels as text, so a test can pass words or malformed numbers as well as digits.
  std::vector<Out> add(std::string_view product, std::string_view qty, std::string_view text, const Customer& c) const {
    return b_.add(product, qty, text, c);
  }
  std::vector<Out> pickSlot(std::string_view slot, std::string_view text, const Customer& c) {
    return b_.pickSlot(slot, text, c);
  }
  std::string cartText(const Order& o, std::string_view added) const { return b_.cartText(o, added); }
  std::string photo(const Product& p) const { return b_.photo(p); }
  Out payQR(const Order& o) const { return b_.payQR(o); }
  base::Result<std::shared_ptr<corvantix::Toolkit>> Toolkit() { return b_.Toolkit(); }
  // The return type is deduced from the bot's step, so a change there reaches the tests without an
  // edit here. Plain auto returns by value, even if the step were to return a reference.
  auto ask(const base::Context& ctx, const std::string& text, const Customer& c) { return b_.ask(ctx, text, c); }
  std::string exec(const std::string& name, const base::Json& args) { return b_.exec(name, args); }
  std::vector<Out> run(const std::string& name, const std::map<std::string, std::string>& args, std::string_view text,
                       const Customer& c) {
    return b_.run(name, args, text, c);
  }
  std::vector<Out> confirm(std::string_view text, const Customer& c) { return b_.confirm(text, c); }
  std::pair<std::vector<Out>, bool> pickTime(const Order& cart, std::string_view text, const Customer& c) {
    return b_.pickTime(cart, text, c);
  }
  std::pair<std::vector<Out>, bool> fallback(const Customer& c, std::string_view text) { return b_.fallback(c, text); }
  // Gives only the rule that fires, without its replies. The rule tests read a null pointer as "no
  // rule".
  const builtinRule* builtinMatch(std::string_view text) const { return b_.builtinMatch(text); }
  // Runs the rule as well as choosing it, so a call can leave a hand-off in the store. Use
  // builtinMatch to test the choice alone.
  auto builtin(const Customer& c, std::string_view text) { return b_.builtin(c, text); }
  std::string ownerFAQ(std::string_view text) const { return b_.ownerFAQ(text); }
  std::vector<Out> handoffSay(std::string_view text, std::string_view reason, std::string_view reply,
                              const Customer& c) const {
    return b_.handoffSay(text, reason, reply, c);
  }
  auto goFirst(const Customer& c, std::string_view text) { return b_.goFirst(c, text); }
  std::vector<Out> greet() const { return b_.greet(); }
  std::optional<Product> bookIntent(std::string_view text) const { return b_.bookIntent(text); }
  bool isCatalogAsk(std::string_view text) const { return b_.isCatalogAsk(text); }
  std::vector<Out> catalog(const Customer& c, std::string_view text) const { return b_.catalog(c, text); }
  std::optional<Product> namedItem(std::string_view text) const { return b_.namedItem(text); }
  std::string hoursText(std::string_view text) const { return b_.hoursText(text); }
  std::vector<Out> nextFree(const Customer& c, std::string_view text) const { return b_.nextFree(c, text); }
  std::vector<Out> address(std::string_view text, bool hasLocation, const Customer& c) {
    return b_.address(text, hasLocation, c);
  }
  std::optional<Order> awaitingTime(const Customer& c) const { return b_.awaitingTime(c); }
  bool awaitingYes(const Customer& c) const { return b_.awaitingYes(c); }

 private:
  // Const does not reach through a reference, so a const method of the peer may still call a
  // non-const step of the bot.
  Bot& b_;  // the bot whose steps are called
};

}  // namespace shop

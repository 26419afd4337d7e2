// The reply templates: every sentence the bot sends a customer, apart from
// the built-in rules' own texts, comes from one template set "r" of
// twenty-one definitions (handoff, about, faq, search, cart, ask_address,
// delivery_to, location_saved, taken, passed, nostock, invoice, pay,
// pay_none, status, update_paid, update_packed, update_shipped,
// update_cancelled, update_delivered, customer), parsed once with the
// functions money, inc, mul and mod. The owner console and the commerce
// endpoint render the same set. The Bot's template members (words, renderW,
// StatusMessage, Notify, handoff) are declared in shop/bot/bot.h and defined in
// templates.cc.
//
// Data: a template reads a map from text to values. Shop records go in as
// template records (OrderValue, ProductValue, ...) whose fields and
// zero-argument operations (StatusLabel, HasService, IsService, ...) the
// templates reach by name.
//
// Thread-safety: the parsed set is immutable and may be rendered from any
// number of threads at once; the record values are copies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/template/template.h"
#include "shop/hours/services.h"
#include "shop/store/types.h"

namespace shop {

// The source of the set "r" (4063 bytes): the twenty-one definitions, one a
// line, between a leading and a trailing line feed.
extern const std::string_view replyTemplateText;

// The parsed set. Parsed on first use; a text that does not parse ends the
// program with the parse error (it is part of the program, not input).
const base::TemplateSet& replyTemplates();

// The template functions.
// The code, a blank and the amount with two decimals: money("INR", 12.5)
// is "INR 12.50".
std::string money(std::string_view cur, double amount);
// The functions money, inc, mul and mod as registered with the set.
base::TemplateFuncs replyFuncs();

// Renders the definition `name` with `data`, white space trimmed from both
// ends. Any failure (an unknown name, a failing function, index into an
// empty list) gives the hand-off sentence instead; the caller cannot tell.
std::string render(std::string_view name, const base::TemplateValue& data = {});

// The hand-off sentence.
inline constexpr std::string_view handoffSentence = "Thanks for your message. The shop will reply shortly.";

// Shop records as template values.
base::TemplateValue CustomerValue(const Customer& c);
base::TemplateValue ItemValue(const Item& it);
base::TemplateValue OrderValue(const Order& o);
base::TemplateValue ProductValue(const Product& p);
base::TemplateValue SlotValue(const Slot& s);
base::TemplateValue BookDayValue(const BookDay& d);
// Lists of them.
base::TemplateValue ProductsValue(const std::vector<Product>& ps);
base::TemplateValue SlotsValue(const std::vector<Slot>& ss);
base::TemplateValue BookDaysValue(const std::vector<BookDay>& ds);
// A list of texts (free start times).
base::TemplateValue TextsValue(const std::vector<std::string>& ts);

}  // namespace shop

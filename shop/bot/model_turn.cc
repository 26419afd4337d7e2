/*
 * Turns one customer message into bot replies through a model run. `ask` gets the toolkit, opens
 * the turn state and starts the model; a tool the model calls lands in `exec`, which passes it to
 * `run` and collects the replies in the turn state, and `ask` then returns what was collected.
 * `exec` does its work only while that state exists, so `ask` must create it before Run. Where no
 * action fits, `run` ends in a hand-off to the shop.
 */
#include "shop/bot/model_turn.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/tool.h"
#include "shop/bot/actions.h"
#include "shop/bot/bot.h"
#include "shop/bot/bot_internal.h"
#include "shop/store/db.h"
#include "shop/bot/templates.h"

namespace shop {

// Built once, on the first call, and kept until the program ends, so callers may hold the
// reference. A name added here also needs a branch in `run`, or its calls fall through to the
// unknown-tool case.
const std::vector<ShopTool>& shopTools() {
  static const std::vector<ShopTool> table = {
      {"faq",
       "Answer general questions about the shop: hours, open, delivery, deliver, returns, refund, organic, "
       "certified.",
       {"question"},
       {"question"}},
      {"search_product",
       "Search products. Use when the customer asks if the shop has a product, its price or stock, e.g. do you "
       "have honey.",
       {"query"},
       {"query"}},
      {"add_to_order",
       "Add a product and quantity to the order when the customer wants to buy, e.g. 1 coconut oil please.",
       {"product", "quantity"},
       {"product", "quantity"}},
      {"pick_slot", "Pick a delivery slot (day or time or slot number), e.g. Saturday 10-12.", {"slot"}, {"slot"}},
      {"confirm_order", "Confirm the order when the customer says yes.", {"answer"}, {"answer"}},
      {"send_payment_qr", "Send the payment QR code so the customer can pay.", {"order_id"}, {}},
      {"order_status", "Get the status of the customer's order, e.g. where is my order.", {"order_id"}, {}},
      {"about_shop", "Greeting or who the shop is: hello, hi, who are you, what kind of shop is this.", {"topic"},
       {"topic"}},
      {"none", "Use for anything else, e.g. weather, jokes, news.", {"reason"}, {"reason"}},
      {"find_customer",
       "Shop owner only: look up a customer record by the word customer plus a name, e.g. find customer Ravi.",
       {"name"},
       {"name"}},
  };
  return table;
}

base::Json toolSchema(const ShopTool& t) {
  base::Json props = base::Json::object();
  for (auto a : t.Args) {
    // Only names listed in intArgs become integers: for add_to_order, product is typed string and
    // quantity integer.
    bool isInt = std::find(intArgs.begin(), intArgs.end(), a) != intArgs.end();
    props[std::string(a)] = base::Json{{"type", isInt ? "integer" : "string"}};
  }
  base::Json req = base::Json::array();
  for (auto r : t.Required) req.push_back(std::string(r));
  return base::Json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
}

namespace {

// A value's plain text form, as Go's %v prints a decoded JSON value.
std::string plainText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  // Tested before the signed case so that values above the int64_t range keep their value.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return base::Marshal(v);
}

}  // namespace

std::map<std::string, std::string> stringArgs(const base::Json& args) {
  std::map<std::string, std::string> out;
  if (!args.is_object()) return out;
  for (auto it = args.begin(); it != args.end(); ++it) {
    // A null counts as an argument not given; `run` later reads it as an empty text.
    if (it.value().is_null()) continue;
    out[it.key()] = std::string(base::TrimSpace(plainText(it.value())));
  }
  return out;
}

// Goes through `stringArgs`, so nulls vanish: order_status with {"order_id": null} is logged as
// order_status().
std::string callString(std::string_view name, const base::Json& args) {
  std::vector<std::string> pairs;
  for (const auto& [k, v] : stringArgs(args)) pairs.push_back(k + "=" + v);  // std::map: byte order
  return fmt::format("{}({})", name, base::Join(pairs, ", "));
}

// ---- the model turn of Bot ----

base::Result<std::shared_ptr<corvantix::Toolkit>> Bot::Toolkit() {
  // tk is set only after the registration loop, so a failed creation leaves it empty and the next
  // message tries again.
  if (tk) return tk;
  corvantix::ToolkitOptions opts;
  opts.Builtins = base::Json(false);
  auto made = corvantix::CreateToolkit(base::Background(), opts);
  if (!made.ok()) return made.error();
  std::shared_ptr<corvantix::Toolkit> kit = *made;
  for (const auto& row : shopTools()) {
    std::string name(row.Name);
    // The toolkit lives in the bot, so the tools never outlive it.
    kit->Register(corvantix::NativeTool(
        name, std::string(row.Description), toolSchema(row),
        [this, name](base::Context, const base::Json& args) -> base::Result<std::string> {
          return exec(name, args);
        }));
  }
  tk = std::move(kit);
  return tk;
}

Bot::Asked Bot::ask(const base::Context& ctx, const std::string& text, const Customer& c) {
  auto kit = Toolkit();
  if (!kit.ok()) {
    debug("toolkit: {}", kit.error().message());
    return {"none", "", handoff(text, "model unavailable", c)};
  }

  // Must exist before Run, because `exec` reads the customer and the text from it and refuses to
  // act without it.
  turn = std::make_unique<turnState>();
  turn->c = c;
  turn->text = text;
  // Ends the turn on every way out of `ask`, exceptions included. The replies are copied into
  // `out` before this runs.
  struct Clear {
    std::unique_ptr<turnState>& t;
    ~Clear() { t.reset(); }
  } clear{turn};

  corvantix::RunResult res;
  base::Error err;
  if (M) {
    std::tie(res, err) = M->Run(ctx, text, kit->get());
  } else {
    err = base::Error::New("no model");
  }
  // An error does not end the turn: replies that `exec` has already collected are still returned
  // below.
  if (err) debug("model error: {}", err.message());

  std::vector<std::string> calls;
  for (const auto& call : res.ToolCalls) calls.push_back(callString(call.Name, call.Args));
  Asked out;
  out.raw = base::Join(calls, " + ");
  debug("model: {}", out.raw);

  // Replies collected by `exec` come first. If calls were reported but nothing was collected, the
  // first call is dispatched here directly; with no calls at all the message is handed off.
  if (!turn->outs.empty()) {
    out.replies = turn->outs;
  } else if (!res.ToolCalls.empty()) {
    const auto& first = res.ToolCalls.front();
    out.replies = run(first.Name, stringArgs(first.Args), text, c);
  } else {
    out.replies = handoff(text, "model made no tool call", c);
  }
  out.tool = res.ToolCalls.empty() ? "none" : res.ToolCalls.front().Name;
  return out;
}

std::string Bot::exec(const std::string& name, const base::Json& args) {
  if (!turn) return "no message in progress";
  turnState& t = *turn;
  if (!t.calls.empty()) {
    // Only a run of add_to_order calls may go on. A skipped call is recorded with a suffix, so it
    // breaks the run too: after add_to_order and a skipped faq, another add_to_order is also
    // skipped.
    bool allAdds = name == "add_to_order" &&
                   std::all_of(t.calls.begin(), t.calls.end(), [](const std::string& s) { return s == "add_to_order"; });
    if (!allAdds) {
      t.calls.push_back(name + " (skipped)");
      debug("skipped extra call {}", name);
      return "skipped: one action per message";
    }
  }
  t.calls.push_back(name);
  auto outs = run(name, stringArgs(args), t.text, t.c);

  std::vector<std::string> texts;
  for (auto& o : outs) {
    // Taken before the merge below rewrites or moves the reply, so the model gets the text of this
    // call alone.
    texts.push_back(o.Text);
    // A newer cart reply replaces the one before it. With added texts "A" and "B", its first line
    // becomes "Added A and B." and the rest, from the first line feed on, is kept from the newer
    // text.
    if (o.kind == "cart" && !t.outs.empty() && t.outs.back().kind == "cart") {
      Out& last = t.outs.back();
      if (!last.added.empty() && !o.added.empty()) {
        o.added = last.added + " and " + o.added;
        auto lf = o.Text.find('\n');
        if (lf != std::string::npos) o.Text = "Added " + o.added + "." + o.Text.substr(lf);
      }
      last = std::move(o);
      continue;
    }
    // One hand-off sentence per message is enough for the customer; the model still gets the text.
    if (o.kind == "handoff" &&
        std::any_of(t.outs.begin(), t.outs.end(), [](const Out& g) { return g.kind == "handoff"; }))
      continue;
    t.outs.push_back(std::move(o));
  }
  return base::Join(texts, "\n");
}

std::vector<Out> Bot::run(const std::string& name, const std::map<std::string, std::string>& args,
                          std::string_view text, const Customer& c) {
  // A missing argument reads as an empty text, so the branches need no check of their own.
  auto arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    return it == args.end() ? std::string() : it->second;
  };
  // The customer's own words decide here, not the model's choice of tool.
  auto about = [&]() -> std::vector<Out> {
    if (!isAboutShop(text))
      return handoff(text, "about_shop: message is not a greeting or a question about the shop", c);
    base::TemplateMap d;
    d["Shop"] = S->Get("shop_name");
    d["Soul"] = std::string(base::TrimSpace(S->Get("soul")));
    Out o;
    o.Text = render("about", base::TemplateValue(std::move(d)));
    return {o};
  };

  if (name == "faq") return faq(arg("question") + " " + std::string(text), text, c);
  if (name == "search_product") return search(arg("query"), text, c);
  if (name == "add_to_order") return add(arg("product"), arg("quantity"), text, c);
  if (name == "pick_slot") return pickSlot(arg("slot"), text, c);
  if (name == "confirm_order") return confirm(text, c);
  if (name == "send_payment_qr") {
    // The order comes from the store by customer, not from the order_id argument. A failed lookup,
    // no order and an order in another status all end in the hand-off.
    auto o = S->LatestOrder(c.ID);
    if (o.ok() && *o && (*o)->Status == StatusAwaitingPayment) return {payQR(**o)};
    return handoff(text, "send_payment_qr: no order waiting for payment", c);
  }
  if (name == "order_status") {
    auto o = S->LatestOrder(c.ID);
    if (o.ok() && *o) {
      base::TemplateMap d;
      d["Order"] = OrderValue(**o);
      Out out;
      out.Text = renderW("status", std::move(d));
      return {out};
    }
    return handoff(text, "order_status: customer has no order", c);
  }
  if (name == "about_shop") return about();
  if (name == "none") return handoff(text, "model chose none", c);
  if (name == "find_customer") {
    std::string want = base::ToLowerUtf8(base::TrimSpace(arg("name")));
    // Matches only the sender's own name, in part and without regard to case: "ravi" fits "Ravi
    // Kumar". The empty check matters because an empty text is found in every name.
    if (!want.empty() && !c.Name.empty() && base::ToLowerUtf8(c.Name).find(want) != std::string::npos) {
      auto n = S->OrderCount(c.ID);
      base::TemplateMap d;
      d["Name"] = c.Name;
      d["Count"] = n.ok() ? *n : int64_t{0};
      Out out;
      out.Text = render("customer", base::TemplateValue(std::move(d)));
      return {out};
    }
    return handoff(text, "find_customer: not the sender's own record", c);
  }
  // A tool name not in the table still gets the shop introduction if the message is a greeting.
  if (isGreeting(text)) return about();
  return handoff(text, "unknown tool " + name, c);
}

}  // namespace shop

/*
 * Produces the wording of the bot's replies from one set of text templates. The source text is
 * parsed once together with the functions from `replyFuncs`, and `render` runs a definition by
 * name over a map of values. Shop records enter that map as record values that answer field names
 * through the lookup functions below, and vectors enter as lists. The Bot methods at the end build
 * on this: `renderW` adds the order or booking wording, `StatusMessage` picks the text for an
 * order's status, `Notify` logs and sends a reply, and `handoff` records a message for the shop
 * and returns the standard sentence.
 */
#include "shop/bot/templates.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "shop/bot/bot.h"
#include "shop/store/db.h"
#include "shop/documents/receipt.h"

namespace shop {

// Keep the text exactly as customers read it: every blank and line feed
// inside a definition is output.
const std::string_view replyTemplateText = R"TPL(
{{define "handoff"}}Thanks for your message. The shop will reply shortly.{{end}}
{{define "about"}}Hello, this is {{.Shop}}.{{if .Soul}} {{.Soul}}{{end}}
{{if .Hint}}{{.Hint}}{{else}}Ask for a product (for example: do you have honey) or about hours and delivery.{{end}}{{end}}
{{define "faq"}}{{.Answer}}{{end}}
{{define "search"}}Here is what we have:
{{range $i, $p := .Products}}{{inc $i}}. {{if $p.IsService}}{{$p.Name}}, {{$p.Minutes}} min, {{money $.Cur $p.Price}}{{else}}{{$p.Name}} - {{money $.Cur $p.Price}}{{if gt $p.Stock 0}} ({{$p.Stock}} in stock){{else}} (out of stock){{end}}{{end}}
{{end}}{{if .More}}and {{.More}} more, ask for an item by name.
{{end}}{{with index .Products 0}}{{if .IsService}}To book, reply for example: book {{.Name}}{{else}}To order, reply for example: add 2 {{.Name}}{{end}}{{end}}{{end}}
{{define "cart"}}{{if .Added}}Added {{.Added}}.
{{end}}Your {{.W.order}} {{.Order.ID}}:
{{range .Order.Items}}- {{.Qty}} x {{.Name}} = {{money $.Cur (mul .Qty .Price)}}
{{end}}Total: {{money .Cur .Order.Total}}
{{if .Order.SlotLabel}}{{.W.Slot}}: {{.Order.SlotLabel}}
Reply YES to confirm {{.W.order}} {{.Order.ID}}.{{else if .Times}}{{.Day}}, free times:
{{range $i, $t := .Times}}{{inc $i}}. {{$t}}{{if eq (mod $i 4) 3}}
{{else}}  {{end}}{{end}}
Reply with a number.{{else if .Days}}{{.W.Pick}}:
{{range $i, $d := .Days}}{{inc $i}}. {{$d.Label}}
{{end}}Reply with a day number, or for example: tomorrow 16:00{{else if .Order.HasService}}Sorry, no free times in the next days. The shop will reply shortly.{{else}}{{.W.Pick}}:
{{range $i, $s := .Slots}}{{inc $i}}. {{$s.Label}}
{{end}}Reply for example: slot 1{{end}}{{end}}
{{define "ask_address"}}Where should we deliver? Share your location (tap attach, then Location) or type your address.{{end}}
{{define "delivery_to"}}Delivery to: {{.Address}}{{end}}
{{define "location_saved"}}Saved your delivery location.{{end}}
{{define "taken"}}Sorry, that time was just booked by someone else. Please pick another.{{end}}
{{define "passed"}}Sorry, that time has already passed. Please pick another.{{end}}
{{define "nostock"}}Sorry, we only have {{.Stock}} x {{.Name}} left.{{end}}
{{define "invoice"}}{{.Shop}}{{if .Address}}, {{.Address}}{{end}}
{{.W.Order}} {{.Order.ID}} confirmed. Invoice {{.Invoice}}
{{range .Order.Items}}- {{.Qty}} x {{.Name}} = {{money $.Cur (mul .Qty .Price)}}
{{end}}Total: {{money .Cur .Order.Total}}
{{.W.Slot}}: {{.Order.SlotLabel}}{{if .Order.DeliverTo}}
Deliver to: {{.Order.DeliverTo}}{{end}}{{end}}
{{define "pay"}}{{.Shop}}: please pay {{money .Cur .Order.Total}}{{if .UPI}} by UPI using this QR code.
Scan with any UPI app; amount and order number are filled in: {{.UPI}}{{if .Link}}
Or pay at {{.Link}}{{end}}{{if .QR}}
We also take our other payment QR; ask us for it.{{end}}{{if .Note}}
Bank transfer: {{.Note}}{{end}}
{{else}}{{if and .QR .Link}} using this QR code or at {{.Link}}{{else if .QR}} using this QR code{{else if .Link}} at {{.Link}}{{end}}.{{if .Note}} Bank transfer: {{.Note}}.{{end}} {{end}}Put order {{.Order.ID}} in the payment note or reference.{{end}}
{{define "pay_none"}}{{.Shop}}: please pay {{money .Cur .Order.Total}}. Put order {{.Order.ID}} in the payment note or reference. The shop will send payment details shortly.{{end}}
{{define "status"}}{{.W.Order}} {{.Order.ID}}: {{.Order.StatusLabel}}{{if .Order.SlotLabel}}. {{.W.SlotFull}}: {{.Order.SlotLabel}}{{end}}.{{end}}
{{define "update_paid"}}Payment received for {{.W.order}} {{.Order.ID}}, thank you. Your receipt is attached. Invoice {{.Order.Invoice}} is paid.{{end}}
{{define "update_packed"}}Good news: {{.W.order}} {{.Order.ID}} is packed.{{end}}
{{define "update_shipped"}}{{.W.Order}} {{.Order.ID}} is on its way ({{.Order.SlotLabel}}).{{end}}
{{define "update_cancelled"}}{{.W.Order}} {{.Order.ID}} is cancelled. Write to us here if you have a question.{{end}}
{{define "update_delivered"}}{{.W.Order}} {{.Order.ID}} is delivered. Thank you for shopping with {{.Shop}}!{{end}}
{{define "customer"}}We have you as {{.Name}}, with {{.Count}} order(s).{{end}}
)TPL";

// Digits are not grouped: 1234.5 in INR gives "INR 1234.50".
std::string money(std::string_view cur, double amount) { return fmt::format("{} {:.2f}", cur, amount); }

// Each function checks its argument count, then converts its arguments from left to right and
// returns the first failure as an error. Such an error fails the whole rendering, and `render`
// then gives the hand-off sentence.
base::TemplateFuncs replyFuncs() {
  using base::Result;
  using base::TemplateArgs;
  using base::TemplateValue;
  base::TemplateFuncs f;
  f["money"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    auto cur = a[0].ToText();
    if (!cur.ok()) return cur.error();
    auto x = a[1].ToFloat();
    if (!x.ok()) return x.error();
    return TemplateValue(money(*cur, *x));
  };
  // Range indexes start at 0 while customers count from 1, so index 0 is shown as 1.
  f["inc"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 1)) return e;
    auto i = a[0].ToInt();
    if (!i.ok()) return i.error();
    return TemplateValue(*i + 1);
  };
  // Takes a whole count and a price that may have decimals, in that order: 3 and 2.5 give 7.5. The
  // result is a double, ready for money.
  f["mul"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    auto n = a[0].ToInt();
    if (!n.ok()) return n.error();
    auto x = a[1].ToFloat();
    if (!x.ok()) return x.error();
    return TemplateValue(static_cast<double>(*n) * *x);
  };
  // The cart uses it to lay out free times four to a line: the break comes where index mod 4 is 3,
  // which is after the times numbered 4, 8 and so on.
  f["mod"] = [](const TemplateArgs& a) -> Result<TemplateValue> {
    if (base::Error e = base::CheckTemplateArgs(a, 2)) return e;
    auto x = a[0].ToInt();
    if (!x.ok()) return x.error();
    auto y = a[1].ToInt();
    if (!y.ok()) return y.error();
    // Integer remainder by zero is undefined in C++, so it must be caught before the division
    // below.
    if (*y == 0) return base::Error::New("integer divide by zero");
    // INT64_MIN % -1 overflows in C++; the remainder is 0.
    if (*y == -1) return TemplateValue(int64_t{0});
    return TemplateValue(*x % *y);  // sign of the dividend, as wanted
  };
  return f;
}

const base::TemplateSet& replyTemplates() {
  // The lambda runs once, even if several threads make the first call together, and the static
  // pointer keeps the set alive for the references handed out.
  static const std::shared_ptr<const base::TemplateSet> set = [] {
    base::TemplateOptions opts;
    opts.mode = base::TemplateMode::kText;
    opts.funcs = replyFuncs();
    auto parsed = base::TemplateSet::Parse("r", replyTemplateText, std::move(opts));
    if (!parsed.ok()) {
      // Logged before the abort, which ends the process without unwinding and would otherwise
      // leave no reason behind.
      base::LogLine("reply templates: " + parsed.error().message());
      std::abort();
    }
    return *parsed;
  }();
  return *set;
}

std::string render(std::string_view name, const base::TemplateValue& data) {
  const base::TemplateSet& set = replyTemplates();
  // The fallback has the same wording as the "handoff" definition. This matters for names built at
  // run time, such as those in `StatusMessage`.
  if (!set.Defines(name)) return std::string(handoffSentence);
  auto out = set.Execute(name, data);
  if (!out.ok()) return std::string(handoffSentence);
  // Blanks and line feeds inside the text stay. Only the ends are cut, for example a line feed at
  // the end of an FAQ answer.
  return std::string(base::TrimSpace(*out));
}

namespace {

using Field = std::optional<base::TemplateValue>;

// A record value over a shared copy of `v`, answering names with `field`.
template <typename T>
base::TemplateValue record(std::string type, const T& v, Field (*field)(const T&, std::string_view)) {
  // The lookup closure shares ownership of this copy, so the value stays usable after `v` is gone
  // and does not show later changes to it. Copies of the closure share the one record.
  auto copy = std::make_shared<const T>(v);
  return base::TemplateValue::Record(std::move(type), [copy, field](std::string_view n) { return field(*copy, n); });
}

// Applies `one` to each element and keeps the order, which matters because customers reply with
// the numbers they see. An empty vector gives an empty list.
template <typename T>
base::TemplateValue list(const std::vector<T>& vs, base::TemplateValue (*one)(const T&)) {
  base::TemplateList l;
  l.reserve(vs.size());
  for (const T& v : vs) l.push_back(one(v));
  return base::TemplateValue(std::move(l));
}

// The names are plain texts matched against what the templates write. A renamed or new struct
// field has to be changed here by hand, since the compiler can't link the two; a name not listed
// gives nullopt.
Field customerField(const Customer& c, std::string_view n) {
  if (n == "ID") return base::TemplateValue(c.ID);
  if (n == "Phone") return base::TemplateValue(c.Phone);
  if (n == "Name") return base::TemplateValue(c.Name);
  if (n == "JID") return base::TemplateValue(c.JID);
  if (n == "Channel") return base::TemplateValue(c.Channel);
  if (n == "Account") return base::TemplateValue(c.Account);
  if (n == "Address") return base::TemplateValue(c.Address);
  if (n == "WaitAddr") return base::TemplateValue(c.WaitAddr);
  return std::nullopt;
}

// Qty and Price feed mul in the cart and invoice lines, count first.
Field itemField(const Item& it, std::string_view n) {
  if (n == "ProductID") return base::TemplateValue(it.ProductID);
  if (n == "Name") return base::TemplateValue(it.Name);
  if (n == "Qty") return base::TemplateValue(it.Qty);
  if (n == "Price") return base::TemplateValue(it.Price);
  if (n == "Service") return base::TemplateValue(it.Service);
  if (n == "Minutes") return base::TemplateValue(it.Minutes);
  return std::nullopt;
}

// Serves stored fields and computed operations under the same kind of name, so a template can't
// tell .Order.Total from .Order.StatusLabel.
Field orderField(const Order& o, std::string_view n) {
  if (n == "ID") return base::TemplateValue(o.ID);
  if (n == "CustomerID") return base::TemplateValue(o.CustomerID);
  if (n == "Status") return base::TemplateValue(o.Status);
  // An order without a slot gives an empty value; the optional must not be dereferenced then.
  if (n == "SlotID") return o.SlotID ? base::TemplateValue(*o.SlotID) : base::TemplateValue();
  if (n == "SlotLabel") return base::TemplateValue(o.SlotLabel);
  if (n == "Total") return base::TemplateValue(o.Total);
  if (n == "Created") return base::TemplateValue(o.Created);
  // Built anew each time a template asks for it, from the items in the record's copy of the order.
  // ItemValue is declared in the header, which is why it can be used ahead of its definition.
  if (n == "Items") return list(o.Items, &ItemValue);
  // A nested record, so templates can go on to the customer's fields, as in .Order.Customer.Name.
  if (n == "Customer") return CustomerValue(o.Customer);
  if (n == "Invoice") return base::TemplateValue(o.Invoice);
  if (n == "Paid") return base::TemplateValue(o.Paid);
  if (n == "PaidAt") return base::TemplateValue(o.PaidAt);
  if (n == "Receipt") return base::TemplateValue(o.Receipt);
  if (n == "DeliverTo") return base::TemplateValue(o.DeliverTo);
  if (n == "BookDay") return base::TemplateValue(o.BookDay);
  if (n == "BookAt") return base::TemplateValue(o.BookAt);
  if (n == "BookMin") return base::TemplateValue(o.BookMin);
  if (n == "Channel") return base::TemplateValue(o.Channel);
  if (n == "Account") return base::TemplateValue(o.Account);
  // Operations without arguments.
  if (n == "StatusLabel") return base::TemplateValue(o.StatusLabel());
  if (n == "Next") return base::TemplateValue(o.Next());
  if (n == "MapURL") return base::TemplateValue(o.MapURL());
  if (n == "HasService") return base::TemplateValue(o.HasService());
  if (n == "HasProduct") return base::TemplateValue(o.HasProduct());
  if (n == "Ready") return base::TemplateValue(o.Ready());
  if (n == "BookInput") return base::TemplateValue(o.BookInput());
  return std::nullopt;
}

// IsService is a call on the product. The search and cart texts use it to choose between booking
// and ordering phrases, and search lists minutes for a service but stock for a product.
Field productField(const Product& p, std::string_view n) {
  if (n == "ID") return base::TemplateValue(p.ID);
  if (n == "SKU") return base::TemplateValue(p.SKU);
  if (n == "Name") return base::TemplateValue(p.Name);
  if (n == "Description") return base::TemplateValue(p.Description);
  if (n == "Keywords") return base::TemplateValue(p.Keywords);
  if (n == "Price") return base::TemplateValue(p.Price);
  if (n == "Stock") return base::TemplateValue(p.Stock);
  if (n == "Kind") return base::TemplateValue(p.Kind);
  if (n == "Minutes") return base::TemplateValue(p.Minutes);
  if (n == "IsService") return base::TemplateValue(p.IsService());
  return std::nullopt;
}

// The cart shows only Label and numbers the slots by their place in the list, not by ID.
Field slotField(const Slot& s, std::string_view n) {
  if (n == "ID") return base::TemplateValue(s.ID);
  if (n == "Label") return base::TemplateValue(s.Label);
  if (n == "Capacity") return base::TemplateValue(s.Capacity);
  if (n == "Used") return base::TemplateValue(s.Used);
  return std::nullopt;
}

Field bookDayField(const BookDay& d, std::string_view n) {
  if (n == "Date") return base::TemplateValue(d.Date);
  if (n == "Label") return base::TemplateValue(d.Label);
  return std::nullopt;
}

// Gives `list` a plain function to point at, since a constructor has no address.
base::TemplateValue textValue(const std::string& s) { return base::TemplateValue(s); }

}  // namespace

// Each wrapper pairs a type name with its lookup function. The argument is copied into the record,
// so the caller may change or drop it afterwards.
base::TemplateValue CustomerValue(const Customer& c) { return record("Customer", c, &customerField); }
base::TemplateValue ItemValue(const Item& it) { return record("Item", it, &itemField); }
base::TemplateValue OrderValue(const Order& o) { return record("Order", o, &orderField); }
base::TemplateValue ProductValue(const Product& p) { return record("Product", p, &productField); }
base::TemplateValue SlotValue(const Slot& s) { return record("Slot", s, &slotField); }
base::TemplateValue BookDayValue(const BookDay& d) { return record("BookDay", d, &bookDayField); }
// Every product is copied into its own record, so the cost grows with the length of the list.
base::TemplateValue ProductsValue(const std::vector<Product>& ps) { return list(ps, &ProductValue); }
base::TemplateValue SlotsValue(const std::vector<Slot>& ss) { return list(ss, &SlotValue); }
base::TemplateValue BookDaysValue(const std::vector<BookDay>& ds) { return list(ds, &BookDayValue); }
base::TemplateValue TextsValue(const std::vector<std::string>& ts) { return list(ts, &textValue); }

// ---- the bot's wording, status updates, owner messages and hand-offs ----

base::TemplateMap Bot::words() const {
  // Without a store, or with any setting other than exactly "services", the wording is that of a
  // shop that sells goods.
  bool services = S && S->Get("sells") == "services";
  base::TemplateMap w;
  // Keys differ by case because templates use both forms: .W.order within a sentence, .W.Order at
  // its start. For services, "update_shipped" begins with "Booking" and the order's ID.
  w["order"] = services ? "booking" : "order";
  w["Order"] = services ? "Booking" : "Order";
  w["Pick"] = services ? "Pick a time" : "Pick a delivery slot";
  w["Slot"] = services ? "Time" : "Delivery";
  w["SlotFull"] = services ? "Time" : "Delivery slot";
  return w;
}

std::string Bot::renderW(std::string_view name, base::TemplateMap data) const {
  // Set last, so it replaces a W the caller may have put in. `data` is the method's own copy or a
  // moved map, and the caller's original is not altered here.
  data["W"] = base::TemplateValue(words());
  return render(name, base::TemplateValue(std::move(data)));
}

// The definition is chosen by joining "update_" and the order's status: "packed" gives
// "update_packed". A new status that should be announced needs a definition of that name, since
// `render` answers an unknown one with the hand-off sentence.
Out Bot::StatusMessage(const Order& o, const std::string& dir) const {
  base::TemplateMap data;
  data["Order"] = OrderValue(o);
  data["Shop"] = base::TemplateValue(S ? S->Get("shop_name") : std::string());
  Out out;
  out.Text = renderW("update_" + o.Status, std::move(data));
  // Only a paid order gets a receipt, and writing it needs the store, so both are checked.
  if (o.Status == StatusPaid && S) {
    WrittenFile w = WriteReceipt(*S, o, dir, S->Env(), Decodes.get());
    if (w.Err) {
      debug("receipt: {}", w.Err.message());
    } else {
      // A reply with Image set is one that `Hub::Send` passes to SendImage, with the text
      // alongside.
      out.Image = w.Path;
    }
  }
  return out;
}

base::Error Bot::Notify(const Customer& c, const Out& o) const {
  std::string text = o.Text;
  // Only the log line gets the image path; the reply that is sent stays unchanged.
  if (!o.Image.empty()) text += " [image " + o.Image + "]";
  // Logged before sending, so the entry is there even when no sender is connected or the send
  // fails. Callers learn the outcome from the returned error, not from the log.
  if (S) S->Log(c.Phone, "out", text, "owner", "");
  if (!Send) return base::Error::New("no sender connected");
  return Send->Send(c, o);
}

// The reason goes to the debug output and the store, never into the reply. The result holds
// exactly one reply, and its kind "handoff" is what `Bot::exec` looks for to drop repeats within a
// message.
std::vector<Out> Bot::handoff(std::string_view text, std::string_view reason, const Customer& c) const {
  debug("hand-off: {}", reason);
  // Part of the message's bookkeeping: on disk with the reply (Handle).
  if (S) S->Handoff(c.Phone, text, reason, Durability::kLater);
  Out out;
  out.Text = render("handoff");
  out.kind = "handoff";
  return {out};
}

}  // namespace shop

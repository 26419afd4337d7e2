// Checkout sessions: validation and application of a body, the checkout
// object, the session operations, completion into a shop order, and the
// order lookup.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/json/record.h"
#include "base/strings.h"
#include "base/unicase.h"
#include "shop/documents/upi.h"
#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "shop/ucp/ucp.h"

namespace shop::ucp {

namespace {

// Seconds from creation to expiry, six hours; an update does not extend it.
constexpr std::time_t kLife = 6 * 3600;
// Counts attempts that reached the body check, including those whose body was then refused.
constexpr size_t kCreatesPerMinute = 30;
// Completed and canceled sessions do not count towards this limit.
constexpr size_t kOpenSessions = 200;
constexpr size_t kMaxLines = 20;
// Holds for the sum of lines with the same item id, not just for one line.
constexpr int64_t kMaxQty = 99;
// The path below spells this key out again; change the two together.
const char* const kBookingKey = "com.brevak.vendara.booking";
const char* const kBookingPath = "$['com.brevak.vendara.booking'].start";

const RE2& emailRE() {
  static const RE2 re("^[^\\s@<>]+@[^\\s@<>]+\\.[^\\s@<>]+$");
  return re;
}
// Checks the characters alone: an optional plus, a digit, then 5 to 24 digits, blanks, brackets or
// hyphens. "1((((((" passes, which is why Buyer::validate also counts the digits.
const RE2& phoneRE() {
  static const RE2 re("^\\+?[0-9][0-9 ()\\-]{5,24}$");
  return re;
}
const RE2& itemRE() {
  // The Unicode classes make a large automaton; give it the room it needs.
  static const RE2 re("^[\\pL\\pN._\\-/ ]{1,64}$", [] {
    RE2::Options o;
    o.set_max_mem(int64_t{64} << 20);
    return o;
  }());
  return re;
}

// Formats in UTC, as the closing Z claims; 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

// Both entries carry the same amount because no delivery charge or tax is added on top.
base::Json totals(int64_t amount) {
  return base::Json::array({{{"type", "subtotal"}, {"amount", amount}}, {{"type", "total"}, {"amount", amount}}});
}

// The "error" type has an effect: view reports an open session as incomplete while one such
// message is present.
base::Json message(const char* code, std::string content, std::string path) {
  return {{"type", "error"}, {"code", code}, {"content", std::move(content)}, {"severity", "recoverable"},
          {"path", std::move(path)}};
}

// Empty fields are left out, and the rest keep the order in which they are set here.
base::OrderedJson buyerJSON(const Buyer& b) {
  base::OrderedJson o = base::OrderedJson::object();
  if (!b.FirstName.empty()) o["first_name"] = b.FirstName;
  if (!b.LastName.empty()) o["last_name"] = b.LastName;
  if (!b.Email.empty()) o["email"] = b.Email;
  if (!b.Phone.empty()) o["phone_number"] = b.Phone;
  return o;
}

base::OrderedJson addrJSON(const Addr& a) {
  base::OrderedJson o = base::OrderedJson::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  put("id", a.ID);
  put("type", a.Type);
  put("street_address", a.Street);
  put("extended_address", a.Extended);
  put("address_locality", a.Locality);
  put("address_region", a.Region);
  put("postal_code", a.Postal);
  put("address_country", a.Country);
  return o;
}

Buyer readBuyer(const base::RecordReader& r) {
  Buyer b;
  r.String("first_name", &b.FirstName);
  r.String("last_name", &b.LastName);
  r.String("email", &b.Email);
  r.String("phone_number", &b.Phone);
  return b;
}

Addr readAddr(const base::RecordReader& r) {
  Addr a;
  r.String("id", &a.ID);
  r.String("type", &a.Type);
  r.String("street_address", &a.Street);
  r.String("extended_address", &a.Extended);
  r.String("address_locality", &a.Locality);
  r.String("address_region", &a.Region);
  r.String("postal_code", &a.Postal);
  r.String("address_country", &a.Country);
  return a;
}

// The request body of create, update and complete, as decoded.
struct CheckoutIn {
  struct LineIn {
    std::string ID;   // item.id, untrimmed
    int64_t Qty = 0;  // quantity; 0 when absent
  };
  struct MethodIn {
    std::string Type;                  // type
    std::vector<Addr> Dest;            // destinations
    size_t Groups = 0;                 // number of groups
    std::optional<std::string> Option;  // first group's selected_option_id, when present
  };
  std::vector<LineIn> Lines;                  // line_items
  // For these optional members, absent and empty differ: an absent one leaves the session's stored
  // value alone, while an empty booking start or delivery option clears it. The line items have no
  // such choice and are needed in each create and update.
  std::optional<Buyer> B;                     // buyer, when present
  std::optional<std::vector<MethodIn>> Ful;   // fulfillment.methods, when fulfillment is present
  std::optional<std::string> BookStart;       // the booking member's start, when the member is present
  std::optional<std::vector<std::string>> Handlers;  // payment.instruments[].handler_id, when payment is present
};

// Checks the shape of the body and leaves the values to apply. Create, update and complete share
// it, so a malformed body gets the same error from all three.
base::Result<CheckoutIn> decodeCheckout(std::string_view body) {
  const base::Error bad = badInput("$", "body is not valid JSON for a checkout");
  auto parsed = base::Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return bad;
  base::RecordReader rd(*parsed);
  CheckoutIn in;
  for (const auto& li : rd.Member("line_items").Elements()) {
    CheckoutIn::LineIn l;
    // An item without an id or a quantity keeps the defaults, empty and 0, which apply then
    // refuses with the path of that line.
    li.Object("item").String("id", &l.ID);
    li.Int("quantity", &l.Qty);
    in.Lines.push_back(l);
  }
  if (auto b = rd.Object("buyer"); b.present()) in.B = readBuyer(b);
  if (auto f = rd.Object("fulfillment"); f.present()) {
    in.Ful.emplace();
    for (const auto& m : f.Member("methods").Elements()) {
      CheckoutIn::MethodIn mi;
      m.String("type", &mi.Type);
      for (const auto& d : m.Member("destinations").Elements()) mi.Dest.push_back(readAddr(d));
      auto groups = m.Member("groups").Elements();
      mi.Groups = groups.size();
      // The selection is taken from the first group, as view offers a single group. Option stays
      // unset when no string was read, so apply can tell "not mentioned" from "cleared".
      if (!groups.empty()) {
        auto opt = groups[0].Member("selected_option_id");
        std::string v;
        if (opt.String(&v)) mi.Option = v;
      }
      in.Ful->push_back(std::move(mi));
    }
  }
  if (auto bk = rd.Object(kBookingKey); bk.present()) {
    std::string start;
    bk.String("start", &start);
    in.BookStart = start;
  }
  if (auto p = rd.Object("payment"); p.present()) {
    in.Handlers.emplace();
    for (const auto& i : p.Member("instruments").Elements()) {
      std::string h;
      i.String("handler_id", &h);
      in.Handlers->push_back(h);
    }
  }
  // Asked once after the last read, so the reads above need no checks of their own.
  if (!rd.ok()) return bad;
  return in;
}

}  // namespace

// ---- buyer and address ----

base::Error Buyer::validate() {
  // Cleans into temporaries and assigns them at the end, so a refused buyer keeps its fields as
  // they were. Empty fields pass: whether a name and a contact are given is reported by view,
  // which lets an agent fill in the buyer over several updates.
  auto f = clean("$.buyer.first_name", FirstName, 60);
  if (!f.ok()) return f.error();
  auto l = clean("$.buyer.last_name", LastName, 60);
  if (!l.ok()) return l.error();
  auto e = clean("$.buyer.email", base::ToLowerUnicode(Email), 120);
  if (!e.ok()) return e.error();
  if (!e->empty() && !RE2::FullMatch(*e, emailRE())) return badInput("$.buyer.email", "not an email address");
  auto p = clean("$.buyer.phone_number", Phone, 25);
  if (!p.ok()) return p.error();
  // Counts digits apart from the punctuation: "+91 98765-43210" has 12, within the 6 to 15
  // allowed.
  if (!p->empty()) {
    size_t n = digits(*p).size();
    if (!RE2::FullMatch(*p, phoneRE()) || n < 6 || n > 15) return badInput("$.buyer.phone_number", "not a phone number");
  }
  FirstName = *f;
  LastName = *l;
  Email = *e;
  Phone = *p;
  return {};
}

// Replaces the fields one by one, so a failure can leave the address partly cleaned; apply
// therefore works on a copy. ID and Type are not cleaned because view overwrites both in its
// answer.
base::Error Addr::validate(const std::string& path) {
  for (std::string* f : {&Street, &Extended, &Locality, &Region, &Postal, &Country}) {
    auto c = clean(path, *f, 200);
    if (!c.ok()) return c.error();
    *f = *c;
  }
  if (Street.empty() && Locality.empty()) return badInput(path, "give at least street_address or address_locality");
  return {};
}

// Joins the filled parts from street to country, so a missing part leaves no stray comma: "12 Lake
// Road, 411001". Completion stores this text as the customer's address.
std::string Addr::text() const {
  std::vector<std::string> parts;
  for (const std::string* f : {&Street, &Extended, &Locality, &Region, &Postal, &Country})
    if (!f->empty()) parts.push_back(*f);
  return base::Join(parts, ", ");
}

// ---- apply, draft, bookable ----

base::Error Endpoint::apply(Session& s, std::string_view body) { return apply(s, body, *sellable()); }

// Validates the whole body against one catalogue and builds the result in a copy of the session,
// so a refusal at any step leaves the session untouched. The lines are replaced as a whole; buyer,
// address, slot and booked time change when the body mentions them. Missing details and short
// stock are not errors here, as view reports them in messages.
base::Error Endpoint::apply(Session& s, std::string_view body, const Catalog& cat) {
  auto decoded = decodeCheckout(body);
  if (!decoded.ok()) return decoded.error();
  CheckoutIn& in = *decoded;
  if (in.Lines.empty()) return badInput("$.line_items", "line_items is required");
  if (in.Lines.size() > kMaxLines) return badInput("$.line_items", fmt::format("at most {} line items", kMaxLines));
  std::vector<Line> lines;
  for (size_t i = 0; i < in.Lines.size(); i++) {
    std::string p = fmt::format("$.line_items[{}]", i);
    std::string id(base::TrimSpace(in.Lines[i].ID));
    int64_t q = in.Lines[i].Qty;
    if (!RE2::FullMatch(id, itemRE())) return badInput(p + ".item.id", "item.id is missing or malformed");
    const std::string qtyMsg = fmt::format("quantity must be 1 to {}", kMaxQty);
    if (q < 1 || q > kMaxQty) return badInput(p + ".quantity", qtyMsg);
    if (!findIn(cat, id)) return ucpError(404, "not_found", p + ".item.id", "no such item: " + id);
    // Lines with the same id are merged: 40 and 50 become one line of 90, while 60 and 60 are
    // refused because 120 exceeds 99. The refusal names the later line. Positions in the session
    // can therefore differ from those in the body.
    auto same = std::find_if(lines.begin(), lines.end(), [&](const Line& l) { return l.SKU == id; });
    if (same != lines.end()) {
      if (same->Qty + q > kMaxQty) return badInput(p + ".quantity", qtyMsg);
      same->Qty += q;
    } else {
      lines.push_back({id, q});
    }
  }
  Session copy = s;
  copy.Lines = std::move(lines);
  if (in.B) {
    Buyer b = *in.B;
    if (base::Error e = b.validate()) return e;
    copy.B = b;
  }
  if (in.Ful) {
    auto& methods = *in.Ful;
    if (methods.size() > 1) return badInput("$.fulfillment.methods", "one fulfillment method (shipping) only");
    if (methods.size() == 1) {
      auto& m = methods[0];
      // An empty type is accepted and counts as shipping.
      if (!m.Type.empty() && m.Type != "shipping")
        return badInput("$.fulfillment.methods[0].type", "only shipping (local delivery) is offered");
      if (m.Dest.size() > 1) return badInput("$.fulfillment.methods[0].destinations", "one destination only");
      // A method without destinations keeps the address given earlier, so an agent can send just
      // the slot selection.
      if (m.Dest.size() == 1) {
        Addr a = m.Dest[0];
        if (base::Error e = a.validate("$.fulfillment.methods[0].destinations[0]")) return e;
        copy.Address = a;
      }
      if (m.Groups > 0 && m.Option) {
        // Clears the old choice first; an empty option then stands for "no slot", which the
        // session stores as 0.
        copy.SlotID = 0;
        if (!m.Option->empty()) {
          const base::Error bad =
              badInput("$.fulfillment.methods[0].groups[0].selected_option_id", "not one of the offered options");
          std::string_view rest = *m.Option;
          if (!rest.starts_with("slot_")) return bad;
          rest.remove_prefix(5);
          // At most 18 digits always fit in 64 bits, so the conversion below cannot throw.
          if (rest.empty() || rest.size() > 18 || rest.find_first_not_of("0123456789") != std::string_view::npos)
            return bad;
          int64_t id = std::stoll(std::string(rest));
          // The id must be among the slots listed now. When the list cannot be read, the option is
          // refused rather than stored unchecked.
          auto slots = d_.S->Slots();
          bool found = false;
          if (slots.ok())
            for (const Slot& sl : *slots) found = found || sl.ID == id;
          if (!found) return bad;
          copy.SlotID = id;
        }
      }
    }
  }
  if (in.BookStart) {
    // Clears the old time first, so an empty start removes the booking.
    copy.BookAt.clear();
    std::string start(base::TrimSpace(*in.BookStart));
    if (!start.empty()) {
      // Accepts a blank or a "T" between date and time and stores the blank form used by orders:
      // "2026-11-21T10:00" becomes "2026-11-21 10:00". The length of 16 rules out seconds and zone
      // suffixes. Whether the time is free is tested later by view.
      if (auto sp = start.find(' '); sp != std::string::npos) start[sp] = 'T';
      bool shape = start.size() == 16 && start[10] == 'T';
      std::string local = start;
      if (shape) local[10] = ' ';
      if (!shape || !parseBookTime(local)) return badInput(kBookingPath, "start must look like 2026-11-21T10:00");
      copy.BookAt = local;
    }
  }
  // The one write to the session, reached after every check has passed.
  s = std::move(copy);
  return {};
}

Order Endpoint::draft(const Session& s) { return draft(s, *sellable()); }

// Builds an order in memory from the session, with today's names and prices, and stores nothing.
// Lines whose item has left the catalogue are skipped, so an order drafted from a session can have
// fewer lines. View and completion use it to ask what kind of lines the session holds.
Order Endpoint::draft(const Session& s, const Catalog& cat) {
  Order o;
  for (const Line& l : s.Lines) {
    const Product* p = findIn(cat, l.SKU);
    if (!p) continue;
    Item it;
    it.ProductID = p->ID;
    it.Name = p->Name;
    it.Qty = l.Qty;
    it.Price = p->Price;
    it.Service = p->IsService();
    it.Minutes = p->Minutes;
    o.Items.push_back(it);
    o.Total += static_cast<double>(l.Qty) * p->Price;
  }
  // A session's 0 means no slot, which an order expresses as an empty optional.
  if (s.SlotID != 0) o.SlotID = s.SlotID;
  o.BookAt = s.BookAt;
  return o;
}

// Says whether a start can be offered to a customer: in the future, past the notice period, within
// the days ahead, and free for the whole length.
bool Endpoint::bookable(const std::string& start, int64_t minutes, const Schedule& sc) {
  auto t = parseBookTime(start);
  if (!t) return false;
  Time now = botNow();
  if (!(*t > now)) return false;
  if (*t < now.AddMinutes(sc.Notice)) return false;
  // The limit is a midnight that is itself excluded: Ahead 0 allows the rest of today, and Ahead 7
  // on the 1st allows up to the end of the 8th.
  if (!(*t < startOfDay(now).AddDays(sc.Ahead + 1))) return false;
  return TimeFree(*d_.S, start, static_cast<int>(minutes), 0, sc);
}

// ---- the checkout object ----

base::Json Endpoint::payment(const Order& o, const std::string& base) { return payment(o, base, conf()); }

// Describes how to pay an order, for both a completed checkout and the order lookup. Optional ways
// to pay appear when the shop has configured them. The settings are passed in so that a caller can
// use one reading of them throughout its answer.
base::Json Endpoint::payment(const Order& o, const std::string& base, const Conf& c) {
  base::Json p = {{"status", o.Paid ? "paid" : "unpaid"},
                  {"reference", std::to_string(o.ID)},
                  {"invoice", o.Invoice},
                  {"amount", minor(c.Currency, o.Total)},
                  {"currency", c.Currency},
                  {"instructions", d_.PayText ? d_.PayText(o) : std::string()}};
  // Without a payee name of its own, the link carries the shop's name.
  if (!c.UpiID.empty()) p["upi_link"] = UPILink(c.UpiID, c.UpiName.empty() ? c.ShopName : c.UpiName, o.ID, o.Total);
  if (!c.PayLink.empty()) p["payment_link"] = c.PayLink;
  // Trailing full stops are dropped; a note made of nothing else becomes empty and is left out.
  std::string note = c.PayNote;
  while (!note.empty() && note.back() == '.') note.pop_back();
  if (!note.empty()) p["bank_transfer"] = note;
  // Gives out a URL, not the stored file path.
  if (!c.QrPath.empty()) p["payment_qr_url"] = base + "/payment-qr";
  return p;
}

base::OrderedJson Endpoint::view(const Session& s, const std::string& base, const base::Json& extra) {
  return view(s, base, extra, *sellable(), conf());
}

// Derives the answer afresh from the session, the catalogue and the settings, so the status of an
// open session can change between two calls when stock or prices do. Messages in `extra` come
// first and count towards the status like those found here. Lines are read first, since delivery
// and booking depend on which kinds they hold.
base::OrderedJson Endpoint::view(const Session& s, const std::string& base, const base::Json& extra,
                                 const Catalog& cat, const Conf& cf) {
  const std::string& cur = cf.Currency;
  Order d = draft(s, cat);
  // An empty status marks an open session; hints about stock, buyer, address, slot and booking are
  // given for those.
  bool open = s.Status.empty();
  base::Json msgs = extra.is_array() ? extra : base::Json::array();
  base::Json items = base::Json::array();
  std::vector<std::string> delivery;
  int64_t sum = 0;
  int64_t serviceMin = 0;
  bool hasService = false;
  // The schedule matters to services alone; a shop of goods does not read it.
  std::optional<Schedule> sc;
  // Reads the schedule on first use and keeps it, so step length and bookability come from one
  // reading within this call.
  auto schedule = [&]() -> const Schedule& {
    if (!sc) sc = GetSchedule(*d_.S);
    return *sc;
  };
  for (size_t i = 0; i < s.Lines.size(); i++) {
    const Line& l = s.Lines[i];
    const Product* p = findIn(cat, l.SKU);
    // The line stays in the session but adds nothing to the items or the sum. Ids follow session
    // positions, so with the second of three gone the answer lists li_1 and li_3.
    if (!p) {
      msgs.push_back(message("item_unavailable", l.SKU + " is no longer sold", fmt::format("$.line_items[{}]", i)));
      continue;
    }
    // Converts the unit price before multiplying, so the total is exactly the sum of the line
    // totals: 3 units at 250 add 750.
    int64_t unit = minor(cur, p->Price);
    std::string liID = fmt::format("li_{}", i + 1);
    base::Json item = {{"id", l.SKU}, {"title", p->Name}, {"price", unit}};
    if (std::string url = imageURL(base, *p); !url.empty()) item["image_url"] = url;
    items.push_back({{"id", liID}, {"item", item}, {"quantity", l.Qty}, {"totals", totals(l.Qty * unit)}});
    sum += l.Qty * unit;
    if (p->IsService()) {
      hasService = true;
      // Must agree with Order::ServiceMinutes, from which completion takes the booked length;
      // otherwise the time tested here would differ from the one booked.
      serviceMin += l.Qty * (p->Minutes < 1 ? schedule().Step : p->Minutes);
      continue;
    }
    // Reached by goods alone, as services have left the loop: they need no delivery and their
    // stock is not compared.
    delivery.push_back(liID);
    if (open && p->Stock < l.Qty)
      msgs.push_back(message("out_of_stock",
                             fmt::format("only {} of {} in stock", std::max<int64_t>(p->Stock, 0), p->Name),
                             fmt::format("$.line_items[{}].quantity", i)));
  }
  base::Json out = {{"id", s.ID},
                    {"line_items", items},
                    {"currency", cur},
                    {"totals", totals(sum)},
                    {"links", base::Json::array()},
                    {"expires_at", rfc3339(s.Expires)}};
  out["ucp"] = {{"version", std::string(ucpVersion)},
                {"capabilities",
                 {{"dev.ucp.shopping.checkout", {{{"version", std::string(ucpVersion)}}}},
                  {"dev.ucp.shopping.fulfillment", {{{"version", std::string(ucpVersion)}}}}}},
                {"payment_handlers", handlers(cf)}};
  if (open) {
    // Either part of the name is enough.
    if (s.B.FirstName.empty() && s.B.LastName.empty())
      msgs.push_back(message("buyer_name_required", "give the buyer's name", "$.buyer.first_name"));
    // Completion relies on this: it builds the customer key from the phone or, without one, the
    // e-mail, so one of them must be there.
    if (s.B.Phone.empty() && s.B.Email.empty())
      msgs.push_back(message("buyer_contact_required", "give the buyer's phone_number or email", "$.buyer"));
  }
  if (!delivery.empty()) {
    base::Json method = {{"id", "delivery"}, {"type", "shipping"}, {"line_item_ids", delivery},
                         {"selected_destination_id", nullptr}};
    if (s.Address) {
      method["selected_destination_id"] = "dest_1";
      method["destinations"] = base::Json::array({base::Json::object()});  // written in record order below
    } else if (open) {
      msgs.push_back(message("address_required", "give a delivery address", "$.fulfillment.methods[0].destinations"));
    }
    auto slots = d_.S->Slots();
    // Without slots on offer, the group is left out and no choice is asked for.
    if (slots.ok() && !slots->empty()) {
      base::Json opts = base::Json::array();
      for (const Slot& sl : *slots)
        opts.push_back({{"id", fmt::format("slot_{}", sl.ID)},
                        {"title", sl.Label},
                        {"totals", base::Json::array({{{"type", "total"}, {"amount", 0}}})}});
      base::Json group = {{"id", "group_1"}, {"line_item_ids", delivery}, {"options", opts},
                          {"selected_option_id", nullptr}};
      if (s.SlotID != 0) {
        group["selected_option_id"] = fmt::format("slot_{}", s.SlotID);
      } else if (open && !d.HasService()) {
        msgs.push_back(message("fulfillment_option_required", "pick a delivery slot",
                               "$.fulfillment.methods[0].groups[0].selected_option_id"));
      }
      method["groups"] = base::Json::array({group});
    }
    out["fulfillment"] = {{"methods", base::Json::array({method})}};
  }
  if (hasService) {
    base::Json bk = {{"minutes", serviceMin}};
    if (!s.BookAt.empty()) {
      bk["start"] = base::ReplaceAll(s.BookAt, " ", "T");
      bk["label"] = bookLabel(s.BookAt);
    }
    // Free starts are listed just while the session lacks a usable time; once a valid one is set
    // they disappear from the answer.
    if (open && !bookable(s.BookAt, serviceMin, schedule())) {
      if (!s.BookAt.empty()) {
        msgs.push_back(message("booking_unavailable", bookLabel(s.BookAt) + " is not a free time", kBookingPath));
      } else {
        msgs.push_back(message("booking_required", "pick a start time from free_starts", kBookingPath));
      }
      bk["free_starts"] = freeStarts(20, serviceMin);
    }
    out[kBookingKey] = bk;
  }
  if (s.Status == "canceled") {
    out["status"] = "canceled";
  } else if (s.Status == "completed") {
    out["status"] = "completed";
    // Loads the order again, so a payment recorded since completion shows up. If it cannot be
    // read, the checkout is still reported as completed, without order and payment details.
    auto o = d_.S->Order(s.OrderID);
    if (o.ok() && o->has_value()) {
      const Order& ord = **o;
      base::Json pay = payment(ord, base, cf);
      out["order"] = {{"id", std::to_string(ord.ID)},
                      {"label", ord.Invoice},
                      {"permalink_url", fmt::format("{}/ucp/orders/{}", base, ord.ID)}};
      msgs.push_back({{"type", "info"}, {"code", "payment_offline"}, {"content", pay["instructions"]}});
      out["com.brevak.vendara.payment"] = pay;
    }
  } else {
    // This status is the gate to an order: completeLocked goes on when it is "ready_for_complete",
    // so a new requirement needs nothing more than an error message above.
    bool err = std::any_of(msgs.begin(), msgs.end(), [](const base::Json& m) { return m.value("type", "") == "error"; });
    out["status"] = err ? "incomplete" : "ready_for_complete";
  }
  out["messages"] = msgs;
  // Everything destined for the answer must be in `out` by now; what follows writes to the ordered
  // copy.
  base::OrderedJson ordered = base::OrderedCopy(out);
  // The buyer and the address are records: their fields keep their order.
  if (!s.B.empty()) ordered["buyer"] = buyerJSON(s.B);
  // A session can hold an address and yet have no fulfillment part, when its lines are all
  // services.
  if (s.Address && ordered.contains("fulfillment")) {
    Addr a = *s.Address;
    // The fixed id has to equal the selected_destination_id set above; the id the agent sent is
    // not echoed.
    a.ID = "dest_1";
    a.Type = "shipping_address";
    ordered["fulfillment"]["methods"][0]["destinations"][0] = addrJSON(a);
  }
  return ordered;
}

// ---- sessions ----

void Endpoint::prune() {
  // Needs mu_ held. A session whose expiry equals the present second survives this pass. Expiry
  // removes completed sessions as well, while their orders remain in the store.
  std::time_t now = clock();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.Expires < now) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // A creation stops counting at an age of 60 seconds; at 59 it still counts.
  creates_.erase(std::remove_if(creates_.begin(), creates_.end(), [now](std::time_t t) { return now - t >= 60; }),
                 creates_.end());
}

// The pointer is good while mu_ is held and the session is not erased, so callers prune before
// they look up, not after.
Session* Endpoint::find(const std::string& id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Forgets the sessions and the creation count; orders already placed are not touched.
void Endpoint::Clear() {
  std::lock_guard lk(mu_);
  sessions_.clear();
  creates_.clear();
}

base::Result<base::OrderedJson> Endpoint::create(std::string_view body, const std::string& base) {
  std::lock_guard lk(mu_);
  prune();
  // With 30 creations in the last minute the next is refused. The refusal itself is not recorded,
  // so repeated tries do not prolong the wait.
  if (creates_.size() >= kCreatesPerMinute)
    return ucpError(429, "rate_limited", "", "too many checkouts, try again in a minute");
  size_t open = std::count_if(sessions_.begin(), sessions_.end(), [](const auto& kv) { return kv.second.Status.empty(); });
  if (open >= kOpenSessions) return ucpError(429, "rate_limited", "", "too many open checkouts, try again later");
  // Recorded before the body is examined, so malformed requests use up the allowance too.
  creates_.push_back(clock());
  auto id = newID("chk_");
  if (!id.ok()) return base::Error::Wrap("checkout id", id.error());
  Session s;
  s.ID = *id;
  s.Expires = clock() + kLife;
  // One catalogue serves both the check and the answer, so an item accepted by apply cannot be
  // reported as gone by the view that follows.
  auto cat = sellable();
  if (base::Error e = apply(s, body, *cat)) return e;
  auto [it, inserted] = sessions_.emplace(s.ID, std::move(s));
  return view(it->second, base, base::Json::array(), *cat, conf());
}

// Judges the session against the present catalogue, so an agent can poll here to learn that an
// item ran out.
base::Result<base::OrderedJson> Endpoint::get(const std::string& id, const std::string& base) {
  std::lock_guard lk(mu_);
  prune();
  Session* s = find(id);
  if (!s) return errNotFound();
  return view(*s, base, base::Json::array());
}

base::Result<base::OrderedJson> Endpoint::update(const std::string& id, std::string_view body, const std::string& base) {
  std::lock_guard lk(mu_);
  prune();
  Session* s = find(id);
  if (!s) return errNotFound();
  // A completed session already has its order and a canceled one stays closed, so neither accepts
  // changes.
  if (!s->Status.empty()) return ucpError(409, "checkout_closed", "", "this checkout is " + s->Status);
  auto cat = sellable();
  if (base::Error e = apply(*s, body, *cat)) return e;
  return view(*s, base, base::Json::array(), *cat, conf());
}

base::Result<base::OrderedJson> Endpoint::cancel(const std::string& id, const std::string& base) {
  std::lock_guard lk(mu_);
  prune();
  Session* s = find(id);
  if (!s) return errNotFound();
  // A completed session is refused because its order lives on in the store. Canceling twice is
  // accepted and gives the same answer again.
  if (s->Status == "completed")
    return ucpError(409, "checkout_closed", "", "this checkout is completed; ask the shop to cancel the order");
  s->Status = "canceled";
  return view(*s, base, base::Json::array());
}

base::Result<base::OrderedJson> Endpoint::complete(const std::string& id, std::string_view body,
                                                   const std::string& base) {
  // The lock is held through the whole completion, so of two concurrent requests for one session
  // the second finds it completed and gets the existing order instead of placing another.
  std::lock_guard lk(mu_);
  prune();
  Session* s = find(id);
  if (!s) return errNotFound();
  return completeLocked(*s, body, base);
}

// Turns a ready session into an order: check the payment handlers, require readiness, store the
// customer, place the order, close the session. Expects mu_ to be held. A repeat after success
// returns the same order, so an agent may retry when an answer was lost.
base::Result<base::OrderedJson> Endpoint::completeLocked(Session& s, std::string_view body, const std::string& base) {
  const base::Json none = base::Json::array();
  if (s.Status == "canceled") return ucpError(409, "checkout_closed", "", "this checkout is canceled");
  if (s.Status == "completed") return view(s, base, none);
  // One reading of the settings for the whole completion: the object the
  // agent gets names the handlers this check accepted.
  Conf cf = conf();
  // The body is optional here. Only its payment handlers are used; lines, buyer or address sent
  // with it do not change the session, which takes an update.
  if (!body.empty()) {
    auto in = decodeCheckout(body);
    if (!in.ok()) return in.error();
    if (in->Handlers) {
      base::Json hs = handlers(cf);
      std::set<std::string> declared;
      // Handlers come grouped by kind, so the ids of all groups are collected into one set before
      // comparing.
      for (auto& [kind, list] : hs.items())
        if (list.is_array())
          for (auto& h : list) declared.insert(h.value("id", ""));
      for (size_t i = 0; i < in->Handlers->size(); i++)
        if (!declared.count((*in->Handlers)[i]))
          return badInput(fmt::format("$.payment.instruments[{}].handler_id", i), "not a payment handler this shop declared");
    }
  }
  auto cat = sellable();
  base::OrderedJson v = view(s, base, none, *cat, cf);
  // An unready session is answered with its messages rather than an error, and nothing has been
  // written yet.
  if (v.value("status", "") != "ready_for_complete") return v;
  Order d = draft(s, *cat);
  // The phone wins when both contacts are given. Reducing it to digits makes "+91 98765-43210" and
  // "919876543210" the same customer, "ucp:+919876543210".
  std::string key = !s.B.Phone.empty() ? "ucp:+" + digits(s.B.Phone) : "ucp:" + s.B.Email;
  std::string name(base::TrimSpace(s.B.FirstName + " " + s.B.LastName));
  Store& st = *d_.S;
  // The customer, its channel and its address are written outside the order's transaction, so they
  // remain even when placing the order fails.
  auto cust = st.Customer(key, name, "");
  if (!cust.ok()) return cust.error();
  st.SetCustomerChannel(cust->ID, "ucp", "");
  if (d.HasProduct() && s.Address) (void)st.SetAddress(cust->ID, s.Address->text());  // a missing address shows on the order
  // The catalogue again, after the writes above: the lines take the
  // products as they are now.
  cat = sellable();
  NewOrder n;
  n.CustomerID = cust->ID;
  n.Channel = "ucp";
  n.UcpCheckout = s.ID;
  n.UcpPhone = digits(s.B.Phone);
  n.UcpEmail = s.B.Email;
  for (const Line& l : s.Lines) {
    const Product* p = findIn(*cat, l.SKU);
    // The item was on sale at the readiness check but is gone now; the fresh view says so and no
    // order is placed.
    if (!p) return view(s, base, none, *sellable(), cf);
    n.Lines.push_back({*p, l.Qty});
  }
  if (s.SlotID != 0) n.SlotID = s.SlotID;  // a slot gone meanwhile leaves the order without one
  if (d.HasService()) {
    // Supplies the step that stands in for services without a length of their own.
    Schedule sc = GetSchedule(st);
    n.BookAt = s.BookAt;
    n.BookMin = d.ServiceMinutes(sc.Step);
  }
  // The order, its lines, its slot or booked time and its confirmation in
  // one transaction: whatever fails, no order is left behind.
  auto placed = st.PlaceOrder(n);
  if (!placed.ok()) {
    base::Error e = placed.error();
    // A failure to write rows goes back as an error. A failed confirmation becomes a message in
    // the view, and the session stays open so the agent can change it and try again.
    if (!e.As<ConfirmFailed>()) return e;
    base::Json extra = base::Json::array();
    // A time that has passed answers to errTimeTaken as well, so both cases ask the agent for
    // another start.
    if (e.Is(errTimeTaken)) {
      extra.push_back(message("booking_unavailable", e.message(), kBookingPath));
    } else {
      extra.push_back(message("out_of_stock", e.message(), "$.line_items"));
    }
    return view(s, base, extra, *sellable(), cf);
  }
  const int64_t orderID = *placed;
  // Set together and after the order exists: the view of a completed session loads the order by
  // this id.
  s.Status = "completed";
  s.OrderID = orderID;
  return view(s, base, none, *sellable(), cf);
}

// ---- order lookup ----

base::Result<base::Json> Endpoint::order(std::string_view idText, const std::string& checkoutID,
                                         const std::string& base, const Buyer& buyer) {
  // Unusable numbers, unknown orders and missing proof all get the same not-found answer, so a
  // caller cannot learn from it which order numbers exist.
  if (idText.size() > 20) return errNotFound();
  std::string_view t = base::TrimSpace(idText);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return errNotFound();
  int64_t id = 0;
  // Twenty digits can exceed 64 bits; the conversion then reports an error instead of wrapping
  // round.
  if (std::from_chars(t.data(), t.data() + t.size(), id).ec != std::errc()) return errNotFound();
  Store& st = *d_.S;
  std::optional<UcpProof> proof = st.UcpProofOf(id);
  if (!proof) return errNotFound();
  const std::string& chk = proof->Checkout;
  const std::string& phone = proof->Phone;
  const std::string& email = proof->Email;
  // Proofs compared in constant time, so timing tells nothing of the stored values.
  auto same = [](std::string_view a, std::string_view b) {
    // Differing lengths set diff at once, but the loop still covers the longer text, with 0
    // standing in for missing bytes. Any differing bit stays set in diff, so no early exit is
    // needed.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
      unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
      unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
      diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
  };
  // One matching proof is enough. The tests for empty text keep an order stored without a phone or
  // e-mail from matching a buyer who gives none. Phones compare by digits, so punctuation is
  // ignored but a left-out country code is a mismatch.
  bool ok = (!checkoutID.empty() && same(checkoutID, chk)) ||
            (!buyer.Phone.empty() && !phone.empty() && same(digits(buyer.Phone), phone)) ||
            (!buyer.Email.empty() && !email.empty() &&
             same(base::ToLowerUnicode(base::TrimSpace(buyer.Email)), base::ToLowerUnicode(email)));
  if (!ok) return errNotFound();
  auto loaded = st.Order(id);
  if (!loaded.ok() || !loaded->has_value()) return errNotFound();
  const Order& o = **loaded;
  std::string cur = currency();
  bool cancelled = o.Status == StatusCancelled, delivered = o.Status == StatusDelivered;
  base::Json items = base::Json::array(), evItems = base::Json::array();
  for (size_t k = 0; k < o.Items.size(); k++) {
    const Item& it = o.Items[k];
    std::string sku = st.SKUOf(it.ProductID);
    // A product without a code to show is named after its row id, such as "p17".
    if (sku.empty()) sku = fmt::format("p{}", it.ProductID);
    // Uses the price kept on the order line, so later catalogue changes do not alter a placed
    // order.
    int64_t price = minor(cur, it.Price);
    std::string li = fmt::format("li_{}", k + 1);
    items.push_back({{"id", li},
                     {"item", {{"id", sku}, {"title", it.Name}, {"price", price}}},
                     {"quantity", {{"original", it.Qty}, {"total", cancelled ? 0 : it.Qty}, {"fulfilled", delivered ? it.Qty : 0}}},
                     {"totals", totals(it.Qty * price)},
                     {"status", cancelled ? "removed" : delivered ? "fulfilled" : "processing"}});
    evItems.push_back({{"id", li}, {"quantity", it.Qty}});
  }
  // Counts the stages reached, and the loop below emits that many events: a shipped order gives
  // "packed" and "shipped". Orders still unpacked, and cancelled ones, give none.
  int stages = o.Status == StatusPacked ? 1 : o.Status == StatusShipped ? 2 : delivered ? 3 : 0;
  const char* stageName[] = {"packed", "shipped", "delivered"};
  const char* stageType[] = {"processing", "shipped", "delivered"};
  base::Json events = base::Json::array();
  std::string at = ucpTime(o.Created, st.Now());
  for (int i = 0; i < stages; i++)
    events.push_back({{"id", std::string("ev_") + stageName[i]}, {"occurred_at", at}, {"type", stageType[i]},
                      {"line_items", evItems}});
  int64_t total = minor(cur, o.Total);
  base::Json out = {
      {"ucp", {{"version", std::string(ucpVersion)},
               {"capabilities", {{"dev.ucp.shopping.order", {{{"version", std::string(ucpVersion)}}}}}}}},
      {"id", std::to_string(o.ID)},
      {"label", o.Invoice},
      {"checkout_id", chk},
      {"permalink_url", fmt::format("{}/ucp/orders/{}", base, o.ID)},
      {"line_items", items},
      {"fulfillment", {{"events", events}}},
      {"currency", cur},
      {"totals", totals(total)},
      {"messages", base::Json::array({{{"type", "info"}, {"code", "order_status"}, {"content", o.StatusLabel()}}})},
      {"com.brevak.vendara.order",
       {{"status", o.Status}, {"status_label", o.StatusLabel()}, {"paid", o.Paid}, {"invoice", o.Invoice},
        {"booking", o.SlotLabel}, {"deliver_to", o.DeliverTo}}}};
  if (cancelled)
    out["adjustments"] = base::Json::array(
        {{{"id", "adj_cancel"}, {"type", "cancellation"}, {"occurred_at", at}, {"status", "completed"}}});
  // Payment details are given while money is still due, so paid and cancelled orders go without
  // them.
  if (!o.Paid && !cancelled) out["com.brevak.vendara.payment"] = payment(o, base);
  return out;
}

}  // namespace shop::ucp

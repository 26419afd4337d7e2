/*
 * Shows the settings page and stores its form, including the payment fields and the QR image.
 * payKeys ties each payment method to its settings: payForm reads them to tell which methods are
 * set, and savePayment uses them to decide which posted fields count. saveSettings runs in a fixed
 * order: it checks lengths, parses the hours, lets savePayment check and store its part, and only
 * then writes the hours and the plain settings. The store holds all lasting state except the
 * image, of which it keeps the path.
 */
#include "shop/console/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "formats/image.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

namespace {

// A bound for one text setting: long enough for any real value, short
// enough that a page carrying it stays a page.
struct settingLimit {
  const char* key;
  const char* label;  // as the error names it
  size_t max;         // characters
};
// A key that is not in this table has no bound, so a new text setting needs a row here to be
// limited.
constexpr settingLimit kSettingLimits[] = {
    {"shop_name", "shop name", 100},       {"address", "address line", 300},
    {"currency", "currency", 10},          {"receipt_footer", "receipt footer", 300},
    {"daily_send_cap", "daily send cap", 20}, {"pay_link", "payment link", 2000},
    {"sells", "sells", 20},                {"ucp_enabled", "AI agents switch", 20},
    {"upi_id", "UPI ID", 100},             {"upi_name", "UPI name", 100},
    {"pay_note", "bank details", 1000},
};

}  // namespace

base::Error settingTooLong(std::string_view key, std::string_view value) {
  for (const settingLimit& l : kSettingLimits) {
    if (key != l.key) continue;
    // Trimmed before counting because the save steps store the trimmed value; blanks around a text
    // of exactly the maximum length do not make it too long.
    if (base::RuneCount(base::TrimSpace(value)) <= l.max) return {};
    return base::Error::New(fmt::format("{}: up to {} characters", l.label, l.max));
  }
  return {};
}

const std::vector<payMethod>& payMethods() {
  static const std::vector<payMethod> methods = {
      {"upi", "UPI", "UPI ID, QR made per order"},
      {"qr", "QR code image", "From your bank or wallet app"},
      {"link", "Payment link", "PayPal, Stripe, Wise..."},
      {"bank", "Bank transfer", "Account details to copy"},
  };
  return methods;
}

const std::vector<std::string>& payKeys(std::string_view method) {
  // The order inside each list matters: payForm looks only at the first key, so a stored upi_name
  // without a upi_id does not make UPI count as set.
  static const std::vector<std::string> upi = {"upi_id", "upi_name"}, qr = {"qr_path"}, link = {"pay_link"},
                                        bank = {"pay_note"}, none = {};
  if (method == "upi") return upi;
  if (method == "qr") return qr;
  if (method == "link") return link;
  if (method == "bank") return bank;
  // This list has no first element, so a caller that takes front(), as payForm does, must pass a
  // known method.
  return none;
}

bool validPay(std::string_view key) { return key == "upi" || key == "qr" || key == "link" || key == "bank"; }

PayForm payForm(const App& a, std::string_view picked, bool wizard) {
  PayForm f;
  f.Methods = payMethods();
  for (const payMethod& m : payMethods()) {
    std::string v = a.S->Get(payKeys(m.Key).front());
    if (v.empty()) {
      // Only the first unset method is kept, in the order of payMethods.
      if (f.Next.empty()) f.Next = m.Key;
      continue;
    }
    // The value stored for "qr" is a file path, which is of no use to the owner, so a fixed text
    // stands in for it.
    f.Set.push_back(payMethod{m.Key, m.Label, m.Key == "qr" ? "image uploaded" : v});
  }
  if (validPay(picked)) {
    f.Method = std::string(picked);
  } else if (wizard || f.Set.empty()) {
    const std::string cur = a.S->Get("currency");
    // Both currency tests together form the condition: "INR" or an empty currency gives "upi", and
    // "USD" gives "link".
    f.Method = cur == "INR" || cur.empty() ? "upi" : "link";
  } else {
    f.Method = f.Set.front().Key;
  }
  return f;
}

base::TemplateMap payFormData(const PayForm& f) {
  auto list = [](const std::vector<payMethod>& ms) {
    TemplateList out;
    for (const payMethod& m : ms) out.emplace_back(TemplateMap{{"Key", m.Key}, {"Label", m.Label}, {"Detail", m.Detail}});
    return out;
  };
  return TemplateMap{{"Method", f.Method}, {"Methods", list(f.Methods)}, {"Set", list(f.Set)}, {"Next", f.Next}};
}

namespace {

// An address with the scheme http or https (any letter case) and a host
// name; no blanks or control characters anywhere.
bool validPayLink(std::string_view s) {
  // Read as unsigned so that the bytes of non-ASCII characters, 0x80 and up, do not turn negative
  // and count as control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = base::ToLowerAscii(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops a user name and password. The last '@' is taken, so an earlier one stays in the dropped
  // part and not in the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 address holds colons of its own, so it is handled before the port is split
  // off at a colon below. "[::1]:8080" passes and "[]" does not; the text between the brackets is
  // not checked further.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    // From here on host holds the port digits, if there are any.
    host = after.empty() ? std::string_view{} : after.substr(1);
    for (char c : host) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  size_t pc = host.find(':');
  std::string_view port = pc == std::string_view::npos ? std::string_view{} : host.substr(pc + 1);
  // "host:8080" splits into "host" and "8080". An empty port, as in "host:", passes, while ":8080"
  // fails at the end for its empty host.
  host = host.substr(0, pc);
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return !host.empty();
}

// The lower-case extension of a file name (".png"), "" when it has none.
std::string extOf(std::string_view name) {
  // Searches from the end, so "code.old.PNG" gives ".png".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerAscii(name.substr(dot));
}

// Whether the bytes are PNG or JPEG that decode, the declared size checked
// first; the check holds little memory, reserved from `decodes`, and is
// kBusy when it would wait in a full line.
formats::ImageCheck qrImageCheck(std::string_view data, formats::DecodeBudget* decodes) {
  auto h = formats::sniffImage(data);
  if (!h || (h->Format != "png" && h->Format != "jpeg")) return formats::ImageCheck::kBroken;
  // Both sides are widened to 64 bits before multiplying, so large declared dimensions cannot wrap
  // round to a small product and pass.
  if (static_cast<uint64_t>(h->W) * static_cast<uint64_t>(h->H) > formats::kMaxDecodePixels) {
    return formats::ImageCheck::kBroken;
  }
  return formats::tryImageDecodes(data, decodes);
}

constexpr const char kQRError[] = "the payment QR must be a .png or .jpg image";

}  // namespace

// Works in three steps: a removal returns early, then the fields are checked, then they are
// stored. The text settings are written before the image is accepted or refused.
base::Error savePayment(const SettingsDeps& d, Request& r) {
  if (base::Error e = r.ParseForm()) return e;
  Store& s = *d.Frame.S;
  const base::FormValues& f = r.PostForm();

  const std::string remove = f.Get("pay_remove");
  // A removal ignores the other payment fields of the form. For "qr" it empties qr_path only; the
  // image file is not touched.
  if (validPay(remove)) {
    for (const std::string& k : payKeys(remove)) {
      if (base::Error e = s.Set(k, "")) return e;
    }
    return {};
  }

  // Only the chosen method's fields count; the hidden fields of the others
  // may hold what the owner typed before switching.
  std::set<std::string> dropped;
  const std::string method = f.Get("pay_method");
  bool takeQR = true;
  // With "upi" chosen, pay_link and pay_note are dropped and a posted image is ignored. Without a
  // known method, every posted field counts, the image too.
  if (validPay(method)) {
    const std::vector<std::string>& own = payKeys(method);
    for (const char* field : {"pay_link", "upi_id", "upi_name", "pay_note"}) {
      if (std::find(own.begin(), own.end(), field) == own.end()) dropped.insert(field);
    }
    takeQR = method == "qr";
  }
  // A field that is absent or dropped keeps its stored value, whereas one posted empty clears it.
  auto holds = [&](const std::string& name) { return f.Has(name) && !dropped.count(name); };

  const std::string link(base::TrimSpace(holds("pay_link") ? f.Get("pay_link") : ""));
  if (!link.empty() && !validPayLink(link)) return base::Error::New("the payment link must start with https://");
  // Checked here as well because settingsKeys holds only pay_link of these four, so the length
  // check in saveSettings does not cover the others.
  for (const char* key : {"pay_link", "upi_id", "upi_name", "pay_note"}) {
    if (!holds(key)) continue;
    if (base::Error e = settingTooLong(key, f.Get(key))) return e;
  }

  // The QR is checked before anything is stored: a check with no room
  // answers busy with nothing changed.
  const base::FormFile* qr = takeQR ? r.File("qr") : nullptr;
  const std::string ext = qr != nullptr ? extOf(qr->FileName) : "";
  const bool qrExt = ext == ".png" || ext == ".jpg" || ext == ".jpeg";
  // Starts as broken, so a file with another extension is refused below without its bytes being
  // looked at.
  formats::ImageCheck qrCheck = formats::ImageCheck::kBroken;
  if (qr != nullptr && qrExt) {
    qrCheck = qrImageCheck(qr->Data, d.Decodes.get());
    if (qrCheck == formats::ImageCheck::kBusy) return base::ErrServerBusy();
  }

  if (holds("pay_link")) {
    if (base::Error e = s.Set("pay_link", link)) return e;
  }
  for (const char* key : {"upi_id", "upi_name", "pay_note"}) {
    if (!holds(key)) continue;
    if (base::Error e = s.Set(key, base::TrimSpace(f.Get(key)))) return e;
  }

  // No image posted means the earlier QR stays in use.
  if (qr == nullptr) return {};
  // Customers are sent this image: it must be one.
  if (!qrExt || qrCheck != formats::ImageCheck::kDecodes) return base::Error::New(kQRError);
  const std::string folder = base::JoinPath(d.Dir, "uploads");
  if (base::Error e = d.Env->MkdirAll(folder, 0755)) return e;
  // Only the lower-case extension comes from the uploaded name: "My Code.PNG" is stored as
  // payment-qr.png. A later .jpg goes to a file of its own, and qr_path tells which one is
  // current.
  const std::string path = base::JoinPath(folder, "payment-qr" + ext);
  if (base::Error e = d.Env->WriteFile(path, qr->Data, 0644)) return e;
  // Set last, so that a failed folder or file write does not change the path in the store.
  return s.Set("qr_path", path);
}

base::Handler serveSetting(const App& a, std::string key) {
  return [a, key = std::move(key)](Request& r, Response& w) {
    // Looked up on each request, so a newly uploaded image is served without registering the route
    // again.
    const std::string path = a.S->Get(key);
    if (path.empty()) {
      w.Error(404, "404 page not found");
      return;
    }
    w.File(r, path);
  };
}

namespace {

void settingsPage(const SettingsDeps& d, Response& w, Request& r) {
  const App& a = d.Frame;
  std::vector<std::string> keys = settingsKeys();
  // The payment block needs these values too, but settingsKeys leaves them out because savePayment
  // writes them.
  for (const char* k : {"qr_path", "upi_id", "upi_name", "pay_note"}) keys.emplace_back(k);
  TemplateMap data{{"V", a.values(keys)},
                   {"Msg", r.Query("msg")},
                   {"Ret", "settings"},
                   {"Pay", payFormData(payForm(a, r.Query("pay"), false))}};
  const std::string sells = a.S->Get("sells");
  // An empty "sells" hides the hours block just as "products" does.
  if (!sells.empty() && sells != "products" && d.Hours.Form) {
    data["H"] = d.Hours.Form();
    data["HoursBlock"] = true;
  }
  const base::TemplateSet& set = a.Pages ? *a.Pages : pageTemplates();
  if (d.ChannelData && set.Defines("channels")) {
    // The hook adds to the same map, so it must run before the map is moved into the page.
    d.ChannelData(data);
    data["ChannelsBlock"] = true;
  }
  a.page(w, "settings", std::move(data));
}

void saveSettings(const SettingsDeps& d, Response& w, Request& r) {
  if (base::Error e = r.ParseForm()) {
    back(w, r, "/settings", e.message());
    return;
  }
  const base::FormValues& f = r.PostForm();
  // Checked before anything of the form is stored.
  for (const std::string& key : settingsKeys()) {
    if (!f.Has(key)) continue;
    if (base::Error e = settingTooLong(key, f.Get(key))) {
      back(w, r, "/settings", e.message());
      return;
    }
  }
  // Held back until savePayment has succeeded, since that step can still refuse the form.
  std::vector<std::pair<std::string, std::string>> hours;
  // The hours are parsed only when hours_form is posted non-empty, so a form without that block
  // leaves the stored hours alone.
  if (!f.Get("hours_form").empty() && d.Hours.Parse) {
    auto parsed = d.Hours.Parse(r);
    if (!parsed.ok()) {
      back(w, r, "/settings", parsed.error().message());
      return;
    }
    hours = std::move(*parsed);
  }
  if (base::Error e = savePayment(d, r)) {
    // A busy error gets its own reply here; the other errors go back to the page as feedback.
    if (answerBusy(w, e)) return;
    back(w, r, "/settings", e.message());
    return;
  }
  Store& s = *d.Frame.S;
  for (const auto& [k, v] : hours) {
    if (base::Error e = s.Set(k, v)) {
      back(w, r, "/settings", e.message());
      return;
    }
  }
  for (const std::string& key : settingsKeys()) {
    // savePayment has already settled pay_link. Writing the posted value again would undo a
    // removal or store a link that was dropped because another method was chosen.
    if (key == "pay_link" || !f.Has(key)) continue;
    if (base::Error e = s.Set(key, base::TrimSpace(f.Get(key)))) {
      back(w, r, "/settings", e.message());
      return;
    }
  }
  std::string copied = d.Hours.CopiedMsg ? d.Hours.CopiedMsg(r) : "";
  back(w, r, "/settings", copied.empty() ? "Saved." : copied);
}

}  // namespace

void SettingsRoutes(base::Router& r, const SettingsDeps& deps) {
  SettingsDeps d = deps;
  // Filled in before the handlers copy d, because savePayment uses Env without a null check. Any
  // other caller of savePayment must set it as well.
  if (d.Env == nullptr) d.Env = d.Frame.S->Env();
  struct Route {
    const char* pattern;  // method and path
    base::Handler fn;     // what answers it
    size_t limit;         // body limit
  };
  const Route routes[] = {
      {"GET /settings", [d](Request& q, Response& w) { settingsPage(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /settings", [d](Request& q, Response& w) { saveSettings(d, w, q); }, kSettingsBodyLimit},
      {"GET /payment-qr", serveSetting(d.Frame, "qr_path"), base::kDefaultBodyLimit},
  };
  for (const Route& route : routes) {
    handleConsoleRoute(r, route.pattern, route.fn, base::RouteOptions{route.limit});
  }
}

}  // namespace shop::console

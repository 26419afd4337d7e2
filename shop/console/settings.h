// The console page /settings: the shop's own settings (name, currency,
// address line, receipt footer, what it sells), the booking hours of a
// services shop, the ways customers pay (with the payment QR image), the
// switch of the commerce endpoint, the daily send cap, the chat channels
// block and the start-over links. Every value lives in the store's
// settings table.
//
//   SettingsRoutes(*router, deps);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /settings      the page "settings" (query: msg feedback, pay preselects a method)
//   POST /settings      the page's form (multipart or url-encoded): 303 to /settings
//   GET  /payment-qr    the uploaded payment QR image, 404 while none is set
//
// The payment block and its save step (savePayment, payForm) are shared
// with the setup wizard's payment step. The payment QR is sent to
// customers, so an upload must be a .png or .jpg file name whose bytes
// decode as a PNG or JPEG image (declared size checked before decoding);
// it is written whole (never half a file) as uploads/payment-qr<ext>.
//
// The hours block and the chat channels block belong to their own modules;
// they join the page through the optional hooks of SettingsDeps, and the
// channels block only when the template set defines "channels".
//
// Thread-safety: no lock: two saves at once write the same settings one
// after the other in no defined order; each stored value is whole. The
// routes hold copies of the deps.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/os/env.h"
#include "base/template/template.h"
#include "shop/console/web.h"

namespace formats {
class DecodeBudget;
}  // namespace formats

namespace shop::console {

// Body limit of POST /settings (and the wizard's payment step): the QR
// image and the form around it.
inline constexpr size_t kSettingsBodyLimit = size_t{16} << 20;

// The settings the page's own fields write, in order.
inline const std::vector<std::string>& settingsKeys() {
  static const std::vector<std::string> keys = {"shop_name",    "address",  "currency", "receipt_footer",
                                                "daily_send_cap", "pay_link", "sells",    "ucp_enabled"};
  return keys;
}

// The error for a value too long for the text setting `key` ("shop name:
// up to 100 characters"), counted in characters after trimming; no error
// for a value within its bound or a key without one. Every page that
// stores these settings checks the whole form first, so a refused form
// stores nothing.
base::Error settingTooLong(std::string_view key, std::string_view value);

// One payment method: its key, label and detail line.
struct payMethod {
  std::string Key;     // "upi", "qr", "link" or "bank"
  std::string Label;   // the card title
  std::string Detail;  // the card's small text, or the stored value in PayForm::Set
};

// The four payment methods, in order.
const std::vector<payMethod>& payMethods();

// The settings of a payment method; the first decides whether it is set.
// Empty for an unknown key.
const std::vector<std::string>& payKeys(std::string_view method);

// Whether `key` is one of the four payment methods.
bool validPay(std::string_view key);

// The payment block's view.
struct PayForm {
  std::string Method;               // the method whose card is preselected
  std::vector<payMethod> Methods;   // the four methods
  std::vector<payMethod> Set;       // the methods that are set, Detail = the stored value ("image uploaded" for qr)
  std::string Next;                 // the first method not set; "" when all are
};

// The payment view: `picked` preselects when it is a method; otherwise, in
// the wizard or when nothing is set, "upi" for the currency "INR" or none,
// else "link"; otherwise the first set method.
PayForm payForm(const App& a, std::string_view picked, bool wizard);
// The view as page data (keys Method, Methods, Set, Next).
base::TemplateMap payFormData(const PayForm& f);

// The hours block of a services shop, supplied by the hours module.
struct HoursHooks {
  // The form's page data (the "hours" template's H).
  std::function<base::TemplateValue()> Form;
  // Parses the posted hours fields into the settings to store, or the
  // form's own message.
  std::function<base::Result<std::vector<std::pair<std::string, std::string>>>(base::Request&)> Parse;
  // The feedback when a "Copy to all days" button was pressed, else "".
  std::function<std::string(base::Request&)> CopiedMsg;
};

// What the settings page works with.
struct SettingsDeps {
  App Frame;                                              // the store and the page templates
  std::string Dir;                                        // the data folder (the QR goes to its "uploads")
  base::Env* Env = nullptr;                               // file access of the QR upload; null: the store's
  HoursHooks Hours;                                       // absent: no hours block
  std::function<void(base::TemplateMap&)> ChannelData;    // puts Chans, TG, NextWA, Refresh; may be absent
  std::shared_ptr<formats::DecodeBudget> Decodes;         // bounds the QR check's memory; absent: unbounded
};

// Stores the payment fields of the posted form (pay_remove, pay_method,
// upi_id, upi_name, pay_link, pay_note, file qr). Errors: the form's parse
// error, "the payment link must start with https://" and a field too long
// for settingTooLong (nothing stored),
// "the payment QR must be a .png or .jpg image" (the text fields stay
// stored), base::ErrServerBusy when the QR's check found the decode
// budget's line full (nothing stored), file and store errors.
base::Error savePayment(const SettingsDeps& d, base::Request& r);

// A handler serving the file whose path the setting `key` holds; 404
// "404 page not found" while the setting is empty.
base::Handler serveSetting(const App& a, std::string key);

// Registers the three routes above on `r`. A route that cannot be
// registered ends the process.
void SettingsRoutes(base::Router& r, const SettingsDeps& d);

}  // namespace shop::console

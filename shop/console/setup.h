// The setup wizard: the console's first screen. A new owner names the shop
// and says what it sells, gives the catalogue (a products shop uploads the
// Excel shop file or keeps what the store has; a services shop picks a
// business type and confirms its services and hours), sets how customers
// pay, connects a chat channel and presses Finish. Until then the console's
// root address leads to step 1 (the frame's GET /).
//
//   SetupRoutes(*router, deps);   // from the composition root
//
// Routes (each behind the console's local-only checks, consoleGuard):
//   GET  /setup/{step}   the page "setup" (query: msg feedback, pay preselects a payment method)
//   POST /setup/1        shop_name, currency, sells
//   POST /setup/2        file (multipart): the products page's shop-file upload
//   POST /setup/3        the payment fields of the settings page (multipart)
//   POST /setup/done     stores setup_done = "1", then to /orders
//   GET  /sample.xlsx    the sample kit's workbook as a download
//   GET  /setup/type     the page "biztype" (query: picked, msg)
//   POST /setup/type     preset: apply a business type
//   POST /setup/hours    the hours fields and the service rows
// Every form answers 303; a failure goes back to the page it came from with
// one feedback line in "msg" and stores nothing of the failing step's own
// fields.
//
// The business types, the hours form and the service rows belong to their
// own modules; they join the wizard through the hooks of SetupDeps. A hook
// left absent makes its route answer with a feedback line saying so.
//
// Thread-safety: no lock of its own; every value lives in the store, whose
// writes are each whole. The routes hold copies of the deps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/os/env.h"
#include "base/template/template.h"
#include "shop/console/products.h"
#include "shop/console/settings.h"
#include "shop/console/web.h"

namespace shop::console {

// Feedback lines of the wizard's own forms.
inline constexpr const char kSetupNoName[] = "Give your shop a name.";
inline constexpr const char kSetupReady[] = "Your shop is ready. New orders show up here.";
inline constexpr const char kServicesNotSaved[] = "Services not saved (is products.xlsx open in Excel?): ";

// The business-type presets, supplied by their module.
struct PresetHooks {
  // The preset buttons' page data (the "biztype" template's Presets).
  std::function<base::TemplateValue()> List;
  // Applies the preset named `preset`: its hours settings, days ahead,
  // biz_type, sells = "services" and its services. The preset's own error.
  std::function<base::Error(const std::string& preset)> Apply;
};

// The service rows of the service and hours form, supplied by their module.
struct ServiceRowHooks {
  // Reads the posted service rows; the result writes them into the shop
  // file (or the store) when called. The rows' own message when they do
  // not read.
  std::function<base::Result<std::function<base::Error()>>(base::Request&)> Parse;
};

// What the wizard works with.
struct SetupDeps {
  App Frame;                                               // the store and the page templates
  ProductsDeps Products;                                   // the shop-file upload of step 2
  SettingsDeps Settings;                                   // savePayment of step 3
  std::function<void(base::TemplateMap&)> ChannelData;     // step 4: puts Chans, TG, NextWA, Refresh; may be absent
  std::function<base::Error(const std::string& folder)> WriteSample;  // writes the sample kit into a folder
  base::Env* Env = nullptr;                                // the sample download's temporary folder; null: the store's
  PresetHooks Presets;                                     // the business types; absent: none offered
  HoursHooks Hours;                                        // the hours form; absent: no hours form
  ServiceRowHooks Services;                                // the service rows; absent: none posted
};

// The step number of a path value: its decimal value, 0 when it is not a
// decimal integer.
int setupStepOf(std::string_view value);

// Registers the nine routes above on `r`. A route that cannot be registered
// ends the process.
void SetupRoutes(base::Router& r, const SetupDeps& d);

}  // namespace shop::console

// Business-type presets of a service business: each type brings its usual
// service, working days, opening hours and slot length. Applying one writes
// these into the settings and the catalogue, switches the shop to selling
// services, and takes out the unpriced services an earlier pick of another
// type put in (never one the owner priced or made).
//
// Page template "biztype" (shop/console/pages/presets.tmpl), rendered by the
// wizard's business-type handler with Presets (presetsValue), Picked, V
// (holding biz_type), H (hoursValue), Services, Cur, Msg and the step data.
//
// Thread-safety: the tables are constant; ApplyPreset relies on the store's
// connection and the shop file's lock.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/template/template.h"
#include "shop/store/types.h"

namespace shop {
class Store;
class ShopFile;
}  // namespace shop

namespace shop::console {

// One business type.
struct Preset {
  std::string Key;                // posted, and stored in the setting biz_type
  std::string Label;              // the button text
  std::vector<Product> Services;  // its usual services (one)
  std::string Slot;               // slot length in minutes (slot_minutes)
  std::string Days;               // working days, as the setting work_days
  std::string Hours;              // opening hours, as the setting open_hours
};

// The business types in page order; the last is "other".
const std::vector<Preset>& presets();

// Every service SKU a preset creates or once created; only these are ever
// taken out by another preset.
const std::set<std::string>& presetSKUs();

// The presets as a template list of {Key, Label}.
base::TemplateValue presetsValue();

// Applies the preset of `key` ("other" when no preset has it) to the store
// and, when `file` is set, the shop file. The settings are written first and
// stay written when the catalogue write fails; the error is the shop file's
// or the store's.
base::Error ApplyPreset(Store& s, ShopFile* file, std::string_view key);

}  // namespace shop::console

/*
 * Holds the table of business types and applies a chosen one to the shop. ApplyPreset looks the
 * key up in presets(), writes the settings, then compares the active products with presetSKUs() to
 * find the services of other types to take out. The catalogue change goes through the shop file
 * when one is given, otherwise straight to the store. An error returns at once and leaves the
 * earlier writes in place.
 */
#include "shop/console/presets.h"

#include "shop/console/services_form.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"

namespace shop::console {

namespace {

// The price is not set here; ApplyPreset relies on that to tell an untouched preset service from
// one the owner has priced.
Product service(const char* sku, const char* name, const char* keywords, int64_t minutes) {
  Product p;
  p.SKU = sku;
  p.Name = name;
  p.Keywords = keywords;
  p.Kind = "service";
  p.Minutes = minutes;
  return p;
}

}  // namespace

const std::vector<Preset>& presets() {
  static const std::vector<Preset> table = {
      {"clinic", "Clinic / Doctor", {service("SVC-CON", "Consultation", "consultation", 30)}, "30", "Mon-Sat",
       "09:00-18:00"},
      {"salon", "Salon / Beauty", {service("SVC-CUT", "Haircut", "haircut", 30)}, "30", "Mon-Sat", "09:00-18:00"},
      {"tuition", "Tuition / Classes", {service("SVC-CLS", "Class", "class", 60)}, "30", "Mon-Sat", "16:00-20:00"},
      {"repair", "Repair / Home service", {service("SVC-VIS", "Visit", "visit", 60)}, "30", "Mon-Sat",
       "09:00-18:00"},
      {"consultant", "Consultant", {service("SVC-CALL", "Call", "call", 30)}, "30", "Mon-Sat", "09:00-18:00"},
      {"other", "Other", {service("SVC-APT", "Appointment", "appointment", 30)}, "30", "Mon-Sat", "09:00-18:00"},
  };
  return table;
}

// SVC-FUP, for one, is in no current preset but stays listed so that a shop still holding it gets
// it retired. The SKU of a new preset belongs here too, or switching to another type would leave
// its service behind.
const std::set<std::string>& presetSKUs() {
  static const std::set<std::string> skus = {"SVC-CON", "SVC-FUP", "SVC-CHK", "SVC-CUT", "SVC-COL",
                                             "SVC-FAC", "SVC-BRD", "SVC-CLS", "SVC-TRL", "SVC-VIS",
                                             "SVC-REP", "SVC-30M", "SVC-60M", "SVC-CALL", "SVC-APT"};
  return skus;
}

base::TemplateValue presetsValue() {
  base::TemplateList out;
  for (const Preset& p : presets()) out.emplace_back(base::TemplateMap{{"Key", p.Key}, {"Label", p.Label}});
  return out;
}

base::Error ApplyPreset(Store& s, ShopFile* file, std::string_view key) {
  // The last table entry is the fallback for an unknown or empty key, so "other" has to stay last.
  const Preset* chosen = &presets().back();
  for (const Preset& p : presets()) {
    if (p.Key == key) chosen = &p;
  }
  const std::pair<const char*, std::string> settings[] = {{"days_ahead", "14"},
                                                          {"biz_type", chosen->Key},
                                                          {"slot_minutes", chosen->Slot},
                                                          {"work_days", chosen->Days},
                                                          {"open_hours", chosen->Hours}};
  for (const auto& [k, v] : settings) {
    if (base::Error e = s.Set(k, v)) return e;
  }
  const std::string sells = s.Get("sells");
  // Only an unset value or "products" is switched; any other stored value is kept.
  if (sells.empty() || sells == "products") {
    if (base::Error e = s.Set("sells", "services")) return e;
  }

  std::set<std::string> own;
  for (const Product& p : chosen->Services) own.insert(p.SKU);
  std::vector<std::string> retire;
  if (base::Result<std::vector<Product>> active = s.Products(); active.ok()) {
    for (const Product& p : *active) {
      // Going from salon to clinic, own holds SVC-CON, so an unpriced SVC-CUT is retired, but one
      // priced at 20 stays. Picking salon again retires nothing it owns. Names are collected
      // because both removal calls below take names.
      if (p.IsService() && presetSKUs().count(p.SKU) && !own.count(p.SKU) && p.Price == 0) retire.push_back(p.Name);
    }
  } else {
    // Without the product list nothing can be chosen for removal, so the catalogue is left as it
    // was.
    return active.error();
  }

  if (file) {
    if (!retire.empty()) {
      if (base::Error e = file->RemoveRows(retire)) return e;
    }
    return file->PutRows(chosen->Services);
  }
  retireByName(s, retire);
  for (const Product& p : chosen->Services) {
    if (base::Error e = s.UpsertProduct(p)) return e;
  }
  return {};
}

}  // namespace shop::console

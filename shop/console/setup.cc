/*
 * Serves the setup wizard's pages and forms. SetupRoutes completes its own copy of the deps and
 * binds each route to a handler; the handlers pass answers on through the store, where one form
 * leaves them and the next page reads them back. The stored "sells" steers the path: a products
 * shop goes from step 1 to steps 2 and 3, a services shop from step 1 to the business type page,
 * its hours form and then step 3. Forms check their input before their first write and end in a
 * redirect, on failure with the reason as a feedback line.
 */
#include "shop/console/setup.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

// The whole text must be consumed: "3" gives 3, while "3x", "+3", an empty text and a number too
// large for int give 0. A minus sign is accepted, so "-1" gives -1 and the caller has to check the
// range.
int setupStepOf(std::string_view value) {
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return 0;
  return n;
}

namespace {

// The settings the wizard's pages show (the V map).
const std::vector<std::string>& setupKeys() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> keys = {"shop_name", "currency", "qr_path",  "pay_link",
                                                "sells",     "upi_id",   "upi_name", "pay_note"};
  return keys;
}

// The frame's own template set wins over the shared one. setupPage asks the same set that it
// checks for the "channels" block, so a replaced set may leave that block out.
const base::TemplateSet& templatesOf(const App& a) { return a.Pages ? *a.Pages : pageTemplates(); }

void setupPage(const SetupDeps& d, Response& w, Request& r) {
  const App& a = d.Frame;
  const int step = setupStepOf(r.PathValue("step"));
  // A services shop has no file to upload, so step 2 becomes the business type page, opened with
  // picked=1. This comes before any page data is gathered.
  if (step == 2 && a.S->Get("sells") == "services") {
    w.Redirect("/setup/type?picked=1", 303);
    return;
  }
  // Only the shown step falls back to 1; the local `step` keeps its value. /setup/9 therefore
  // shows step 1 and gets none of the additions below.
  TemplateMap data{{"Setup", true},
                   {"Step", static_cast<int64_t>(step >= 1 && step <= 4 ? step : 1)},
                   {"Msg", r.Query("msg")},
                   {"V", a.values(setupKeys())},
                   {"Ret", "setup"}};
  if (step == 2) data["Have"] = a.haveText();
  if (step == 3) data["Pay"] = payFormData(payForm(a, r.Query("pay"), true));
  // The hook adds its keys straight into `data`. ChannelsBlock is set only when both the hook and
  // the template block exist, so the page can tell whether the channel data is there.
  if (step == 4 && d.ChannelData && templatesOf(a).Defines("channels")) {
    d.ChannelData(data);
    data["ChannelsBlock"] = true;
  }
  a.page(w, "setup", std::move(data));
}

// Checks the name and both lengths before the first write, so a refused form leaves the stored
// settings as they were.
void setupShop(const SetupDeps& d, Response& w, Request& r) {
  if (base::Error e = r.ParseForm()) {
    back(w, r, "/setup/1", e.message());
    return;
  }
  const base::FormValues& f = r.PostForm();
  const std::string name(base::TrimSpace(f.Get("shop_name")));
  if (name.empty()) {
    back(w, r, "/setup/1", kSetupNoName);
    return;
  }
  // Trimmed and put in capitals before the length check, so " inr " is checked and stored as
  // "INR".
  const std::string currency = base::ToUpperAscii(base::TrimSpace(f.Get("currency")));
  base::Error tooLong = settingTooLong("shop_name", name);
  // The currency is checked only when the name passed, so one message at most goes back.
  if (!tooLong) tooLong = settingTooLong("currency", currency);
  if (tooLong) {
    back(w, r, "/setup/1", tooLong.message());
    return;
  }
  // Anything but "services", a missing field included, counts as "products"; the tests of "sells"
  // elsewhere rely on this exact spelling.
  const std::string sells = f.Get("sells") == "services" ? "services" : "products";
  Store& s = *d.Frame.S;
  std::vector<std::pair<std::string, std::string>> writes = {{"shop_name", name}};
  // An empty currency is not written: the one already in the store stays.
  if (!currency.empty()) writes.emplace_back("currency", currency);
  writes.emplace_back("sells", sells);
  for (const auto& [k, v] : writes) {
    if (base::Error e = s.Set(k, v)) {
      back(w, r, "/setup/1", e.message());
      return;
    }
  }
  w.Redirect(sells == "services" ? "/setup/type" : "/setup/2", 303);
}

void setupPayment(const SetupDeps& d, Response& w, Request& r) {
  if (base::Error e = savePayment(d.Settings, r)) {
    // When answerBusy returns true the response is already written, and going on to back would
    // answer twice.
    if (answerBusy(w, e)) return;
    back(w, r, "/setup/3", e.message());
    return;
  }
  w.Redirect("/setup/4", 303);
}

// The flag is stored before the owner is sent on, so the ready message appears only after a
// successful write. The success path uses back too, because it carries a feedback line.
void setupDoneRoute(const SetupDeps& d, Response& w, Request& r) {
  if (base::Error e = d.Frame.S->Set("setup_done", "1")) {
    back(w, r, "/setup/4", e.message());
    return;
  }
  back(w, r, "/orders", kSetupReady);
}

// A new private folder in the system's temporary folder whose name begins
// "vendara-sample", removed with everything in it when this goes. The name
// is reserved by a temporary file beside it, so no other maker of
// temporary names takes it; a folder someone else made there first is
// refused (it would not be ours alone).
class SampleFolder {
 public:
  // Touches no file; the work that can fail is in Make, which can return an error.
  explicit SampleFolder(base::Env* env) : env_(env) {}
  // Not copyable: a second object with the same paths would delete the folder while the first
  // still uses it.
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;
  // Removes the folder before the file that reserves its name, so the name stays taken until the
  // folder is gone. Either path is empty until Make has set it, so a Make that stopped halfway
  // cleans up just what it recorded. Errors are dropped, as a destructor has nobody to report them
  // to.
  ~SampleFolder() {
    if (!folder_.empty()) (void)env_->RemoveAll(folder_);
    if (!reserved_.empty()) (void)env_->Remove(reserved_);
  }

  // Derives the folder's name from the temporary file's: file X gives folder X.d. Call it once,
  // and use path() only after it returned no error.
  base::Error Make() {
    base::Result<base::TempFile> t = env_->NewTempFile(base::TempDir(), "vendara-sample", "");
    if (!t.ok()) return t.error();
    // Recorded at once, so each later return with an error still gets the file removed.
    reserved_ = t->path;
    t->file.reset();
    const std::string folder = reserved_ + ".d";
    // Lstat looks at the name itself instead of following a link, so even a link that leads
    // nowhere counts as existing.
    base::Result<base::FileInfo> before = env_->Lstat(folder);
    if (!before.ok()) return before.error();
    if (before->exists) return base::Error::New(fmt::format("{} exists already", folder));
    if (base::Error e = env_->MkdirAll(folder, 0700)) return e;
    // Set before the second look, so the folder is also removed when that Lstat fails.
    folder_ = folder;
    base::Result<base::FileInfo> after = env_->Lstat(folder);
    if (!after.ok()) return after.error();
    // Something else could have taken the name between the first look and MkdirAll, so the result
    // is checked again. The mask 0777 leaves only the permission bits, which must be exactly 0700:
    // the owner alone.
    if (!after->is_dir || after->is_symlink || (after->mode & 0777) != 0700) {
      folder_.clear();  // not ours: leave it alone
      return base::Error::New(fmt::format("{} is not a private folder", folder));
    }
    return {};
  }

  const std::string& path() const { return folder_; }

 private:
  base::Env* env_;        // not owned
  std::string reserved_;  // the temporary file holding the name
  std::string folder_;    // the folder made, "" until made
};

// Each request writes the sample into a folder of its own, so downloads at the same time do not
// meet. The folder object's destructor cleans up at every return.
void sampleFile(const SetupDeps& d, Response& w, Request& /*r*/) {
  SampleFolder folder(d.Env);
  if (base::Error e = folder.Make()) {
    w.Error(500, e.message());
    return;
  }
  if (!d.WriteSample) {
    w.Error(500, "the example file is not part of this program");
    return;
  }
  if (base::Error e = d.WriteSample(folder.path())) {
    w.Error(500, e.message());
    return;
  }
  // Read whole before the folder goes, so the answer does not depend on
  // when the server sends it.
  base::Result<std::string> data = d.Env->ReadFile(base::JoinPath(folder.path(), "products.xlsx"));
  if (!data.ok()) {
    w.Error(500, data.error().message());
    return;
  }
  // Makes the browser save the answer under this name instead of opening it.
  w.SetHeader("Content-Disposition", "attachment; filename=\"products.xlsx\"");
  w.Bytes(200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", std::move(*data));
}

// The active services by name, each {SKU, Name, Description, Price, Minutes}.
TemplateList serviceRows(Store& s) {
  TemplateList out;
  base::Result<std::vector<Product>> ps = s.Products();
  // A failed read gives an empty list, so the page still opens, without services.
  if (!ps.ok()) return out;
  for (const Product& p : *ps) {
    if (!p.IsService()) continue;
    out.emplace_back(TemplateMap{{"SKU", p.SKU},
                                 {"Name", p.Name},
                                 {"Description", p.Description},
                                 {"Price", p.Price},
                                 {"Minutes", p.Minutes}});
  }
  return out;
}

void setupType(const SetupDeps& d, Response& w, Request& r) {
  const App& a = d.Frame;
  // Calling an empty std::function throws, so an absent hook is replaced by an empty list or map
  // and the page still renders. Step is 2 once the store says "services", else 1.
  TemplateMap data{{"Setup", true},
                   {"Step", static_cast<int64_t>(a.S->Get("sells") == "services" ? 2 : 1)},
                   {"Presets", d.Presets.List ? d.Presets.List() : base::TemplateValue(TemplateList{})},
                   {"Picked", r.Query("picked")},
                   {"V", a.values({"biz_type"})},
                   {"H", d.Hours.Form ? d.Hours.Form() : base::TemplateValue(TemplateMap{})},
                   {"Services", serviceRows(*a.S)},
                   {"Msg", r.Query("msg")}};
  a.page(w, "biztype", std::move(data));
}

constexpr const char kNoPresets[] = "Business types are not part of this program.";
constexpr const char kNoHoursForm[] = "The hours form is not part of this program.";

// The preset's own hook does all the storing; this handler only passes the name on. Success
// returns to the same page with picked=1, where setupType reads the changed store afresh.
void applyPreset(const SetupDeps& d, Response& w, Request& r) {
  if (base::Error e = r.ParseForm()) {
    back(w, r, "/setup/type", e.message());
    return;
  }
  if (!d.Presets.Apply) {
    back(w, r, "/setup/type", kNoPresets);
    return;
  }
  if (base::Error e = d.Presets.Apply(r.PostForm().Get("preset"))) {
    back(w, r, "/setup/type", e.message());
    return;
  }
  w.Redirect("/setup/type?picked=1", 303);
}

// 303 back to the service and hours form with one feedback line.
void backToHours(Response& w, std::string_view text) {
  // The text is escaped because it travels inside the address: a plain "&" in it would end msg
  // early.
  w.Redirect(fmt::format("/setup/type?picked=1&msg={}", base::QueryEscape(feedbackLine(text))), 303);
}

// Reads both parts of the form before writing either, so a mistake in the service rows also keeps
// the hours from being stored.
void setupHours(const SetupDeps& d, Response& w, Request& r) {
  if (base::Error e = r.ParseForm()) {
    backToHours(w, e.message());
    return;
  }
  if (!d.Hours.Parse || !d.Services.Parse) {
    backToHours(w, kNoHoursForm);
    return;
  }
  auto hours = d.Hours.Parse(r);
  if (!hours.ok()) {
    backToHours(w, hours.error().message());
    return;
  }
  // Nothing is written yet: Parse returns a function that does the writing when it is called
  // below.
  auto write = d.Services.Parse(r);
  if (!write.ok()) {
    backToHours(w, write.error().message());
    return;
  }
  // The services go first because their write can be refused, for instance by an open workbook;
  // returning here leaves the hours settings untouched.
  if (base::Error e = (*write)()) {
    backToHours(w, std::string(kServicesNotSaved) + e.message());
    return;
  }
  Store& s = *d.Frame.S;
  for (const auto& [k, v] : *hours) {
    if (base::Error e = s.Set(k, v)) {
      backToHours(w, e.message());
      return;
    }
  }
  // Everything is saved by now. A message about copied hours brings the owner back to the form to
  // see it instead of moving on.
  const std::string copied = d.Hours.CopiedMsg ? d.Hours.CopiedMsg(r) : "";
  if (!copied.empty()) {
    backToHours(w, copied);
    return;
  }
  w.Redirect(s.Get("sells") == "services" ? "/setup/3" : "/setup/2", 303);
}

}  // namespace

// The frame must have a store, since the missing file access is taken from it.
void SetupRoutes(base::Router& r, const SetupDeps& deps) {
  SetupDeps d = deps;
  if (!d.Products.Frame.S) d.Products.Frame = d.Frame;
  // Must come before Settings.Env is filled below, which reads the store of this frame.
  if (!d.Settings.Frame.S) d.Settings.Frame = d.Frame;
  if (d.Env == nullptr) d.Env = d.Frame.S->Env();
  if (d.Settings.Env == nullptr) d.Settings.Env = d.Settings.Frame.S->Env();
  struct Route {
    const char* pattern;  // method and path
    base::Handler fn;     // what answers it
    size_t limit;         // body limit
  };
  // Each lambda takes its own copy of `d`, so the handlers outlive this function; later changes to
  // `d` would not reach them. The upload and payment forms carry files and have body limits of
  // their own.
  const Route routes[] = {
      {"GET /setup/{step}", [d](Request& q, Response& w) { setupPage(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /setup/1", [d](Request& q, Response& w) { setupShop(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /setup/2", uploadProducts(d.Products, "/setup/2", "/setup/3"), kShopFileBodyLimit},
      {"POST /setup/3", [d](Request& q, Response& w) { setupPayment(d, w, q); }, kSettingsBodyLimit},
      {"POST /setup/done", [d](Request& q, Response& w) { setupDoneRoute(d, w, q); }, base::kDefaultBodyLimit},
      {"GET /sample.xlsx", [d](Request& q, Response& w) { sampleFile(d, w, q); }, base::kDefaultBodyLimit},
      {"GET /setup/type", [d](Request& q, Response& w) { setupType(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /setup/type", [d](Request& q, Response& w) { applyPreset(d, w, q); }, base::kDefaultBodyLimit},
      {"POST /setup/hours", [d](Request& q, Response& w) { setupHours(d, w, q); }, base::kDefaultBodyLimit},
  };
  for (const Route& route : routes) {
    handleConsoleRoute(r, route.pattern, route.fn, base::RouteOptions{route.limit});
  }
}

}  // namespace shop::console

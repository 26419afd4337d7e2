// The setup wizard through the program's real route table, a real store in
// a temporary data folder and real workbooks (the sample download read back
// by openpyxl): the root address before and after Finish, the whole walk of
// a products shop, each step's checks and feedback lines, the example
// download's temporary folder, escaping, and the services path's order of
// checks and writes through its hooks.
#include "shop/console/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/app/compose.h"
#include "shop/app/sample.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using Parts = std::vector<base::MultipartPart>;

// A text field of a multipart form, with no filename or content type. The uploads below are
// written out as name, filename, content type and bytes.
base::MultipartPart F(std::string name, std::string value) { return {std::move(name), "", "", std::move(value)}; }

// The msg value of a Location, "" when it has none.
std::string MsgOf(const std::string& location) {
  size_t q = location.find('?');
  // The missing question mark is handled first because npos + 1 would wrap to 0 and the whole
  // address would be parsed as a query.
  return q == std::string::npos ? "" : base::ParseQuery(location.substr(q + 1)).Get("msg");
}

// The folders and files left in `dir` whose names begin "vendara-sample".
std::vector<std::string> SampleLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // Only the top level of the folder is read, and files and folders both count. The folder has to
  // exist, since directory_iterator throws otherwise.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("vendara-sample", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// SetUp only opens the store. A test must then call StartProgram for the full route table or
// StartWizard for the wizard with its own hooks before it sends a request, because base_ is empty
// until then.
class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The example download makes its temporary folder here.
    ASSERT_EQ(setenv("TMPDIR", tmp_.str().c_str(), 1), 0);
    auto s = OpenTestStore(dir_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
  }
  // The environment belongs to the whole process, so TMPDIR is removed again; a later test would
  // otherwise be pointed at a folder that is gone.
  void TearDown() override {
    if (server_) server_->Stop();
    unsetenv("TMPDIR");
  }

  // The program's whole console route table.
  void StartProgram() {
    // The shop file is opened on the same store and data folder, so an uploaded workbook fills the
    // store that the test reads.
    router_ = app::webRoutes({store_, nullptr, nullptr, app::openShopFile(store_, dir_.str()), dir_.str()});
    httptest::ServeLocal(*router_, &server_, &base_);
  }
  // The wizard's routes alone, with `d` (store and data folder filled in).
  void StartWizard(SetupDeps d) {
    // d is a copy, so the caller's hooks stay as they were. The store goes into d.Frame before
    // that frame is copied to Settings, and page templates set by the test travel with it. In the
    // other order the payment step would have no store.
    d.Frame.S = store_;
    d.Products.Frame.S = store_;
    d.Products.Dir = dir_.str();
    d.Settings.Frame = d.Frame;
    d.Settings.Dir = dir_.str();
    own_ = std::make_shared<base::Router>();
    SetupRoutes(*own_, d);
    httptest::ServeLocal(*own_, &server_, &base_);
  }

  // Takes either multipart parts or a url-encoded form; the content type is given only for the
  // latter. Redirects are not followed, so the tests can check each step's target. A failed
  // request is recorded and gives an empty response.
  base::HttpResponse Do(const std::string& method, const std::string& path, Parts parts = {},
                        const std::string& form = "") {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
    base::HttpRequest req = httptest::Req(method, base_ + path, form,
                                          form.empty() ? "" : "application/x-www-form-urlencoded");
    req.Multipart = std::move(parts);
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }
  // Posts and expects a 303; its Location.
  std::string Post(const std::string& path, Parts parts = {}, const std::string& form = "") {
    // Answers with the Location alone, so a caller can compare it whole when a step succeeds or
    // take the sentence out with MsgOf when it does not.
    base::HttpResponse r = Do("POST", path, std::move(parts), form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    return r.Headers.Get("Location");
  }
  std::string Page(const std::string& path) {
    base::HttpResponse r = Do("GET", path);
    EXPECT_EQ(r.Status, 200) << path << ": " << r.Body;
    return r.Body;
  }
  std::string Get(const std::string& key) { return store_->Get(key); }
  void AddProduct(const std::string& sku, const std::string& name, const std::string& kind, int64_t minutes = 0) {
    Product p;
    p.SKU = sku;
    p.Name = name;
    p.Price = 10;
    p.Stock = 5;
    p.Kind = kind;
    p.Minutes = minutes;
    ASSERT_FALSE(store_->UpsertProduct(p)) << sku;
  }

  // The data folder and the temporary folder are separate, so leftovers of the example download
  // can be looked for without meeting the shop's own files. Being declared first, both outlive the
  // store and the server.
  vendara_test::TempDir dir_;
  vendara_test::TempDir tmp_{"vendara_tmp_"};
  std::shared_ptr<Store> store_;
  std::shared_ptr<base::Router> router_, own_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

// The steps build on each other: USD from the first decides the preselected payment card in the
// third, and the example file downloaded in the second is the one uploaded.
TEST_F(Wizard, ProductsShopWalksFromTheRootThroughFourStepsToTheOrders) {
  StartProgram();
  // The root address leads into the wizard until setup_done is "1"; the last lines ask again and
  // get /orders.
  base::HttpResponse root = Do("GET", "/");
  EXPECT_EQ(root.Status, 302);
  EXPECT_EQ(root.Headers.Get("Location"), "/setup/1");

  std::string one = Page("/setup/1");
  for (const char* want : {"<h1>Your shop</h1>", "action=\"/setup/1\"", "name=\"shop_name\"", "required",
                           "autofocus", "Currency (default INR; for example INR, USD, EUR)", "name=\"sells\"",
                           ">Next</button>", "class=\"current\">1. Shop"}) {
    EXPECT_THAT(one, HasSubstr(want));
  }
  EXPECT_THAT(one, Not(HasSubstr("<nav>")));  // the wizard shows no navigation
  // Each + decodes to a space, so this also covers trimming and the upper-casing of the currency:
  // "+usd" is stored as "USD".
  EXPECT_EQ(Post("/setup/1", {}, "shop_name=+Green+Basket+&currency=+usd&sells=products"), "/setup/2");
  EXPECT_EQ(Get("shop_name"), "Green Basket");
  EXPECT_EQ(Get("currency"), "USD");
  EXPECT_EQ(Get("sells"), "products");

  std::string two = Page("/setup/2");
  for (const char* want : {"<h1>Your products</h1>", "action=\"/setup/2\"", "enctype=\"multipart/form-data\"",
                           "Upload one Excel file with two sheets:", "<b>Products</b>", "<b>FAQ</b>",
                           "<b>Delivery slots</b>", "href=\"/sample.xlsx\">Download the example file</a>",
                           "Excel file (.xlsx)", ">Upload and next</button>",
                           "Keep editing this file on your computer any time."}) {
    EXPECT_THAT(two, HasSubstr(want));
  }
  EXPECT_THAT(two, Not(HasSubstr("I have</a>")));  // nothing to keep yet

  base::HttpResponse sample = Do("GET", "/sample.xlsx");
  ASSERT_EQ(sample.Status, 200) << sample.Body;
  EXPECT_EQ(sample.Headers.Get("Content-Disposition"), "attachment; filename=\"products.xlsx\"");
  EXPECT_THAT(sample.Headers.Get("Content-Type"), HasSubstr("spreadsheetml.sheet"));
  // By the time the answer is here, the temporary folder of the download must be gone.
  EXPECT_TRUE(SampleLeftovers(tmp_.path()).empty());
  const std::string book = dir_.str("download.xlsx");
  // The unnamed stream closes at the end of this statement, so the file is complete before Python
  // opens it.
  std::ofstream(book, std::ios::binary) << sample.Body;
  // Dumping the path as JSON gives a quoted and escaped string that Python reads as a literal. One
  // is taken from max_row for the header, which leaves the 15 products.
  std::string sheets = testpeers::Python(dir_.str(), "wb = openpyxl.load_workbook(" + base::Json(book).dump() +
                                                         ")\nprint(wb.sheetnames, wb['Products'].max_row - 1)\n");
  EXPECT_EQ(sheets, "['Products', 'FAQ', 'Delivery slots'] 15\n");

  // The download goes back unchanged, so the shop must be able to read its own example file.
  std::string uploaded = Post("/setup/2", {{"file", "products.xlsx", "", sample.Body}});
  EXPECT_EQ(uploaded.rfind("/setup/3?msg=", 0), 0u) << uploaded;
  EXPECT_THAT(MsgOf(uploaded), HasSubstr("Read 15 products and 4 questions. Your file is kept at "));
  auto sellable = store_->Sellable();
  ASSERT_TRUE(sellable.ok());
  EXPECT_EQ(sellable->size(), 15u);

  std::string three = Page("/setup/3");
  for (const char* want : {"<h1>How customers pay you</h1>", "action=\"/setup/3\"", "name=\"pay_method\"",
                           "href=\"/setup/4\">Skip for now</a>"}) {
    EXPECT_THAT(three, HasSubstr(want));
  }
  // In a USD shop the wizard preselects the payment link.
  EXPECT_THAT(three, HasSubstr("value=\"link\" checked"));
  // A step that succeeds leads to the plain next address; a msg is added only when there is
  // something to tell.
  EXPECT_EQ(Post("/setup/3", {F("pay_method", "link"), F("pay_link", "https://pay.example/green")}), "/setup/4");
  EXPECT_EQ(Get("pay_link"), "https://pay.example/green");

  std::string four = Page("/setup/4");
  for (const char* want : {"<h1>Connect a chat channel</h1>",
                           "Customers write to you there and the shop answers them. You can connect more later in "
                           "Settings.",
                           "id=\"channels\"", "ret=setup", "action=\"/setup/done\"", ">Finish</button>"}) {
    EXPECT_THAT(four, HasSubstr(want));
  }
  // Having seen all four pages is not enough: only the post to /setup/done marks the setup as
  // finished.
  EXPECT_NE(Get("setup_done"), "1");
  std::string done = Post("/setup/done");
  EXPECT_EQ(done.rfind("/orders?msg=", 0), 0u) << done;
  EXPECT_EQ(MsgOf(done), "Your shop is ready. New orders show up here.");
  EXPECT_EQ(Get("setup_done"), "1");
  // The redirect is followed by hand here, to see that the sentence reaches the orders page.
  EXPECT_THAT(Page(done), HasSubstr("Your shop is ready. New orders show up here."));
  root = Do("GET", "/");
  EXPECT_EQ(root.Status, 302);
  EXPECT_EQ(root.Headers.Get("Location"), "/orders");
}

TEST_F(Wizard, ShopStepStoresTheNameCurrencyAndWhatItSells) {
  StartProgram();
  struct Case {
    const char* form;      // the posted fields
    const char* location;  // where it goes
    const char* currency;  // stored afterwards
    const char* sells;     // stored afterwards
  };
  // The cases share one store and depend on their order. The second keeps the USD stored by the
  // first, and the last keeps the EUR of the third. Any sells value other than "services" is
  // stored as "products".
  const Case cases[] = {
      {"shop_name=A&currency=usd&sells=products", "/setup/2", "USD", "products"},
      {"shop_name=A&currency=&sells=both", "/setup/2", "USD", "products"},  // empty keeps the stored one
      {"shop_name=A&currency=+eur+&sells=services", "/setup/type", "EUR", "services"},
      {"shop_name=A&sells=Services", "/setup/2", "EUR", "products"},  // only exactly "services"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post("/setup/1", {}, c.form), c.location) << c.form;
    EXPECT_EQ(Get("currency"), c.currency) << c.form;
    EXPECT_EQ(Get("sells"), c.sells) << c.form;
  }
}

TEST_F(Wizard, ShopStepWithoutANameStoresNothing) {
  StartProgram();
  const std::string name = Get("shop_name");
  EXPECT_EQ(Get("currency"), "INR");
  // One form has a name of spaces only, the other has none. The rest of each form is valid, so an
  // unchanged currency shows that the name is checked before the first write.
  for (const char* form : {"shop_name=+++&currency=usd&sells=services", "currency=usd"}) {
    std::string loc = Post("/setup/1", {}, form);
    EXPECT_EQ(loc.rfind("/setup/1?msg=", 0), 0u) << loc;
    EXPECT_EQ(MsgOf(loc), "Give your shop a name.");
    EXPECT_EQ(Get("shop_name"), name);
    EXPECT_EQ(Get("currency"), "INR");
    EXPECT_NE(Get("sells"), "services");
  }
  EXPECT_THAT(Page("/setup/1?msg=Give+your+shop+a+name."),
              HasSubstr("<div class=\"msg\" role=\"status\">Give your shop a name.</div>"));
}

TEST_F(Wizard, StepNumbersOutOfRangeShowTheFirstStep) {
  StartProgram();
  // The whole text has to be a number in range: "1x" is not read as 1, and "-3" and "0" fall back
  // like "9" does.
  for (const char* path : {"/setup/9", "/setup/x", "/setup/0", "/setup/-3", "/setup/1x"}) {
    std::string body = Page(path);
    EXPECT_THAT(body, HasSubstr("<h1>Your shop</h1>")) << path;
    EXPECT_THAT(body, HasSubstr("class=\"current\">1. Shop")) << path;
  }
  EXPECT_EQ(setupStepOf("4"), 4);
  EXPECT_EQ(setupStepOf(""), 0);
  // A number too large for an int gives 0, as empty text does, rather than a wrapped value.
  EXPECT_EQ(setupStepOf("99999999999999999999"), 0);
}

TEST_F(Wizard, ProductsStepOffersToKeepTheCatalogueOrLeadsAServicesShopToItsForm) {
  StartProgram();
  AddProduct("A-1", "Apples", "product");
  AddProduct("B-1", "Bread", "product");
  AddProduct("C-1", "Cheese", "product");
  AddProduct("S-1", "Haircut", "service", 30);  // not sold by a products shop
  ASSERT_FALSE(store_->Set("sells", "products"));
  // Four entries are stored, but the service is left out, so the page speaks of three products.
  EXPECT_THAT(Page("/setup/2"), HasSubstr("<a id=\"keep\" href=\"/setup/3\">Keep the 3 products I have</a>"));
  EXPECT_THAT(Page("/setup/3"), HasSubstr("<h1>How customers pay you</h1>"));

  ASSERT_FALSE(store_->Set("sells", "services"));
  // The upload step is not for a services shop: it is sent on to the business type page, with
  // picked=1 so that the page treats the type as chosen.
  base::HttpResponse r = Do("GET", "/setup/2");
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Headers.Get("Location"), "/setup/type?picked=1");
}

TEST_F(Wizard, RefusedUploadGoesBackToTheProductsStep) {
  StartProgram();
  struct Case {
    Parts parts;      // the posted form
    const char* msg;  // the feedback line
  };
  // The first form has no file part at all. The second has one that is refused for its extension.
  const Case cases[] = {
      {{F("other", "x")}, "Choose your Excel file first."},
      {{{"file", "notes.txt", "", "hello"}}, "Use an Excel .xlsx file."},
  };
  for (const Case& c : cases) {
    std::string loc = Post("/setup/2", c.parts);
    EXPECT_EQ(loc.rfind("/setup/2?msg=", 0), 0u) << loc;
    EXPECT_EQ(MsgOf(loc), c.msg);
  }
  // The extension is right, so the content gets read and fails. The sentence goes on with the
  // reader's own error, hence the check of its beginning only.
  std::string bad = Post("/setup/2", {{"file", "products.xlsx", "", "not a workbook"}});
  EXPECT_EQ(bad.rfind("/setup/2?msg=", 0), 0u) << bad;
  EXPECT_THAT(MsgOf(bad), HasSubstr("That file did not read: "));
  // A workbook that cannot be read must not end up as the shop's file.
  EXPECT_FALSE(fs::exists(dir_.str("products.xlsx")));
}

TEST_F(Wizard, PaymentStepChecksTheLinkAndPreselects) {
  StartProgram();
  // INR (the seeded currency): UPI first; a method named in the query wins.
  EXPECT_THAT(Page("/setup/3"), HasSubstr("value=\"upi\" checked"));
  EXPECT_THAT(Page("/setup/3?pay=bank"), HasSubstr("value=\"bank\" checked"));
  // The same rule and sentence as on the settings page. The redirect goes back to step 3 and
  // nothing is stored.
  std::string loc = Post("/setup/3", {F("pay_method", "link"), F("pay_link", "javascript:alert(1)")});
  EXPECT_EQ(loc.rfind("/setup/3?msg=", 0), 0u) << loc;
  EXPECT_EQ(MsgOf(loc), "the payment link must start with https://");
  EXPECT_EQ(Get("pay_link"), "");
  // The outer spaces are trimmed before the UPI ID is stored.
  EXPECT_EQ(Post("/setup/3", {F("pay_method", "upi"), F("upi_id", " shop@okbank ")}), "/setup/4");
  EXPECT_EQ(Get("upi_id"), "shop@okbank");
  // With UPI set, the step offers the next method, still in the wizard.
  EXPECT_THAT(Page("/setup/3"), HasSubstr("href=\"/setup/3?pay=qr\""));
}

TEST_F(Wizard, OwnerTextsAreEscaped) {
  StartProgram();
  const std::string evil = "<img src=x onerror=alert(1)>";
  // The name is accepted and stored as typed: the protection lies in escaping on every page, not
  // in refusing the input.
  ASSERT_EQ(Post("/setup/1", {F("shop_name", evil), F("sells", "products")}), "/setup/2");
  ASSERT_FALSE(store_->Set("pay_note", "</script><b>x</b>"));
  // All these pages show the shop name, and the last one also puts markup into the feedback line.
  for (const char* path : {"/setup/1", "/setup/3", "/setup/4", "/setup/1?msg=%3C%2Fscript%3E%3Cimg+src%3Dx%3E"}) {
    std::string body = Page(path);
    EXPECT_THAT(body, Not(HasSubstr(evil))) << path;
    // This forbids the closing tag altogether, so a script element added to one of these pages
    // would make the test fail.
    EXPECT_THAT(body, Not(HasSubstr("</script>"))) << path;
    EXPECT_THAT(body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;")) << path;
  }
  EXPECT_THAT(Page("/setup/3"), HasSubstr("&lt;/script&gt;&lt;b&gt;x&lt;/b&gt;"));
}

TEST_F(Wizard, CrossSiteFormsAreRefused) {
  StartProgram();
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
  for (const char* path : {"/setup/1", "/setup/done"}) {
    base::HttpRequest req = httptest::Req("POST", base_ + path, "shop_name=Evil", "application/x-www-form-urlencoded");
    // The form itself would be accepted; only the foreign Origin makes the difference. The refusal
    // must come before the handler runs, or the name or the finished mark would be stored.
    req.Headers.Set("Origin", "https://evil.example");
    auto res = client.Do(base::Background(), req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->Status, 403) << path;
  }
  EXPECT_NE(Get("shop_name"), "Evil");
  EXPECT_NE(Get("setup_done"), "1");
}

TEST_F(Wizard, ExampleFileThatCannotBeMadeAnswers500AndLeavesNothing) {
  SetupDeps d;
  // Leaves half a file behind before failing, so the cleanup has to remove a folder that is not
  // empty.
  d.WriteSample = [](const std::string& folder) -> base::Error {
    std::ofstream(folder + "/half.xlsx") << "half";  // something to clean up
    return base::Error::New("disk full");
  };
  StartWizard(d);
  base::HttpResponse r = Do("GET", "/sample.xlsx");
  EXPECT_EQ(r.Status, 500);
  // The hook's error text is passed on in the body of the 500 answer.
  EXPECT_THAT(r.Body, HasSubstr("disk full"));
  EXPECT_TRUE(SampleLeftovers(tmp_.path()).empty());
}

TEST_F(Wizard, ExampleFolderThatCannotBeMadeAnswers500) {
  // Replaces the folder chosen in SetUp by one that does not exist, so making the temporary folder
  // inside it fails.
  ASSERT_EQ(setenv("TMPDIR", dir_.str("missing").c_str(), 1), 0);
  SetupDeps d;
  bool wrote = false;
  d.WriteSample = [&wrote](const std::string&) -> base::Error {
    wrote = true;
    return {};
  };
  StartWizard(d);
  base::HttpResponse r = Do("GET", "/sample.xlsx");
  EXPECT_EQ(r.Status, 500);
  // "missing" is the last part of the TMPDIR path, so the answer names the folder concerned.
  EXPECT_THAT(r.Body, HasSubstr("missing"));
  // Without a folder the hook is not called at all.
  EXPECT_FALSE(wrote);
}

// The page templates as the build joins them (pages.tmpl, then the other
// .tmpl files in name order), leaving out one file, so a test can stand in
// for the page it defines.
std::string pagesWithout(const std::string& left) {
  // The templates come from the source tree, whose path the build passes in as a macro. A name in
  // `left` that matches no file leaves out nothing and gives no error.
  const std::filesystem::path dir = std::filesystem::path(VENDARA_SOURCE_DIR) / "shop/console/pages";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() == ".tmpl" && name != "pages.tmpl" && name != left) files.push_back(e.path());
  }
  // directory_iterator gives no fixed order, so the files are sorted. pages.tmpl was skipped in
  // the loop and goes in front only afterwards; added earlier, it would be sorted in among the
  // others.
  std::sort(files.begin(), files.end());
  files.insert(files.begin(), dir / "pages.tmpl");
  std::string text;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// The services path through stand-ins of the hours, presets and service
// rows modules, recording what they are asked to do.
class ServicesPath : public Wizard {
 protected:
  // The base SetUp runs first because the hooks below use its store. They capture this and read
  // the error members when called, so a test can switch a failure on or off between two requests
  // without restarting the server.
  void SetUp() override {
    Wizard::SetUp();
    auto set = parsePageTemplates(pagesWithout("presets.tmpl") +
                                  "{{define \"biztype\"}}{{template \"head\" .}}{{template \"steps\" .}}step={{.Step}} picked={{.Picked}} "
                                  "biz={{.V.biz_type}} presets={{range .Presets}}[{{.}}]{{end}} "
                                  "services={{range .Services}}[{{.Name}} {{.Minutes}}]{{end}} days={{.H.Days}}"
                                  "{{template \"foot\" .}}{{end}}");
    ASSERT_TRUE(set.ok()) << set.error().message();
    d_.Frame.Pages = *set;
    d_.Presets.List = [] { return base::TemplateValue(base::TemplateList{"salon", "tutor"}); };
    // An unknown preset is refused before the first write. A known one stores the type and also
    // sets sells to "services", which is what moves the shop onto the services path.
    d_.Presets.Apply = [this](const std::string& preset) -> base::Error {
      if (preset != "salon") return base::Error::New("Pick a business type.");
      if (base::Error e = store_->Set("biz_type", preset)) return e;
      return store_->Set("sells", "services");
    };
    d_.Hours.Form = [] { return base::TemplateValue(base::TemplateMap{{"Days", "mon-sun"}}); };
    // The hours come back as pairs and are not stored here; writing them is left to the wizard,
    // and HoursAreStoredOnlyAfterEverythingSucceeded relies on that.
    d_.Hours.Parse = [this](base::Request& r) -> base::Result<std::vector<std::pair<std::string, std::string>>> {
      if (!hoursError_.empty()) return base::Error::New(hoursError_);
      return std::vector<std::pair<std::string, std::string>>{{"hours_mon", r.PostForm().Get("mon")}};
    };
    d_.Hours.CopiedMsg = [](base::Request& r) {
      return r.PostForm().Get("copy") == "mon" ? std::string("Monday's hours copied to every day.") : std::string();
    };
    // Works in two stages. Parsing either fails with rowsError_ or returns a function, and only
    // calling that function writes. The wizard can thus refuse bad rows before anything is
    // changed. writes_ goes up only when the write succeeds.
    d_.Services.Parse = [this](base::Request&) -> base::Result<std::function<base::Error()>> {
      if (!rowsError_.empty()) return base::Error::New(rowsError_);
      return std::function<base::Error()>([this]() -> base::Error {
        if (!writeError_.empty()) return base::Error::New(writeError_);
        ++writes_;
        return {};
      });
    };
  }

  // Checks that the post leads back to the form with the type still picked, then returns its
  // sentence.
  std::string HoursMsg(const std::string& loc) {
    EXPECT_EQ(loc.rfind("/setup/type?picked=1&msg=", 0), 0u) << loc;
    return MsgOf(loc);
  }

  SetupDeps d_;
  std::string hoursError_, rowsError_, writeError_;
  int writes_ = 0;
};

TEST_F(ServicesPath, TypePageShowsPresetsServicesAndTheHoursForm) {
  // Added in reverse to show that the page lists the services in order, Beard trim before Shave.
  // The comb is a product and must not appear.
  AddProduct("S-2", "Shave", "service", 15);
  AddProduct("S-1", "Beard trim", "service", 20);
  AddProduct("P-1", "Comb", "product");
  ASSERT_FALSE(store_->Set("sells", "services"));
  // The stored type contains markup, so the expected line below also proves that it is escaped.
  ASSERT_FALSE(store_->Set("biz_type", "<b>salon</b>"));
  StartWizard(d_);
  std::string body = Page("/setup/type?picked=1");
  EXPECT_THAT(body, HasSubstr("step=2 picked=1 biz=&lt;b&gt;salon&lt;/b&gt; presets=[salon][tutor] "
                              "services=[Beard trim 20][Shave 15] days=mon-sun"));
  EXPECT_THAT(body, HasSubstr("class=\"current\">2. "));
  // With neither a services shop nor picked in the address, the same page counts as step 1 and
  // shows an empty picked.
  ASSERT_FALSE(store_->Set("sells", "products"));
  EXPECT_THAT(Page("/setup/type"), HasSubstr("step=1 picked= "));
}

TEST_F(ServicesPath, PresetIsAppliedOrItsErrorShown) {
  StartWizard(d_);
  // The hook knows only "salon", so this brings up its error. The redirect has no picked=1, as no
  // type has been chosen.
  std::string loc = Post("/setup/type", {}, "preset=spaceship");
  EXPECT_EQ(loc.rfind("/setup/type?msg=", 0), 0u) << loc;
  EXPECT_EQ(MsgOf(loc), "Pick a business type.");
  EXPECT_EQ(Get("biz_type"), "");
  EXPECT_EQ(Post("/setup/type", {}, "preset=salon"), "/setup/type?picked=1");
  EXPECT_EQ(Get("biz_type"), "salon");
  EXPECT_EQ(Get("sells"), "services");
}

TEST_F(ServicesPath, HoursAreStoredOnlyAfterEverythingSucceeded) {
  ASSERT_FALSE(store_->Set("sells", "services"));
  StartWizard(d_);
  // Each of the three failures is switched on alone: bad hours, bad service rows, then a failing
  // write of the services. After every one the owner returns to the form with its sentence.
  hoursError_ = "Monday closes before it opens.";
  EXPECT_EQ(HoursMsg(Post("/setup/hours", {}, "mon=9-17")), "Monday closes before it opens.");
  hoursError_.clear();
  rowsError_ = "Give the service a name.";
  EXPECT_EQ(HoursMsg(Post("/setup/hours", {}, "mon=9-17")), "Give the service a name.");
  rowsError_.clear();
  writeError_ = "locked";
  // Parse errors are shown as they are, while a failed write gets a hint about the open workbook
  // in front of its cause.
  EXPECT_EQ(HoursMsg(Post("/setup/hours", {}, "mon=9-17")),
            "Services not saved (is products.xlsx open in Excel?): locked");
  // Checked after all three failures: the hours were valid in the last two and must still not have
  // been stored.
  EXPECT_EQ(Get("hours_mon"), "");
  EXPECT_EQ(writes_, 0);
  writeError_.clear();

  // "Copy to all days" stores and shows the form again.
  EXPECT_EQ(HoursMsg(Post("/setup/hours", {}, "mon=9-13&copy=mon")), "Monday's hours copied to every day.");
  EXPECT_EQ(Get("hours_mon"), "9-13");
  EXPECT_EQ(Post("/setup/hours", {}, "mon=9-17"), "/setup/3");
  EXPECT_EQ(Get("hours_mon"), "9-17");
  // The copy post and the plain one each wrote the services once; the three failed posts did not
  // count.
  EXPECT_EQ(writes_, 2);
  ASSERT_FALSE(store_->Set("sells", "products"));
  // The same post leads a products shop to its upload step instead of the payment step.
  EXPECT_EQ(Post("/setup/hours", {}, "mon=9-17"), "/setup/2");
}

TEST_F(ServicesPath, MissingModulesSaySoAndStoreNothing) {
  SetupDeps none;
  none.Frame.Pages = d_.Frame.Pages;
  StartWizard(none);
  EXPECT_EQ(HoursMsg(Post("/setup/hours", {}, "mon=9-17")), "The hours form is not part of this program.");
  EXPECT_EQ(MsgOf(Post("/setup/type", {}, "preset=salon")), "Business types are not part of this program.");
  EXPECT_EQ(Get("hours_mon"), "");
  EXPECT_EQ(Get("biz_type"), "");
  // Without hooks the page still answers 200, with the presets and the hours left empty.
  EXPECT_THAT(Page("/setup/type"), HasSubstr("presets= services= days="));
}

}  // namespace
}  // namespace shop::console

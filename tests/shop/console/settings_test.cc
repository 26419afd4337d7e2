// The settings page and its form over a real listener on 127.0.0.1 and a
// real store: the page's fields, the payment block (preselection, removing,
// dropping the fields of other methods, the link check, the QR upload), the
// hours and channel hooks, and escaping.
#include "shop/console/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/strings.h"
#include "shop/console/hours.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/temp_dir.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using Parts = std::vector<base::MultipartPart>;

// A plain text field: the filename and content type stay empty. File parts are written out in the
// tests as name, filename, content type and bytes.
base::MultipartPart F(std::string name, std::string value) { return {std::move(name), "", "", std::move(value)}; }

class SettingsPage : public ::testing::Test {
 protected:
  // The order matters: deps_ needs the open store before Start hands it to the routes, and
  // shopName_ must be read before a test changes the name, because the refusal tests compare
  // against it.
  void SetUp() override {
    auto s = OpenTestStore(dir_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    deps_.Frame.S = store_;
    deps_.Dir = dir_.str();
    shopName_ = Get("shop_name");
    Start();
  }
  // TearDown also runs when SetUp stopped at its assertion, and then there is no server yet.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Registers the routes on a fresh router with the present deps_ and serves them. A test that
  // changes deps_ after SetUp has to call this again. The running server is stopped before its
  // router is replaced, and base_ is set anew for the requests that follow.
  void Start() {
    if (server_) server_->Stop();
    router_ = std::make_shared<base::Router>();
    SettingsRoutes(*router_, deps_);
    httptest::ServeLocal(*router_, &server_, &base_);
  }

  // Redirects are not followed, so a test sees the 303 and its Location itself. When the request
  // fails, the failure is recorded and an empty response returned, so the caller carries on and
  // its own checks fail too.
  base::HttpResponse Do(const std::string& method, const std::string& path, Parts parts = {}) {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    req.Multipart = std::move(parts);
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }

  // Posts the settings form; the feedback line of its 303 to /settings.
  std::string Save(Parts parts) {
    base::HttpResponse r = Do("POST", "/settings", std::move(parts));
    EXPECT_EQ(r.Status, 303) << r.Body;
    std::string loc = r.Headers.Get("Location");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(loc.rfind("/settings?msg=", 0), 0u) << loc;
    // Without a question mark, find gives npos, and npos + 1 wraps to 0: the whole address would
    // be parsed as a query.
    if (loc.find('?') == std::string::npos) return "";
    return base::ParseQuery(loc.substr(loc.find('?') + 1)).Get("msg");
  }

  // The query has to bring its own question mark, as in "?pay=bank".
  std::string Page(const std::string& query = "") {
    base::HttpResponse r = Do("GET", "/settings" + query);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
  }

  // The key of the payment card that is preselected on the page.
  std::string Checked(const std::string& page) {
    // Goes through the methods in payMethods() order and returns the first one checked, or "" when
    // none is. The search needs the name, value and checked attributes side by side in this order,
    // so a change in the card's markup shows up here as "".
    for (const payMethod& m : payMethods()) {
      if (page.find("name=\"pay_method\" value=\"" + m.Key + "\" checked") != std::string::npos) return m.Key;
    }
    return "";
  }

  void Set(const std::string& k, const std::string& v) { ASSERT_FALSE(store_->Set(k, v)); }
  std::string Get(const std::string& k) { return store_->Get(k); }

  // Members are destroyed in reverse order, so the folder declared first outlives the store whose
  // database lies in it, and the router outlives the server.
  vendara_test::TempDir dir_;
  std::shared_ptr<Store> store_;
  SettingsDeps deps_;
  std::string shopName_;  // the new store's shop name
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
};

TEST_F(SettingsPage, PageHoldsItsFieldsInOrder) {
  Set("shop_name", "Ravi Stores");
  const std::string b = Page();
  const char* inOrder[] = {
      "<h1>Settings</h1>",
      "action=\"/settings\" enctype=\"multipart/form-data\"",
      ">Shop name</label>",
      "name=\"shop_name\" value=\"Ravi Stores\"",
      ">Currency</label>",
      ">Address line (on invoice and receipt)</label>",
      ">Receipt footer</label>",
      "What do you sell?",
      "<h2>Payment</h2>",
      "id=\"payment\"",
      "<h2>AI shopping agents (UCP)</h2>",
      "Let AI agents shop here",
      "Turns on the Universal Commerce Protocol on this computer only (<code>/.well-known/ucp</code>, MCP at "
      "<code>/ucp/mcp</code>): an agent can search products, book and place orders, which wait for your Payment "
      "received like any other.",
      "<h2>Sending limits</h2>",
      "Daily send cap (messages per day, per connected number or bot)",
      "name=\"daily_send_cap\" min=\"0\" value=\"200\"",
      "The shop only answers people who wrote first, plus updates on their own order. It pauses while \"typing\", "
      "sends at most one message every 2 seconds per chat, and never broadcasts.",
      "id=\"save\">Save</button>",
      "<h2>Chat channels</h2>",
      "<h2 id=\"start-over\">Start over</h2>",
      "Done testing? A backup of your data is saved first in the backups folder, so nothing is lost for good.",
      "<a href=\"/start-over/clear\">Clear test data</a>",
      "<a href=\"/start-over/reset\">Delete this shop and start a new one</a>",
  };
  // Each search starts where the previous match began, so a text that stands earlier on the page
  // is reported as missing. When one is not found, the position stays put and the remaining texts
  // are still checked.
  size_t at = 0;
  for (const char* want : inOrder) {
    size_t found = b.find(want, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << want;
    if (found != std::string::npos) at = found;
  }
  // These texts are looked for anywhere on the page; their order does not matter.
  for (const char* want : {"UPI ID, QR made per order", "From your bank or wallet app", "PayPal, Stripe, Wise...",
                           "Account details to copy", "Each order gets its own UPI QR with the amount filled in.",
                           "Name customers see (default: your shop name)", "QR image (.png or .jpg)",
                           "The QR from your bank or wallet app: PayNow, PromptPay, Pix, GiroCode...",
                           "PayPal.me, Stripe, Revolut, Wise or your bank: any link.", "Bank transfer details",
                           "placeholder=\"Bank: X, Account: Y, IFSC/IBAN: Z\"",
                           "Sent with the total; you click Payment received when it arrives."}) {
    EXPECT_THAT(b, HasSubstr(want));
  }
  EXPECT_THAT(b, Not(HasSubstr("Bookings (services)"))) << "a products shop has no hours block";
  EXPECT_THAT(b, Not(HasSubstr("name=\"ucp_enabled\" value=\"on\" checked")));
  EXPECT_THAT(b, Not(HasSubstr("/payment-qr"))) << "no QR image yet";
  EXPECT_THAT(b, Not(HasSubstr("+ Add another way to pay"))) << "nothing set: no set lines";
}

TEST_F(SettingsPage, PaymentCardPreselection) {
  struct Case {
    std::string name, currency, query, want;
  };
  // With no method stored, the currency decides: exactly "INR" or an empty value gives upi,
  // anything else link. A known ?pay= value overrides that, while an unknown one such as "cash" is
  // ignored and EUR still gives link.
  const Case cases[] = {
      {"INR", "INR", "", "upi"},          {"no currency", "", "", "upi"},
      {"EUR", "EUR", "", "link"},         {"lower-case inr is not INR", "inr", "", "link"},
      {"picked", "EUR", "?pay=bank", "bank"}, {"unknown pick", "EUR", "?pay=cash", "link"},
  };
  for (const Case& c : cases) {
    Set("currency", c.currency);
    EXPECT_EQ(Checked(Page(c.query)), c.want) << c.name;
  }
  // INR alone would preselect upi; the stored bank note now takes precedence over the currency.
  Set("currency", "INR");
  Set("pay_note", "Bank: X");
  const std::string b = Page();
  EXPECT_EQ(Checked(b), "bank") << "the first set method";
  EXPECT_THAT(b, HasSubstr("<b>Bank transfer</b> <span class=\"muted\">Bank: X</span> "
                           "<a href=\"/settings?pay=bank#payment\">Edit</a> "
                           "<button type=\"submit\" class=\"ghost\" name=\"pay_remove\" value=\"bank\">Remove</button>"));
  EXPECT_THAT(b, HasSubstr("<a id=\"add-pay\" href=\"/settings?pay=upi#payment\">+ Add another way to pay</a>"));
  // Enter in a text field submits with the form's first button: Save, never a Remove.
  EXPECT_LT(b.find("class=\"default-submit\""), b.find("name=\"pay_remove\""));

  // The last argument asks for the wizard's form. There Method comes from the currency, INR giving
  // upi, although bank is already set. Next names a method that is not set yet, and Set still
  // lists the stored one.
  PayForm wiz = payForm(deps_.Frame, "", true);
  EXPECT_EQ(wiz.Method, "upi") << "the wizard ignores the set methods";
  EXPECT_EQ(wiz.Next, "upi");
  ASSERT_EQ(wiz.Set.size(), 1u);
  EXPECT_EQ(wiz.Set[0].Detail, "Bank: X");
  // These three complete the four methods, so Next becomes empty. The QR image is at index 1
  // although the bank note was stored before it: Set follows the order of the methods, not the
  // order in which they were stored.
  Set("upi_id", "shop@okbank");
  Set("qr_path", "/x.png");
  Set("pay_link", "https://pay.me/x");
  PayForm all = payForm(deps_.Frame, "", false);
  EXPECT_EQ(all.Next, "");
  ASSERT_EQ(all.Set.size(), 4u);
  EXPECT_EQ(all.Set[1].Detail, "image uploaded");
  EXPECT_EQ(all.Method, "upi");
}

TEST_F(SettingsPage, OnlyTheChosenMethodsFieldsAreStored) {
  // The old value is there so that a field left alone can be told from one that was cleared.
  Set("upi_id", "old@okbank");
  // With bank chosen, only pay_note is read. The ftp link would be refused if the link method were
  // chosen or no method were posted.
  EXPECT_EQ(Save({F("pay_method", "bank"), F("upi_id", "typed@okbank"), F("upi_name", "Typed"),
                  F("pay_link", "ftp://not-checked"), F("pay_note", "  Bank: X, Account: 1  ")}),
            "Saved.");
  EXPECT_EQ(Get("pay_note"), "Bank: X, Account: 1");
  EXPECT_EQ(Get("upi_id"), "old@okbank") << "neither stored nor cleared";
  EXPECT_EQ(Get("upi_name"), "");
  EXPECT_EQ(Get("pay_link"), "") << "a dropped link is not even checked";

  // A QR file goes with the qr method only.
  EXPECT_EQ(Save({F("pay_method", "upi"), F("upi_id", "new@okbank"),
                  {"qr", "qr.png", "image/png", formats::samples::Png(8, 8)}}),
            "Saved.");
  EXPECT_EQ(Get("upi_id"), "new@okbank");
  EXPECT_EQ(Get("qr_path"), "");
  // The uploads folder is absent as long as no QR image has been stored, so its absence shows that
  // the posted file was dropped.
  EXPECT_FALSE(fs::exists(dir_.str("uploads")));
}

TEST_F(SettingsPage, RemoveEmptiesThatMethodAndSavesTheRest) {
  Set("upi_id", "shop@okbank");
  Set("upi_name", "Shop");
  Set("pay_note", "keep");
  // pay_remove wins over pay_method: the upi fields are emptied and the posted bank note is
  // ignored, while the page fields, here the shop name, are still trimmed and saved.
  EXPECT_EQ(Save({F("shop_name", " New name "), F("pay_remove", "upi"), F("pay_method", "bank"),
                  F("pay_note", "not saved")}),
            "Saved.");
  EXPECT_EQ(Get("upi_id"), "");
  EXPECT_EQ(Get("upi_name"), "");
  EXPECT_EQ(Get("pay_note"), "keep") << "nothing else of the payment block is saved";
  EXPECT_EQ(Get("shop_name"), "New name");
}

TEST_F(SettingsPage, PaymentLinkMustBeHttpWithAHost) {
  Set("shop_name", "Before");
  // No pay_method is posted here, so every posted payment field counts. The list covers other
  // schemes, a missing scheme, "https:" without slashes, an empty host and a space within the
  // host.
  for (const char* bad : {"ftp://pay.example/x", "pay.example/x", "https://", "https:pay.example", "https:///x",
                          "javascript:alert(1)", "https://pay example.com"}) {
    EXPECT_EQ(Save({F("shop_name", "After"), F("pay_link", bad), F("upi_id", "x@y")}),
              "the payment link must start with https://")
        << bad;
    // The link is checked before the first write, so neither the UPI ID nor the shop name of the
    // same form gets stored.
    EXPECT_EQ(Get("pay_link"), "") << bad;
    EXPECT_EQ(Get("upi_id"), "") << "nothing has been stored yet: " << bad;
    EXPECT_EQ(Get("shop_name"), "Before") << bad;
  }
  for (const char* good : {"http://pay.example", "  https://paypal.me/shop?x=1  ", "HTTPS://user@pay.example:8443/p"}) {
    EXPECT_EQ(Save({F("pay_link", good)}), "Saved.") << good;
    EXPECT_EQ(Get("pay_link"), std::string(base::TrimSpace(good)));
  }
  // An empty link clears it.
  EXPECT_EQ(Save({F("pay_method", "link"), F("pay_link", " ")}), "Saved.");
  EXPECT_EQ(Get("pay_link"), "");
}

TEST_F(SettingsPage, QrUploadIsStoredAndServed) {
  // Before an upload the address exists but answers 404, which is also why the page must not point
  // to it yet.
  EXPECT_EQ(Do("GET", "/payment-qr").Status, 404);
  EXPECT_EQ(Do("GET", "/payment-qr").Body, "404 page not found\n");

  const std::string jpg = formats::samples::Jpeg(16, 16);
  // The browser's file name supplies only the kind of image: "QR.JPG" is stored as payment-qr.jpg,
  // a fixed name in the uploads folder.
  EXPECT_EQ(Save({F("pay_method", "qr"), {"qr", "QR.JPG", "image/jpeg", jpg}}), "Saved.");
  const std::string path = dir_.str("uploads/payment-qr.jpg");
  EXPECT_EQ(Get("qr_path"), path);
  // Opened in binary mode so that the stored bytes compare exactly with the posted ones.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), jpg);
  // The mask keeps the permission, set-id and sticky bits, so the folder has to be exactly 0755:
  // the owner may write, everyone may list and enter.
  EXPECT_EQ(fs::status(dir_.str("uploads")).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);

  base::HttpResponse r = Do("GET", "/payment-qr");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Body, jpg);

  // The image is the only method set, so its card is preselected without a ?pay= value.
  const std::string b = Page();
  EXPECT_THAT(b, HasSubstr("<b>QR code image</b> <span class=\"muted\">image uploaded</span>"));
  EXPECT_THAT(b, HasSubstr("<img class=\"qr\" src=\"/payment-qr\""));
  EXPECT_EQ(Checked(b), "qr");
}

TEST_F(SettingsPage, QrThatIsNotAPngOrJpegIsRefused) {
  // Half a PNG still begins like a PNG, so this case shows that the check looks further than the
  // first bytes.
  std::string broken = formats::samples::Png(30, 30);
  broken.resize(broken.size() / 2);
  struct Case {
    std::string name, filename, bytes;
  };
  // Extension and content both have to fit: GIF bytes named .png are refused, and so is a real PNG
  // without an extension.
  const Case cases[] = {
      {"gif", "qr.gif", formats::samples::kGif},
      {"gif bytes named png", "qr.png", formats::samples::kGif},
      {"text named png", "qr.png", "not an image"},
      {"broken png", "qr.png", broken},
      {"webp", "qr.webp", formats::samples::Webp(4, 4)},
      {"no extension", "qr", formats::samples::Png(4, 4)},
  };
  for (const Case& c : cases) {
    // The expectations below fix the order of the writes: payment texts first, then the image,
    // then the page fields. A refused image therefore leaves the UPI ID stored and the shop name
    // unchanged, unlike a refused link, which stops everything.
    EXPECT_EQ(Save({F("upi_id", "kept@okbank"), {"qr", c.filename, "", c.bytes}, F("shop_name", "Not stored")}),
              "the payment QR must be a .png or .jpg image")
        << c.name;
    EXPECT_EQ(Get("upi_id"), "kept@okbank") << "the text fields stay stored: " << c.name;
    EXPECT_EQ(Get("qr_path"), "") << c.name;
    EXPECT_EQ(Get("shop_name"), shopName_) << "the page fields come after: " << c.name;
    EXPECT_FALSE(fs::exists(dir_.str("uploads"))) << c.name;
  }
}

TEST_F(SettingsPage, OversizedFormIsRefusedBeforeAnythingIsStored) {
  // The file part alone is one byte over the limit, so the body is too large whatever the other
  // parts add. The shop name comes before it in the body and must still not be stored.
  std::string big(kSettingsBodyLimit + 1, 'x');
  base::HttpResponse r = Do("POST", "/settings", {F("shop_name", "Big"), {"qr", "qr.png", "image/png", big}});
  EXPECT_EQ(r.Status, 413);
  EXPECT_EQ(Get("shop_name"), shopName_);
  EXPECT_FALSE(fs::exists(dir_.str("uploads")));
}

TEST_F(SettingsPage, PageFieldsAreStoredTrimmedAsGiven) {
  // Nothing but the outer spaces is changed: "lots" is accepted as the daily cap and "eur" stays
  // lower-case. ucp_enabled arrives twice, as from a ticked box followed by its hidden empty
  // field, and the first value counts.
  EXPECT_EQ(Save({F("shop_name", " "), F("currency", " eur "), F("address", " 1 Main St "),
                  F("receipt_footer", "Thanks"), F("sells", "services"), F("daily_send_cap", "lots"),
                  F("ucp_enabled", "on"), F("ucp_enabled", "")}),
            "Saved.");
  EXPECT_EQ(Get("shop_name"), "") << "an empty name is stored as given";
  EXPECT_EQ(Get("currency"), "eur");
  EXPECT_EQ(Get("address"), "1 Main St");
  EXPECT_EQ(Get("receipt_footer"), "Thanks");
  EXPECT_EQ(Get("sells"), "services");
  EXPECT_EQ(Get("daily_send_cap"), "lots");
  EXPECT_EQ(Get("ucp_enabled"), "on");
  EXPECT_THAT(Page(), HasSubstr("name=\"ucp_enabled\" value=\"on\" checked"));
  // Unticked: only the hidden field is posted.
  EXPECT_EQ(Save({F("ucp_enabled", "")}), "Saved.");
  // The hidden field is what makes unticking work. A field that is not posted keeps its value, so
  // without it the setting would stay "on".
  EXPECT_EQ(Get("ucp_enabled"), "");
  EXPECT_EQ(Get("currency"), "eur") << "fields not posted keep their value";
  // A url-encoded form works as well.
  base::HttpClient client(base::HttpClientOptions{.FollowRedirects = false});
  auto res = client.Do(base::Background(), httptest::Req("POST", base_ + "/settings", "currency=INR",
                                                         "application/x-www-form-urlencoded"));
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Status, 303);
  EXPECT_EQ(Get("currency"), "INR");
}

TEST_F(SettingsPage, HoursAndChannelBlocksJoinThroughTheirHooks) {
  // The real hours form, fed by the hook.
  deps_.Hours.Form = [s = store_] { return base::TemplateValue(base::TemplateMap{{"H", hoursValue(hoursForm(*s))}}); };
  // Parse gives back either an error, whose text becomes the feedback line, or the key and value
  // pairs to store.
  deps_.Hours.Parse = [](base::Request& r) -> base::Result<std::vector<std::pair<std::string, std::string>>> {
    if (r.PostForm().Get("open") == "bad") return base::Error::New("Closing time must be after opening time.");
    return std::vector<std::pair<std::string, std::string>>{{"hours_open", r.PostForm().Get("open")}};
  };
  // An empty text means that nothing was copied, and the usual "Saved." is shown.
  deps_.Hours.CopiedMsg = [](base::Request& r) {
    return r.PostForm().Has("copy") ? std::string("Copied Monday to all days.") : std::string();
  };
  // The real channels block, fed by the hook.
  deps_.ChannelData = [](base::TemplateMap& m) { m["TG"] = "<b>wa</b>"; };
  // The routes were registered in SetUp before the hooks existed, so the server has to start again
  // with them.
  Start();

  std::string b = Page();
  EXPECT_THAT(b, Not(HasSubstr("id=\"hours\""))) << "a products shop has no hours block";
  // The hook puts in raw markup, and the page shows it as text: escaping is left to the template,
  // not to the hook.
  EXPECT_THAT(b, HasSubstr("<p>Connected bot token: &lt;b&gt;wa&lt;/b&gt;</p>"));
  Set("sells", "services");
  b = Page();
  EXPECT_THAT(b, HasSubstr("<h2>Bookings (services)</h2>\n<div class=\"hoursform\" id=\"hours\">"));

  // hours_form marks a post that contains the hours block. The hours are parsed before anything is
  // written, so their error leaves the shop name and the bank note untouched.
  EXPECT_EQ(Save({F("hours_form", "1"), F("open", "bad"), F("shop_name", "X"), F("pay_note", "n")}),
            "Closing time must be after opening time.");
  EXPECT_EQ(Get("shop_name"), shopName_);
  EXPECT_EQ(Get("pay_note"), "") << "a bad hours form stores nothing";
  // These hours parse, but the payment block is refused. Their pairs are written only after that
  // block has gone through, so nothing is stored.
  EXPECT_EQ(Save({F("hours_form", "1"), F("open", "09:00"), F("pay_link", "ftp://x")}),
            "the payment link must start with https://");
  EXPECT_EQ(Get("hours_open"), "") << "hours wait for the payment block";
  EXPECT_EQ(Save({F("hours_form", "1"), F("open", "09:00"), F("copy", "1")}), "Copied Monday to all days.");
  EXPECT_EQ(Get("hours_open"), "09:00");
  // Without the hours block on the page the hours are left alone.
  EXPECT_EQ(Save({F("open", "10:00")}), "Saved.");
  // That post had no hours_form field, so its "10:00" was not read.
  EXPECT_EQ(Get("hours_open"), "09:00");
}

TEST_F(SettingsPage, OwnerAndCustomerTextIsEscaped) {
  Set("shop_name", "<img src=x onerror=alert(1)>");
  Set("pay_note", "</script><script>alert(1)</script>");
  // Begins with a quote and a bracket, which would end an attribute value if it were printed raw.
  Set("upi_id", "\"><b>x");
  const std::string b = Page("?msg=%3C%2Fscript%3E");
  EXPECT_THAT(b, Not(HasSubstr("<img src=x")));
  // Looks for the closing and the opening tag together, so a lone closing tag belonging to the
  // page itself would not trip it.
  EXPECT_THAT(b, Not(HasSubstr("</script><script>")));
  EXPECT_THAT(b, Not(HasSubstr("\"><b>x")));
  EXPECT_THAT(b, HasSubstr("&lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(b, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"));
  EXPECT_THAT(b, HasSubstr("<div class=\"msg\" role=\"status\">&lt;/script&gt;</div>"));
}

}  // namespace
}  // namespace shop::console

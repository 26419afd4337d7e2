// The hours form in Chromium (playwright-core): its page script's preview
// reads exactly like the stored availability's summary for the same hours,
// in simple and advanced mode, and the form saves what it shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/console/hours.h"
#include "shop/console/web.h"
#include "shop/hours/availability.h"
#include "shop/hours/services.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/console/browser_script.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

// A page holding the form as the settings page does, and a save route that
// stores what parseHoursForm gives, then shows the stored summary.
constexpr const char* kTestPage = R"({{define "hourstest"}}{{template "head" .}}
<div style="overflow-wrap: anywhere"><p id="server">{{.H.Summary}}</p><p id="stored">{{.Stored}}</p><p id="availability">{{.Avail}}</p></div>
<form method="post" action="/save">{{template "hours" .}}<button type="submit" id="save">Save</button></form>
{{template "foot" .}}{{end}})";

// The test serves the form on a router, lets a browser script work through it, and gets back a
// JSON object of what the script read at each step. Each preview, computed in the page, is
// compared with the summary computed here in C++, so the two implementations cannot drift apart.
TEST(HoursBrowser, PreviewReadsLikeTheStoredSummary) {
  vendara_test::TempDir tmp;
  auto opened = OpenTestStore(tmp.str("vendara.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<Store> s = *opened;
  // The hours start out as the work_days and open_hours settings and no availability is set here,
  // so the first page shows a schedule derived from these two, in simple mode.
  ASSERT_FALSE(s->Set("work_days", "Mon-Sat"));
  ASSERT_FALSE(s->Set("open_hours", "09:00-18:00"));
  // The test page is appended to the real templates because it uses their "head", "hours" and
  // "foot".
  auto set = parsePageTemplates(std::string(pageTemplateText()) + kTestPage);
  ASSERT_TRUE(set.ok()) << set.error().message();
  App app;
  app.S = s;
  app.Pages = *set;

  // One string shared by both handlers: the save route writes it and the page shows it. It is
  // empty until the first save.
  auto stored = std::make_shared<std::string>();
  base::Router router;
  ConsoleFrameRoutes(router, app);  // the style sheet
  auto show = [app, s, stored](base::Request&, base::Response& w) {
    app.page(w, "hourstest",
             base::TemplateMap{{"H", hoursValue(hoursForm(*s))}, {"Stored", *stored}, {"Avail", s->Get("availability")}});
  };
  ASSERT_FALSE(router.Handle("GET /page", show));
  ASSERT_FALSE(router.Handle("POST /save", [s, stored, show](base::Request& r, base::Response& w) {
    // The body has to be parsed before parseHoursForm, which reads the parsed values.
    if (base::Error e = r.ParseForm()) return w.Error(400, e.message());
    auto m = parseHoursForm(r);
    if (!m.ok()) {
      *stored = "error: " + m.error().message();
    } else {
      for (const auto& [k, v] : *m) (void)s->Set(k, v);
      // The summary is made from the schedule read back after the writes, so it reports what the
      // store now holds and not what was posted.
      const Schedule sc = GetSchedule(*s);
      *stored = sc.Summary(sc.Step, sc.Ahead);
    }
    // A save answers with the page itself and no redirect, so the new summary and the availability
    // are there for the script to read at once.
    show(r, w);
  }));
  base::Json o;
  // If the script fails, the object may lack the values read below, so the test stops here.
  ASSERT_NO_FATAL_FAILURE(runBrowserScript(router, "hours_browser.js", &o));
  auto text = [&](const char* a, const char* b) { return o[a][b].get<std::string>(); };

  EXPECT_EQ(text("simpleDelivered", "preview"), text("simpleDelivered", "server"));
  // Equality alone would pass if both sides were wrong in the same way, so the exact text is
  // checked as well. The step of 30 minutes and the 7 days ahead are the defaults, as neither was
  // set.
  EXPECT_EQ(text("simpleDelivered", "preview"), "Mon\u2013Sat 9:00 AM\u20136:00 PM \u00b7 every 30 min, up to 1 week ahead");
  EXPECT_FALSE(o["simpleHidden"].get<bool>());
  EXPECT_EQ(text("simpleChanged", "preview"), text("simpleChanged", "stored"));
  EXPECT_EQ(text("simpleChanged", "stored"),
            "Mon\u2013Fri 10:00 AM\u20137:30 PM; Sun 10:00 AM\u20137:30 PM \u00b7 every 30 min, up to 1 week ahead"
            " \u00b7 2 hours notice");

  EXPECT_TRUE(o["simpleDisabledInAdvanced"].get<bool>());
  EXPECT_EQ(o["afterOpen"].get<std::string>(), text("simpleChanged", "stored"));
  EXPECT_EQ(text("advancedChanged", "preview"), text("advancedChanged", "stored"));
  // Monday's two ranges touch at 7:30 PM and stay two ranges. Neighbouring days with the same
  // hours are folded together, as in Wed–Fri, and days that are off are left out.
  EXPECT_EQ(text("advancedChanged", "stored"),
            "Mon 10:00 AM\u20137:30 PM, 7:30 PM\u20138:30 PM; Tue 10:00 AM\u201312:00 PM; "
            "Wed\u2013Fri 10:00 AM\u20137:30 PM \u00b7 every 45 min, up to 1 week ahead \u00b7 2 hours notice"
            " \u00b7 10 min between bookings \u00b7 1 date override");

  EXPECT_EQ(text("advancedDelivered", "preview"), text("advancedDelivered", "server"));
  EXPECT_EQ(o["advancedOpen"], "");
  // Saving the form without touching it must leave the schedule as it was.
  EXPECT_EQ(text("unchanged", "stored"), text("advancedDelivered", "server"));
  EXPECT_EQ(text("unchanged", "after"), text("unchanged", "before"));

  EXPECT_EQ(o["copyLabel"], "Copied");
  EXPECT_EQ(text("copied", "preview"), text("copied", "stored"));
  // After the copy, all seven days have the same two ranges, so they fold into a single Mon–Sun
  // entry.
  EXPECT_THAT(text("copied", "stored"), ::testing::StartsWith("Mon\u2013Sun 10:00 AM\u20137:30 PM, 7:30 PM\u20138:30 PM"));
  EXPECT_EQ(o["allOff"], "Every day is unavailable: switch on at least one day.");
  // At phone size the content may not be wider than the screen, or the page would scroll sideways.
  EXPECT_LE(o["phone"]["scroll"].get<int>(), o["phone"]["width"].get<int>()) << o["phone"].dump();
}

}  // namespace
}  // namespace shop::console

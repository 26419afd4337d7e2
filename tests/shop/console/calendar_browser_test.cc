// The week calendar in Chromium (playwright-core): the grid's buttons post
// their forms, a cancellation asks first, a free start's link prefills the
// booking form, and a phone-wide page shows one day without scrolling
// sideways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/bot/bot.h"
#include "shop/console/booking.h"
#include "shop/console/calendar.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/console/browser_script.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

// The store, bot and routes are set up here, the script does the clicking, and the checks read
// only the JSON it printed. The script's steps act on one store in turn, so each result depends on
// those before it.
TEST(CalendarBrowser, ButtonsLinksAndPhoneWidth) {
  vendara_test::TempDir tmp;
  auto opened = OpenTestStore(tmp.str("vendara.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<Store> s = *opened;
  ASSERT_FALSE(s->Set("sells", "services"));
  ASSERT_FALSE(s->Set("shop_name", "Asha's Salon"));
  ASSERT_FALSE(s->Set("work_days", "Mon-Sat"));
  ASSERT_FALSE(s->Set("open_hours", "09:00-17:00"));
  Product p;
  p.SKU = "SVC-CUT";
  p.Name = "Haircut";
  p.Kind = "service";
  p.Minutes = 30;
  ASSERT_FALSE(s->UpsertProduct(p));
  // The name is markup that would open an alert if the page put it in unescaped. That alert would
  // be a second dialog, and the check for exactly one would fail.
  auto booked = ManualBooking(*s, "<img src=x onerror=alert(1)>", "", "SVC-CUT", "2026-11-20 14:00");
  ASSERT_TRUE(booked.ok()) << booked.error().message();

  auto bot = std::make_shared<Bot>();
  bot->S = s;
  // Wednesday of the week that starts on 16 November, so the 20th is in the week shown by default
  // and its starts still lie ahead.
  bot->Now = [] { return Time::Local(2026, 11, 18, 10, 5); };
  CalendarDeps d;
  d.Frame.S = s;
  d.Bot = bot;
  base::Router router;
  ConsoleFrameRoutes(router, d.Frame);  // the style sheet
  CalendarRoutes(router, d);
  base::Json o;
  // A failed ASSERT inside runBrowserScript returns only from that function. This wrapper stops
  // the test as well, before the lines below read an empty object.
  ASSERT_NO_FATAL_FAILURE(runBrowserScript(router, "calendar_browser.js", &o));
  EXPECT_EQ(o["removed"], "Fri 20 Nov 10:00 removed: customers cannot book it.");
  EXPECT_THAT(o["url"].get<std::string>(), ::testing::HasSubstr("day=2026-11-20"));
  EXPECT_THAT(o["url"].get<std::string>(), ::testing::HasSubstr("week=2026-11-16"));
  EXPECT_TRUE(o["restoreShown"].get<bool>());
  EXPECT_EQ(o["cancelled"], "Booking " + std::to_string(*booked) + " cancelled.");
  ASSERT_EQ(o["dialogs"].size(), 1u);
  EXPECT_EQ(o["dialogs"][0], "Cancel booking " + std::to_string(*booked) +
                                 "? The time becomes free and the customer is told.");
  EXPECT_EQ(o["prefilled"], "2026-11-20 11:00");
  // The booking number is new and not known here, so only the text before it is compared.
  EXPECT_THAT(o["booked"].get<std::string>(), ::testing::StartsWith("Booked Walk In at 2026-11-20 11:00 (booking "));
  // Content no wider than the window means there is nothing to scroll sideways.
  EXPECT_LE(o["phone"]["scroll"].get<int>(), o["phone"]["width"].get<int>());
  EXPECT_EQ(o["phone"]["columnsShown"].get<int>(), 1);
  EXPECT_EQ(o["phone"]["tabs"], "flex");
}

}  // namespace
}  // namespace shop::console

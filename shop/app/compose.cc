// The composition root. Handlers are free functions in their modules,
// registered here through each module's routes function.
#include "shop/app/compose.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/http/local_guard.h"
#include "base/log.h"
#include "base/os/env.h"
#include "formats/decode_budget.h"
#include "shop/app/sample.h"
#include "shop/app/serve.h"
#include "shop/bot/actions.h"
#include "shop/bot/bot.h"
#include "shop/bot/templates.h"
#include "shop/channels/channel.h"
#include "shop/channels/webchat.h"
#include "shop/channels/whatsapp.h"
#include "shop/console/calendar.h"
#include "shop/console/channels.h"
#include "shop/console/chats.h"
#include "shop/console/hours.h"
#include "shop/console/orders.h"
#include "shop/console/presets.h"
#include "shop/console/products.h"
#include "shop/console/settings.h"
#include "shop/console/services_form.h"
#include "shop/console/setup.h"
#include "shop/console/start_over.h"
#include "shop/console/users.h"
#include "shop/console/web.h"
#include "shop/documents/orders_export.h"
#include "shop/documents/shopfile.h"
#include "shop/store/db.h"
#include "shop/ucp/ucp.h"

namespace shop::app {

namespace {

// What the commerce endpoint takes from the bot: its clock, keyword sets
// and payment texts.
ucp::Deps ucpDeps(const WebParts& p) {
  ucp::Deps d;
  d.S = p.S;
  d.Dir = p.Dir;
  std::weak_ptr<shop::Bot> bot = p.Bot;
  d.BotNow = [bot, s = p.S] {
    if (auto b = bot.lock()) return b->now();
    return s->Now();
  };
  d.Keys = [](std::string_view text) { return keySet(text); };
  d.PayText = [s = p.S](const Order& o) {
    base::TemplateMap m = payDetails(*s, o);
    bool any = m.count("UPI") || !s->Get("pay_link").empty() || !m["Note"].text().empty() || !s->Get("qr_path").empty();
    return render(any ? "pay" : "pay_none", m);
  };
  return d;
}

}  // namespace

std::shared_ptr<formats::DecodeBudget> decodeBudget() {
  return std::make_shared<formats::DecodeBudget>(kDecodeBudgetBytes, kDecodeWaiters);
}

std::shared_ptr<base::Router> webRoutes(const WebParts& p) {
  auto router = std::make_shared<base::Router>();
  console::App frame;
  frame.S = p.S;
  const std::shared_ptr<formats::DecodeBudget> decodes =
      p.Decodes ? p.Decodes : decodeBudget();
  // The console's routes, in their order. Each page module registers its
  // rows at its place in this order:
  //   GET /{$}, GET /health, GET /style.css (the frame),
  //   GET /setup/{step}, POST /setup/1, POST /setup/2, POST /setup/3,
  //   POST /setup/done, GET /sample.xlsx, GET /settings, POST /settings,
  //   GET /payment-qr, GET /products, POST /products/reload,
  //   POST /products/upload, GET /products/{sku}/photo,
  //   POST /products/{sku}/photo, GET /orders, GET /orders.csv,
  //   POST /orders/{id}/status, POST /orders/{id}/reply,
  //   POST /orders/{id}/deliver, POST /orders/{id}/book, GET /calendar,
  //   POST /calendar/block, POST /calendar/book, POST /calendar/move,
  //   POST /calendar/cancel, POST /calendar/day, GET /setup/type,
  //   POST /setup/type, POST /setup/hours, POST /products/service,
  //   GET /orders/{id}/receipt.png, GET /chats, POST /handoffs/{id},
  //   POST /channels/whatsapp, POST /channels/whatsapp/{acct}/link,
  //   POST /channels/whatsapp/{acct}/remove,
  //   GET /channels/whatsapp/{acct}/qr.png, POST /channels/telegram,
  //   GET /start-over/{kind}, POST /start-over/{kind}.
  console::ConsoleFrameRoutes(*router, frame);
  // The chat channels block's forms and the pairing code image.
  console::ChannelsDeps channelForms;
  channelForms.Frame = frame;
  channelForms.Hub = p.Hub;
  channelForms.NewWhatsApp = [s = p.S](const std::string& account) { return newWacli(s, account); };
  std::weak_ptr<channels::Hub> weakHub = p.Hub;
  channelForms.StartTelegram = [s = p.S, weakHub] {
    if (auto h = weakHub.lock()) startTelegram(s, *h, builtChannels());
  };
  console::ChannelsRoutes(*router, channelForms);
  console::SettingsDeps settings;
  settings.Frame = frame;
  settings.Dir = p.Dir;
  settings.Decodes = decodes;
  // The settings page shows the chat channels block.
  settings.ChannelData = [channelForms](base::TemplateMap& data) { console::channelData(channelForms, data); };
  // The hours form of a services shop.
  settings.Hours.Form = [s = p.S] { return base::TemplateValue(base::TemplateMap{{"H", console::hoursValue(console::hoursForm(*s))}}); };
  settings.Hours.Parse =
      [](base::Request& r) -> base::Result<std::vector<std::pair<std::string, std::string>>> {
    auto m = console::parseHoursForm(r);
    if (!m.ok()) return m.error();
    return std::vector<std::pair<std::string, std::string>>(m->begin(), m->end());
  };
  settings.Hours.CopiedMsg = [](base::Request& r) { return console::copiedMsg(r); };
  console::SettingsRoutes(*router, settings);
  // Also POST /products/service (the router matches by pattern, not order).
  console::ProductsDeps products;
  products.Frame = frame;
  products.File = p.File;
  products.Dir = p.Dir;
  products.Decodes = decodes;
  console::ProductsRoutes(*router, products);
  // The setup wizard (its routes come first in the order above; the router
  // matches by pattern, so it registers here, after the deps it reuses).
  console::SetupDeps setup;
  setup.Frame = frame;
  setup.Products = products;
  setup.Settings = settings;
  setup.ChannelData = settings.ChannelData;
  setup.WriteSample = [](const std::string& folder) { return WriteSample(folder); };
  // A services shop's steps: the business types, then the hours and service rows.
  setup.Presets.List = [] { return console::presetsValue(); };
  setup.Presets.Apply = [s = p.S, file = p.File](const std::string& key) { return console::ApplyPreset(*s, file.get(), key); };
  setup.Hours = settings.Hours;
  setup.Hours.Form = [s = p.S] { return console::hoursValue(console::hoursForm(*s)); };
  setup.Services.Parse = [s = p.S, file = p.File](base::Request& r)
      -> base::Result<std::function<base::Error()>> {
    auto rows = console::parseServices(r);
    if (!rows.ok()) return rows.error();
    return std::function<base::Error()>([s, file, rows = std::move(*rows)] { return console::saveServices(*s, file.get(), rows); });
  };
  console::SetupRoutes(*router, setup);
  // The orders page (its receipt route too), the calendar and the chats page.
  console::OrdersRoutes(*router, {frame, p.Bot, p.Dir});
  console::CalendarRoutes(*router, console::CalendarDeps{frame, p.Bot, p.Dir});
  console::ChatsRoutes(*router, {frame, p.Bot});
  // Start over: clear the test data or delete the shop.
  console::StartOverDeps startOver;
  startOver.Frame = frame;
  startOver.Bot = p.Bot;
  startOver.Hub = p.Hub;
  startOver.File = p.File;
  startOver.Dir = p.Dir;
  // The commerce routes, registered later in this table, add the emptying
  // of their checkout sessions here.
  startOver.OnClear = std::make_shared<console::ClearHooks>();
  console::StartOverRoutes(*router, startOver);
  // Then the route sets of the other subsystems, each with its own guards:
  // the web chat, then the users page.
  channels::WebchatDeps chat;
  chat.S = p.S;
  chat.Hub = p.Hub;
  chat.Page = [frame](base::Response& w, std::string_view name, base::TemplateMap data) {
    frame.page(w, name, std::move(data));
  };
  channels::WebchatRoutes(*router, chat);
  console::UsersRoutes(*router, frame);
  // The commerce endpoint for shopping agents; start over empties its sessions.
  auto ucp = std::make_shared<ucp::Endpoint>(ucpDeps(p));
  startOver.OnClear->push_back([weak = std::weak_ptr<ucp::Endpoint>(ucp)] {
    if (auto e = weak.lock()) e->Clear();
  });
  if (base::Error e = ucp::Endpoint::Routes(ucp, *router)) {
    base::Logf("ucp routes: {}", e.message());
    std::abort();
  }
  return router;
}

base::Handler webHandler(std::shared_ptr<base::Router> router) {
  return [router = std::move(router)](base::Request& r, base::Response& w) {
    base::DenyFraming(w);
    router->ServeHTTP(r, w);
  };
}

std::shared_ptr<ShopFile> openShopFile(const std::shared_ptr<Store>& s, const std::string& dir) {
  auto file = NewShopFile(s, base::JoinPath(dir, "products.xlsx"), s->Env());
  // A save cut short by a kill leaves its temporary file; nothing saves yet.
  if (base::Error e = file->RemoveTempFiles()) base::Logf("products file: {}", e.message());
  if (base::Error e = file->Load()) {
    if (file->Status().Exists) base::Logf("products file: {}", e.message());
  }
  return file;
}

void setAfterOrder(const std::shared_ptr<Store>& s, const std::shared_ptr<ShopFile>& file, const std::string& dir) {
  const std::string ordersPath = base::JoinPath(dir, "orders.csv");
  std::weak_ptr<ShopFile> weakFile = file;
  std::weak_ptr<Store> weakStore = s;
  s->AfterOrder = [weakFile, weakStore, ordersPath] {
    // The write-back's failure is shown on the products page as pending.
    if (auto f = weakFile.lock()) (void)f->WriteStock();
    if (auto st = weakStore.lock()) {
      if (base::Error e = WriteOrdersCSV(*st, ordersPath, st->Env())) base::Logf("orders file: {}", e.message());
    }
  };
}

}  // namespace shop::app

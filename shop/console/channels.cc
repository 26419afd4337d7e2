/*
 * Turns the console's channel forms into changes of two stored settings and of the running hub,
 * and builds the rows that show both. The read path joins the hub's live channels with the
 * configured account names, so a number that is stored but not running still gets a row. The write
 * handlers check the input first, then touch hub and store in an order that decides what is left
 * after a failure, and end in a redirect carrying one message. The QR handler answers with an
 * image or a plain HTTP error instead.
 */
#include "shop/console/channels.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "formats/image.h"
#include "formats/qr.h"
#include "shop/channels/channel.h"
#include "shop/channels/telegram.h"
#include "shop/channels/whatsapp.h"
#include "shop/store/db.h"

namespace shop::console {

using base::Request;
using base::Response;
using base::TemplateList;
using base::TemplateMap;

namespace {

// Side of the pairing code's image in pixels.
constexpr int kQRSize = 300;

// The text " shop1, ,shop2" gives "shop1" and "shop2". Duplicates stay in, so callers that need
// each name once must check for that themselves.
std::vector<std::string> splitAccounts(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(list, ",")) {
    std::string name(base::TrimSpace(piece));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Falls through to the Telegram label for each name other than the two tested, so a new kind of
// channel needs its own line here. The account appears only in the WhatsApp label.
std::string labelOf(const std::string& name, const std::string& account) {
  if (name == "whatsapp") return "WhatsApp number " + account;
  if (name == "web") return "Web chat (test customers)";
  return "Telegram bot";
}

// A bot token has an id, a ":" and no blank or tab.
bool looksLikeToken(std::string_view t) {
  // A shape test only: "123456:ABC" passes, "123456" and "123456: ABC" do not. Blanks at the ends
  // are trimmed by the caller beforehand.
  return t.find(':') != std::string_view::npos && t.find(' ') == std::string_view::npos &&
         t.find('\t') == std::string_view::npos;
}

}  // namespace

std::vector<std::string> waAccountNames(Store& s) { return splitAccounts(s.Get("wa_accounts")); }

base::Error editWAAccounts(Store& s, const std::function<void(std::vector<std::string>&)>& edit) {
  // One transaction from the read to the write, so a second edit reads
  // only after this one is written.
  return s.EditSetting("wa_accounts", [&](std::string& list) {
    // The list is written back in its split form, so an edit also drops stray blanks and empty
    // pieces. A name holding a comma would come back as two names at the next read.
    std::vector<std::string> names = splitAccounts(list);
    edit(names);
    list = base::Join(names, ",");
  });
}

// The cast gives null both for a missing channel and for one of another type, so callers have a
// single case to test.
std::shared_ptr<channels::Wacli> wacliOf(const ChannelsDeps& d, const std::string& account) {
  if (!d.Hub) return nullptr;
  return std::dynamic_pointer_cast<channels::Wacli>(d.Hub->Get("whatsapp", account));
}

std::vector<chanRow> channelRows(const ChannelsDeps& d) {
  std::vector<chanRow> rows;
  if (!d.Hub) return rows;
  // Collects the accounts that already have a row, so that the second loop adds just the
  // configured ones left over.
  std::set<std::string> runningWA;
  for (const std::shared_ptr<channels::Channel>& ch : d.Hub->List()) {
    const std::string name = ch->Name();
    if (name == "terminal") continue;
    chanRow row;
    row.Name = name;
    row.Account = ch->Account();
    row.Label = labelOf(name, row.Account);
    row.Status = ch->Status();
    if (name == "whatsapp") {
      runningWA.insert(row.Account);
      // The row says only that a code exists; the image itself is fetched separately through waQR,
      // which may find the code gone by then.
      if (auto wa = std::dynamic_pointer_cast<channels::Wacli>(ch)) row.QR = !wa->QR().empty();
      row.Linkable = true;
    }
    rows.push_back(std::move(row));
  }
  for (const std::string& acct : waAccountNames(*d.Frame.S)) {
    if (runningWA.count(acct)) continue;
    runningWA.insert(acct);  // a name listed twice shows once
    rows.push_back(chanRow{"whatsapp", acct, labelOf("whatsapp", acct), kWANotInstalled, false, false});
  }
  return rows;
}

bool pairing(const std::vector<chanRow>& rows) {
  // Searching backwards from position 0 makes this a prefix test: "starting the link (1)" matches,
  // while the same words later in the text do not.
  return std::any_of(rows.begin(), rows.end(),
                     [](const chanRow& r) { return r.QR || r.Status.rfind("starting the link", 0) == 0; });
}

std::string nextWAName(Store& s) {
  const std::vector<std::string> names = waAccountNames(s);
  // With "shop1" and "shop3" configured, this returns "shop2". The loop ends because the list is
  // finite, and a removed number's name becomes free again.
  for (int n = 1;; ++n) {
    std::string candidate = fmt::format("shop{}", n);
    if (std::find(names.begin(), names.end(), candidate) == names.end()) return candidate;
  }
}

void channelData(const ChannelsDeps& d, TemplateMap& data) {
  // The rows are built once and used for both the list and Refresh, so the two describe the same
  // moment.
  const std::vector<chanRow> rows = channelRows(d);
  TemplateList chans;
  for (const chanRow& r : rows) {
    chans.emplace_back(TemplateMap{{"Name", r.Name},
                                   {"Account", r.Account},
                                   {"Label", r.Label},
                                   {"Status", r.Status},
                                   {"QR", r.QR},
                                   {"Linkable", r.Linkable}});
  }
  data["Chans"] = std::move(chans);
  data["TG"] = channels::MaskToken(d.Frame.S->Get("telegram_token"));
  data["NextWA"] = nextWAName(*d.Frame.S);
  data["Refresh"] = pairing(rows);
}

void addWhatsApp(const ChannelsDeps& d, Response& w, Request& r) {
  const std::string to = ret(r);
  std::string account(base::TrimSpace(r.FormValue("account")));
  // An empty field is not an error: the number gets the next free name, which then passes through
  // the same validation as a typed one.
  if (account.empty()) account = nextWAName(*d.Frame.S);
  if (!channels::validWacliAccount(account)) {
    back(w, r, to, kBadWAName);
    return;
  }
  if (!d.Hub) {
    back(w, r, to, kChannelsNotRunning);
    return;
  }
  std::shared_ptr<channels::Wacli> wa = d.NewWhatsApp ? d.NewWhatsApp(account) : nullptr;
  if (!wa) {
    back(w, r, to, fmt::format("{}the WhatsApp channel is not part of this build", kWACannotStart));
    return;
  }
  // The hub comes before the store, so a channel that cannot be added leaves no name behind in
  // wa_accounts.
  if (base::Error e = d.Hub->Add(wa)) {
    back(w, r, to, kWACannotStart + e.message());
    return;
  }
  if (base::Error e = editWAAccounts(*d.Frame.S, [&](std::vector<std::string>& names) {
        // The test runs inside the transaction, on the list as it is being edited, so adding a
        // known account does not store it twice.
        if (std::find(names.begin(), names.end(), account) == names.end()) names.push_back(account);
      })) {
    // The channel runs but would be forgotten at the next start: say so.
    back(w, r, to, e.message());
    return;
  }
  // When linking fails, the channel stays in the hub and its name stays stored, so the owner can
  // try again through linkWhatsApp without adding it anew.
  if (base::Error e = wa->Link()) {
    back(w, r, to, e.message());
    return;
  }
  back(w, r, to, kWAPairingFirst);
}

void linkWhatsApp(const ChannelsDeps& d, Response& w, Request& r) {
  const std::string to = ret(r);
  std::shared_ptr<channels::Wacli> wa = wacliOf(d, r.PathValue("acct"));
  if (!wa) {
    back(w, r, to, kWANotRunning);
    return;
  }
  if (base::Error e = wa->Link()) {
    back(w, r, to, e.message());
    return;
  }
  back(w, r, to, kWAPairingAgain);
}

void removeWhatsApp(const ChannelsDeps& d, Response& w, Request& r) {
  const std::string to = ret(r);
  const std::string account = r.PathValue("acct");
  // The name is dropped before the channel is removed: if the store fails, the handler returns
  // with the channel still in the hub. Erasing a name that is not listed changes nothing, so a
  // repeated removal gets the same answer.
  if (base::Error e = editWAAccounts(*d.Frame.S, [&](std::vector<std::string>& names) {
        names.erase(std::remove(names.begin(), names.end(), account), names.end());
      })) {
    back(w, r, to, e.message());
    return;
  }
  if (d.Hub) d.Hub->Remove("whatsapp", account);
  back(w, r, to, kWARemoved);
}

void saveTelegram(const ChannelsDeps& d, Response& w, Request& r) {
  const std::string to = ret(r);
  const std::string token(base::TrimSpace(r.FormValue("token")));
  base::Error saved;
  // A filled "remove" field wins over a token sent in the same form, and the token is then not
  // even checked.
  if (!r.FormValue("remove").empty()) {
    saved = d.Frame.S->Set("telegram_token", "");
  } else if (token.empty()) {
    back(w, r, to, kTGPaste);
    return;
  } else if (!looksLikeToken(token)) {
    back(w, r, to, kTGBadToken);
    return;
  } else {
    saved = d.Frame.S->Set("telegram_token", token);
  }
  // The store's errors never quote the bound value, so the token stays out.
  if (saved) {
    back(w, r, to, saved.message());
    return;
  }
  // Must come after the save, because the restart reads the token from the store. It also runs
  // after a removal, which is what stops the bot.
  if (d.Hub && d.StartTelegram) d.StartTelegram();
  back(w, r, to, kTGSaved);
}

void waQR(const ChannelsDeps& d, Response& w, Request& r) {
  std::shared_ptr<channels::Wacli> wa = wacliOf(d, r.PathValue("acct"));
  // The code is read once, so the test for empty and the image work on the same text even if the
  // channel changes its code meanwhile.
  const std::string code = wa ? wa->QR() : std::string();
  if (code.empty()) {
    w.Error(404, "404 page not found");
    return;
  }
  base::Result<formats::Image> img = formats::QRImage(code, kQRSize);
  if (!img.ok()) {
    w.Error(500, img.error().message());
    return;
  }
  base::Result<std::string> png = formats::EncodePNG(*img);
  if (!png.ok()) {
    w.Error(500, png.error().message());
    return;
  }
  // Pairing codes are short-lived, so a cached image could show one that no longer works.
  w.SetHeader("Cache-Control", "no-store");
  w.Bytes(200, "image/png", std::move(*png));
}

void ChannelsRoutes(base::Router& r, const ChannelsDeps& d) {
  struct Route {
    const char* pattern;                           // method and path
    std::function<void(Request&, Response&)> fn;   // what answers it
  };
  // The router passes the request first and the handlers take the response first, hence the swap
  // in each lambda. Each one captures its own copy of the deps, so the caller's object need not
  // outlive this call.
  const Route routes[] = {
      {"POST /channels/whatsapp", [d](Request& q, Response& w) { addWhatsApp(d, w, q); }},
      {"POST /channels/whatsapp/{acct}/link", [d](Request& q, Response& w) { linkWhatsApp(d, w, q); }},
      {"POST /channels/whatsapp/{acct}/remove", [d](Request& q, Response& w) { removeWhatsApp(d, w, q); }},
      {"GET /channels/whatsapp/{acct}/qr.png", [d](Request& q, Response& w) { waQR(d, w, q); }},
      {"POST /channels/telegram", [d](Request& q, Response& w) { saveTelegram(d, w, q); }},
  };
  for (const Route& route : routes) {
    handleConsoleRoute(r, route.pattern, route.fn);
  }
}

}  // namespace shop::console

#include "shop/bot/bot.h"

#include <cmath>

#include "base/strings.h"
#include "shop/bot/bot_internal.h"
#include "shop/store/db.h"

namespace shop {

bool Inbound::HasLocation() const {
  // NaN compares unequal to 0, so a value that is not a number counts.
  return Lat != 0 || Lng != 0;
}

// Out of line: the turn state is complete only here.
Bot::Bot() = default;
Bot::~Bot() = default;

std::string Inbound::Key() const {
  if (!Phone.empty()) return Phone;
  return Channel + ":" + SenderID;
}

namespace {

// %.6f as Go prints it, also for values that are not finite.
std::string coord(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", v);
}

}  // namespace

std::string Inbound::LocationText() const {
  std::string link = fmt::format("{}{},{}", mapSearchURL, coord(Lat), coord(Lng));
  std::string whole = std::string(base::TrimSpace(LocLabel)) + " " + link;
  return std::string(base::TrimSpace(whole));
}

Time Bot::now() const {
  if (Now) return Now();
  return S ? S->Now() : Time();
}

}  // namespace shop

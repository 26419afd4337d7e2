/*
 * Looks up a status in one constant table for its label and successor, and answers questions about
 * a loaded order from its lines, booking, slot and address text. Nothing here changes an order. An
 * unknown status gives an empty view, as a final one does for its successor, so an empty next
 * status alone does not prove the status valid.
 */
#include "shop/store/types.h"

#include <array>
#include <utility>

namespace shop {

namespace {

struct StatusRow {
  std::string_view status;  // stored value
  std::string_view label;   // what customers read
  std::string_view next;    // the one allowed next status, or empty
};

// A cart has no successor here because it leaves that state by confirmation. The table is static,
// so views handed out from it stay valid.
constexpr std::array<StatusRow, 7> kStatuses = {{
    {StatusCart, "In cart", ""},
    {StatusAwaitingPayment, "Waiting for payment", StatusPaid},
    {StatusPaid, "Payment received", StatusPacked},
    {StatusPacked, "Packed", StatusShipped},
    {StatusShipped, "Shipped", StatusDelivered},
    {StatusDelivered, "Delivered", ""},
    {StatusCancelled, "Cancelled", ""},
}};

const StatusRow* findStatus(std::string_view status) {
  for (const auto& r : kStatuses) {
    if (r.status == status) return &r;
  }
  return nullptr;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view statusLabel(std::string_view status) {
  const StatusRow* r = findStatus(status);
  return r != nullptr ? r->label : std::string_view();
}

std::string_view nextStatus(std::string_view status) {
  const StatusRow* r = findStatus(status);
  return r != nullptr ? r->next : std::string_view();
}

std::string Order::MapURL() const {
  size_t at = DeliverTo.find(mapSearchURL);
  if (at == std::string::npos) return {};
  size_t end = at;
  while (end < DeliverTo.size() && !isSpace(DeliverTo[end])) ++end;
  return DeliverTo.substr(at, end - at);
}

bool Order::HasService() const {
  for (const auto& it : Items) {
    if (it.Service) return true;
  }
  return false;
}

bool Order::HasProduct() const {
  for (const auto& it : Items) {
    if (!it.Service) return true;
  }
  return false;
}

// With a step of 30, two 45-minute services and one without a length give 2 x 45 + 30 = 120.
int64_t Order::ServiceMinutes(int64_t step) const {
  int64_t sum = 0;
  for (const auto& it : Items) {
    if (!it.Service) continue;
    sum += it.Qty * (it.Minutes > 0 ? it.Minutes : step);
  }
  return sum;
}

// The service test comes first: a mixed order needs its booked time and no slot.
bool Order::Ready() const {
  if (Items.empty()) return false;
  if (HasService()) return !BookAt.empty();
  return SlotID.has_value();
}

std::string Order::BookInput() const {
  std::string out = BookAt;
  size_t sp = out.find(' ');
  if (sp != std::string::npos) out[sp] = 'T';
  return out;
}

}  // namespace shop

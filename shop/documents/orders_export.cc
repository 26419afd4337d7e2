#include "shop/documents/orders_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"

namespace shop {

namespace {

// White space as unicode.IsSpace sees it.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t len = 0;
  return isSpaceRune(base::DecodeRune(f, 0, &len));
}

base::Error writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Format("write {}: {}", path, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string formulaSafe(std::string cell) {
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  return cell;
}

std::string csvLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

base::Error WriteOrdersCSV(Store& s, const std::string& path, base::Env* env) {
  // One temporary name for every export of the path: take turns on it.
  static std::mutex exportMu;
  auto orders = s.Orders();
  if (!orders.ok()) return orders.error();

  std::string text = csvLine({"order", "date", "customer", "channel", "items", "total", "status", "invoice", "deliver_to"}) + "\n";
  for (auto it = orders->rbegin(); it != orders->rend(); ++it) {
    const Order& o = *it;
    std::vector<std::string> items;
    for (const auto& item : o.Items) items.push_back(fmt::format("{} x {}", item.Qty, item.Name));
    // Cells that carry what customers typed get the formula guard.
    text += csvLine({std::to_string(o.ID), o.Created,
                     formulaSafe(std::string(base::TrimSpace(o.Customer.Name + " " + o.Customer.Phone))),
                     o.Customer.Channel, formulaSafe(base::Join(items, "; ")), fmt::format("{:.2f}", o.Total),
                     o.StatusLabel(), o.Invoice, formulaSafe(o.DeliverTo)}) +
            "\n";
  }

  std::lock_guard<std::mutex> lock(exportMu);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Error::Format("open {}: {}", tmp, std::strerror(errno));
  if (base::Error err = writeAll(fd, tmp, text)) {
    ::close(fd);
    return err;  // the temporary file stays; the old export is untouched
  }
  ::close(fd);
  if (base::Error err = env->Rename(tmp, path)) {
    (void)env->Remove(tmp);
    return base::Error::Wrap("orders.csv not updated (is it open in Excel?)", err);
  }
  return {};
}

}  // namespace shop

#include "shop/documents/orders_export.h"

#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "formats/csv.h"

namespace shop {

std::string formulaSafe(std::string cell) {
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) {
    cell.insert(cell.begin(), '\'');
  }
  return cell;
}

base::Error WriteOrdersCSV(Store& s, const std::string& path, base::Env* env) {
  // One temporary name for every export of the path: take turns on it.
  static std::mutex exportMu;
  auto orders = s.Orders();
  if (!orders.ok()) return orders.error();

  std::string text = formats::CSVLine({"order", "date", "customer", "channel", "items", "total", "status", "invoice", "deliver_to"}) + "\n";
  for (auto it = orders->rbegin(); it != orders->rend(); ++it) {
    const Order& o = *it;
    std::vector<std::string> items;
    for (const auto& item : o.Items) items.push_back(fmt::format("{} x {}", item.Qty, item.Name));
    // Cells that carry what customers typed get the formula guard.
    text += formats::CSVLine({std::to_string(o.ID), o.Created,
                              formulaSafe(std::string(base::TrimSpace(o.Customer.Name + " " + o.Customer.Phone))),
                              o.Customer.Channel, formulaSafe(base::Join(items, "; ")), fmt::format("{:.2f}", o.Total),
                              o.StatusLabel(), o.Invoice, formulaSafe(o.DeliverTo)}) +
            "\n";
  }

  // Not Env::WriteFile: the temporary name is fixed and only a failed rename
  // means a spreadsheet program holds the file.
  std::lock_guard<std::mutex> lock(exportMu);
  const std::string tmp = path + ".tmp";
  auto file = env->NewWritableFile(tmp, base::OpenFor::kTruncate, 0666);
  if (!file.ok()) return file.error();
  base::Error err = (*file)->Append(text);
  if (!err) err = (*file)->Sync();  // the new export is on disk before it replaces the old one
  if (!err) err = (*file)->Close();
  file->reset();
  if (err) {
    (void)env->Remove(tmp);  // the old export is untouched
    return err;
  }
  if (base::Error renamed = env->Rename(tmp, path)) {
    (void)env->Remove(tmp);
    return base::Error::Wrap("orders.csv not updated (is it open in Excel?)", renamed);
  }
  return {};
}

}  // namespace shop

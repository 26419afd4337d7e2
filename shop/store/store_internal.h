// What the store's own files share and nobody else sees: the SQL layer's
// names, the default settings, the row readers and the confirmation steps
// that the bot's confirmation and a whole placed order run alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "shop/hours/services.h"
#include "shop/store/types.h"

namespace shop {

using base::sqlite::Arg;
using base::sqlite::Querier;
using base::sqlite::Stmt;
using base::sqlite::Tx;

struct ConfirmOptions;

// Inserts the default settings that are missing, keeping existing values;
// errors are ignored. Opening runs it; a shop reset runs it again inside
// its transaction.
void seedSettings(Querier& q);

// Creates, when missing, the record of which product rows changed at which
// catalogue version (catalog_delta.cc); errors are ignored, as for the
// other later additions. Opening runs it.
void createCatalogChanges(Querier& q);

// Reads one row of customer columns "id, phone, name, jid, channel,
// account, address, wait_addr" (from column `first` on) into c. With no
// row, c is left empty and ErrNoRows returned; a step error is returned as
// it is.
base::Error scanCustomer(Stmt& st, Customer& c, int first = 0);
// Fills c from the customer columns of the current row (from column
// `first` on), as scanCustomer does after its step.
void fillCustomer(Stmt& st, Customer& c, int first);

// The customer rows through q (the connection or a transaction): the
// upsert of Customer, the read of CustomerByID, the channel update of
// SetCustomerChannel and the blocked flag of isBlocked.
base::Result<Customer> upsertCustomer(Querier& q, std::string_view key, std::string_view name,
                                      std::string_view jid, const std::string& stamp);
base::Result<Customer> customerByID(Querier& q, int64_t id);
void setCustomerChannel(Querier& q, int64_t id, std::string_view channel, std::string_view account);
bool isBlocked(Querier& q, std::string_view key);

// Appends a chat log row stamped `stamp` through q.
base::Error appendLog(Querier& q, const std::string& stamp, std::string_view phone, std::string_view direction,
                      std::string_view text, std::string_view tool, std::string_view raw);

// Sets the stock write-back mark and counts the change, through q (the
// change's transaction).
base::Error markStockPending(Querier& q);

// Reads every row of st with fill(stmt, value); the step error, if any,
// ends the list.
template <typename T, typename Fill>
base::Result<std::vector<T>> readAll(base::Result<Stmt> st, Fill fill) {
  if (!st.ok()) return st.error();
  std::vector<T> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    T v;
    fill(*st, v);
    out.push_back(std::move(v));
  }
  return out;
}

// Adds qty of p to the order's line of that product, or a new line, through
// q; then sets the order's total and updated time.
base::Error addItem(Querier& q, int64_t orderID, const Product& p, int64_t qty, const std::string& stamp);

// The confirmation of a loaded order inside the open transaction tx, up to
// its commit: stock, the booked time tested again (or one more place of the
// slot), the invoice, the status and delivery address, the write-back mark.
// The invoice number, or the first failure (the caller rolls back).
base::Result<std::string> confirmSteps(Tx& tx, const Order& o, const Schedule& sc, const std::string& stamp);

}  // namespace shop

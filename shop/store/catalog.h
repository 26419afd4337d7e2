// Catalogue, FAQ, delivery slots and customers: the Store operations on the
// products, faq, slots and customers tables (declared on `Store` in
// shop/db.h, defined in catalog.cc), plus the row reader shared with the
// order loader.
//
// Products are never deleted, only marked inactive; customer keys are
// opaque unique texts ("tg:123", "web:ana", a phone number, ...).
//
// Thread-safety: as the store: every operation runs its statements one at
// a time on the single connection.
#pragma once

#include "base/error.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop {

// The customer columns every customer read selects, in scanCustomer's order.
inline constexpr const char* kCustomerColumns = "id, phone, name, jid, channel, account, address, wait_addr";

// Reads one row of kCustomerColumns (from column `first` on) into c. With
// no row, c is left empty and ErrNoRows returned; a step error is returned
// as it is.
base::Error scanCustomer(Stmt& st, shop::Customer& c, int first = 0);

}  // namespace shop

// Catalogue, FAQ, delivery slots and customers: the Store operations on the
// products, faq, slots and customers tables (declared on `Store` in db.h,
// defined in catalog.cc), and the record a shop-file load hands in.
//
// Products are never deleted, only marked inactive; customer keys are
// opaque unique texts ("tg:123", "web:ana", a phone number, ...).
//
// Thread-safety: as the store: every operation runs its statements one at
// a time on the single connection.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "shop/store/db.h"
#include "shop/store/types.h"

namespace shop {

// A delivery slot as the shop file lists it.
struct SlotRow {
  std::string Label;     // unique among slots
  int64_t Capacity = 0;  // orders it can take
};

// A whole catalogue as the shop file holds it, for LoadCatalogue: every
// product not listed is taken out of the catalogue, the listed ones are
// inserted or updated by name (stock only when KeepStock is false), the
// FAQ is replaced when FAQFound, and the slots are inserted or get their
// new capacity (slots not listed stay).
struct CatalogueLoad {
  std::vector<Product> Products;  // Kind "product" or "service"
  bool KeepStock = false;         // leave the stored stock of existing products
  bool FAQFound = false;          // the file has an FAQ; replace the stored one
  std::vector<FAQ> FAQs;          // the FAQ rows (Question and Answer not empty)
  std::vector<SlotRow> Slots;     // the delivery slots
};

}  // namespace shop

// A receipt of three lines, each with a product photo of 3000x2000 pixels
// (a phone camera's JPEG), drawn again and again as the shop draws one per
// paid order: the thumbnails' cost beside the page's own, timed from the
// second receipt on (the first follows the photos' upload). BM_ReceiptNoPhotos
// is the same page without a photos folder.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/os/env.h"
#include "shop/documents/receipt.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/formats/image_samples.h"
#include "tests/shop/store/test_store.h"

namespace {

struct Shop {
  vendara_test::TempDir tmp{"receiptbench-"};
  std::shared_ptr<shop::Store> s;
  shop::Order order;
  std::string error;

  Shop() {
    auto st = shop::OpenTestStore(tmp.str("vendara.db"));
    if (!st.ok()) {
      error = st.error().message();
      return;
    }
    s = *st;
    base::Env* env = base::Env::Default();
    (void)env->MkdirAll(tmp.str("images"), 0755);
    const std::string photo = formats::samples::Jpeg(3000, 2000);
    for (int i = 0; i < 3; ++i) {
      shop::Product p;
      p.SKU = fmt::format("SKU{}", i);
      p.Name = fmt::format("Product {}", i);
      p.Price = 10 + i;
      p.Stock = 1000;
      (void)s->UpsertProduct(p);
      (void)env->WriteFile(tmp.str("images/" + p.SKU + ".jpg"), photo, 0644);
    }
    auto c = s->Customer("+919800000001", "Ana", "919800000001@s.whatsapp.net");
    auto cart = **s->EnsureCart(c->ID);
    const std::vector<shop::Product> products = *s->Products();  // kept: the loop must not read a freed result
    for (const shop::Product& p : products) (void)s->AddItem(cart.ID, p, 1);
    order = **s->Order(cart.ID);
  }
};

void receipt(benchmark::State& state, bool photos) {
  Shop shop;
  if (!shop.error.empty()) {
    state.SkipWithError(shop.error.c_str());
    return;
  }
  const std::string folder = photos ? shop.tmp.str("images") : "";
  (void)shop::renderDoc(*shop.s, shop.order, folder, false);  // the first receipt after the photos came
  for (auto _ : state) {
    shop::Image img = shop::renderDoc(*shop.s, shop.order, folder, false);
    benchmark::DoNotOptimize(img);
  }
}

void BM_ReceiptWithPhotos(benchmark::State& state) { receipt(state, true); }
BENCHMARK(BM_ReceiptWithPhotos)->Unit(benchmark::kMillisecond);

void BM_ReceiptNoPhotos(benchmark::State& state) { receipt(state, false); }
BENCHMARK(BM_ReceiptNoPhotos)->Unit(benchmark::kMillisecond);

}  // namespace

// The Products page in Chromium against the real program: the owner of an
// empty shop uploads the example workbook through the page, is refused a
// file that is not a workbook, has the file read again, and adds a photo.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launch, newPage, submit, newShop, startShop, removeShop, lookAt, feedback, query, vendaraCli, setSettings, rulesModel,
  hiddenAtPhoneWidth,
} from "./harness.mjs";

let browser, shop, salon;
before(async () => {
  shop = await newShop(async (s) => {
    s.kit = path.join(s.dir, "kit");
    vendaraCli(s, ["sample", s.kit]);
    vendaraCli(s, ["webuser", "add", "--db", s.db, "ann", "pw-ann-1"]);
    setSettings(s, { model_path: rulesModel, setup_done: "1" });
    fs.writeFileSync(path.join(s.dir, "notes.csv"), "sku,name\nA,B\n");
    fs.writeFileSync(path.join(s.dir, "fake.png"), "this is not a picture");
  });
  salon = await newShop(async (s) => {
    vendaraCli(s, ["webuser", "add", "--db", s.db, "ann", "pw-ann-1"]);  // makes the database
    setSettings(s, { model_path: rulesModel, setup_done: "1", sells: "services", shop_name: "Salon" });
  });
  [browser] = await Promise.all([launch(), startShop(shop), startShop(salon)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
  if (salon) await removeShop(salon);
});

// Submits the upload form of the shop file with `file` chosen.
async function uploadWorkbook(page, file) {
  const form = page.locator('form[action="/products/upload"]');
  await form.locator('input[type="file"]').setInputFiles(file);
  await submit(page, () => form.getByRole("button", { name: "Replace with another file" }).click());
  return feedback(page);
}

const rows = (page) => page.locator("table tr:has(td)");

test("the owner uploads the workbook, reads it again and adds photos", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/products");
  assert.equal(await page.locator("h1").innerText(), "Products");
  assert.match(await page.locator("main").innerText(), /No products yet\./);
  assert.deepEqual(await lookAt(page, "products-empty"), []);

  // Without a file, and with a file that is not a workbook.
  await submit(page, () => page.getByRole("button", { name: "Replace with another file" }).click());
  assert.equal(await feedback(page), "Choose your Excel file first.");
  assert.equal(await uploadWorkbook(page, path.join(shop.dir, "notes.csv")), "Use an Excel .xlsx file.");
  assert.ok(!fs.existsSync(path.join(shop.data, "products.xlsx")));

  // The example workbook.
  const kept = path.join(shop.data, "products.xlsx");
  assert.equal(
    await uploadWorkbook(page, path.join(shop.kit, "products.xlsx")),
    `Read 15 products and 4 questions. Your file is kept at ${kept}.`,
  );
  assert.ok(fs.existsSync(kept));
  assert.ok(!fs.existsSync(kept + ".upload"));
  assert.equal(await rows(page).count(), 15);
  const dates = rows(page).filter({ hasText: "DRY-DAT" });
  assert.match(await dates.innerText(), /Medjool dates 500g/);
  assert.match(await page.locator("main").innerText(), /Read at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: 15 rows, 4 questions\./);
  assert.equal(query(shop, "SELECT count(*) FROM products"), "15");

  await submit(page, () => page.getByRole("button", { name: "I updated my file" }).click());
  assert.equal(await feedback(page), "Read 15 products and 4 questions.");

  // A photo: chosen in the row's file field, which sends itself.
  assert.equal(await dates.locator("img").count(), 0);
  await submit(page, () => dates.locator('input[type="file"]').setInputFiles(path.join(shop.kit, "images", "DRY-DAT.png")));
  assert.equal(await feedback(page), "Photo saved for DRY-DAT.");
  const img = rows(page).filter({ hasText: "DRY-DAT" }).locator('img[src="/products/DRY-DAT/photo"]');
  await img.waitFor();
  assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0), "the photo did not load");
  assert.ok(fs.existsSync(path.join(shop.data, "images", "DRY-DAT.png")));

  // A file that only claims to be a photo is refused.
  const honey = rows(page).filter({ hasText: "HON-500" });
  await submit(page, () => honey.locator('input[type="file"]').setInputFiles(path.join(shop.dir, "fake.png")));
  assert.match(await feedback(page), /^Could not save the photo: /);
  assert.equal(await rows(page).filter({ hasText: "HON-500" }).locator("img").count(), 0);

  // At a phone's width every cell, photo field and price shows in the page.
  assert.deepEqual(await hiddenAtPhoneWidth(page, "#photos"), []);
  assert.deepEqual(await lookAt(page, "products"), []);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

test("at a phone's width a service's price, minutes and Save show and save", async () => {
  // Services as the owner adds them on the page.
  for (const [name, price, minutes] of [["Haircut", "300", "30"], ["Colour and blow-dry with a long name", "1250.50", "90"], ["Beard trim", "150", "15"]]) {
    const r = await fetch(salon.url + "/products/service", {
      method: "POST",
      body: new URLSearchParams({ name, price, minutes }),
      redirect: "manual",
    });
    assert.equal(r.status, 303, await r.text());
  }
  const page = await newPage(browser);
  await page.goto(salon.url + "/products");
  assert.equal(await page.locator("h1").innerText(), "Services");
  assert.equal(await rows(page).count(), 3);
  assert.deepEqual(await hiddenAtPhoneWidth(page, "#photos"), []);
  assert.deepEqual(await lookAt(page, "products-services"), []);

  // The owner changes a price on the phone.
  await page.setViewportSize({ width: 375, height: 740 });
  const cut = rows(page).filter({ hasText: "Haircut" });
  await cut.getByLabel("Price").fill("320");
  await submit(page, () => cut.getByRole("button", { name: "Save" }).click());
  assert.equal(await feedback(page), "Haircut saved.");
  assert.equal(query(salon, "SELECT price FROM products WHERE name='Haircut'"), "320.0");
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

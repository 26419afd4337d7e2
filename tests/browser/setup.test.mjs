// The setup wizard in Chromium against the real program: a new owner of a
// products shop is led from the console's root through the four steps (the
// shop, the example workbook downloaded and uploaded again, UPI payment, the
// chat channels) and Finish to the orders page, which the root then leads to.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launch, newPage, submit, newShop, startShop, removeShop, lookAt, feedback, query, vendaraCli, setSettings, rulesModel,
  evilName,
} from "./harness.mjs";

let browser, shop;
before(async () => {
  shop = await newShop(async (s) => {
    vendaraCli(s, ["webuser", "add", "--db", s.db, "ann", "pw-ann-1"]);
    setSettings(s, { model_path: rulesModel });
  });
  [browser] = await Promise.all([launch(), startShop(shop)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
});

const setting = (key) => query(shop, `SELECT value FROM settings WHERE key = '${key}'`);
const heading = (page) => page.locator("h1").innerText();
const pathOf = (page) => new URL(page.url()).pathname;

test("a new products shop goes through the four steps to its orders page", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/");
  assert.equal(pathOf(page), "/setup/1");
  assert.equal(await heading(page), "Your shop");
  assert.equal(await page.locator("header nav").count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.name), "shop_name");
  assert.deepEqual(await lookAt(page, "setup-1"), []);

  // Blanks only pass the browser's check but not the shop's.
  await page.locator("#shop_name").fill("   ");
  await submit(page, () => page.getByRole("button", { name: "Next" }).click());
  assert.equal(pathOf(page), "/setup/1");
  assert.equal(await feedback(page), "Give your shop a name.");

  await page.locator("#shop_name").fill(evilName);
  await page.locator('input[name="sells"][value="products"]').check();
  await submit(page, () => page.getByRole("button", { name: "Next" }).click());
  assert.equal(pathOf(page), "/setup/2");
  assert.equal(setting("shop_name"), evilName);
  assert.equal(await page.locator("header .brand").innerText(), evilName);
  assert.equal(await heading(page), "Your products");
  assert.equal(await page.getByRole("link", { name: /^Keep the / }).count(), 0);
  assert.deepEqual(await lookAt(page, "setup-2"), []);

  // The example workbook, downloaded and sent back.
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.getByRole("link", { name: "Download the example file" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "products.xlsx");
  const book = path.join(shop.dir, "downloaded.xlsx");
  await download.saveAs(book);
  assert.ok(fs.statSync(book).size > 0);
  await page.locator("#file").setInputFiles(book);
  await submit(page, () => page.getByRole("button", { name: "Upload and next" }).click());
  assert.equal(pathOf(page), "/setup/3");
  assert.match(await feedback(page), /^Read 15 products and 4 questions\. Your file is kept at /);
  assert.equal(query(shop, "SELECT count(*) FROM products"), "15");

  // Payment: UPI is preselected in an INR shop.
  assert.equal(await heading(page), "How customers pay you");
  assert.ok(await page.locator('input[name="pay_method"][value="upi"]').isChecked());
  assert.deepEqual(await lookAt(page, "setup-3"), []);
  await page.locator("#upi_id").fill("greenbasket@okbank");
  await submit(page, () => page.getByRole("button", { name: "Next" }).click());
  assert.equal(pathOf(page), "/setup/4");
  assert.equal(setting("upi_id"), "greenbasket@okbank");

  assert.equal(await heading(page), "Connect a chat channel");
  assert.equal(await page.locator("#channels").count(), 1);
  assert.deepEqual(await lookAt(page, "setup-4"), []);
  await submit(page, () => page.getByRole("button", { name: "Finish" }).click());
  assert.equal(pathOf(page), "/orders");
  assert.equal(await feedback(page), "Your shop is ready. New orders show up here.");
  assert.equal(setting("setup_done"), "1");

  await page.goto(shop.url + "/");
  assert.equal(pathOf(page), "/orders");
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

test("a shop that has products may keep them, and may skip payment", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/setup/2");
  const keep = page.getByRole("link", { name: "Keep the 15 products I have" });
  await submit(page, () => keep.click());
  assert.equal(pathOf(page), "/setup/3");
  await submit(page, () => page.getByRole("link", { name: "Skip for now" }).click());
  assert.equal(pathOf(page), "/setup/4");
  // At phone width the steps and the payment choices fit.
  await page.setViewportSize({ width: 375, height: 800 });
  await page.goto(shop.url + "/setup/3");
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true);
  assert.deepEqual(page.dialogs, []);
});

test("a new salon goes through the business type and its hours and services to Finish", async () => {
  const salon = await newShop(async (s) => {
    vendaraCli(s, ["webuser", "add", "--db", s.db, "bo", "pw-bo-1"]);  // makes the database
    setSettings(s, { model_path: rulesModel });
  });
  try {
    await startShop(salon);
    const page = await newPage(browser);
    const value = (key) => query(salon, `SELECT value FROM settings WHERE key = '${key}'`);
    await page.goto(salon.url + "/");
    assert.equal(pathOf(page), "/setup/1");
    await page.locator("#shop_name").fill("Glow Salon");
    await page.locator('input[name="sells"][value="services"]').check();
    await submit(page, () => page.getByRole("button", { name: "Next" }).click());
    assert.equal(pathOf(page), "/setup/type");
    assert.equal(value("sells"), "services");
    assert.equal(await heading(page), "What kind of business?");
    assert.deepEqual(await lookAt(page, "setup-type"), []);

    await submit(page, () => page.locator("#preset-salon").click());
    assert.equal(pathOf(page), "/setup/type");
    assert.equal(value("biz_type"), "salon");
    assert.equal(await heading(page), "Your bookings");
    assert.ok((await page.locator("#hours-form").count()) === 1, "the hours and service form is shown");
    assert.deepEqual(await lookAt(page, "setup-hours"), []);

    await submit(page, () => page.locator("#hours-continue").click());
    assert.equal(pathOf(page), "/setup/3");
    assert.equal(query(salon, "SELECT name FROM products WHERE sku = 'SVC-CUT' AND active = 1"), "Haircut");
    assert.equal(await heading(page), "How customers pay you");
    await submit(page, () => page.getByRole("link", { name: "Skip for now" }).click());
    assert.equal(pathOf(page), "/setup/4");
    await submit(page, () => page.getByRole("button", { name: "Finish" }).click());
    assert.equal(value("setup_done"), "1");
    assert.equal(await feedback(page), "Your shop is ready. New orders show up here.");
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
  } finally {
    await removeShop(salon);
  }
});

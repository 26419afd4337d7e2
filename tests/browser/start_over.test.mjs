// The start-over pages in Chromium against the real program: a wrong
// confirmation word changes nothing, the shop's name clears the test data
// (with a backup first), and CLEAR deletes the shop for a new set-up.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launch, newPage, submit, sampleShop, startShop, removeShop, lookAt, feedback, query, webchatLogin, placeOrder,
} from "./harness.mjs";

let browser, shop;
before(async () => {
  shop = await sampleShop();
  [browser] = await Promise.all([launch(), startShop(shop)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
});

const count = (table) => Number(query(shop, `SELECT count(*) FROM ${table}`));
const backups = () => (fs.existsSync(path.join(shop.data, "backups")) ? fs.readdirSync(path.join(shop.data, "backups")) : []);

// Types `word` into the confirmation field and presses the page's button.
async function confirmWith(page, word) {
  await page.locator('input[name="confirm"]').fill(word);
  await submit(page, () => page.locator('form[action^="/start-over/"] button[type="submit"]').click());
}

test("clearing test data asks for the shop's name, backs up and keeps the catalogue", async () => {
  const customer = await newPage(browser);
  await webchatLogin(customer, shop, "ann", "pw-ann-1");
  await placeOrder(customer);
  assert.equal(count("orders"), 1);

  const page = await newPage(browser);
  await page.goto(shop.url + "/start-over/clear");
  assert.equal(await page.locator("h1").innerText(), "Clear test data");
  assert.match(await page.locator("main").innerText(), /Type the shop name \(Hill Honey\) or CLEAR to confirm/);
  assert.deepEqual(await lookAt(page, "start-over-clear"), []);
  // The confirmation field has the focus and must be filled in.
  assert.equal(await page.evaluate(() => document.activeElement?.name), "confirm");
  await page.locator('form[action^="/start-over/"] button[type="submit"]').click();
  assert.equal(new URL(page.url()).pathname, "/start-over/clear");
  assert.equal(await page.locator('input[name="confirm"]').evaluate((i) => i.validity.valueMissing), true);

  // A wrong word, and "clear" in lower case, change nothing.
  for (const word of ["Hill", "clear"]) {
    await confirmWith(page, word);
    assert.equal(new URL(page.url()).pathname, "/start-over/clear");
    assert.equal(await feedback(page), "Nothing was changed: type the shop name or CLEAR to confirm.");
    assert.equal(count("orders"), 1, word);
    assert.deepEqual(backups(), []);
  }

  // The shop's name in another case is the confirmation.
  await confirmWith(page, "  hill HONEY ");
  assert.equal(new URL(page.url()).pathname, "/orders");
  const [made] = backups();
  assert.ok(made, "no backup folder");
  const folder = path.join(shop.data, "backups", made);
  assert.equal(
    new URL(page.url()).searchParams.get("msg"),
    `Test orders, customers and chats are cleared. Backup: ${folder}`,
  );
  assert.ok(fs.existsSync(path.join(folder, "vendara.db")));
  assert.ok(fs.existsSync(path.join(folder, "products.xlsx")));
  assert.equal(count("orders"), 0);
  assert.equal(count("customers"), 0);
  assert.equal(count("chat_log"), 0);
  assert.equal(count("products"), 15, "the catalogue went");
  assert.equal(count("web_users"), 1, "the test customer went");

  assert.deepEqual([...page.dialogs, ...customer.dialogs], []);
  assert.deepEqual([...page.errors, ...customer.errors], []);
});

test("deleting the shop takes CLEAR and leads to the set-up", async () => {
  const page = await newPage(browser);
  assert.equal((await page.goto(shop.url + "/start-over/everything")).status(), 404);
  await page.goto(shop.url + "/start-over/reset");
  assert.equal(await page.locator("h1").innerText(), "Delete this shop and start a new one");
  assert.ok(await page.getByLabel("Also disconnect WhatsApp and Telegram").isVisible());
  assert.deepEqual(await lookAt(page, "start-over-reset"), []);
  // The page's Cancel leads back to the settings.
  assert.equal(await page.getByRole("link", { name: "Cancel" }).getAttribute("href"), "/settings");

  const before = backups().length;
  await page.getByLabel("Also disconnect WhatsApp and Telegram").check();
  await confirmWith(page, "CLEAR");
  const url = new URL(page.url());
  assert.equal(url.pathname, "/setup/1");
  assert.match(url.searchParams.get("msg"), /^The old shop is deleted\. Set up your new shop\. Backup of the old one: /);
  assert.equal(backups().length, before + 1);
  assert.equal(count("products"), 0);
  assert.equal(count("web_users"), 0);
  assert.equal(query(shop, "SELECT count(*) FROM settings WHERE key='setup_done'"), "0");
  assert.equal(query(shop, "SELECT count(*) FROM settings WHERE key='shop_name' AND value='Hill Honey'"), "0");
  assert.ok(!fs.existsSync(path.join(shop.data, "images")));
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

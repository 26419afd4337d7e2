// The Orders page in Chromium against the real program: a web chat
// customer (with a hostile name) orders through the bot, the owner moves the
// order to paid, sees its receipt, the customer gets it, and the owner's
// reply reaches the web chat as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  launch, newPage, submit, sampleShop, startShop, removeShop, lookAt, feedback, eventually, query, webchatLogin,
  placeOrder, shopLines, shotsDir, evilName, evilText,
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

test("an order from the web chat goes to paid with its receipt", async () => {
  const owner = await newPage(browser);
  // A set-up shop's home page is the orders page.
  await owner.goto(shop.url + "/");
  assert.equal(new URL(owner.url()).pathname, "/orders");
  assert.equal(await owner.locator("h1").innerText(), "Orders");
  assert.match(await owner.locator("main").innerText(), /No orders yet\./);
  assert.deepEqual(await lookAt(owner, "orders-empty"), []);

  const customer = await newPage(browser);
  await webchatLogin(customer, shop, "ann", "pw-ann-1");
  await placeOrder(customer);
  assert.equal(query(shop, "SELECT status FROM orders WHERE id=1042"), "awaiting_payment");

  await owner.reload();
  const card = owner.locator("#order-1042");
  assert.match(await card.innerText(), /Order 1042/);
  assert.match(await card.innerText(), /Medjool dates 500g/);
  // The customer's name is text, not an element.
  assert.ok((await card.innerText()).includes(evilName));
  assert.equal(await card.locator("img").count(), 0);
  // Only the next status can be chosen.
  const enabled = await card.locator('button[name="to"]:enabled').allInnerTexts();
  assert.deepEqual(enabled, ["Payment received", "Cancel"]);
  assert.equal(await card.getByText("Receipt:").count(), 0);
  assert.deepEqual(await lookAt(owner, "orders"), []);

  // Cancel asks first; saying no changes nothing.
  await card.getByRole("button", { name: "Cancel" }).click();
  await eventually(async () => owner.dialogs.length === 1, 5000, "the cancel question");
  assert.equal(owner.dialogs[0], "confirm: Cancel order 1042? Its items go back in stock.");
  assert.equal(query(shop, "SELECT status FROM orders WHERE id=1042"), "awaiting_payment");
  owner.dialogs.length = 0;

  await submit(owner, () => card.getByRole("button", { name: "Payment received" }).click());
  assert.equal(await feedback(owner), "Order 1042 is now Payment received. Customer notified.");
  assert.deepEqual(await card.locator('button[name="to"]:enabled').allInnerTexts(), ["Packed", "Cancel"]);
  assert.match(await card.innerText(), /paid \d{4}-\d\d-\d\d/);

  // The receipt: shown in the browser as an image, and offered as a download.
  const view = card.getByRole("link", { name: "view" });
  const [shown] = await Promise.all([owner.context().waitForEvent("page"), view.click()]);
  await shown.waitForLoadState();
  const size = await shown.evaluate(() => {
    const img = document.querySelector("img");
    return img ? [img.naturalWidth, img.naturalHeight] : [0, 0];
  });
  assert.ok(size[0] > 100 && size[1] > 100, `receipt image ${size}`);
  await shown.screenshot({ path: path.join(shotsDir, "receipt-1042.png") });
  await shown.close();
  const [download] = await Promise.all([
    owner.waitForEvent("download"),
    card.getByRole("link", { name: "download" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "receipt-1042.png");
  assert.deepEqual(await lookAt(owner, "orders-paid"), []);

  // The customer got the paid message with the receipt as its image.
  await eventually(
    async () => (await customer.locator(".wc-msg.out img").count()) > 0,
    10000,
    "the receipt in the web chat",
  );
  const ok = await customer.locator(".wc-msg.out img").last().evaluate((i) => i.complete && i.naturalWidth > 0);
  assert.ok(ok, "the receipt image did not load in the web chat");

  // A reply holding a script end tag reaches the customer as text.
  const before = (await shopLines(customer)).length;
  const reply = card.locator('form[action="/orders/1042/reply"]');
  await reply.locator('[name="text"]').fill(evilText);
  await submit(owner, () => reply.getByRole("button", { name: "Send" }).click());
  assert.equal(await feedback(owner), "Reply sent.");
  // The paid message may still be arriving: wait for the reply itself.
  await eventually(async () => (await shopLines(customer)).at(-1) === evilText, 10000, "the reply in the web chat");
  assert.ok((await shopLines(customer)).length > before);

  // A reply of blanks sends nothing.
  await reply.locator('[name="text"]').fill("   ");
  await submit(owner, () => reply.getByRole("button", { name: "Send" }).click());
  assert.equal(await feedback(owner), "Nothing to send.");

  assert.deepEqual(owner.dialogs, []);
  assert.deepEqual(customer.dialogs, []);
  assert.deepEqual([...owner.errors, ...customer.errors], []);
});

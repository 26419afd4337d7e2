// The chat channels block of the settings page in Chromium against the real
// program: the owner connects a WhatsApp number through the client stand-in
// and sees its pairing code as an image, then connects a Telegram bot
// against the stand-in Bot API, which then answers a customer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  launch, newPage, submit, sampleShop, startShop, removeShop, lookAt, feedback, eventually, query, startTelegramStub,
  shotsDir,
} from "./harness.mjs";

let browser, shop, telegram;
before(async () => {
  telegram = await startTelegramStub(["123456:secret-token"]);
  shop = await sampleShop({ telegram_api: telegram.url });
  [browser] = await Promise.all([launch(), startShop(shop)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
  if (telegram) await telegram.stop();
});

const block = (page) => page.locator("#channels");
const setting = (key) => query(shop, `SELECT value FROM settings WHERE key='${key}'`);

test("a WhatsApp number shows its pairing code, and links when scanned", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/settings");
  assert.match(await block(page).innerText(), /Web chat \(test customers\)/);
  assert.deepEqual(await lookAt(page, "channels"), []);

  await submit(page, () => page.getByRole("button", { name: "Connect WhatsApp" }).click());
  assert.equal(await feedback(page), "Getting a pairing code. Open WhatsApp on the spare phone and get ready to scan.");
  assert.equal(setting("wa_accounts"), "shop1");
  assert.equal(new URL(page.url()).pathname, "/settings");

  // The code comes a moment later; the block refreshes itself while pairing
  // (each round asks for the image under a new query).
  const qr = page.locator('img[src^="/channels/whatsapp/shop1/qr.png"]');
  await eventually(async () => (await qr.count()) > 0 || (await page.reload(), false), 20000, "the pairing code");
  await qr.evaluate((i) => (i.complete ? null : new Promise((r) => (i.onload = i.onerror = r))));
  assert.deepEqual(await qr.evaluate((i) => [i.naturalWidth, i.naturalHeight]), [300, 300]);
  const png = await page.request.get(shop.url + "/channels/whatsapp/shop1/qr.png");
  assert.equal(png.headers()["content-type"], "image/png");
  assert.equal(png.headers()["cache-control"], "no-store");
  assert.equal(await block(page).getAttribute("data-refresh"), "5", "a pairing block does not refresh itself");
  await page.screenshot({ path: path.join(shotsDir, "channels-pairing-light-desktop.png"), fullPage: true });

  // "Scanning" with the stand-in: the code goes away once linked.
  fs.writeFileSync(path.join(shop.data, "wacli", "shop1", "scan"), "");
  await eventually(async () => (await page.reload(), (await qr.count()) === 0), 20000, "the number to link");
  const row = block(page).locator(".row", { hasText: "WhatsApp number shop1" });
  assert.equal(await row.count(), 1);
  assert.ok(await row.getByRole("button", { name: "Link again" }).isVisible());

  // Removing the number forgets it.
  await submit(page, () => row.getByRole("button", { name: "Remove" }).click());
  assert.equal(await feedback(page), "Removed. To unlink it on the phone too: WhatsApp > Settings > Linked devices.");
  assert.equal(setting("wa_accounts"), "");
  assert.equal(await block(page).locator(".row", { hasText: "WhatsApp number shop1" }).count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

test("what the owner types stays while a number pairs, and the block follows the pairing", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/settings");
  await page.locator('#wa-connect input[name="account"]').evaluate((i) => (i.value = "shop7"));
  await submit(page, () => page.getByRole("button", { name: "Connect WhatsApp" }).click());
  assert.equal(setting("wa_accounts"), "shop7");
  // The owner types an address while the code is on its way; the page is
  // marked, so a reload would show.
  const typed = "12 Market Road, Hilltown";
  await page.locator("#address").fill(typed);
  await page.evaluate(() => (window.notReloaded = true));
  const typedAt = Date.now();

  // The code shows without a reload, and the address stays through two
  // more rounds of the 5-second refresh.
  const qr = page.locator('img[src^="/channels/whatsapp/shop7/qr.png"]');
  await eventually(async () => (await qr.count()) > 0, 30000, "the pairing code");
  await eventually(async () => (await qr.evaluate((i) => i.complete && i.naturalWidth)) === 300, 10000, "the code's image");
  await page.waitForTimeout(Math.max(0, 11000 - (Date.now() - typedAt)));
  assert.equal(await page.locator("#address").inputValue(), typed);
  assert.equal(await page.evaluate(() => window.notReloaded), true, "the page reloaded");

  // Scanned: the block shows the linked number by itself and stops refreshing.
  fs.writeFileSync(path.join(shop.data, "wacli", "shop7", "scan"), "");
  await eventually(async () => (await qr.count()) === 0, 30000, "the number to link");
  await eventually(async () => (await block(page).getAttribute("data-refresh")) === null, 15000, "the refresh to stop");
  const row = block(page).locator(".row", { hasText: "WhatsApp number shop7" });
  assert.ok(await row.getByRole("button", { name: "Link again" }).isVisible());
  assert.equal(await page.locator("#address").inputValue(), typed);
  assert.equal(await page.evaluate(() => window.notReloaded), true, "the page reloaded");

  // What was typed is saved with the form.
  await submit(page, () => page.locator("#settings-form").getByRole("button", { name: "Save", exact: true }).click());
  assert.equal(await feedback(page), "Saved.");
  assert.equal(setting("address"), typed);
  await submit(page, () => block(page).locator(".row", { hasText: "WhatsApp number shop7" }).getByRole("button", { name: "Remove" }).click());
  assert.equal(setting("wa_accounts"), "");
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

test("a Telegram token connects the bot; a malformed one is refused", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/settings");
  const form = page.locator('form[action^="/channels/telegram"]');
  const token = form.locator('input[name="token"]');

  await token.fill("123456 secret");
  await submit(page, () => form.getByRole("button", { name: "Connect Telegram" }).click());
  assert.equal(await feedback(page), "That does not look like a bot token (it looks like 123456:ABC...).");
  assert.equal(setting("telegram_token"), "");

  await form.locator('input[name="token"]').fill("123456:secret-token");
  await submit(page, () => form.getByRole("button", { name: "Connect Telegram" }).click());
  assert.equal(await feedback(page), "Telegram saved.");
  assert.equal(setting("telegram_token"), "123456:secret-token");
  // The page shows the token masked, never whole.
  assert.match(await form.innerText(), /Connected bot token: 123456:\*\*\*\*/);
  assert.ok(!(await page.content()).includes("secret-token"), "the token is on the page");
  await eventually(async () => (await page.reload(), (await block(page).getByText("Telegram bot").count()) > 0), 10000, "the Telegram row");
  assert.deepEqual(await lookAt(page, "channels-telegram"), []);

  // The bot is really connected: a customer's message gets an answer.
  const put = await fetch(telegram.url + "/_stub/updates", { method: "POST", body: JSON.stringify({ text: "hello" }) });
  assert.equal(put.status, 200, await put.text());
  await eventually(async () => {
    const sent = await (await fetch(telegram.url + "/_stub/sent?timeout=1")).json();
    return JSON.stringify(sent).includes("Hill Honey");
  }, 15000, "the bot's answer on Telegram");

  // Remove with an empty token field clears it.
  await submit(page, () => page.locator('form[action^="/channels/telegram"]').getByRole("button", { name: "Remove" }).click());
  assert.equal(await feedback(page), "Telegram saved.");
  assert.equal(setting("telegram_token"), "");
  assert.equal(await page.getByText("Connected bot token:").count(), 0);
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

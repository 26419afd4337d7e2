// The Settings page in Chromium against the real program: the owner sets a
// UPI id, adds a payment QR image as a second way to pay, is refused a
// payment link that is not http(s), and removes the UPI line again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { launch, newPage, submit, sampleShop, startShop, removeShop, lookAt, feedback, query } from "./harness.mjs";

let browser, shop;
before(async () => {
  shop = await sampleShop({ currency: "INR" });
  [browser] = await Promise.all([launch(), startShop(shop)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
});

const setting = (key) => query(shop, `SELECT value FROM settings WHERE key='${key}'`);
const method = (page, key) => page.locator(`input[name="pay_method"][value="${key}"]`);
const payLines = (page) => page.locator("#payment .payline");

// Presses the page's visible Save button and waits for the answer.
async function save(page) {
  await submit(page, () => page.locator("#settings-form").getByRole("button", { name: "Save", exact: true }).click());
  return feedback(page);
}

test("the owner sets a UPI id and a payment QR, and removes the UPI line", async () => {
  const page = await newPage(browser);
  await page.goto(shop.url + "/settings");
  assert.equal(await page.locator("h1").innerText(), "Settings");
  // A rupee shop with no way to pay yet starts at UPI, its fields shown.
  assert.ok(await method(page, "upi").isChecked());
  assert.equal(await payLines(page).count(), 0);
  assert.ok(await page.getByLabel("UPI ID", { exact: true }).isVisible());
  assert.ok(!(await page.getByLabel("Payment link", { exact: true }).isVisible()));
  assert.deepEqual(await lookAt(page, "settings-empty"), []);

  await page.getByLabel("UPI ID", { exact: true }).fill("  hillhoney@okbank ");
  assert.equal(await save(page), "Saved.");
  assert.equal(setting("upi_id"), "hillhoney@okbank");
  assert.equal(await payLines(page).count(), 1);
  assert.match(await payLines(page).first().innerText(), /UPI\s+hillhoney@okbank/);

  // A second way to pay: the QR image, offered by the "add another" link.
  await page.getByRole("link", { name: "+ Add another way to pay" }).click();
  assert.equal(new URL(page.url()).searchParams.get("pay"), "qr");
  assert.ok(await method(page, "qr").isChecked());
  const qrField = page.getByLabel("QR image (.png or .jpg)");
  assert.ok(await qrField.isVisible());
  assert.ok(!(await page.getByLabel("UPI ID", { exact: true }).isVisible()));
  await qrField.setInputFiles(path.join(shop.kit, "payment-qr-demo.png"));
  assert.equal(await save(page), "Saved.");
  const stored = path.join(shop.data, "uploads", "payment-qr.png");
  assert.equal(setting("qr_path"), stored);
  assert.deepEqual(fs.readFileSync(stored), fs.readFileSync(path.join(shop.kit, "payment-qr-demo.png")));
  assert.equal(setting("upi_id"), "hillhoney@okbank", "saving the QR touched the UPI id");
  const lines = await payLines(page).allInnerTexts();
  assert.equal(lines.length, 2, lines.join(" | "));
  assert.match(lines[0], /^UPI\s+hillhoney@okbank\s+Edit/);
  assert.match(lines[1], /^QR code image\s+image uploaded\s+Edit/);

  // The current QR shows as an image when its method is picked.
  await method(page, "qr").check();
  const img = page.locator('#payment img[src="/payment-qr"]');
  await img.waitFor();
  assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0), "the payment QR did not load");
  assert.ok((await img.boundingBox()).width <= 140);
  assert.deepEqual(await lookAt(page, "settings-paid"), []);

  // A link that is not http(s) is refused and stores nothing.
  await method(page, "link").check();
  await page.getByLabel("Payment link", { exact: true }).fill("ftp://files.example/pay");
  assert.equal(await save(page), "the payment link must start with https://");
  assert.equal(setting("pay_link"), "");

  // Remove the UPI line: the UPI settings empty, the QR stays.
  await submit(page, () => payLines(page).filter({ hasText: "UPI" }).getByRole("button", { name: "Remove" }).click());
  assert.equal(await feedback(page), "Saved.");
  assert.equal(setting("upi_id"), "");
  assert.equal(setting("qr_path"), stored);
  assert.equal(await payLines(page).count(), 1);
  assert.match(await payLines(page).first().innerText(), /QR code image/);

  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
});

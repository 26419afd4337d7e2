// The console's frame, its Users page and the customer's web chat, in
// Chromium against the real program: the owner adds a test customer with a
// hostile name, the customer logs in and writes a message holding a script
// end tag, the owner blocks and unblocks them and deletes the test customer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launch, newPage, submit, newShop, startShop, removeShop, lookAt, feedback, eventually, query, evilName, evilText,
} from "./harness.mjs";

let browser, shop;
before(async () => {
  shop = await newShop();
  [browser] = await Promise.all([launch(), startShop(shop)]);
});
after(async () => {
  if (browser) await browser.close();
  if (shop) await removeShop(shop);
});

test("the home page of a shop not set up leads to the setup wizard", async () => {
  const page = await newPage(browser);
  const r = await page.goto(shop.url + "/");
  assert.equal(new URL(page.url()).pathname, "/setup/1");
  // The redirect itself came from the frame.
  assert.equal(r.request().redirectedFrom()?.url(), shop.url + "/");
  await page.context().close();
});

test("owner and customer: test customer, web chat, block, unblock, delete", async () => {
  const owner = await newPage(browser);
  await owner.goto(shop.url + "/users");
  assert.equal(await owner.locator("h1").innerText(), "Users");
  assert.match(await owner.locator(".card").first().innerText(), /No test customers yet\./);
  assert.deepEqual(await lookAt(owner, "users-empty"), []);

  // Add a test customer whose display name is mark-up.
  const add = owner.locator('form[action="/users/web"]');
  await add.locator('[name="username"]').fill("ann");
  await add.locator('[name="password"]').fill("pw-ann-1");
  await add.locator('[name="display_name"]').fill(evilName);
  await submit(owner, () => add.locator('button[type="submit"]').click());
  assert.equal(await feedback(owner), "Test customer added. They log in at /webchat on this computer.");
  const row = owner.locator(".card .row", { hasText: "ann" });
  assert.equal(await row.locator("span").innerText(), evilName);
  assert.equal(await owner.locator("main img").count(), 0, "the name became an element");

  // The customer logs in to the web chat: a wrong password first.
  const customer = await newPage(browser);
  await customer.goto(shop.url + "/webchat");
  assert.deepEqual(await lookAt(customer, "webchat-login"), []);
  await customer.fill("#username", "ann");
  await customer.fill("#password", "wrong");
  await customer.click('#login button[type="submit"]');
  await eventually(async () => (await customer.locator("#loginerr").innerText()).trim(), 5000, "login error");
  await customer.fill("#password", "pw-ann-1");
  await Promise.all([customer.waitForSelector("#msgs"), customer.click('#login button[type="submit"]')]);
  assert.equal(await customer.locator(".wc-head span").innerText().then((t) => t.startsWith(`Web chat as ${evilName} (ann)`)), true);

  // A message holding a script end tag shows as the text typed, and the shop answers.
  await customer.fill("#text", evilText);
  await customer.click('#sendform button[type="submit"]');
  const mine = customer.locator(".wc-msg.in > div");
  await eventually(async () => (await mine.count()) > 0, 10000, "the sent message");
  assert.equal(await mine.first().innerText(), evilText);
  await eventually(async () => (await customer.locator(".wc-msg.out").count()) > 0, 15000, "the shop's answer");
  assert.equal(await customer.locator("#err").innerText(), "");
  assert.deepEqual(await lookAt(customer, "webchat-chat"), []);
  // The stored text is exactly what was typed.
  assert.equal(query(shop, "SELECT text FROM web_messages WHERE direction='in' ORDER BY id LIMIT 1"), evilText);

  // The customer shows on the Users page by their name; block them.
  await owner.goto(shop.url + "/users");
  const cust = owner.locator("table tr", { hasText: "web:ann" });
  await eventually(async () => (await cust.count()) === 1, 5000, "the customer row");
  assert.equal(await cust.locator("td").nth(1).innerText(), evilName);
  await submit(owner, () => cust.getByRole("button", { name: "Block" }).click());
  assert.equal(await feedback(owner), "Blocked: the shop will not reply to them on any channel.");
  assert.equal(await owner.locator("table tr", { hasText: "web:ann" }).locator(".pill.bad").innerText(), "blocked");
  assert.deepEqual(await lookAt(owner, "users"), []);

  // A blocked customer's message gets no answer.
  const answers = await customer.locator(".wc-msg.out").count();
  await customer.fill("#text", "hello again");
  await customer.click('#sendform button[type="submit"]');
  await eventually(async () => (await customer.locator(".wc-msg.in").count()) === 2, 10000, "the second message");
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(await customer.locator(".wc-msg.out").count(), answers, "a blocked customer was answered");

  await submit(owner, () => owner.locator("table tr", { hasText: "web:ann" }).getByRole("button", { name: "Unblock" }).click());
  assert.equal(await feedback(owner), "Unblocked.");
  assert.equal(await owner.locator("table tr", { hasText: "web:ann" }).locator(".pill.bad").count(), 0);

  // Deleting the test customer ends their web chat log-in.
  await submit(owner, () => owner.locator(".card .row", { hasText: "ann" }).getByRole("button", { name: "Delete" }).click());
  assert.equal(await feedback(owner), "Test customer deleted.");
  assert.match(await owner.locator(".card").first().innerText(), /No test customers yet\./);
  // The page's own poll may find the session gone first and go to the
  // log-in form itself, which aborts this reload; either way the form shows.
  await customer.reload().catch((e) => {
    if (!/ERR_ABORTED|frame was detached/.test(String(e))) throw e;
  });
  await eventually(async () => (await customer.locator("#login").count()) === 1, 5000, "the log-in form");

  assert.deepEqual(owner.dialogs, []);
  assert.deepEqual(customer.dialogs, []);
  assert.deepEqual([...owner.errors, ...customer.errors], []);
});

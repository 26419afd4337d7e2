// The Chats page in Chromium against the real program: a web chat customer
// asks for a person, the owner answers the hand-off and closes it, the
// answer shows in the customer's web chat; a second hand-off is closed
// without an answer. Customer texts with mark-up show as text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launch, newPage, submit, sampleShop, startShop, removeShop, lookAt, feedback, eventually, query, webchatLogin, say,
  shopLines, evilText,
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

const waiting = (page) => page.locator('form[action^="/handoffs/"]');

test("the owner answers a hand-off, and closes another without answering", async () => {
  const owner = await newPage(browser);
  await owner.goto(shop.url + "/chats");
  assert.equal(await owner.locator("h1").innerText(), "Chats");
  assert.equal(await waiting(owner).count(), 0);
  assert.match(await owner.locator("main").innerText(), /Nothing waiting\./);
  assert.deepEqual(await lookAt(owner, "chats-empty"), []);

  const customer = await newPage(browser);
  await webchatLogin(customer, shop, "ann", "pw-ann-1");
  assert.deepEqual(await say(customer, "can I talk to a real person"), ["The shop will reply to you here shortly."]);
  await say(customer, "I need the manager " + evilText);

  await owner.reload();
  assert.equal(await waiting(owner).count(), 2);
  // Newest first: the message with mark-up, shown as typed.
  const newest = waiting(owner).first();
  assert.equal(await newest.locator("b").first().innerText(), "web:ann");
  assert.ok((await newest.innerText()).includes("I need the manager " + evilText));
  assert.match(await newest.innerText(), /asked for a person/);
  // The log holds both directions, the customer's text as typed.
  const log = owner.locator("table tr", { hasText: evilText });
  assert.ok((await log.count()) >= 1, "the message is not in the log");
  assert.deepEqual(await lookAt(owner, "chats"), []);

  // Answer the older one and close it.
  const older = waiting(owner).nth(1);
  assert.ok((await older.innerText()).includes("can I talk to a real person"));
  const before = (await shopLines(customer)).length;
  await older.locator('input[name="text"]').fill("Hello Ann, this is the owner. We open at 9.");
  await submit(owner, () => older.getByRole("button", { name: "Send and close" }).click());
  assert.equal(await feedback(owner), "Reply sent.");
  assert.equal(await waiting(owner).count(), 1);
  const answer = "Hello Ann, this is the owner. We open at 9.";
  await eventually(async () => (await shopLines(customer)).at(-1) === answer, 10000, "the answer in the web chat");
  assert.ok((await shopLines(customer)).length > before);
  assert.equal(
    query(shop, "SELECT tool FROM chat_log WHERE direction='out' ORDER BY id DESC LIMIT 1"),
    "owner",
  );

  // Close the other one without an answer: nothing goes to the customer.
  const sent = (await shopLines(customer)).length;
  await waiting(owner).first().locator('input[name="text"]').fill("this is not sent");
  await submit(owner, () => waiting(owner).first().getByRole("button", { name: "Close", exact: true }).click());
  assert.equal(await feedback(owner), "Marked done.");
  assert.equal(await waiting(owner).count(), 0);
  assert.match(await owner.locator("main").innerText(), /Nothing waiting\./);
  assert.equal(query(shop, "SELECT count(*) FROM handoffs WHERE resolved=0"), "0");
  await new Promise((r) => setTimeout(r, 1600));
  assert.equal((await shopLines(customer)).length, sent, "closing without an answer sent something");
  assert.deepEqual(await lookAt(owner, "chats-done"), []);

  assert.deepEqual(owner.dialogs, []);
  assert.deepEqual(customer.dialogs, []);
  assert.deepEqual([...owner.errors, ...customer.errors], []);
});

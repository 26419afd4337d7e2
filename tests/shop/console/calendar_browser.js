// Drives the week calendar in Chromium: removes a start, cancels a booking
// after its confirmation, books from a free start's link, and checks that
// the page scrolls no wider than a 375 px phone. Prints one JSON object.
// Usage: node calendar_browser.js <base URL>
const { chromium } = require("playwright-core");

(async () => {
  const base = process.argv[2];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const out = {};
  const msg = async () => ((await page.textContent(".msg")) || "").trim();
  await page.goto(base + "/calendar?week=2026-11-16&day=2026-11-20");

  await Promise.all([page.waitForNavigation(), page.click('button[form="cal-rm"][value="2026-11-20 10:00"]')]);
  out.removed = await msg();
  out.url = page.url();
  out.restoreShown = await page.isVisible('button[form="cal-restore"][value="2026-11-20 10:00"]');

  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await Promise.all([page.waitForNavigation(), page.click('button[form="cal-cancel"]')]);
  out.cancelled = await msg();
  out.dialogs = dialogs;

  await page.click('a[href*="at=2026-11-20%2011%3a00"]');
  await page.waitForLoadState();
  out.prefilled = await page.inputValue("#book-at");
  await page.fill("#book-name", "Walk In");
  await Promise.all([page.waitForNavigation(), page.click("#book-submit")]);
  out.booked = await msg();

  await page.setViewportSize({ width: 375, height: 800 });
  await page.goto(base + "/calendar?week=2026-11-16&day=2026-11-20");
  out.phone = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    width: document.documentElement.clientWidth,
    columnsShown: [...document.querySelectorAll(".calgrid .bg")].filter((e) => getComputedStyle(e).display !== "none").length,
    tabs: getComputedStyle(document.querySelector(".daytabs")).display,
  }));
  console.log(JSON.stringify(out));
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

// Drives the hours form in Chromium: changes it in simple and advanced
// mode, reads the page script's preview, saves the form and prints what
// the page showed beside what the server stored, as one JSON object.
// Usage: node hours_browser.js <base URL>
const { chromium } = require("playwright-core");

(async () => {
  const base = process.argv[2];
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const page = await browser.newPage();
  const out = {};
  const preview = () => page.textContent("#hours-preview");
  const save = async () => {
    await Promise.all([page.waitForNavigation(), page.click("#save")]);
    return (await page.textContent("#stored")).trim();
  };
  const pick = (name, value) =>
    page.evaluate(([n, v]) => {
      const el = document.querySelector(`input[name="${n}"][value="${v}"]`);
      el.checked = true;
      el.dispatchEvent(new Event("change", { bubbles: true }));
    }, [name, value]);

  // Simple mode as delivered.
  await page.goto(base + "/page");
  out.simpleDelivered = { preview: await preview(), server: (await page.textContent("#server")).trim() };
  out.simpleHidden = await page.isHidden("#hours-simple");
  await page.selectOption("#opens", "10:00");
  await page.selectOption("#closes", "19:30");
  // The owner clicks the visible chips and switches.
  await page.click('label.chip:has(input[value="Sat"]) span');
  await page.click('label.chip:has(input[value="Sun"]) span');
  await pick("min_notice", "120");
  out.simpleChanged = { preview: await preview() };
  out.simpleChanged.stored = await save();

  // Advanced mode opened from simple: the week takes the simple values.
  await page.goto(base + "/page");
  await page.click("#hours-advanced summary");
  // The details element's toggle event comes as a task of its own, after the click.
  out.simpleDisabledInAdvanced = await page
    .waitForFunction(() => document.querySelector("#opens").disabled, null, { timeout: 5000 })
    .then(() => true, () => false);
  out.afterOpen = await preview();
  await page.click('.dayrow[data-day="Mon"] .add-range');
  await page.selectOption('.dayrow[data-day="Tue"] select[name="to_Tue"]', "12:00");
  await page.click('.dayrow[data-day="Sun"] .rm-range');
  await page.click("#add-override");
  await page.fill('.ovrows .ovrow:last-child input[type="date"]', "2026-12-25");
  await page.dispatchEvent('.ovrows .ovrow:last-child input[type="date"]', "change");
  await pick("buffer_minutes", "10");
  await pick("slot_minutes", "45");
  out.advancedChanged = { preview: await preview() };
  out.advancedChanged.stored = await save();

  // Delivered in advanced mode: the preview matches, copying a day to the
  // week is reflected, and saving unchanged stores the same hours.
  await page.goto(base + "/page");
  out.advancedDelivered = { preview: await preview(), server: (await page.textContent("#server")).trim() };
  out.advancedOpen = await page.getAttribute("#hours-advanced", "open");
  out.unchanged = { before: (await page.textContent("#availability")).trim() };
  out.unchanged.stored = await save();
  out.unchanged.after = (await page.textContent("#availability")).trim();
  await page.goto(base + "/page");
  await page.click('.dayrow[data-day="Mon"] button.copy');
  out.copyLabel = await page.textContent('.dayrow[data-day="Mon"] button.copy');
  out.copied = { preview: await preview() };
  out.copied.stored = await save();
  // Every day off.
  await page.goto(base + "/page");
  for (const d of ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]) {
    await page.click(`.dayrow[data-day="${d}"] .switch span`);
  }
  out.allOff = await preview();
  // A phone-wide page with the advanced block open scrolls no wider.
  await page.setViewportSize({ width: 375, height: 800 });
  await page.goto(base + "/page");
  out.phone = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    width: document.documentElement.clientWidth,
  }));
  console.log(JSON.stringify(out));
  await browser.close();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

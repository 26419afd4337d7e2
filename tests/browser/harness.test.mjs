// The page checks themselves: each must find the fault it is there for, and
// stay quiet on a page without it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage, inPage } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(async () => browser && (await browser.close()));

const cases = [
  { name: "grey on white", html: `<p style="color:#999">faint words</p>`, low: ["faint words"] },
  { name: "black on white", html: `<p style="color:#000">plain words</p>`, low: [] },
  // The ratio of #767676 on white is 4.54:1, of #777777 4.48:1.
  { name: "just above the line", html: `<p style="color:#767676">passes</p>`, low: [] },
  { name: "just under the line", html: `<p style="color:#777777">fails</p>`, low: ["fails"] },
  {
    name: "background of an ancestor",
    html: `<div style="background:#2f6f5e"><span style="color:#1d1c1a">dark on green</span> <b style="color:#fff">white on green</b></div>`,
    low: ["dark on green"],
  },
  {
    name: "half transparent text",
    html: `<p style="color:rgba(0,0,0,.3)">see-through</p>`,
    low: ["see-through"],
  },
  {
    name: "faded by an ancestor's opacity",
    html: `<div style="opacity:.25"><p style="color:#000">faded</p></div>`,
    low: ["faded"],
  },
  {
    name: "a field's value",
    html: `<input value="typed" style="color:#ccc;background:#fff">`,
    low: ["typed"],
  },
  {
    name: "disabled controls are exempt",
    html: `<button disabled style="color:#ccc;background:#eee">off</button>`,
    low: [],
  },
  {
    name: "hidden text is not read",
    html: `<p style="color:#eee;display:none">gone</p><p style="color:#eee;visibility:hidden">away</p>`,
    low: [],
  },
];

test("the contrast check finds text under 4.5:1 and only that", async () => {
  const page = await newPage(browser);
  for (const c of cases) {
    await page.setContent(`<body style="margin:0;background:#fff">${c.html}</body>`);
    const found = await page.evaluate(inPage.lowContrastInPage, 4.5);
    assert.equal(found.length, c.low.length, `${c.name}: ${found.join("; ")}`);
    c.low.forEach((t, i) => assert.match(found[i], new RegExp(`"${t}"`), c.name));
  }
  await page.context().close();
});

test("the canvas is dark only for a page that allows the dark scheme", async () => {
  const page = await newPage(browser);
  await page.emulateMedia({ colorScheme: "dark" });
  const body = `<body style="margin:0"><p style="color:#222">dark text</p><p style="color:#eee">light text</p></body>`;
  await page.setContent(`<meta name="color-scheme" content="light dark">${body}`);
  let found = await page.evaluate(inPage.lowContrastInPage, 4.5);
  assert.equal(found.length, 1, found.join("; "));
  assert.match(found[0], /dark text/);
  await page.setContent(body);
  found = await page.evaluate(inPage.lowContrastInPage, 4.5);
  assert.equal(found.length, 1, found.join("; "));
  assert.match(found[0], /light text/);
  await page.context().close();
});

test("sideways scrolling at a phone width is measured", async () => {
  const page = await newPage(browser, { viewport: { width: 375, height: 700 } });
  await page.setContent(`<body style="margin:0"><div style="width:500px">wide</div></body>`);
  assert.equal(await page.evaluate(inPage.sidewaysInPage), 125);
  await page.setContent(`<body style="margin:0"><div style="max-width:100%">fits</div></body>`);
  assert.equal(await page.evaluate(inPage.sidewaysInPage), 0);
  await page.context().close();
});

test("fields out of sight at a phone width are found", async () => {
  const page = await newPage(browser, { viewport: { width: 375, height: 700 } });
  const cases = [
    {
      name: "a table in a box that scrolls sideways",
      html: `<div id="t" style="overflow-x:auto"><table style="width:600px"><tr><td>name</td><td><button>Save</button></td></tr></table></div>`,
      hidden: ["td name", "td Save", "button Save"],
    },
    {
      name: "a button past the window",
      html: `<div id="t"><button style="position:relative;left:360px">Far</button> <input name="near"></div>`,
      hidden: ["button Far"],
    },
    { name: "a row that fits", html: `<div id="t"><input name="price" style="width:80px"> <button>Save</button></div>`, hidden: [] },
    { name: "hidden fields do not count", html: `<div id="t"><input type="hidden" name="h"><button style="display:none">x</button></div>`, hidden: [] },
  ];
  for (const c of cases) {
    await page.setContent(`<body style="margin:0">${c.html}</body>`);
    const found = await page.evaluate(inPage.hiddenControlsInPage, "#t");
    assert.deepEqual(found.map((f) => f.slice(0, f.indexOf(":"))), c.hidden, `${c.name}: ${found.join("; ")}`);
  }
  await page.context().close();
});

test("a script dialog is recorded", async () => {
  const page = await newPage(browser);
  await page.setContent(`<body><img src=x onerror="alert(1)"></body>`);
  await page.waitForFunction(() => document.images[0].complete);
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(page.dialogs, ["alert: 1"]);
  await page.context().close();
});

// Shared pieces of the browser tests: the real `vendara serve` on a free
// port with a data folder of its own, one Chromium per test file (Debian's
// /usr/bin/chromium driven by playwright-core from tests/peers), and the
// checks every page gets: pictures in both colour schemes and at a phone
// width, no sideways scrolling at 375 px, readable text contrast, and no
// script dialog from customer texts.
//
// A test file imports this module first: without Chromium it prints why and
// exits with 77, which ctest reports as skipped.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, "../..");
export const buildDir = process.env.VENDARA_BUILD_DIR || path.join(sourceDir, "build");
export const chromiumPath = process.env.VENDARA_CHROMIUM || "/usr/bin/chromium";
export const shotsDir = path.join(buildDir, "browser-shots");

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: no Chromium at ${chromiumPath} (Debian package "chromium", listed in scripts/test-packages.txt; ./test.sh installs it)`);
  process.exit(77);
}

const peers = createRequire(path.join(sourceDir, "tests/peers/package.json"));
let chromium;
try {
  ({ chromium } = peers("playwright-core"));
} catch (e) {
  throw new Error(`playwright-core is not installed in tests/peers (scripts/install-npm.sh installs it): ${e.message}`);
}

// The hostile names and texts every escaping check uses.
export const evilName = "<img src=x onerror=alert(1)>";
export const evilText = "</script><script>alert(2)</script> done";

// A port the system just gave a listener on 127.0.0.1, free again now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs `vendara <args>` to its end in `cwd` with the test environment;
// throws with its output when it fails.
export function vendaraCli(shop, args) {
  const r = spawnSync(path.join(buildDir, "vendara"), args, { cwd: shop.dir, env: shop.env, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`vendara ${args.join(" ")}: exit ${r.status}\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

// Stores settings straight into the database while the shop is stopped,
// the way the README tells an owner to.
export function setSettings(shop, kv) {
  const sql = Object.entries(kv)
    .map(([k, v]) => `INSERT OR REPLACE INTO settings(key, value) VALUES ('${k}', '${String(v).replaceAll("'", "''")}');`)
    .join("\n");
  const r = spawnSync("sqlite3", [shop.db], { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
}

// One SQL query against the shop's database (read-only use while it runs).
export function query(shop, sql) {
  const r = spawnSync("sqlite3", ["-readonly", shop.db, sql], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

// A shop in a fresh folder: `shop.db` is its database, its data folder the
// database's folder. `prepare(shop)` may fill it before the program starts.
export async function newShop(prepare) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vendara_browser_"));
  const data = path.join(dir, "shop");
  fs.mkdirSync(data);
  const shop = {
    dir,
    data,
    db: path.join(data, "vendara.db"),
    env: {
      PATH: process.env.PATH,
      VENDARA_BIN_DIR: path.join(dir, "bin"),
      XDG_CONFIG_HOME: path.join(dir, "cfg"),
      HOME: dir,
      VENDARA_MODELS: "",
    },
    proc: null,
    port: 0,
    url: "",
    log: "",
  };
  if (prepare) await prepare(shop);
  return shop;
}

// Starts `vendara serve` for the shop and waits until its console answers.
export async function startShop(shop) {
  shop.port = await freePort();
  shop.url = `http://127.0.0.1:${shop.port}`;
  shop.log = "";
  const p = spawn(path.join(buildDir, "vendara"), ["serve", "--addr", `127.0.0.1:${shop.port}`, "--db", shop.db], {
    cwd: shop.dir,
    env: shop.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  shop.proc = p;
  const ended = new Promise((resolve) => p.once("exit", (code, sig) => resolve(`exited (${code ?? sig})`)));
  shop.ended = ended;
  p.stdout.on("data", (d) => (shop.log += d));
  p.stderr.on("data", (d) => (shop.log += d));
  const healthy = (async () => {
    for (;;) {
      try {
        const r = await fetch(shop.url + "/health");
        if (r.ok && (await r.text()) === "vendara") return "up";
      } catch {}
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const limit = new Promise((resolve) => setTimeout(() => resolve("no answer after 30 s"), 30000).unref());
  const how = await Promise.race([healthy, ended, limit]);
  if (how !== "up") throw new Error(`vendara serve ${how}:\n${shop.log}`);
}

// Stops the program (SIGTERM, as the owner would, so it stops its own
// children), killing it only when it has not ended after 5 s.
export async function stopShop(shop) {
  if (!shop.proc || shop.proc.exitCode !== null || shop.proc.signalCode !== null) return;
  shop.proc.kill("SIGTERM");
  const t = setTimeout(() => shop.proc.kill("SIGKILL"), 5000);
  await shop.ended;
  clearTimeout(t);
}

// Removes the shop's folder after the program is stopped.
export async function removeShop(shop) {
  await stopShop(shop);
  fs.rmSync(shop.dir, { recursive: true, force: true });
}

// One Chromium for the test file; the sandbox is off only when running as
// root, where Chromium refuses to start with it.
export async function launch() {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  return chromium.launch({ executablePath: chromiumPath, args, headless: true });
}

// A fresh page whose script dialogs are recorded in `page.dialogs` (and
// dismissed): no customer text may ever open one.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...options });
  const page = await context.newPage();
  page.dialogs = [];
  page.on("dialog", async (d) => {
    page.dialogs.push(`${d.type()}: ${d.message()}`);
    if (page.acceptDialogs && d.type() === "confirm") await d.accept();
    else await d.dismiss();
  });
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  return page;
}

// The feedback line of a console page (the frame's "msg" box).
export async function feedback(page) {
  const m = page.locator("main .msg");
  return (await m.count()) ? (await m.innerText()).trim() : "";
}

// Runs in the page: every visible piece of text whose colour is under
// `min`:1 against its effective background. The background is found by
// laying the backgrounds of the element and its ancestors over each other;
// an element over an image or gradient is left out (its background is not
// a colour). Disabled controls are left out, as WCAG leaves them out.
function lowContrastInPage(min) {
  const parse = (s) => {
    const m = /rgba?\(([^)]+)\)/.exec(s);
    if (!m) return null;
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const over = (top, bottom) => {
    const a = top.a + bottom.a * (1 - top.a);
    if (a === 0) return { r: 0, g: 0, b: 0, a: 0 };
    const mix = (t, b) => (t * top.a + b * bottom.a * (1 - top.a)) / a;
    return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a };
  };
  const lum = (c) => {
    const ch = (v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  // The canvas is dark only when the page allows a dark scheme and the
  // viewer prefers it.
  const dark =
    matchMedia("(prefers-color-scheme: dark)").matches &&
    /dark/.test(
      getComputedStyle(document.documentElement).colorScheme +
        (document.querySelector('meta[name="color-scheme"]')?.content || ""),
    );
  const canvas = dark ? { r: 18, g: 18, b: 18, a: 1 } : { r: 255, g: 255, b: 255, a: 1 };
  const background = (el) => {
    const layers = [];
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      opacity *= Number(cs.opacity);
      if (cs.backgroundImage !== "none") return null;
      const c = parse(cs.backgroundColor);
      if (c && c.a > 0) {
        layers.push(c);
        if (c.a >= 1) break;
      }
    }
    let bg = canvas;
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return { bg, opacity };
  };
  const name = (el) => {
    let s = el.tagName.toLowerCase();
    if (el.id) s += "#" + el.id;
    if (el.classList.length) s += "." + [...el.classList].join(".");
    const p = el.parentElement;
    return p && p !== document.body ? name(p) + " > " + s : s;
  };
  const out = [];
  for (const el of document.body.querySelectorAll("*")) {
    if (["SCRIPT", "STYLE", "OPTION", "NOSCRIPT"].includes(el.tagName)) continue;
    const field = ["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName);
    let text = "";
    if (field) {
      if (["hidden", "radio", "checkbox", "file", "submit", "button"].includes(el.type)) continue;
      text = el.tagName === "SELECT" ? el.selectedOptions[0]?.text || "" : el.value;
    } else {
      for (const n of el.childNodes) if (n.nodeType === Node.TEXT_NODE) text += n.textContent;
    }
    text = text.trim();
    if (!text) continue;
    if (el.disabled || el.closest("[disabled]")) continue;
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || cs.visibility !== "visible") continue;
    const found = background(el);
    if (!found) continue;
    let fg = parse(cs.color);
    if (!fg) continue;
    fg = { ...fg, a: fg.a * found.opacity };
    const shown = over(fg, found.bg);
    const l1 = lum(shown), l2 = lum(found.bg);
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    if (ratio < min) {
      out.push(`${name(el)} "${text.slice(0, 40)}": ${ratio.toFixed(2)}:1 (${cs.color} on rgb(${[found.bg.r, found.bg.g, found.bg.b].map(Math.round).join(", ")}))`);
    }
  }
  return out;
}

// Runs in the page: how far the page scrolls sideways (0 when it fits).
function sidewaysInPage() {
  const d = document.documentElement;
  return Math.max(d.scrollWidth, document.body.scrollWidth) - d.clientWidth;
}

// Runs in the page: every cell, field and button under `selector` that does
// not show whole: cut off by the window, or inside a box that scrolls
// sideways (a phone gives no cue that there is more to the right).
function hiddenControlsInPage(selector) {
  const width = document.documentElement.clientWidth;
  const what = ["td", "input", "button", "select", "textarea"].map((t) => `${selector} ${t}`).join(", ");
  const out = [];
  for (const el of document.querySelectorAll(what)) {
    if (el.type === "hidden") continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;  // not shown at all
    const name = `${el.tagName.toLowerCase()} ${el.name || el.getAttribute("aria-label") || el.textContent.trim().slice(0, 30)}`;
    if (r.left < -0.5 || r.right > width + 0.5) {
      out.push(`${name}: at ${Math.round(r.left)}..${Math.round(r.right)} px of ${width}`);
      continue;
    }
    for (let p = el.parentElement; p; p = p.parentElement) {
      if (/auto|scroll/.test(getComputedStyle(p).overflowX) && p.scrollWidth > p.clientWidth + 1) {
        out.push(`${name}: in a box that scrolls sideways (${p.scrollWidth} px in ${p.clientWidth})`);
        break;
      }
    }
  }
  return out;
}

// The cells, fields and buttons under `selector` that do not show whole at
// 375 px wide (see hiddenControlsInPage); the page is left at desktop width.
export async function hiddenAtPhoneWidth(page, selector) {
  await page.setViewportSize({ width: 375, height: 740 });
  const out = await page.evaluate(hiddenControlsInPage, selector);
  await page.setViewportSize({ width: 1280, height: 900 });
  return out;
}

// Takes the pictures of the page now shown, in the light and dark schemes
// at desktop and phone width, into build/browser-shots/<name>-<scheme>-<width>.png,
// and returns every fault found: sideways scrolling at 375 px and text
// under 4.5:1 contrast in either scheme. The page is left in the light
// scheme at desktop width.
export async function lookAt(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const faults = [];
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, width] of [["desktop", 1280], ["phone", 375]]) {
      await page.setViewportSize({ width, height: width === 375 ? 740 : 900 });
      await page.evaluate(() => document.fonts.ready);
      const file = path.join(shotsDir, `${name}-${scheme}-${label}.png`);
      await page.screenshot({ path: file, fullPage: true });
      if (width === 375) {
        const over = await page.evaluate(sidewaysInPage);
        if (over > 0) faults.push(`${name} (${scheme}, 375 px): scrolls sideways by ${over} px`);
      }
      for (const f of await page.evaluate(lowContrastInPage, 4.5)) faults.push(`${name} (${scheme}, ${label}): ${f}`);
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 900 });
  return faults;
}

// Polls `fn` until it returns a truthy value or `ms` pass; returns that value.
export async function eventually(fn, ms = 10000, what = "condition") {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Exposed for the harness's own test.
export const inPage = { lowContrastInPage, sidewaysInPage, hiddenControlsInPage };

// Logs a test customer in on the web chat page and waits for the chat.
export async function webchatLogin(page, shop, user, password) {
  await page.goto(shop.url + "/webchat");
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForSelector("#msgs"), page.click('#login button[type="submit"]')]);
}

// The texts of the web chat's bubbles from the shop, oldest first.
export async function shopLines(page) {
  return page.locator(".wc-msg.out > div").allInnerTexts();
}

// Sends `text` from the web chat and waits until the shop has answered it
// with at least one message; returns the shop's new messages.
export async function say(page, text, ms = 15000) {
  const before = (await shopLines(page)).length;
  await page.fill("#text", text);
  await page.click('#sendform button[type="submit"]');
  await eventually(async () => (await shopLines(page)).length > before, ms, `the shop's answer to "${text}"`);
  // The rest of one answer arrives within the same poll or the next.
  await new Promise((r) => setTimeout(r, 400));
  return (await shopLines(page)).slice(before);
}

// The model file of the stand-in model server (it picks tools by rules).
export const rulesModel = path.join(sourceDir, "tools/llama_server/shop-rules.json");

// A products shop set up with the example catalogue, the stand-in model and
// a test customer (ann, with a hostile display name), not yet started.
export async function sampleShop(extra = {}) {
  return newShop(async (shop) => {
    const kit = path.join(shop.dir, "kit");
    vendaraCli(shop, ["sample", kit]);
    fs.copyFileSync(path.join(kit, "products.xlsx"), path.join(shop.data, "products.xlsx"));
    vendaraCli(shop, ["import", "--db", shop.db, path.join(shop.data, "products.xlsx")]);
    vendaraCli(shop, ["webuser", "add", "--db", shop.db, "ann", "pw-ann-1", "--name", evilName]);
    setSettings(shop, { model_path: rulesModel, setup_done: "1", shop_name: "Hill Honey", ...extra });
    shop.kit = kit;
  });
}

// Has the customer (logged in on `page`) place order 1042 for 2 jars of
// dates through the web chat, the way a customer does.
export async function placeOrder(page) {
  await say(page, "2 dates");
  await say(page, "slot 1");
  await say(page, "yes");
  await say(page, "12 Main Street, Hilltown");
}

// Starts the stand-in Telegram Bot API on a free port for `tokens` and
// waits until it answers; `stub.stop()` ends it.
export async function startTelegramStub(tokens, username = "hill_bot") {
  const port = await freePort();
  const args = ["--port", String(port), "--username", username];
  for (const t of tokens) args.push("--token", t);
  const p = spawn(path.join(buildDir, "telegram_api"), args, { stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  p.stderr.on("data", (d) => (log += d));
  const ended = new Promise((resolve) => p.once("exit", () => resolve("ended")));
  const stub = {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      if (p.exitCode === null && p.signalCode === null) p.kill("SIGTERM");
      await ended;
    },
  };
  const until = Date.now() + 10000;
  for (;;) {
    try {
      if ((await fetch(stub.url + "/_stub/tokens")).ok) return stub;
    } catch {}
    if (p.exitCode !== null || Date.now() > until) throw new Error(`telegram_api did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Runs `act` (a click or a file choice that sends a form) and waits until
// the page it leads to has loaded. Waiting for the address is not enough:
// a form may land on the very address the page already has.
export async function submit(page, act) {
  const navigated = page.waitForEvent("framenavigated", { predicate: (f) => f === page.mainFrame(), timeout: 15000 });
  await act();
  await navigated;
  await page.waitForLoadState("load");
}

// What the page's test files share beyond support.mjs: the page served with a scratch directory of
// cartridges at /test/, a fresh browser context for each case, the case runner with its time limit,
// and the steps every case takes (the question answered, the screen's text waited for).
//
//   const suite = await openSuite("name", process.argv.slice(2), overallSeconds);
//   await suite.test("what it shows", seconds, async (page, errors, context) => { ... });
//   await suite.finish();
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { findChromium, launchBrowser, loadPlaywright, serve, skip, withTimeout } from "./support.mjs";

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export const screenText = (page) => page.evaluate(() => (window.VirlopPage ? VirlopPage.screenText() : ""));

export async function waitForScreen(page, text, seconds = 15) {
  await page.waitForFunction((wanted) => window.VirlopPage && VirlopPage.screenText().includes(wanted), text,
                             { timeout: seconds * 1000 });
}

// The ROM-directory question of a first visit, answered (typed at the screen, which has the focus).
export async function answerQuestion(page, answer = "roms") {
  await waitForScreen(page, "FULL Path to your NES rom files (*.NES):");
  if (answer) await page.keyboard.type(answer);
  await page.keyboard.press("Enter");
}

export async function waitForRate(page, seconds = 15) {
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null,
                             { timeout: seconds * 1000 });
}

export async function waitForEnd(page, seconds = 15) {
  await page.waitForSelector('body[data-state="ended"]', { timeout: seconds * 1000 });
}

export const frames = (page) => page.evaluate(() => Module._virlop_frames());

// The bytes of a file the page lists under "Files to take home", as the browser downloads them.
export async function download(page, pagePath) {
  const link = page.locator(`#downloads a[data-path="${pagePath}"]`);
  await link.waitFor({ timeout: 5000 });
  const [file] = await Promise.all([page.waitForEvent("download"), link.click()]);
  return fs.readFileSync(await file.path());
}

export async function openSuite(name, argv, overallSeconds) {
  const [site, native] = argv;
  if (!site || !native) {
    console.error(`usage: node ${name}.mjs SITE NATIVE_BUILD`);
    process.exit(2);
  }
  if (!fs.existsSync(path.join(site, "virlop.wasm")))
    skip(`${site}/virlop.wasm is missing (make web builds it; it needs emscripten)`);
  if (!fs.existsSync(path.join(native, "virlop-run"))) skip(`${native}/virlop-run is missing`);
  const { chromium, devices } = await loadPlaywright();
  if (!findChromium()) skip("no chromium on PATH (Debian's chromium package; make test installs it)");

  const work = fs.mkdtempSync(path.join(os.tmpdir(), `virlop-${name}-`));
  const carts = path.join(native, "carts");
  fs.copyFileSync(path.join(carts, "demo.nes"), path.join(work, "demo.nes"));
  const server = await serve(site, { "/test/": work });
  const browser = await launchBrowser(chromium, work);
  const overall = setTimeout(() => {
    console.error(`${name}: FAIL: the tests took more than ${overallSeconds} s`);
    process.exit(1);
  }, overallSeconds * 1000);

  let failures = 0;
  const suite = {
    site: path.resolve(site), native, carts, work, base: server.address, server, browser, devices,
    // Each case in a context of its own (its own storage), unless it asks for options of its own.
    async test(title, seconds, body, options = {}) {
      const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1600, height: 1000 },
                                                 ...options });
      const page = await context.newPage();
      const errors = [];
      const watch = (tab) => {
        tab.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
        tab.on("pageerror", (error) => errors.push(String(error)));
      };
      watch(page);
      context.on("page", watch);
      try {
        await withTimeout(body(page, errors, context), seconds * 1000, title);
        console.log(`ok: ${title}`);
      } catch (error) {
        ++failures;
        console.error(`FAIL: ${title}: ${error.message}`);
      }
      await context.close();
    },
    async finish() {
      clearTimeout(overall);
      await browser.close();
      server.close();
      fs.rmSync(work, { recursive: true, force: true });
      console.log(failures === 0 ? `${name}: all passed` : `${name}: ${failures} failed`);
      process.exit(failures === 0 ? 0 : 1);
    },
  };
  return suite;
}

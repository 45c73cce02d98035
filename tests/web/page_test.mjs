// The web page's tests: the page built by make web, served on 127.0.0.1 by this script, driven in
// headless Chromium through playwright-core.
//
//   node page_test.mjs SITE NATIVE_BUILD
//
// SITE is build-web/ (index.html, virlop.js, virlop.wasm); NATIVE_BUILD the native build, whose
// virlop-run makes the picture the page's must equal and whose carts/ holds the cartridges.
// Exit status 0 when all pass, 1 when one fails, 77 (skipped) without Chromium or the page.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { findChromium, launchBrowser, loadPlaywright, serve, skip, withTimeout } from "./support.mjs";

const [site, native] = process.argv.slice(2);
if (!site || !native) {
  console.error("usage: node page_test.mjs SITE NATIVE_BUILD");
  process.exit(2);
}
if (!fs.existsSync(path.join(site, "virlop.wasm"))) skip(`${site}/virlop.wasm is missing (make web builds it; it needs emscripten)`);
if (!fs.existsSync(path.join(native, "virlop-run"))) skip(`${native}/virlop-run is missing`);
const { chromium } = await loadPlaywright();
if (!findChromium()) skip("no chromium on PATH (Debian's chromium package; make test installs it)");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "virlop-web-test-"));
const carts = path.join(native, "carts");
fs.writeFileSync(path.join(work, "bad.nes"), "this is not a cartridge image at all\n");
fs.copyFileSync(path.join(carts, "demo.nes"), path.join(work, "demo.nes"));
const server = await serve(site, { "/test/": work });
const base = server.address;
const browser = await launchBrowser(chromium, work);

// Everything is done within this time, or the run fails.
const overall = setTimeout(() => {
  console.error("page_test: FAIL: the tests took more than 240 s");
  process.exit(1);
}, 240000);

let failures = 0;
async function test(name, seconds, body) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  const errors = [];
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  page.on("pageerror", (error) => errors.push(String(error)));
  try {
    await withTimeout(body(page, errors), seconds * 1000, name);
    console.log(`ok: ${name}`);
  } catch (error) {
    ++failures;
    console.error(`FAIL: ${name}: ${error.message}`);
  }
  await context.close();
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

const screenText = (page) => page.evaluate(() => VirlopPage.screenText());
async function waitForScreen(page, text, seconds = 15) {
  await page.waitForFunction((wanted) => window.VirlopPage && VirlopPage.screenText().includes(wanted), text, { timeout: seconds * 1000 });
}
// The ROM-directory question of a first visit, answered.
async function answerQuestion(page) {
  await waitForScreen(page, "FULL Path to your NES rom files (*.NES):");
  await page.keyboard.type("roms");
  await page.keyboard.press("Enter");
}
async function rateAfter(page, seconds) {
  await page.waitForTimeout(seconds * 1000);
  return page.locator("#rate").textContent();
}
function fps(caption) {
  const match = /- (\d+) fps/.exec(caption);
  return match ? Number(match[1]) : NaN;
}

await test("banner, question, pacing, F9, the answer kept, the memory panel, no console error", 60, async (page, errors) => {
  await page.goto(base + "/");
  await waitForScreen(page, "VIRLOP 0.12");
  await waitForScreen(page, "Loading required files.");
  await answerQuestion(page);
  await page.waitForFunction(() => /fps \(paced\)/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  const paced = await rateAfter(page, 4);
  check(/\(paced\)/.test(paced) && Math.abs(fps(paced) - 60) <= 2, `paced rate "${paced}", not 60 +- 2`);

  // The panel shows the demo's frame counter (a label of the demo) changing, the change marked.
  await page.fill("#range", "Frame:1");
  await page.waitForTimeout(300);
  const first = await page.locator("#memory").textContent();
  await page.waitForTimeout(500);
  const second = await page.locator("#memory").textContent();
  check(/0005/.test(first) && first !== second, `the panel did not show Frame advancing: "${first}" then "${second}"`);
  check(await page.locator("#memory mark").count() > 0, "no changed byte marked in the panel");
  // A PPU range shows VRAM.VRL's bytes, not MEMORY.VRL's: the demo's palettes as the emulator holds them.
  await page.fill("#range", "ppu:3F00:8");
  await page.waitForTimeout(300);
  const palettes = await page.evaluate(() => {
    Module._virlop_sync();
    const bytes = Module.FS.readFile("/virlop/VRAM.VRL").subarray(0x3F00, 0x3F08);
    return Array.from(bytes, (byte) => byte.toString(16).toUpperCase().padStart(2, "0")).join(" ");
  });
  const shown = await page.locator("#memory").textContent();
  check(/[1-9A-F]/.test(palettes) && shown.includes("3F00  " + palettes),
        `the panel shows "${shown}" for ppu:3F00:8, VRAM.VRL holds ${palettes}`);

  await page.locator("#screen").focus();
  await page.keyboard.press("F9");
  const free = await rateAfter(page, 2.5);
  check(!/paced/.test(free) && fps(free) > 75, `flat out the rate is "${free}"`);
  await page.keyboard.press("F9");
  const again = await rateAfter(page, 2.5);
  check(/\(paced\)/.test(again) && Math.abs(fps(again) - 60) <= 3, `after F9 again the rate is "${again}"`);

  // Step mode waits for a key after every instruction, in the page as in the window: o holds the
  // demo at the debugger's panel, o again at the panel lets it run on.
  const frames = () => page.evaluate(() => Module._virlop_frames());
  await page.keyboard.press("o");
  await page.waitForTimeout(300);
  const held = await frames();
  await page.waitForTimeout(500);
  check(await frames() === held, "step mode did not hold the demo");
  await page.keyboard.press("o");
  await page.waitForTimeout(500);
  check(await frames() > held, "o at the debugger's panel did not let the demo run on");

  // Kept in the browser's storage: a reload goes from the banner straight to the demo.
  await page.waitForTimeout(1200);
  await page.reload();
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  const cfg = await page.evaluate(() => Module.FS.readFile("/virlop/virlop.cfg", { encoding: "utf8" }));
  check(cfg === "roms\\\n", `virlop.cfg holds ${JSON.stringify(cfg)}`);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
});

await test("the page's picture equals virlop-run's after the same timed keys", 60, async (page) => {
  const keys = "{frame 20}v{wait 2}v{frame 40}{right}{wait 3}{right}";
  const frame = 75;
  const expected = path.join(work, "expected.png");
  execFileSync(path.join(native, "virlop-run"), ["--frames", String(frame), "--keys", keys, "--screenshot", expected,
    "--dir", path.join(work, "run"), path.join(work, "demo.nes")], { timeout: 30000 });
  await page.goto(`${base}/?cartridge=test/demo.nes&keys=${encodeURIComponent(keys)}&frame=${frame}`);
  await answerQuestion(page);
  await page.waitForSelector(`body[data-held="${frame}"]`, { timeout: 30000 });
  const png = fs.readFileSync(expected).toString("base64");
  const differing = await page.evaluate(async (data) => {
    const picture = await createImageBitmap(await (await fetch("data:image/png;base64," + data)).blob());
    const canvas = new OffscreenCanvas(640, 480);
    const context = canvas.getContext("2d");
    context.drawImage(picture, 0, 0);
    const want = context.getImageData(0, 0, 640, 480).data;
    const have = document.getElementById("screen").getContext("2d").getImageData(0, 0, 640, 480).data;
    let count = 0;
    for (let i = 0; i < want.length; i += 4)
      if (want[i] !== have[i] || want[i + 1] !== have[i + 1] || want[i + 2] !== have[i + 2]) ++count;
    return count;
  }, png);
  check(differing === 0, `${differing} pixels differ from virlop-run's picture`);
});

await test("a cartridge given through the file input is listed by the chooser and runs", 60, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  await page.setInputFiles("#rom", path.join(carts, "scroll.nes"));
  await page.waitForURL(/\?chooser/, { timeout: 10000 });
  await waitForScreen(page, "scroll.nes");
  await page.locator("#screen").focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  const text = await screenText(page);
  check(!/Error 666/.test(text), "the chosen cartridge ended in the error exit");
});

await test("a rejected image: the loader's rejection stays, the page says the program ended", 40, async (page) => {
  await page.goto(base + "/?cartridge=test/bad.nes");
  await answerQuestion(page);
  await page.waitForSelector('body[data-state="ended"]', { timeout: 15000 });
  const transcript = await page.locator("#transcript").textContent();
  check(transcript.startsWith("Non-supported mapper#, or not a Valid NES Rom Image.\nVIRLOP 0.12\n"),
        `transcript ${JSON.stringify(transcript)}`);
  const status = await page.locator("#status").textContent();
  check(/ended with a rejected image.*exit status 1/.test(status), `status "${status}"`);
  check(await page.locator("#restart").isVisible(), "no way to start again");
});

await test("the downloads hold the bytes of the page's files", 60, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  await page.locator("#screen").focus();
  await page.keyboard.press("s");
  await page.keyboard.press("F12");
  await page.waitForTimeout(300);
  await page.keyboard.press("q");
  await page.waitForSelector('body[data-state="ended"]', { timeout: 10000 });
  const status = await page.locator("#status").textContent();
  check(/after q/.test(status), `status "${status}"`);
  for (const name of ["virlop-0001.png", "demo.ust", "MEMORY.VRL", "VRAM.VRL"]) {
    const link = page.locator(`#downloads a[data-path="/virlop/${name}"]`);
    await link.waitFor({ timeout: 5000 });
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    const got = fs.readFileSync(await download.path());
    const held = Buffer.from(await page.evaluate((file) => Array.from(Module.FS.readFile(file)), `/virlop/${name}`));
    check(got.length > 0 && got.equals(held), `${name}: the download (${got.length} bytes) differs from the page's file (${held.length})`);
    if (name.endsWith(".png")) check(got.subarray(1, 4).toString() === "PNG", `${name} is not a PNG`);
  }
});

clearTimeout(overall);
await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });
console.log(failures === 0 ? "page_test: all passed" : `page_test: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);

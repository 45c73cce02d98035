// The web page's benchmark: frames a second of the page flat out (F9) in headless Chromium against
// the native virlop-run over the same frames of the same cartridge in the same run, as a ratio; the
// paced rate with the memory panel refreshing; the time to the first frame; the sizes of the page's
// program.
//
//   node bench.mjs SITE NATIVE_BUILD [MORE.nes ...]
//
// The demo is always measured; each further cartridge is measured when it is there and skipped with
// a line saying so otherwise. The page runs flat out for FlatSeconds from frame F1 to F2 (the
// emulation is deterministic, so these are the frames virlop-run --frames F2 runs after F1); the
// ratio is that of the medians of Runs interleaved rounds, a page sample and a native one in each.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { findChromium, launchBrowser, loadPlaywright, serve, skip, withTimeout } from "./support.mjs";

const Runs = 3;
const Samples = 5;
const FlatSeconds = 4;

const [site, native, ...more] = process.argv.slice(2);
if (!fs.existsSync(path.join(site, "virlop.wasm"))) skip(`${site}/virlop.wasm is missing (make web builds it)`);
const { chromium } = await loadPlaywright();
if (!findChromium()) skip("no chromium on PATH (Debian's chromium package; make test installs it)");
const work = fs.mkdtempSync(path.join(os.tmpdir(), "virlop-web-bench-"));
const cartridges = [path.join(native, "carts", "demo.nes")];
for (const file of more) {
  if (fs.existsSync(file)) cartridges.push(file);
  else console.log(`${file}: not there, not measured (third-party test cartridges live in ../shared/roms)`);
}
for (const file of cartridges) fs.copyFileSync(file, path.join(work, path.basename(file)));
const server = await serve(site, { "/bench/": work });
const browser = await launchBrowser(chromium, work);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fps = (caption) => Number((/- (\d+) fps/.exec(caption) || [])[1]);

// Native: frames first to last, timed as a run to the last frame less a run to the first; one
// sample, taken right after the page's sample of the same round.
function nativeRate(cartridge, first, last) {
  const time = (frames) => {
    const started = process.hrtime.bigint();
    execFileSync(path.join(native, "virlop-run"), ["--frames", String(frames), "--dir", path.join(work, "run"), cartridge]);
    return Number(process.hrtime.bigint() - started) / 1e9;
  };
  return (last - first) / (time(last) - time(first));
}

async function samples(page, count) {
  const values = [];
  let seen = await page.evaluate(() => VirlopPage.captions);
  while (values.length < count) {
    await page.waitForFunction((before) => VirlopPage.captions > before, seen, { timeout: 5000 });
    seen = await page.evaluate(() => VirlopPage.captions);
    values.push(fps(await page.locator("#rate").textContent()));
  }
  return values;
}

async function measure(cartridge) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const name = path.basename(cartridge);
  const started = Date.now();
  await page.goto(`${server.address}/?cartridge=bench/${encodeURIComponent(name)}`);
  await page.waitForFunction(() => window.VirlopPage && VirlopPage.firstFrame !== undefined, null, { timeout: 10000 });
  const firstFrame = await page.evaluate(() => VirlopPage.firstFrame);
  await page.waitForFunction(() => window.VirlopPage && VirlopPage.screenText().includes("FULL Path"), null, { timeout: 15000 });
  await page.keyboard.type("roms");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /fps/.test(document.getElementById("rate").textContent), null, { timeout: 15000 });
  await samples(page, 1);
  const paced = median(await samples(page, Samples));
  await page.locator("#screen").focus();
  await page.keyboard.press("F9");
  await samples(page, 1);
  const at = () => page.evaluate(() => [Module._virlop_frames(), performance.now()]);
  const [first, start] = await at();
  await page.waitForTimeout(FlatSeconds * 1000);
  const [last, end] = await at();
  await context.close();
  const free = (last - first) / ((end - start) / 1000);
  const nativeFree = nativeRate(cartridge, first, last);
  return { name, firstFrame, paced, free, native: nativeFree, ratio: free / nativeFree, first, last };
}

// Rounds of one page sample and one native sample each, interleaved, so that both sides meet the
// same load of the machine; each side's median and spread, and the ratio of the medians.
const rows = [];
for (const cartridge of cartridges) {
  const runs = [];
  for (let run = 0; run < Runs; ++run) runs.push(await withTimeout(measure(cartridge), 90000, path.basename(cartridge)));
  const pages = runs.map((run) => run.free);
  const natives = runs.map((run) => run.native);
  const middle = [...runs].sort((a, b) => a.free - b.free)[Math.floor(Runs / 2)];
  rows.push({ ...middle, free: median(pages), native: median(natives), ratio: median(pages) / median(natives),
              pageSpread: [Math.min(...pages), Math.max(...pages)], nativeSpread: [Math.min(...natives), Math.max(...natives)] });
}
await browser.close();
server.close();
fs.rmSync(work, { recursive: true, force: true });

const size = (file) => fs.statSync(path.join(site, file)).size;
console.log(`page program: virlop.wasm ${size("virlop.wasm")} bytes + virlop.js ${size("virlop.js")} bytes = ` +
            `${((size("virlop.wasm") + size("virlop.js")) / 1048576).toFixed(2)} MiB`);
console.log("cartridge        first frame  paced (panel on)  frames         page flat out (spread)      virlop-run (spread)         page/native");
const spread = ([low, high]) => `(${low.toFixed(0)}-${high.toFixed(0)})`.padEnd(13);
for (const row of rows)
  console.log(`${row.name.padEnd(16)} ${(row.firstFrame / 1000).toFixed(2).padStart(9)} s ` +
              `${String(row.paced).padStart(12)} fps  ${`${row.first}-${row.last}`.padEnd(13)} ` +
              `${row.free.toFixed(0).padStart(9)} fps ${spread(row.pageSpread)} ` +
              `${row.native.toFixed(0).padStart(7)} fps ${spread(row.nativeSpread)} ` +
              `${(100 * row.ratio).toFixed(0).padStart(9)} %`);
console.log(`(median of ${Runs} interleaved rounds on each side, one sample of each a round; paced: median of ${Samples} ` +
            `one-second rates with the memory panel refreshing; page: ${FlatSeconds} s flat out; virlop-run: the same frames)`);

// The page's files: what it hands out equals the native program's files, the ROM directory of any
// answer lives in the page's storage, one tab owns that storage, only what changed is written, and
// a page without storage says so once and runs on.
//
//   node storage_test.mjs SITE NATIVE_BUILD
//
// Exit status 0 when all pass, 1 when one fails, 77 (skipped) without Chromium or the page.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { answerQuestion, check, download, openSuite, screenText, waitForEnd, waitForRate, waitForScreen }
  from "./harness.mjs";

const suite = await openSuite("storage_test", process.argv.slice(2), 280);
const { base, carts, native, work } = suite;
const pageFile = (page, file) => page.evaluate((name) => Array.from(Module.FS.readFile(name)), file).then(Buffer.from);
const pageHas = (page, file) => page.evaluate((name) => { try { Module.FS.stat(name); return true; } catch { return false; } }, file);

await suite.test("the memory files and the dump the page hands out are virlop-run's, byte for byte", 60, async (page) => {
  const keys = "{frame 20}z{frame 40}s{frame 50}q";
  const run = path.join(work, "native-run");
  fs.mkdirSync(run);
  fs.copyFileSync(path.join(work, "demo.nes"), path.join(run, "demo.nes"));
  execFileSync(path.join(native, "virlop-run"), ["--keys", keys, "--dir", run, path.join(run, "demo.nes")],
               { timeout: 30000 });
  await page.goto(`${base}/?cartridge=test/demo.nes&keys=${encodeURIComponent(keys)}`);
  await answerQuestion(page);
  await waitForEnd(page, 30);
  for (const [listed, native] of [["/virlop/MEMORY.VRL", "MEMORY.VRL"], ["/virlop/VRAM.VRL", "VRAM.VRL"],
                                  ["/virlop/given/demo.ust", "demo.ust"]]) {
    const want = fs.readFileSync(path.join(run, native));
    const got = await download(page, listed);
    check(got.length === want.length, `${listed}: ${got.length} bytes downloaded, virlop-run's has ${want.length}`);
    check(got.equals(want), `${listed}: the download's bytes differ from virlop-run's`);
  }
});

// Any answer names a directory the page keeps: a cartridge given to the page stays listed by the
// chooser after a reload; the page offers to ask again.
for (const answer of ["/home/me/roms", "C:\\GAMES\\NES", ""]) {
  await suite.test(`the answer ${JSON.stringify(answer)}: a given cartridge is kept in the ROM directory`, 60, async (page) => {
    await page.goto(base + "/");
    await answerQuestion(page, answer);
    await waitForRate(page);
    await page.setInputFiles("#rom", path.join(carts, "scroll.nes"));
    await page.waitForURL(/\?chooser/, { timeout: 10000 });
    await waitForScreen(page, "scroll.nes");
    await page.reload();
    await waitForScreen(page, "scroll.nes");
    check(!/Error 666/.test(await screenText(page)), "the chooser ended in the error exit");
    await page.click("#ask-again");
    await waitForScreen(page, "FULL Path to your NES rom files (*.NES):");
  });
}

await suite.test("the chooser on a first visit lists the ROM directory it makes", 40, async (page) => {
  await page.goto(base + "/");
  await waitForScreen(page, "FULL Path");
  await page.click("#chooser");
  await answerQuestion(page);
  await waitForScreen(page, "demo.nes");
  const text = await screenText(page);
  check(!/Error 666/.test(text), `the chooser ended in the error exit: ${JSON.stringify(text)}`);
});

// Both ways of telling tabs apart: the Web Locks API, and a BroadcastChannel where there are no locks.
for (const way of ["Web Locks", "BroadcastChannel"]) {
await suite.test(`two tabs (${way}): one keeps the files, the other says so, drops nothing and can take over`, 90, async (first, errors, context) => {
  if (way === "BroadcastChannel") await context.addInitScript(() => { delete Navigator.prototype.locks; });
  await first.goto(base + "/");
  await answerQuestion(first);
  await waitForRate(first);
  await first.waitForTimeout(1500);
  const second = await context.newPage();
  await second.goto(base + "/");
  await waitForRate(second);
  const notice = await second.locator("#owner").textContent();
  check(await second.locator("#owner").isVisible() && /another tab/i.test(notice), `the second tab says "${notice}"`);
  check(!(await first.locator("#owner").isVisible()), "the first tab says another tab owns the files");

  // The first stores a cartridge after the second has loaded; the second's saves must not drop it.
  await first.setInputFiles("#rom", path.join(carts, "scroll.nes"));
  await first.waitForURL(/\?chooser/, { timeout: 10000 });
  await waitForScreen(first, "scroll.nes");
  await first.locator("#screen").focus();
  await first.keyboard.press("F12");
  await first.waitForTimeout(1500);
  const picture = await pageFile(first, "/virlop/virlop-0001.png");
  await second.locator("#screen").focus();
  await second.keyboard.press("F12");
  await second.waitForTimeout(2500);

  await first.reload();
  await waitForScreen(first, "scroll.nes");
  check((await pageFile(first, "/virlop/virlop-0001.png")).equals(picture), "the first tab's picture was replaced");

  // Taking over: the second starts again with the stored files, the first says it no longer keeps them.
  await second.click("#take-over");
  await second.waitForFunction(() => window.Module && Module.FS && document.body.dataset.state === "running", null,
                               { timeout: 15000 });
  await second.waitForFunction(() => !document.getElementById("owner").checkVisibility(), null, { timeout: 5000 });
  check(await pageHas(second, "/virlop/roms/scroll.nes"), "the tab that took over has not got the stored cartridge");
  await first.waitForFunction(() => /took over/.test(document.getElementById("owner").textContent), null,
                              { timeout: 5000 });
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
});
}

await suite.test("only what changed is saved, about once a second, nothing while nothing changes", 40, async (page) => {
  await page.addInitScript(() => {
    window.storedBytes = 0;
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (value, ...rest) {
      window.storedBytes += value && value.contents ? value.contents.length : 1;
      return put.call(this, value, ...rest);
    };
  });
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  await page.waitForTimeout(2000);
  const before = await page.evaluate(() => window.storedBytes);
  await page.waitForTimeout(3500);
  const running = await page.evaluate(() => window.storedBytes) - before;
  check(running < 1024, `${running} bytes stored in 3.5 s of the demo running with no file changed`);
  await page.locator("#screen").focus();
  await page.keyboard.press("F12");
  await page.waitForTimeout(2000);
  const picture = await page.evaluate(() => window.storedBytes) - before - running;
  const size = (await pageFile(page, "/virlop/virlop-0001.png")).length;
  check(picture >= size && picture < size + 4096, `${picture} bytes stored after F12, the picture has ${size}`);
});

// Without storage the page says so once, and runs.
const blocked = {
  "no IndexedDB": () => Object.defineProperty(window, "indexedDB", { value: undefined, configurable: true }),
  "storage blocked": () => {
    IDBFactory.prototype.open = () => { throw new DOMException("The user denied permission.", "SecurityError"); };
  },
};
for (const [what, script] of Object.entries(blocked)) {
  await suite.test(`${what}: the page says once that nothing is kept, and runs`, 40, async (page, errors) => {
    await page.addInitScript(script);
    await page.goto(base + "/");
    await answerQuestion(page);
    await waitForRate(page);
    await page.waitForTimeout(3000);
    const text = await page.evaluate(() => document.body.innerText);
    const told = text.split("nothing will be kept").length - 1;
    check(told === 1, `"nothing will be kept" said ${told} times: ${JSON.stringify(text)}`);
  });
}

await suite.test("opened from file://: the page says what is wrong and what to do, once", 30, async (page) => {
  await page.goto(`file://${suite.site}/index.html`);
  await page.waitForFunction(() => /make web-serve/.test(document.body.innerText), null, { timeout: 10000 });
  await page.waitForTimeout(2000);
  const text = await page.evaluate(() => document.body.innerText);
  check(!/Loading the program\./.test(text), "the page still says it is loading");
  check(text.split("make web-serve").length - 1 === 1, `said more than once: ${JSON.stringify(text)}`);
});

await suite.finish();

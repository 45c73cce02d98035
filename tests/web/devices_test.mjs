// The page with the devices people open it on: the keyboard (keys to the program only while the
// screen has focus, the controls reachable by Tab), a phone's touch screen, a gamepad, a hidden
// tab, no network, and the list of stored files.
//
//   node devices_test.mjs SITE NATIVE_BUILD
//
// Exit status 0 when all pass, 1 when one fails, 77 (skipped) without Chromium or the page.
import path from "node:path";
import { answerQuestion, check, frames, openSuite, waitForRate, waitForScreen } from "./harness.mjs";

const suite = await openSuite("devices_test", process.argv.slice(2), 280);
const { base, carts } = suite;
// The demo's joypad byte (its label Buttons), as the memory panel reads it.
const buttons = (page) => page.evaluate(() => {
  const answer = JSON.parse(Module.UTF8ToString(withText("Buttons:1", (at) => Module._virlop_panel(at))));
  const line = answer.lines.find((each) => each.text.startsWith("0006"));
  return parseInt(line.text.split(/\s+/)[1], 16);
});
const focused = (page) => page.evaluate(() => document.activeElement && (document.activeElement.id || document.activeElement.tagName));

await suite.test("keyboard: the screen takes the keys while it has focus, Tab reaches every control", 60, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  check(await focused(page) === "screen", `at start the focus is on ${await focused(page)}`);
  const name = await page.locator("#screen").getAttribute("aria-label");
  check(name && name.length > 3, "the screen has no accessible name");
  check((await page.locator("#rate").getAttribute("aria-live")) !== "polite", "the rate is announced every second");

  // Tab from the screen goes through the page's controls, Shift+Tab back to the screen.
  const reached = [];
  for (let i = 0; i < 12; ++i) {
    await page.keyboard.press("Tab");
    reached.push(await focused(page));
  }
  for (const control of ["range", "chooser", "demo", "rom"])
    check(reached.includes(control), `Tab never reached #${control}: ${reached.join(" ")}`);
  check(await page.evaluate(() => document.body.dataset.state) === "running", "the program got the Tab keys");
  await page.click("#screen");
  check(await focused(page) === "screen", "a click does not give the screen the focus");
  await page.keyboard.press("Shift+Tab");
  check(await focused(page) !== "screen", "Shift+Tab did not leave the screen");
  await page.keyboard.press("Tab");
  check(await focused(page) === "screen", "Tab did not come back to the screen");
  await page.keyboard.press("Escape");
  check(await focused(page) !== "screen", "Escape did not leave the screen");

  // Keys typed at a control do not reach the program; F9 works wherever the focus is.
  await page.locator("#demo").focus();
  await page.keyboard.press("q");
  await page.waitForTimeout(300);
  check(await page.evaluate(() => document.body.dataset.state) === "running", "q at a button ended the program");
  await page.locator("#range").focus();
  await page.keyboard.press("F9");
  await page.waitForTimeout(2500);
  check(!/paced/.test(await page.locator("#rate").textContent()), "F9 in the memory field did not switch pacing off");
});

await suite.test("a phone: fits 390 px and 360 px, the whole screen shown, the question and the joypad by touch", 60, async (page, errors) => {
  await page.goto(base + "/");
  await waitForScreen(page, "FULL Path");
  const layout = await page.evaluate(() => {
    const screen = document.getElementById("screen").getBoundingClientRect();
    return { scroll: document.documentElement.scrollWidth, width: innerWidth, left: screen.left, right: screen.right,
             shown: screen.width, touch: !document.getElementById("touch").hidden };
  });
  check(layout.scroll <= layout.width, `the page is ${layout.scroll} px wide in a ${layout.width} px window`);
  check(layout.left >= 0 && layout.right <= layout.width && layout.shown >= 0.8 * layout.width,
        `the screen spans ${layout.left}..${layout.right} of ${layout.width} px`);
  check(layout.touch, "no touch controls on a touch screen");
  await page.tap("#type-in");
  await page.fill("#type-in", "roms");
  await page.tap("#type-form button[type=submit]");
  await waitForRate(page);
  const cfg = await page.evaluate(() => Module.FS.readFile("/virlop/virlop.cfg", { encoding: "utf8" }));
  check(cfg === "roms\\\n", `virlop.cfg holds ${JSON.stringify(cfg)}`);
  const before = await buttons(page);
  await page.tap("#pad-a");
  await page.waitForTimeout(300);
  const held = await buttons(page);
  check(held !== before && (await page.getAttribute("#pad-a", "aria-pressed")) === "true",
        `A tapped: the joypad byte ${before} became ${held}`);
  await page.tap("#pad-a");
  await page.waitForTimeout(300);
  check(await buttons(page) === before, "A tapped again did not let the button go");
  // The narrowest phone the page is made for.
  await page.setViewportSize({ width: 360, height: 640 });
  await page.waitForTimeout(300);
  const narrow = await page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
  check(narrow[0] <= 360 && narrow[1] <= 360, `at 360 px the page is ${narrow[0]} px wide, the window ${narrow[1]}`);
  check(errors.length === 0, `console errors: ${errors.join(" | ")}`);
}, { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true });

await suite.test("a gamepad's Start holds the joypad's Start while it is held", 40, async (page) => {
  await page.addInitScript(() => {
    const released = () => ({ pressed: false, touched: false, value: 0 });
    window.testPad = { index: 0, id: "test pad", mapping: "standard", connected: true,
                       buttons: Array.from({ length: 17 }, released), axes: [0, 0, 0, 0] };
    navigator.getGamepads = () => [window.testPad, null, null, null];
  });
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  const before = await buttons(page);
  await page.evaluate(() => { window.testPad.buttons[9] = { pressed: true, touched: true, value: 1 }; });
  await page.waitForTimeout(400);
  const held = await buttons(page);
  await page.evaluate(() => { window.testPad.buttons[9] = { pressed: false, touched: false, value: 0 }; });
  await page.waitForTimeout(400);
  const after = await buttons(page);
  check(held !== before && after === before, `the joypad byte: ${before}, Start held ${held}, let go ${after}`);
});

await suite.test("a key put on the joypad's A is kept and presses A", 40, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  await page.click("#keys summary");
  await page.click("#key-map button:has-text('A:')");
  await page.keyboard.press("KeyK");
  await page.reload();
  await waitForRate(page);
  check(/A: KeyK/.test(await page.locator("#key-map").textContent()), "the key map was not kept");
  await page.click("#screen");
  const before = await buttons(page);
  await page.keyboard.press("k");
  await page.waitForTimeout(300);
  check(await buttons(page) !== before, "k did not press A");
});

await suite.test("a hidden tab stands still and goes on when shown", 40, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  const visibility = (hidden) => page.evaluate((hide) => {
    Object.defineProperty(document, "hidden", { value: hide, configurable: true });
    Object.defineProperty(document, "visibilityState", { value: hide ? "hidden" : "visible", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
  await visibility(true);
  await page.waitForTimeout(300);
  const hidden = await frames(page);
  await page.waitForTimeout(1000);
  check(await frames(page) === hidden, `hidden, the frames went on from ${hidden} to ${await frames(page)}`);
  await visibility(false);
  await page.waitForTimeout(1000);
  const shown = await frames(page);
  check(shown > hidden + 30, `shown again, the frames went from ${hidden} to ${shown} in a second`);
});

await suite.test("offline: after one visit the page runs the demo with no network", 60, async (page, errors, context) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 10000 });
  await context.setOffline(true);
  await page.reload();
  await waitForRate(page);
  check(/fps/.test(await page.locator("#rate").textContent()), "no demo offline");
});

await suite.test("the stored files: sizes shown, a cartridge deleted, everything forgotten", 60, async (page) => {
  await page.goto(base + "/");
  await answerQuestion(page);
  await waitForRate(page);
  await page.setInputFiles("#rom", path.join(carts, "scroll.nes"));
  await page.waitForURL(/\?chooser/, { timeout: 10000 });
  await waitForScreen(page, "scroll.nes");
  const item = page.locator("#downloads li", { has: page.locator('a[data-path="/virlop/roms/scroll.nes"]') });
  check(/\(\d+ (bytes|KiB)\)/.test(await item.textContent()), `no size: "${await item.textContent()}"`);
  await item.locator("button").click();
  await page.waitForTimeout(1500);
  await page.reload();
  await waitForScreen(page, "demo.nes");
  check(!(await page.evaluate(() => VirlopPage.screenText())).includes("scroll.nes"), "the deleted cartridge is listed");
  page.on("dialog", (dialog) => dialog.accept());
  await page.click("#forget");
  await waitForScreen(page, "FULL Path to your NES rom files (*.NES):");
});

await suite.finish();

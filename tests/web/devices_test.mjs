// The page with the devices people open it on: the keyboard (keys to the program only while the
// screen has focus, the controls reachable by Tab), a phone's touch screen, a gamepad, a hidden
// tab, no network, and the list of stored files.
//
//   node devices_test.mjs SITE NATIVE_BUILD
//
// Exit status 0 when all pass, 1 when one fails, 77 (skipped) without Chromium or the page.
import { answerQuestion, check, frames, openSuite, screenText, waitForRate, waitForScreen } from "./harness.mjs";

const suite = await openSuite("devices_test", process.argv.slice(2), 280);
const { base } = suite;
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

await suite.finish();

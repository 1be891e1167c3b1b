// The settings page in a real browser (Debian's chromium, headless), against a running
// tolvex-cli. test_settings_page.py starts the program in test namespaces and runs this file
// inside the device's namespace with:
//   TOLVEX_URL        the page, http://127.0.0.1:<port>
//   TOLVEX_SETTINGS   the program's settings file
//   TOLVEX_ARTIFACTS  where the screenshots go
//   TOLVEX_GATEWAY_IF / TOLVEX_EXTRA_IF  the interface with the default route / one without
// The cases run in order: the saving ones restart the program.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BASE = process.env.TOLVEX_URL;
const SETTINGS = process.env.TOLVEX_SETTINGS;
const ARTIFACTS = process.env.TOLVEX_ARTIFACTS;
const GATEWAY_IF = process.env.TOLVEX_GATEWAY_IF;
const EXTRA_IF = process.env.TOLVEX_EXTRA_IF;
const RESTART_MS = 45000;

let browser;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Playwright gives every launch a fresh profile (--user-data-dir) under TMPDIR.
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
});

function readSettings() {
  return JSON.parse(fs.readFileSync(SETTINGS, "utf8"));
}

// A page in a context of its own; the POST requests it sends are recorded. `prepare` runs
// before the page loads.
async function open({ locale = "en-US", colorScheme = "light", width = 1100, height = 900, path: at = "/",
  prepare } = {}) {
  const context = await browser.newContext({ locale, colorScheme, viewport: { width, height } });
  const page = await context.newPage();
  if (prepare) await prepare(page);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.posts = [];
  page.on("request", (request) => {
    if (request.method() === "POST") page.posts.push(request.postData());
  });
  page.scriptErrors = errors;
  await page.goto(BASE + at);
  await page.waitForSelector("#panel-receiver .card", { state: "attached" });
  return page;
}

async function closePage(page) {
  assert.deepEqual(page.scriptErrors, [], "the page's scripts failed");
  await page.context().close();
}

async function section(page, id) {
  await page.click("#tab-" + id);
  await page.waitForSelector("#panel-" + id + ":not([hidden])");
}

async function saveAndWait(page) {
  await page.click("#save");
  await page.waitForSelector("#banner.info", { timeout: 5000 });
  await page.waitForSelector("#banner.success", { timeout: RESTART_MS });
  return page.textContent("#banner");
}

async function description() {
  const answer = await fetch(BASE + "/description.xml");
  assert.equal(answer.status, 200);
  return answer.text();
}

// The whole page as a screen that tall shows it: a full-page capture would leave the sticky save
// bar where the first screen ended, over the content.
async function shoot(page, name) {
  const { width, height } = page.viewportSize();
  const full = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width, height: Math.max(height, full) });
  await page.screenshot({ path: path.join(ARTIFACTS, name + ".png") });
  await page.setViewportSize({ width, height });
}

async function noHorizontalScroll(page) {
  return page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);
}

describe("settings page", () => {
  test("loads the current values", async () => {
    const page = await open();
    assert.equal(await page.inputValue("#name"), "Wohnzimmer <b>TV</b>");
    assert.match(await page.textContent("#panel-receiver"), /Served at.*10\.77\.0\.1:\d+/);
    assert.match(await page.textContent("#service-state"), /Running/);

    await section(page, "player");
    assert.equal(await page.inputValue("#PlayerSize"), "2");
    assert.equal(await page.$eval("#PlayerSize", (s) => s.selectedOptions[0].textContent), "Large");
    assert.equal(await page.inputValue("#PlayerPosition"), "0");
    assert.equal(await page.isChecked("#PlayerOntop"), false);
    assert.equal(await page.isChecked("#PlayerHW"), true);
    assert.equal(await page.inputValue("#PlayerDefaultVolume"), "40");
    assert.equal(await page.inputValue("#PlayerDefaultVolume-range"), "40");

    await section(page, "network");
    assert.equal(await page.isChecked(`[data-interface="${GATEWAY_IF}"]`), true);
    assert.equal(await page.isChecked(`[data-interface="${EXTRA_IF}"]`), false);

    await section(page, "log");
    await page.waitForFunction(() => document.querySelector("#log").textContent.length > 0);
    assert.match(await page.textContent("#log"), /GET \/api\?query=launch-param/);
    await closePage(page);
  });

  test("an invalid value shows an error beside it and saves nothing", async () => {
    const before = fs.readFileSync(SETTINGS, "utf8");
    const page = await open();
    await section(page, "player");
    await page.fill("#PlayerDefaultVolume", "150");
    await section(page, "receiver");
    await page.fill("#name", "x".repeat(65));
    await page.click("#save");
    await page.waitForSelector("#banner.error");
    assert.match(await page.textContent("#banner"), /Nothing was saved/);
    assert.equal(await page.textContent("#name-error"), "The name is too long: use at most 64 characters.");
    assert.equal(await page.getAttribute("#name", "aria-invalid"), "true");
    assert.equal(await page.evaluate(() => document.activeElement.id), "name");
    await section(page, "player");
    assert.equal(await page.textContent("#PlayerDefaultVolume-error"), "Enter a whole number from 0 to 100.");
    await page.waitForTimeout(1000);
    assert.deepEqual(page.posts, []);
    assert.equal(fs.readFileSync(SETTINGS, "utf8"), before);
    await closePage(page);
  });

  test("the interface switches write the lists of added and blocked interfaces", async () => {
    const before = readSettings();
    const page = await open();
    await section(page, "network");
    await page.click(`[data-interface="${EXTRA_IF}"]`);
    await page.click(`[data-interface="${GATEWAY_IF}"]`);
    assert.match(await page.textContent("#panel-network"), /Served after saving/);
    assert.match(await saveAndWait(page), /Saved/);

    const after = readSettings();
    assert.deepEqual(after.Additional_Interfaces, [EXTRA_IF]);
    assert.deepEqual(after.Blocked_Interfaces, [GATEWAY_IF]);
    assert.deepEqual(after.Unknown_Key, before.Unknown_Key, "a key the page does not know is kept");
    assert.equal(after.USN, before.USN);
    // The program now serves what the switches say.
    const interfaces = await (await fetch(BASE + "/api?query=interfaces")).json();
    const served = Object.fromEntries(interfaces.interfaces.map((i) => [i.name, i.served]));
    assert.equal(served[EXTRA_IF], true);
    assert.equal(served[GATEWAY_IF], false);
    await section(page, "network");
    assert.equal(await page.isChecked(`[data-interface="${EXTRA_IF}"]`), true);
    await closePage(page);
  });

  test("who may cast: a wrong address shows an error and saves nothing; the mode and the list are saved", async () => {
    const page = await open();
    assert.equal(await page.inputValue("#cast-access"), "everyone");
    await page.selectOption("#cast-access", "ask");
    assert.match(await page.textContent("#cast-access-hint"), /tolvex-cli/);
    await page.fill("#cast-allowed", "10.77.0.2\nphone.local\n\nfe80::1\n10.0.0.0/24");
    await page.click("#save");
    await page.waitForSelector("#banner.error");
    assert.equal(await page.textContent("#cast-allowed-error"), "Not an IPv4 or IPv6 address: phone.local, 10.0.0.0/24");
    assert.equal(await page.getAttribute("#cast-allowed", "aria-invalid"), "true");
    await shoot(page, "en-light-cast-error");
    assert.deepEqual(page.posts, []);

    await page.fill("#cast-allowed", " 10.77.0.2\n\nfe80::1\n");
    assert.match(await saveAndWait(page), /Saved/);
    const after = readSettings();
    assert.equal(after.Cast_Access, "ask");
    assert.deepEqual(after.Cast_Allowed, ["10.77.0.2", "fe80::1"]);
    assert.equal(await page.inputValue("#cast-access"), "ask");
    assert.equal(await page.inputValue("#cast-allowed"), "10.77.0.2\nfe80::1");
    await closePage(page);
  });

  test("a 503 while the program restarts reads as restarting, and the values come once it answers", async () => {
    let refused = 0;
    const page = await open({
      prepare: async (page) => {
        // Every message the top banner showed, in order.
        await page.addInitScript(() => {
          window.banners = [];
          new MutationObserver(() => {
            const banner = document.getElementById("banner");
            const seen = banner && banner.className + ": " + banner.textContent;
            if (seen && seen !== window.banners.at(-1)) window.banners.push(seen);
          }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        await page.route("**/api?query=*", (route) => (refused++ < 6
          ? route.fulfill({ status: 503, contentType: "text/plain", body: "Server restarting" })
          : route.continue()));
      },
    });
    assert.ok(refused > 6, "the page polled again after the 503s");
    assert.equal(await page.inputValue("#name"), "Wohnzimmer <b>TV</b>");
    const banners = await page.evaluate(() => window.banners);
    assert.ok(banners.includes("banner info: Tolvex is restarting…"), banners.join(" | "));
    assert.deepEqual(banners.filter((b) => b.includes("error")), []);
    assert.equal(await page.textContent("#service-state"), "Running: phones on the served networks can cast to it");
    await closePage(page);
  });

  test("renaming restarts the program, which then describes itself by the new name", async () => {
    const page = await open();
    await page.fill("#name", "  Küche 客厅  ");
    assert.match(await saveAndWait(page), /Tolvex has restarted/);
    assert.match(await description(), /<friendlyName>Küche 客厅<\/friendlyName>/);
    assert.equal(readSettings().DLNA_FriendlyName, "Küche 客厅");
    assert.equal(await page.inputValue("#name"), "Küche 客厅");

    // An empty name gives the default name back.
    await page.fill("#name", "");
    await saveAndWait(page);
    assert.match(await description(), new RegExp("<friendlyName>Tolvex\\(" + os.hostname() + "\\)</friendlyName>"));
    assert.equal(await page.inputValue("#name"), "Tolvex(" + os.hostname() + ")");
    assert.equal(readSettings().PlayerDefaultVolume, 40);
    await closePage(page);
  });

  test("installing a plugin shows the program's answer: approval needs the desktop", async () => {
    const page = await open({ path: "/?page=3" });
    await page.fill("#plugin-url", "ftp://example.invalid/plugin.py");
    await page.click("#install");
    assert.match(await page.textContent("#plugin-url-error"), /http:\/\/ or https:\/\//);
    assert.deepEqual(page.posts, []);

    await page.fill("#plugin-url", "http://127.0.0.1:9/my_renderer.py");
    await page.selectOption("#plugin-type", "protocol");
    await page.click("#install");
    await page.waitForSelector("#install-result.error");
    assert.equal(await page.textContent("#install-result"),
      "Not installed: Installing a plugin needs the user's approval at the desktop");
    assert.deepEqual(page.posts.map((body) => JSON.parse(new URLSearchParams(body).get("install-plugin"))),
      [{ url: "http://127.0.0.1:9/my_renderer.py", type: "protocol" }]);
    await closePage(page);
  });

  test("plugin records are shown as text", async () => {
    const page = await open({ path: "/?page=3" });
    // The records come from plugin files: a fixture stands in for a tray that has some.
    await page.route("**/api?query=plugin-info", (route) => route.fulfill({
      contentType: "application/json",
      body: JSON.stringify({
        platform: "linux", version: "0.1", plugins: [
          { default: true, protocol: "", title: "MPV Renderer", renderer: "", platform: "darwin,win32,linux", version: "0.1", author: "", desc: "Tolvex default plugin" },
          { default: false, protocol: "", title: "Fernseher <img src=x onerror=alert(1)>", renderer: "TV", platform: "linux", version: "2.0", author: "Zoë", desc: "<b>not bold</b>", type: "renderer" },
        ],
      }),
    }));
    await page.reload();
    await page.waitForSelector("#panel-plugins .plugin");
    const text = await page.textContent("#panel-plugins");
    assert.match(text, /Fernseher <img src=x onerror=alert\(1\)>/);
    assert.match(text, /Renderer · version 2\.0 · by Zoë · plugin file/);
    assert.match(text, /<b>not bold<\/b>/);
    assert.match(text, /MPV Renderer.*built in/);
    assert.equal(await page.$$eval("#panel-plugins img, #panel-plugins b", (found) => found.length), 0);
    await shoot(page, "en-light-plugins-list");
    await closePage(page);
  });

  test("at phone width nothing scrolls sideways", async () => {
    for (const locale of ["en-US", "zh-CN"]) {
      const page = await open({ locale, width: 390, height: 844 });
      for (const id of ["receiver", "network", "player", "plugins", "log", "help"]) {
        await section(page, id);
        if (id === "log") await page.waitForFunction(() => document.querySelector("#log").textContent.length > 0);
        assert.ok(await noHorizontalScroll(page), `${locale} ${id} scrolls sideways at 390 px`);
      }
      await closePage(page);
    }
  });

  test("the language follows the browser and the switch, and ?page=4 opens Help", async () => {
    const page = await open({ locale: "zh-CN", path: "/?page=4" });
    assert.equal(await page.getAttribute("#tab-help", "aria-selected"), "true");
    assert.equal(await page.isVisible("#panel-help"), true);
    assert.equal(await page.textContent("#tab-help"), "帮助");
    assert.equal(await page.textContent("#save"), "保存");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    // Names that come from the player's own table are translated too.
    await section(page, "player");
    assert.equal(await page.$eval("#PlayerSize", (s) => s.selectedOptions[0].textContent), "大");

    await page.selectOption("#language", "en");
    assert.equal(await page.textContent("#tab-help"), "Help");
    await page.reload();
    await page.waitForSelector("#panel-receiver .card", { state: "attached" });
    assert.equal(await page.textContent("#tab-help"), "Help", "the choice is remembered");
    await closePage(page);
  });

  test("the tabs work from the keyboard", async () => {
    const page = await open();
    await page.focus("#tab-receiver");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-network");
    assert.equal(await page.isVisible("#panel-network"), true);
    await page.keyboard.press("End");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-help");
    assert.match(page.url(), /\?page=4$/);
    // Every control has a name a screen reader can say.
    for (const id of ["receiver", "network", "player", "plugins", "log"]) {
      await section(page, id);
      const unnamed = await page.$$eval(`#panel-${id} input, #panel-${id} select, #panel-${id} button`,
        (controls) => controls
          .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute("aria-label") && !c.textContent.trim())
          .map((c) => c.id));
      assert.deepEqual(unnamed, [], id);
    }
    await closePage(page);
  });

  test("screenshots", async () => {
    const shots = [
      { name: "en-light", locale: "en-US", colorScheme: "light",
        sections: ["receiver", "network", "player", "plugins", "log", "help"] },
      { name: "en-dark", locale: "en-US", colorScheme: "dark", sections: ["receiver", "player", "log"] },
      { name: "zh-light", locale: "zh-CN", colorScheme: "light", sections: ["receiver", "network", "player", "help"] },
      { name: "zh-dark", locale: "zh-CN", colorScheme: "dark", sections: ["player", "plugins"] },
      { name: "phone-en-light", locale: "en-US", colorScheme: "light", width: 390, height: 844, sections: ["receiver", "player"] },
      { name: "phone-zh-dark", locale: "zh-CN", colorScheme: "dark", width: 390, height: 844, sections: ["network", "help"] },
    ];
    for (const shot of shots) {
      const page = await open(shot);
      for (const id of shot.sections) {
        await section(page, id);
        if (id === "log") await page.waitForFunction(() => document.querySelector("#log").textContent.length > 0);
        await shoot(page, `${shot.name}-${id}`);
      }
      await closePage(page);
    }
    // An unsaved choice that changes another one, and an error, as a person meets them.
    const page = await open({ path: "/?page=2" });
    await page.selectOption("#PlayerSize", "3");
    assert.equal(await page.inputValue("#PlayerPosition"), "4");
    assert.equal(await page.textContent("#PlayerSize-also"), "Auto also sets Player Position to Center.");
    await shoot(page, "en-light-player-changed");
    await section(page, "receiver");
    await page.fill("#name", "x".repeat(80));
    await page.click("#save");
    await page.waitForSelector("#banner.error");
    await shoot(page, "en-light-error");
    await closePage(page);
  });
});

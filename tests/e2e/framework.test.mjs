// End-to-end test of the framework: the harness application (kestro_e2e_app) shows the minimal
// page in a real WebKitGTK window, driven through Debian's WebKitWebDriver.
//
// Run by ctest (e2e.framework) under tests/framework/run-with-display, which provides Xvfb, a
// private D-Bus session and private HOME/XDG folders. Environment: KESTRO_E2E_APP (the harness),
// KESTRO_WEBDRIVER (WebKitWebDriver), KESTRO_E2E_ARTIFACTS (where the screenshot goes),
// KESTRO_E2E_GRANTS ("app" when the harness uses the application's grant table),
// KESTRO_E2E_VERSION (the project version the build gives the harness).
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import {
  CALL_MS,
  MALFORMED_BODIES,
  callCommand,
  callWithBody,
  openSession,
  startWebDriver,
  within,
} from "./webdriver.mjs";

const APP = process.env.KESTRO_E2E_APP;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");
const APP_ORIGIN = "kapp://localhost";
// "app": the harness checks framework commands against the application's own grant table.
const APP_GRANTS = process.env.KESTRO_E2E_GRANTS === "app";
const VERSION = process.env.KESTRO_E2E_VERSION;

/** The bytes the page uploads: the same pattern as testBytes() in ui/harness/harness.ts. */
function testBytes(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 7 + 3) & 0xff;
  return bytes;
}

describe("the framework, driven through WebDriver", () => {
  let driverProcess;
  let driverUrl;
  let driver;
  let strayRequests = 0;
  let strayServer;
  let strayUrl;

  async function startApp() {
    return openSession(driverUrl, APP, ["--automation"]);
  }

  async function text(id) {
    return within(driver.findElement(By.id(id)).getText(), `reading #${id}`);
  }

  async function waitForText(id, wanted) {
    const deadline = Date.now() + CALL_MS;
    let last;
    while (Date.now() < deadline) {
      last = await text(id);
      if (wanted instanceof RegExp ? wanted.test(last) : last === wanted) return last;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.fail(`#${id} shows ${JSON.stringify(last)}, expected ${wanted}`);
  }

  async function click(id) {
    await within(driver.findElement(By.id(id)).click(), `clicking #${id}`);
  }

  /** A command called straight from the app page. */
  async function call(command, args = {}) {
    return callCommand(driver, command, args);
  }

  before(async () => {
    assert.ok(APP, "KESTRO_E2E_APP names the harness executable");
    assert.ok(VERSION, "KESTRO_E2E_VERSION names the version the harness was built with");
    mkdirSync(ARTIFACTS, { recursive: true });
    ({ process: driverProcess, url: driverUrl } = await startWebDriver(WEBDRIVER));
    strayServer = createServer((request, response) => {
      strayRequests += 1;
      response.end("<script>fetch('ipc://localhost/demo_echo',{method:'POST',body:'{}'})</script>");
    });
    await new Promise((resolve) => strayServer.listen(0, "127.0.0.1", resolve));
    strayUrl = `http://127.0.0.1:${strayServer.address().port}/`;
    driver = await startApp();
  });

  after(async () => {
    if (driver) await within(driver.quit(), "ending the session").catch(() => {});
    driverProcess?.kill();
    await new Promise((resolve) => strayServer?.close(resolve) ?? resolve());
  });

  it("shows the minimal page from the app origin", async () => {
    assert.equal(await within(driver.getCurrentUrl(), "reading the URL"), `${APP_ORIGIN}/index.html`);
    assert.equal(await within(driver.getTitle(), "reading the title"), "Kestro");
    await waitForText("status", "ready");
    assert.equal(await text("window-label"), "main");
    assert.equal(await text("view"), "main");
  });

  it("calls a command on a click and shows its reply", async () => {
    await click("echo");
    await waitForText("echo-result", "hello from the page");
    await click("unknown");
    await waitForText("unknown-result", "error: command demo_missing not found");
  });

  it("delivers a channel's three messages in order before the reply", async () => {
    await click("count");
    await waitForText("count-result", "counted 3 after 1,2,3");
    assert.equal(await text("count-messages"), "1,2,3");
  });

  it("brings a native event to the page", async () => {
    await click("ping");
    await waitForText("ping-result", "pong");
  });

  it("receives a raw-body upload byte for byte with its headers", async () => {
    const size = 1024 * 1024 + 3;
    const sha256 = createHash("sha256").update(testBytes(size)).digest("hex");
    await click("upload");
    await waitForText("upload-result", `${size} ${sha256} тест файл №1.bin`);
  });

  it("refuses a body nested too deep or too large with 400, and keeps answering", async () => {
    const cases = [
      {
        command: "plugin:event|emit",
        body: MALFORMED_BODIES.deeplyNested("payload"),
        reply: "malformed IPC call: invalid JSON arguments for plugin:event|emit",
      },
      {
        command: "demo_echo",
        body: MALFORMED_BODIES.jsonPastTheCap,
        reply: "malformed IPC call: the body of demo_echo is larger than 67108864 bytes",
      },
      {
        command: "demo_upload",
        body: MALFORMED_BODIES.rawPastTheCap,
        type: "application/octet-stream",
        reply: "malformed IPC call: the body of demo_upload is larger than 5308416 bytes",
      },
    ];
    const before = await call("demo_calls");
    for (const { command, body, type, reply } of cases) {
      assert.deepEqual(await callWithBody(driver, command, body, type), { status: 400, reply }, command);
      assert.deepEqual(await call("demo_echo", { text: `after ${command}` }), { text: `after ${command}` });
    }
    // Only the echoes ran.
    assert.equal(await call("demo_calls"), before + cases.length);
  });

  it("gives no command to pages of another origin", async () => {
    const before = await call("demo_calls");
    assert.equal(typeof before, "number");

    // Navigating away is refused: the page stays, and the other server is never asked.
    await within(driver.executeScript("location.href = arguments[0];", strayUrl), "navigating away");
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await within(driver.getCurrentUrl(), "reading the URL"), `${APP_ORIGIN}/index.html`);
    assert.equal(strayRequests, 0);
    assert.equal(await within(driver.executeScript("return window.open(arguments[0]) === null;", strayUrl), "opening a window"), true);

    // A sandboxed frame of the app page has an opaque origin: its call fails and runs nothing.
    const outcome = await within(
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.addEventListener("message", (e) => {
          if (String(e.data) !== "loaded") done(String(e.data));
        });
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.src = "/harness/frame.html";
        document.body.appendChild(frame);`),
      "calling from a sandboxed frame",
    );
    assert.match(outcome, /^failed/);
    assert.equal(await call("demo_calls"), before);
  });

  it("refuses the About window a framework command it is not granted", {
    skip: APP_GRANTS ? false : "the harness was built without the application's grant table",
  }, async () => {
    const main = await within(driver.getWindowHandle(), "reading the window handle");
    const before = await within(driver.getAllWindowHandles(), "listing windows");
    assert.equal(await call("demo_open_about"), true);
    let about;
    const deadline = Date.now() + CALL_MS;
    while (!about && Date.now() < deadline) {
      const handles = await within(driver.getAllWindowHandles(), "listing windows");
      about = handles.find((handle) => !before.includes(handle));
      if (!about) await new Promise((resolve) => setTimeout(resolve, 25));
    }
    assert.ok(about, "the About window appears");
    await within(driver.switchTo().window(about), "switching to the About window");
    try {
      // The page subscribed to its events (a granted command) and shows the About view.
      await waitForText("status", "ready");
      assert.equal(await text("window-label"), "about");
      assert.equal(await text("view"), "about");
      assert.equal(await call("plugin:app|version"), VERSION);
      // Only the workspace may make its window resizable or not.
      assert.equal(
        await call("plugin:window|set_resizable", { value: true }),
        "command plugin:window|set_resizable not allowed on window about",
      );
      assert.equal(
        await call("plugin:global-shortcut|register", { shortcuts: ["Control+K"] }),
        "command plugin:global-shortcut|register not allowed on window about",
      );
    } finally {
      // The About window closes itself, as its view does on Escape.
      await within(
        driver.executeScript(
          `fetch("ipc://localhost/plugin:window|close", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });`,
        ),
        "closing the About window",
      ).catch(() => {});
      await within(driver.switchTo().window(main), "switching back to the main window");
    }
    const closing = Date.now() + CALL_MS;
    while ((await within(driver.getAllWindowHandles(), "listing windows")).includes(about)) {
      assert.ok(Date.now() < closing, "the About window closes");
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  });

  it("keeps local storage across a restart", async () => {
    const token = randomUUID();
    await within(driver.executeScript("localStorage.setItem('kestro.e2e.token', arguments[0]);", token), "writing local storage");
    writeFileSync(join(ARTIFACTS, "framework.png"), await within(driver.takeScreenshot(), "taking a screenshot"), "base64");

    await within(driver.quit(), "ending the first session");
    driver = undefined;
    driver = await startApp();
    await waitForText("status", "ready");
    assert.equal(
      await within(driver.executeScript("return localStorage.getItem('kestro.e2e.token');"), "reading local storage"),
      token,
    );
  });
});

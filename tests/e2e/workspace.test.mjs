// End-to-end test of the workspace: the real program (kestro_workspace_automation), signed in to the
// fake account platform, shows the signed-in workspace once onboarding is put off: a new session
// with its placeholder note and the context panel. Narrowing the window closes the context panel
// and then draws the sessions sidebar over the main area; widening it brings the panel back. The
// panel takes a document through its file input (a file chosen as the user does, by WebDriver),
// which the session's context keeps, and its drop zone takes files that another program drops onto
// the window through the X drag-and-drop protocol, as a file manager drops them: the session's
// context keeps them too, a refused type or a drop with no file is told, and a drop beside the zone
// adds nothing. An answer's http and mailto links open with the desktop's handlers (here handlers
// of the test's that note the address), never in the window. Screenshots at the three widths and of
// the documents go to KESTRO_E2E_ARTIFACTS.
//
// Run by ctest (e2e.workspace) under tests/framework/run-with-display. Environment:
// KESTRO_APP_AUTOMATION, KESTRO_WEBDRIVER, KESTRO_XDOTOOL, KESTRO_XDND_DROP, KESTRO_E2E_ARTIFACTS.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { By } from "selenium-webdriver";

import { callCommand, endAll, openSession, programPid, saveScreenshot, startWebDriver, until, within } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP_AUTOMATION;
const WEBDRIVER = process.env.KESTRO_WEBDRIVER ?? "WebKitWebDriver";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const XDND_DROP = process.env.KESTRO_XDND_DROP;
const ARTIFACTS = process.env.KESTRO_E2E_ARTIFACTS ?? join(process.cwd(), "artifacts");

/** Makes a handler of the test's own the desktop's default for `schemes` (in the private XDG folders
 * of the display wrapper); returns the file where it notes each address it is given. */
function installHandler(schemes) {
  const data = process.env.XDG_DATA_HOME;
  const config = process.env.XDG_CONFIG_HOME;
  assert.ok(data && config, "the test runs with private XDG folders");
  const opened = join(data, "opened-links.txt");
  const handler = join(data, "e2e-link-handler");
  writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(handler, 0o755);
  mkdirSync(join(data, "applications"), { recursive: true });
  const types = schemes.map((scheme) => `x-scheme-handler/${scheme}`);
  writeFileSync(
    join(data, "applications", "kestro-e2e-links.desktop"),
    `[Desktop Entry]\nType=Application\nName=E2E links\nExec=${handler} %u\nMimeType=${types.join(";")};\n`,
  );
  mkdirSync(config, { recursive: true });
  writeFileSync(join(config, "mimeapps.list"), `[Default Applications]\n${types.map((type) => `${type}=kestro-e2e-links.desktop\n`).join("")}`);
  return opened;
}

describe("the workspace of a signed-in account", () => {
  let driverProcess;
  let driver;
  let appPid;
  let openedLinks;

  const call = (command, args = {}) => callCommand(driver, command, args);
  const script = (source, ...args) => within(driver.executeScript(source, ...args), "running a script in the page");
  const layout = () =>
    script(`const open = (selector) => document.querySelector(selector)?.classList.contains("is-open") ?? null;
      const overlay = (selector) => document.querySelector(selector)?.classList.contains("is-overlay") ?? null;
      return { width: window.innerWidth,
               sessions: open(".workspace-sidebar"), sessionsOverlay: overlay(".workspace-sidebar"),
               context: open(".workspace-context-sidebar"), contextOverlay: overlay(".workspace-context-sidebar") };`);

  const screenshot = (name) => saveScreenshot(driver, ARTIFACTS, name);

  // The window is on the screen once its page has drawn, which may be after its content is there.
  const workspaceWindow = () =>
    until(
      () =>
        spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(appPid)], { encoding: "utf8" })
          .stdout.split("\n")
          .find(Boolean),
      "the workspace window is shown",
    );

  async function resizeTo(width) {
    const window = await workspaceWindow();
    execFileSync(XDOTOOL, ["windowsize", window, String(width), "700"]);
    await until(async () => (await script("return window.innerWidth;")) === width, `the page is ${width} pixels wide`);
  }

  before(async () => {
    assert.ok(APP, "KESTRO_APP_AUTOMATION names the program");
    mkdirSync(ARTIFACTS, { recursive: true });
    openedLinks = installHandler(["http", "mailto"]);
    const started = await startWebDriver(WEBDRIVER);
    driverProcess = started.process;
    driver = await openSession(started.url, APP);
    appPid = programPid(driverProcess, APP);
  });

  after(() => endAll(driver, driverProcess, appPid));

  it("opens on a new session once onboarding is put off", async () => {
    assert.equal((await call("account_me")).profile.email, "ada@example.com");
    await until(() => script("return document.querySelector('main.onboarding-screen h1')?.textContent === 'Grant access';"), "the onboarding walkthrough");
    await call("onboarding_navigate", { step: 0, deferred: true });
    await until(() => script("return document.querySelector('main.rezadovi-stage') !== null;"), "the workspace");
    const shown = await script(`const stage = document.querySelector("main.rezadovi-stage");
      return { label: stage.getAttribute("aria-label"), platform: stage.dataset.platform,
               title: document.querySelector(".workspace-title").textContent,
               centred: document.querySelector(".workspace-title").classList.contains("is-centered"),
               launcher: document.querySelector(".workspace-launcher-intro").textContent,
               sessions: document.querySelector(".workspace-session-list-empty")?.textContent ?? null,
               context: document.querySelector(".workspace-context-sidebar h2")?.textContent ?? null };`);
    assert.deepEqual(shown, {
      label: "Kestro workspace on linux",
      platform: "linux",
      title: "Start a new session",
      centred: true,
      launcher: "Choose a mode, add context in the panel on the right, then capture a question or start listening",
      sessions: "No sessions yet",
      context: "Context",
    });
  });

  it("lays the columns out for the window's width and remembers the sidebars it closed", async () => {
    await resizeTo(1168);
    await until(async () => (await layout()).context === true, "both sidebars open");
    assert.deepEqual(await layout(), { width: 1168, sessions: true, sessionsOverlay: false, context: true, contextOverlay: false });
    await screenshot("workspace-1168.png");

    await resizeTo(900);
    await until(async () => (await layout()).context === false, "the context panel closes");
    assert.deepEqual(await layout(), { width: 900, sessions: true, sessionsOverlay: false, context: false, contextOverlay: false });
    await until(async () => (await call("load_settings_state")).rezadovi.workspaceContextSidebarOpen === false, "the closed panel is saved");
    await screenshot("workspace-900.png");

    await resizeTo(600);
    await until(async () => (await layout()).sessionsOverlay === true, "the sessions sidebar is drawn over the note");
    assert.deepEqual(await layout(), { width: 600, sessions: true, sessionsOverlay: true, context: false, contextOverlay: false });
    await screenshot("workspace-600.png");

    await resizeTo(1168);
    await until(async () => (await layout()).context === true, "the context panel comes back");
    await until(async () => (await call("load_settings_state")).rezadovi.workspaceContextSidebarOpen === true, "the reopened panel is saved");
  });

  it("takes a document through the context panel's file input, and files dropped onto its drop zone by another program", async () => {
    assert.ok(XDND_DROP, "KESTRO_XDND_DROP names the drop tool");
    const folder = join(process.env.HOME, "documents");
    mkdirSync(folder, { recursive: true });
    const chosen = join(folder, "Lebenslauf März.txt");
    const dropped = [join(folder, "notes on the role.md"), join(folder, "Anschreiben Köln.txt")];
    const refused = join(folder, "photo of the team.png");
    const elsewhere = join(folder, "dropped elsewhere.md");
    writeFileSync(chosen, "Ten years of Rust and C++.");
    writeFileSync(dropped[0], "# The role\nSystems work.\n");
    writeFileSync(dropped[1], "Sehr geehrte Damen und Herren,\n");
    writeFileSync(refused, "not really a picture");
    writeFileSync(elsewhere, "# Nowhere\n");
    const shownDocuments = () =>
      script(`return [...document.querySelectorAll(".workspace-context-sidebar .project-context-file-name")].map((name) => name.textContent);`);
    const toast = () => script(`return document.querySelector(".mode-toast-message")?.textContent ?? null;`);
    assert.deepEqual(await shownDocuments(), []);

    // The panel's own file input, which its drop zone opens, given a file as the user chooses one.
    const input = await within(driver.findElement(By.css('.workspace-context-sidebar input[type="file"]')), "finding the file input");
    await within(input.sendKeys(chosen), "choosing a file");
    await until(async () => (await shownDocuments()).length === 1, "the chosen document is listed");
    assert.deepEqual(await shownDocuments(), ["Lebenslauf März.txt"]);
    await screenshot("workspace-documents.png");

    // The session's context keeps the documents, with their bytes.
    const data = process.env.XDG_DATA_HOME;
    const storedDocuments = () =>
      readdirSync(data)
        .map((identifier) => join(data, identifier, "project-context"))
        .filter((path) => existsSync(path))
        .flatMap((path) => readdirSync(path).filter((name) => name.endsWith(".json")).map((name) => join(path, name)))
        .map((path) => JSON.parse(readFileSync(path, "utf8")))
        .filter((context) => (context.materials ?? []).length > 0)
        .map((context) => context.materials.map((m) => [m.fileName, m.sizeBytes]));
    assert.deepEqual(storedDocuments(), [[["Lebenslauf März.txt", 26]]]);

    // Files dropped by another program, through the X drag-and-drop protocol, as a file manager
    // drops them. Where the page lies on the screen (below the window's title bar): the pointer,
    // brought into the window from outside, tells.
    const window = await workspaceWindow();
    const shell = spawnSync(XDOTOOL, ["getwindowgeometry", "--shell", window], { encoding: "utf8" }).stdout;
    const frame = { x: Number(/^X=(-?\d+)$/m.exec(shell)[1]), y: Number(/^Y=(-?\d+)$/m.exec(shell)[1]) };
    await script(`window.__pointer = null;
      document.addEventListener("mousemove", (event) => { window.__pointer = [event.clientX, event.clientY]; });`);
    const probe = { x: frame.x + 400, y: frame.y + 300 };
    spawnSync(XDOTOOL, ["mousemove", "0", "0"]);
    spawnSync(XDOTOOL, ["mousemove", String(probe.x), String(probe.y)]);
    const [clientX, clientY] = await until(() => script("return window.__pointer;"), "the page sees the pointer");
    const centreOf = (selector) =>
      script(`const box = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };`);
    const drop = async (selector, ...paths) => {
      const at = await centreOf(selector);
      const run = spawnSync(XDND_DROP, [window, String(probe.x - clientX + at.x), String(probe.y - clientY + at.y), ...paths], {
        encoding: "utf8",
        timeout: 60_000,
      });
      assert.equal(run.status, 0, run.stderr);
    };
    const zone = ".workspace-context-sidebar .project-context-dropzone";
    // The zone shows a drag from another program over it.
    await script(`window.__dragOver = false;
      new MutationObserver(() => { if (document.querySelector(${JSON.stringify(zone)})?.classList.contains("is-drag-over")) window.__dragOver = true; })
        .observe(document.querySelector(".workspace-context-sidebar"), { subtree: true, attributes: true, attributeFilter: ["class"] });`);
    const page = await script("return location.href;");

    // Outside the drop zone a drop adds nothing and says nothing; the drop after it, on the zone,
    // is handled after it.
    await drop("main.rezadovi-stage", elsewhere);
    await drop(zone, ...dropped);
    await until(async () => (await shownDocuments()).length === 3, "the dropped documents are listed");
    assert.deepEqual(await shownDocuments(), ["Lebenslauf März.txt", "notes on the role.md", "Anschreiben Köln.txt"]);
    assert.deepEqual(storedDocuments(), [[["Lebenslauf März.txt", 26], ["notes on the role.md", 25], ["Anschreiben Köln.txt", 31]]]);
    assert.equal(await toast(), null);
    assert.equal(await script("return window.__dragOver;"), true, "the zone showed the drag over it");
    await screenshot("workspace-dropped.png");

    // A drop with a type the panel refuses adds none of its files.
    await drop(zone, dropped[0], refused);
    await until(async () => (await toast()) === "Unsupported format: photo of the team.png", "the refused type is named");
    // A drop with no file in it says so.
    await drop(zone, "https://example.com/role.md", folder);
    await until(async () => (await toast()) === "Nothing to add: drop files, not folders or links", "the empty drop is told");
    assert.equal((await shownDocuments()).length, 3);
    assert.deepEqual(storedDocuments(), [[["Lebenslauf März.txt", 26], ["notes on the role.md", 25], ["Anschreiben Köln.txt", 31]]]);

    assert.equal(await script("return location.href;"), page);
    assert.ok(await script("return document.querySelector('main.rezadovi-stage') !== null;"), "still the workspace");
  });

  it("opens an answer's http and mailto links with the desktop's handlers, never in the window", async () => {
    const guide = "http://example.com/guide?part=2";
    const mail = "mailto:help@example.com?subject=Kestro%20links";
    const owner = (await call("account_me")).profile.user_id;
    const now = new Date().toISOString();
    const text = `**Where can I read more?**\n\nSee [the guide](${guide}) or [write to us](${mail}).`;
    const session = {
      ownerUserId: owner, id: crypto.randomUUID(), readOnly: true, title: "Answer with links", text,
      createdAt: now, updatedAt: now, contextId: "",
      captureSessionKinds: ["capture"], captureSessionStarts: [0], captureSessionTimestamps: [now],
    };
    const created = await call("apply_sessions_mutations", { mutations: [{ type: "createSession", session }] });
    assert.ok((created?.sessions ?? created?.state?.sessions ?? []).some((saved) => saved.id === session.id), JSON.stringify(created));

    // The reloaded page lists the session; opened, it shows the answer with its two links.
    await script("window.beforeReload = true; location.reload();");
    const titled = `[...document.querySelectorAll(".workspace-session-title")].find((button) => button.textContent.includes("Answer with links"))`;
    await until(() => script(`return !window.beforeReload && !!${titled};`), "the session in the reloaded list");
    await script(`${titled}.click();`);
    const links = `document.querySelectorAll(".workspace-note-document-view a.markdown-link")`;
    await until(() => script(`return ${links}.length === 2;`), "the answer's links");
    assert.deepEqual(await script(`return [...${links}].map((link) => [link.textContent, link.getAttribute("href")]);`), [
      ["the guide", guide],
      ["write to us", mail],
    ]);
    const page = await script("return location.href;");

    // Clicked as a person clicks: each opens once with its handler, and the page stays.
    for (const [index, address] of [guide, mail].entries()) {
      const link = await within(driver.findElement(By.xpath(`(//div[contains(@class,"workspace-note-document-view")]//a[contains(@class,"markdown-link")])[${index + 1}]`)), "finding the link");
      await within(link.click(), `clicking ${address}`);
      await until(() => existsSync(openedLinks) && readFileSync(openedLinks, "utf8").includes(address), `${address} opened by its handler`);
    }
    assert.equal(readFileSync(openedLinks, "utf8"), `${guide}\n${mail}\n`);
    assert.equal(await script("return location.href;"), page);
    assert.ok(await script("return document.querySelector('main.rezadovi-stage') !== null;"), "still the workspace");
  });
});

// The program as a user starts it (signed out, a fresh profile): the first time its window is on the
// screen, it already shows what the page drew (the start-up placeholder with the program's mark
// while the view loads, the sign-in screen, or the loading screen while the account is read),
// never the empty rounded panel that the page fills only once it has drawn. The window is looked
// for until it is mapped and taken from the screen at once; screenshots taken before the window has
// painted at all (the screen still shows the desktop there) are taken again.
//
// Run by ctest under tests/framework/run-with-display: app.first_map without a window manager,
// app.first_map.window_manager with openbox. Environment: KESTRO_APP, KESTRO_XDOTOOL, KESTRO_MAIM.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";

import { readBmp } from "../e2e/fixtures.mjs";
import { until } from "../e2e/webdriver.mjs";

const APP = process.env.KESTRO_APP;
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const MAIM = process.env.KESTRO_MAIM ?? "maim";

/** A pixel the page drew on its panel: neither the desktop's black nor the panel's white. */
const isDrawn = (colour) => {
  const [r, g, b] = [colour >> 16, (colour >> 8) & 0xff, colour & 0xff];
  return r + g + b >= 30 && Math.min(r, g, b) < 225;
};

/** What share of the window's pixels are the desktop's black, what share is drawn (text, fields,
 * buttons, pictures), and how many pixels are drawn in the 40 px square at the window's centre. */
function colours(image) {
  let black = 0;
  let drawn = 0;
  let all = 0;
  for (let y = 0; y < image.height; y += 2) {
    for (let x = 0; x < image.width; x += 2) {
      const pixel = image.pixel(x, y);
      const [r, g, b] = [pixel >> 16, (pixel >> 8) & 0xff, pixel & 0xff];
      all += 1;
      if (r + g + b < 30) black += 1;
      else if (isDrawn(pixel)) drawn += 1;
    }
  }
  let centre = 0;
  const left = Math.floor(image.width / 2) - 20;
  const top = Math.floor(image.height / 2) - 20;
  for (let y = Math.max(top, 0); y < Math.min(top + 40, image.height); y += 1) {
    for (let x = Math.max(left, 0); x < Math.min(left + 40, image.width); x += 1) {
      if (isDrawn(image.pixel(x, y))) centre += 1;
    }
  }
  return { black: black / all, drawn: drawn / all, centre };
}

describe("the program's first window on the screen", () => {
  let program;
  let folder;
  after(() => {
    program?.kill("SIGKILL");
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it("shows the view the moment it appears", async () => {
    assert.ok(APP, "KESTRO_APP names the program");
    program = spawn(APP, [], { stdio: ["ignore", "ignore", "inherit"] });
    const id = await until(() => {
      const found = spawnSync(XDOTOOL, ["search", "--onlyvisible", "--pid", String(program.pid)], { encoding: "utf8" });
      return found.stdout.split("\n").find(Boolean) ?? null;
    }, "the window on the screen", 60_000);
    folder = mkdtempSync(join(tmpdir(), "kestro-first-map-"));
    let shot = 0;
    const seen = await until(() => {
      const file = join(folder, `shot-${shot++}.bmp`);
      const taken = spawnSync(MAIM, ["--hidecursor", "-f", "bmp", "-i", id, file]);
      assert.equal(taken.status, 0, String(taken.stderr));
      const found = colours(readBmp(readFileSync(file)));
      // Not painted yet: the screen still shows the desktop's black where the window is.
      return found.black < 0.9 ? found : null;
    }, "the window painted", 30_000);
    // The empty panel is white but for the window buttons' glyphs in its corner. The page first
    // shows its placeholder, the program's mark at the centre, until the view has loaded; the view
    // is the sign-in screen, with its texts, fields and buttons (its picture may come later), or,
    // while the account is still being read (the keyring starting on a busy machine), the loading
    // screen: its spinner alone, at the centre.
    assert.ok(seen.drawn > 0.01 || seen.centre >= 10, `the view is drawn: ${JSON.stringify(seen)}`);
  });
});

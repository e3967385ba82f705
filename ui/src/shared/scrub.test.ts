import { describe, expect, it } from "vitest";

import { scrubValue } from "./scrub";

describe("scrubValue", () => {
  it.each([
    ["Authorization: bearer eyJhbGciOi.J9-x_y failed", "Authorization: Bearer [Filtered] failed"],
    ["key sk-proj-AbC_12-x and sb_secret_Q1w2 leaked", "key [Filtered] and [Filtered] leaked"],
    ["task-list stays", "task-list stays"],
    ["GET https://h/cb?code=abc123&state=1&Refresh_Token=r t", "GET https://h/cb?code=[Filtered]&state=1&Refresh_Token=[Filtered] t"],
    ["Could not read /Users/alice/Documents/cv.pdf: permission denied", "Could not read [Path]: permission denied"],
    ["at file:///home/bob/app/x.js:10:2", "at file://[Path]"],
    ["open /System/Volumes/Data/Users/a/b failed", "open [Path]"],
    ["tmp=/private/var/folders/xy/T/k.txt (os error 2)", "tmp=[Path] (os error 2)"],
    ["say 'C:\\Users\\eve\\My Files\\x.docx' now", "say '[Path]' now"],
    ["copy “/home/eve/a b.txt” done", "copy “/home/eve/a b.txt” done"],
    ["in `/home/eve/notes` and more", "in `[Path]` and more"],
    ["share \\\\server\\docs\\plan.txt|next", "share [Path]|next"],
    ["not a path: /usr/lib/x", "not a path: /usr/lib/x"],
    ["prefix/home/eve stays", "prefix/home/eve stays"],
    ["Unable to load notes.md", "Unable to load [File]"],
    ["Failed to parse 'résumé final.docx': bad zip", "Failed to parse '[File]': bad zip"],
    ["Cannot open report.pdf (os error 13)", "Cannot open [File] (os error 13)"],
    ["Could not read /home/eve/x.txt: gone", "Could not read [Path]: gone"],
    ["Could not save the project", "Could not save the project"],
  ])("%j becomes %j", (text, scrubbed) => {
    expect(scrubValue(text)).toBe(scrubbed);
  });

  it("filters sensitive keys whatever they hold, and scrubs everything else", () => {
    const record = {
      refresh_token: { nested: "x" },
      accessToken: "a",
      Authorization: "b",
      userPassword: "c",
      clientSecret: "d",
      "api-key": "e",
      email: "f@x",
      text: "g",
      header: "Bearer abc.def",
      textual: "kept",
      tokens: 3,
      list: ["/home/eve/a", 4, null, { body: "h" }],
    };
    expect(scrubValue(record)).toEqual({
      refresh_token: "[Filtered]",
      accessToken: "[Filtered]",
      Authorization: "[Filtered]",
      userPassword: "[Filtered]",
      clientSecret: "[Filtered]",
      "api-key": "[Filtered]",
      email: "[Filtered]",
      text: "[Filtered]",
      header: "Bearer [Filtered]",
      textual: "kept",
      tokens: 3,
      list: ["[Path]", 4, null, { body: "[Filtered]" }],
    });
  });
});

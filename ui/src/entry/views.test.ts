import { expect, it } from "vitest";

import { viewFromQuery } from "./views";

it("chooses the view from the exact query value", () => {
  const cases: [string, string][] = [
    ["?view=settings", "settings"],
    ["?view=about", "about"],
    ["?view=About", "main"],
    ["?view=settings%20", "main"],
    ["?other=1", "main"],
    ["", "main"],
  ];
  for (const [search, view] of cases) expect(viewFromQuery(search), search).toBe(view);
});

// The tests' page: a jsdom window of its own for each test file, run as a context of a worker that
// stays (the vmThreads pool), so that a worker loads jsdom and the test runner once instead of once
// per file. Each file still gets a fresh window, fresh modules and fresh packages.
//
// The page's context is jsdom's own realm, not Node's global, so it lacks what the webview has and
// jsdom does not: `performance` with its marks and `crypto.subtle`. Those come from Node, as they
// did when the tests ran on Node's global; the worker's performance timeline is emptied for each
// file. Replies read from a `Response` (Node's, as the test runner installs it) are made in the
// page's realm, as a webview's are, so that `instanceof ArrayBuffer` holds for their bytes.
import { builtinEnvironments } from "vitest/runtime";

import type { Environment } from "vitest/environments";

type Page = typeof globalThis;

const jsdom = builtinEnvironments.jsdom;

function pageResponse(page: Page): typeof Response {
  return class PageResponse extends Response {
    override async arrayBuffer(): Promise<ArrayBuffer> {
      const bytes = new Uint8Array(await super.arrayBuffer());
      const copy = new page.ArrayBuffer(bytes.byteLength);
      new page.Uint8Array(copy).set(bytes);
      return copy;
    }

    override async json(): Promise<unknown> {
      return page.JSON.parse(await super.text());
    }
  };
}

const environment: Environment = {
  name: "kestro-page",
  viteEnvironment: "client",
  setup: jsdom.setup,
  async setupVM(options) {
    const vm = await jsdom.setupVM!(options);
    const page = vm.getVmContext() as Page;
    performance.clearMarks();
    performance.clearMeasures();
    const give = (name: string, value: unknown) => Object.defineProperty(page, name, { value, configurable: true, enumerable: true, writable: true });
    give("performance", performance);
    give("crypto", crypto);
    give("Response", pageResponse(page));
    return vm;
  },
};

export default environment;

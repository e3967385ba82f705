// The framework's test page: shows that commands, channels, events and raw-body uploads reach the
// native side and come back. Only the end-to-end harness serves it; the application never does.
import { Channel, currentWindowLabel, errorCode, invoke, invokeBytes, listen } from "../src/framework/ipc";
import { viewFromQuery } from "../src/entry/views";

function element(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing #${id}`);
  return found;
}

function show(id: string, text: string): void {
  element(id).textContent = text;
}

function failure(error: unknown): string {
  return `error: ${String(errorCode(error))}`;
}

// The test bytes of the upload: a fixed pattern whose digest the tests compute on their own.
export function testBytes(size: number): Uint8Array {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i += 1) bytes[i] = (i * 7 + 3) & 0xff;
  return bytes;
}

async function boot(): Promise<void> {
  show("window-label", currentWindowLabel() ?? "none");
  show("view", viewFromQuery(location.search));

  element("echo").addEventListener("click", () => {
    invoke<{ text: string }>("demo_echo", { text: "hello from the page" })
      .then((reply) => show("echo-result", reply.text))
      .catch((error) => show("echo-result", failure(error)));
  });

  element("count").addEventListener("click", () => {
    const messages: number[] = [];
    const channel = new Channel<number>((n) => {
      messages.push(n);
      show("count-messages", messages.join(","));
    });
    invoke<string>("demo_count", { onProgress: channel, to: 3 })
      .then((reply) => show("count-result", `${reply} after ${messages.join(",")}`))
      .catch((error) => show("count-result", failure(error)));
  });

  await listen<{ text: string }>("demo-ping", (event) => show("ping-result", event.payload.text));
  element("ping").addEventListener("click", () => {
    invoke("demo_emit", { text: "pong" }).catch((error) => show("ping-result", failure(error)));
  });

  element("upload").addEventListener("click", () => {
    const name = "тест файл №1.bin";
    invokeBytes<{ size: number; sha256: string; name: string }>("demo_upload", testBytes(1024 * 1024 + 3), {
      "x-file-name": encodeURIComponent(name),
    })
      .then((reply) => show("upload-result", `${reply.size} ${reply.sha256} ${reply.name}`))
      .catch((error) => show("upload-result", failure(error)));
  });

  element("unknown").addEventListener("click", () => {
    invoke("demo_missing")
      .then(() => show("unknown-result", "unexpected success"))
      .catch((error) => show("unknown-result", failure(error)));
  });

  show("status", "ready");
}

boot().catch((error) => show("status", failure(error)));

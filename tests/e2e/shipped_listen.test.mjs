// End-to-end test of Listen in the program exactly as scripts/run builds it (KESTRO_APP: no
// automation, no test hooks, this build's deployment values), signed in to the fake account
// platform, which runs in a process of its own (kestro_shipped_platform).
//
// The program finds its platform at its deployment address (KESTRO_AUTH_SERVICE_URL) and checks
// its certificate against the system's authorities, so the test runs in a network and a view of
// the file system of its own (in-private-network): there /etc/hosts names the loopback address for
// the deployment's host, the system's bundle of authorities also holds the test's, and the
// deployment's port forwards to the platform's. The account's refresh token is in a keyring of the
// test's own (run-with-keyring), where the program keeps it once a user signed in; the onboarding
// walkthrough is completed and the system audio disclosure accepted in the program's data folder,
// as a user who did both has them.
//
// The user presses Listen's global shortcut (Ctrl+Alt+L by default) through the X server; the
// program opens a Listen session and records the system audio of a PulseAudio server of the test's
// own, into whose null sink a question spoken by espeak-ng is played; the platform hears it, and
// the answer it streams is found in the saved session (sessions.json, or its journal, in the
// program's data folder).
//
// Run by ctest (e2e.shipped.listen) under run-with-display, in-private-network and
// run-with-keyring. Environment: KESTRO_APP, KESTRO_SHIPPED_PLATFORM, KESTRO_AUTH_SERVICE_URL,
// KESTRO_APP_IDENTIFIER, KESTRO_PULSEAUDIO, KESTRO_PAPLAY, KESTRO_PACTL, KESTRO_ESPEAK,
// KESTRO_XDOTOOL, KESTRO_SECRET_TOOL.
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { askUntilSaved, speak, startPulse, visibleWindows } from "./fixtures.mjs";
import { pause, until } from "./webdriver.mjs";

const APP = process.env.KESTRO_APP;
const PLATFORM = process.env.KESTRO_SHIPPED_PLATFORM;
const DEPLOYMENT = new URL(process.env.KESTRO_AUTH_SERVICE_URL ?? "https://kestro-test-project.auth.example");
const IDENTIFIER = process.env.KESTRO_APP_IDENTIFIER ?? "app.kestro.desktop";
const PULSEAUDIO = process.env.KESTRO_PULSEAUDIO ?? "pulseaudio";
const PAPLAY = process.env.KESTRO_PAPLAY ?? "paplay";
const PACTL = process.env.KESTRO_PACTL ?? "pactl";
const ESPEAK = process.env.KESTRO_ESPEAK ?? "espeak-ng";
const XDOTOOL = process.env.KESTRO_XDOTOOL ?? "xdotool";
const SECRET_TOOL = process.env.KESTRO_SECRET_TOOL ?? "secret-tool";

// What the platform hears and answers (platform_answers.h).
const QUESTION = "Where is Paris?";
const ANSWER = "Paris is in the north of France.";
// Listen's default global shortcut, as xdotool names its keys.
const LISTEN_SHORTCUT = "ctrl+alt+l";
// The system's bundle of authorities, which the program's HTTP client reads.
const SYSTEM_AUTHORITIES = "/etc/ssl/certs/ca-certificates.crt";
const HERE = dirname(fileURLToPath(import.meta.url));
const DEFAULT_SETTINGS = join(HERE, "..", "src", "settings", "testdata", "default_settings.json");

/** The platform process: its address, its user's tokens, and the requests it has received. */
async function startPlatform(folder) {
  const child = spawn(PLATFORM, [DEPLOYMENT.hostname, folder], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const started = await until(() => {
    if (child.exitCode !== null) throw new Error(`the platform ended with status ${child.exitCode}`);
    const file = join(folder, "platform.json");
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
  }, "the platform starting");
  const requests = () =>
    new Promise((resolve) => {
      waiting.push((line) => resolve(JSON.parse(line)));
      child.stdin.write("requests\n");
    });
  return { child, ...started, authority: readFileSync(join(folder, "authority.pem"), "utf8"), requests };
}

/** `file` bound over `target` in this test's view of the file system. */
function bindOver(file, target) {
  execFileSync("mount", ["--bind", file, target]);
}

/** Forwards every connection to `port` of 127.0.0.1 on to `to`. */
function forward(port, to) {
  const server = createServer((inbound) => {
    const outbound = createConnection({ host: "127.0.0.1", port: to });
    inbound.pipe(outbound);
    outbound.pipe(inbound);
    inbound.on("error", () => outbound.destroy());
    outbound.on("error", () => inbound.destroy());
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

/** Stores `secret` in the Secret Service as the program's credential store does. */
function storeSecret(service, account, secret) {
  execFileSync(SECRET_TOOL, ["store", "--label", `${service} ${account}`, "service", service, "account", account], { input: secret });
}

describe("the shipped program", () => {
  let root;
  let platform;
  let forwarder;
  let pulse;
  let player;
  let program;
  let programLog;

  before(async () => {
    assert.ok(APP, "KESTRO_APP names the program");
    assert.ok(PLATFORM, "KESTRO_SHIPPED_PLATFORM names the platform's program");
    assert.ok(process.env.XDG_DATA_HOME, "run-with-keyring gives the test a data folder of its own");
    root = mkdtempSync(join(tmpdir(), "kestro-shipped-"));

    // The platform, at the deployment's address in this test's network.
    platform = await startPlatform(root);
    writeFileSync(join(root, "hosts"), `${readFileSync("/etc/hosts", "utf8")}\n127.0.0.1 ${DEPLOYMENT.hostname}\n`);
    writeFileSync(join(root, "authorities.crt"), `${readFileSync(SYSTEM_AUTHORITIES, "utf8")}\n${platform.authority}`);
    bindOver(join(root, "hosts"), "/etc/hosts");
    bindOver(join(root, "authorities.crt"), SYSTEM_AUTHORITIES);
    forwarder = await forward(Number(DEPLOYMENT.port || 443), platform.port);

    // Signed in: the account's tokens where the program keeps them.
    const service = `${IDENTIFIER}.auth.${DEPLOYMENT.hostname}`;
    storeSecret(service, "refresh-token", platform.refreshToken);
    storeSecret(service, "local-history-owner", platform.userId);
    // The walkthrough completed and the system audio disclosure accepted.
    const data = join(process.env.XDG_DATA_HOME, IDENTIFIER);
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(join(data, "onboarding.json"), JSON.stringify({ step: 2, completed: true, deferred: false }), { mode: 0o600 });
    const settings = JSON.parse(readFileSync(DEFAULT_SETTINGS, "utf8"));
    settings.application.voiceCloudDisclosureAccepted = true;
    writeFileSync(join(data, "settings.json"), JSON.stringify(settings, null, 2), { mode: 0o600 });

    pulse = await startPulse(join(root, "pulse"), { pulseaudio: PULSEAUDIO, pactl: PACTL });
    speak(ESPEAK, QUESTION, join(root, "question.wav"), pulse.env);
  });

  after(async () => {
    player?.kill("SIGKILL");
    if (program && program.exitCode === null) {
      program.kill("SIGTERM");
      await until(() => program.exitCode !== null || program.signalCode !== null, "the program quitting", 15_000).catch(() =>
        program.kill("SIGKILL"),
      );
    }
    pulse?.daemon.kill("SIGKILL");
    forwarder?.close();
    platform?.child.stdin.end();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("answers a question heard in the system audio once Listen is started with its shortcut", async () => {
    const data = join(process.env.XDG_DATA_HOME, IDENTIFIER);
    programLog = join(root, "program.log");
    const log = openSync(programLog, "a");
    program = spawn(APP, [], {
      env: { ...process.env, PULSE_SERVER: pulse.env.PULSE_SERVER, PULSE_CLIENTCONFIG: pulse.env.PULSE_CLIENTCONFIG },
      stdio: ["ignore", log, log],
    });
    closeSync(log);
    // Asked every quarter of a second: each answer lists every request so far.
    const sent = async (method, ending) => {
      await pause(250);
      return (await platform.requests()).some((line) => line.startsWith(`${method} `) && line.endsWith(ending));
    };
    const recording = () => spawnSync(PACTL, ["list", "short", "source-outputs"], { env: pulse.env, encoding: "utf8" }).stdout.trim() !== "";
    const saved = () =>
      ["sessions.json", "sessions.journal"].some((name) => {
        const text = existsSync(join(data, name)) ? readFileSync(join(data, name), "utf8") : "";
        return text.includes(QUESTION) && text.includes(ANSWER);
      });
    const explain = (error) =>
      platform.requests().then((requests) => {
        throw new Error(
          `${error.message}\nplatform requests: ${JSON.stringify(requests)}\nprogram:\n${readFileSync(programLog, "utf8")}\npulseaudio:\n${pulse.log()}`,
        );
      });

    try {
      // Signed in: the window is on the screen and the program renewed the account's session.
      await until(() => visibleWindows(XDOTOOL, "--pid", String(program.pid)).length > 0, "the workspace window on the screen", 60_000);
      await until(() => sent("POST", "/auth/v1/token"), "the account's session renewed", 60_000);

      // The shortcut, pressed again only when a press opened no Listen session: a press the page
      // was not ready for yet is lost, and a second press while Listen starts would stop it.
      await until(async () => {
        execFileSync(XDOTOOL, ["key", "--clearmodifiers", LISTEN_SHORTCUT]);
        return until(() => sent("POST", "/sessions"), "a Listen session opened", 10_000).catch(() => false);
      }, "Listen started by its shortcut", 90_000);
      await until(recording, "the program recording the system audio", 60_000);

      // The question, spoken until it is answered.
      await askUntilSaved(PAPLAY, join(root, "question.wav"), pulse.env, saved, (started) => (player = started));
    } catch (error) {
      await explain(error);
    }
    assert.ok(saved(), "the saved session holds the question and the answer");
    assert.ok(await sent("POST", "/transcribe"), "the turn went to the platform for its transcription");
  });
});

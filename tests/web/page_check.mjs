// Drives the fxgate page in a real headless Chromium over the DevTools
// protocol (on a pipe: --remote-debugging-pipe, no extra packages) and
// checks what a person would see:
//   - live values of fxsim's scan program appear and change;
//   - a write through the page's control asks for the token once and
//     shows its result (twice, to see the token kept);
//   - the filter hides what does not match;
//   - a PLC that goes away is shown offline;
//   - the layout fits a phone-sized screen.
// Screenshots go to --out. Exits 0 when every check passed; prints one
// line per check.
//
//   node page_check.mjs --url http://127.0.0.1:PORT/ --token T --out DIR
//        [--kill PID]  (a PLC's fxsim, killed to see the PLC go offline)
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
);
const chromiumPath = args.chromium || "/usr/bin/chromium";
const url = args.url;
const token = args.token;
const outDir = args.out;
const deadline = Date.now() + Number(args["timeout-ms"] || 45000);

let failures = 0;
function check(ok, what, detail = "") {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${detail ? ": " + detail : ""}`);
  if (!ok) failures++;
  return ok;
}

// ---------------------------------------------------------------------------
// Chromium and the protocol over its pipe (fd 3: commands in, fd 4: replies
// out; each message ends with a NUL byte).

const profile = mkdtempSync(join(tmpdir(), "fxgate-chromium-"));
const browser = spawn(
  chromiumPath,
  [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
    "--remote-debugging-pipe",
    `--user-data-dir=${profile}`,
    "--window-size=1100,900",
    "about:blank",
  ],
  { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
);
let browserLog = "";
browser.stderr.on("data", (d) => (browserLog = (browserLog + d).slice(-4000)));

const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];
let nextId = 1;
const pending = new Map();
const listeners = [];
let buffered = "";
fromBrowser.on("data", (chunk) => {
  buffered += chunk.toString("utf8");
  let end;
  while ((end = buffered.indexOf("\0")) >= 0) {
    const msg = JSON.parse(buffered.slice(0, end));
    buffered = buffered.slice(end + 1);
    if (msg.id && pending.has(msg.id)) {
      const { resolve, reject } = pending.get(msg.id);
      pending.delete(msg.id);
      if (msg.error) reject(new Error(msg.error.message));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const l of listeners) l(msg);
    }
  }
});

function send(method, params = {}, sessionId) {
  const id = nextId++;
  const msg = { id, method, params };
  if (sessionId) msg.sessionId = sessionId;
  toBrowser.write(JSON.stringify(msg) + "\0");
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    setTimeout(() => {
      if (pending.delete(id)) reject(new Error(`${method}: no answer from Chromium`));
    }, 15000);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value or `ms` pass.
async function until(fn, ms) {
  const end = Math.min(Date.now() + ms, deadline);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(100);
  }
}

let session;
async function evaluate(expression) {
  const r = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, session);
  if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.text}`);
  return r.result.value;
}

async function screenshot(name) {
  const r = await send("Page.captureScreenshot", { format: "png" }, session);
  const path = join(outDir, name);
  writeFileSync(path, Buffer.from(r.data, "base64"));
  console.log(`     screenshot ${path}`);
}

// ---------------------------------------------------------------------------

const cell = (plc, tag, sel) =>
  `document.querySelector('section[data-plc="${plc}"] tr[data-tag="${tag}"] ${sel}')`;

async function main() {
  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  ({ sessionId: session } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true }));

  await send("Page.enable", {}, session);
  await send("Runtime.enable", {}, session);
  await send("Page.navigate", { url }, session);

  // Live values of the scan program: D0 counts every 100 ms.
  const counter = cell("press1", "counter", ".value");
  const first = await until(async () => {
    const t = await evaluate(`${counter}?.textContent`);
    return t && /^\d+$/.test(t) ? t : null;
  }, 10000);
  check(first !== null, "a live value of the scan program appears", first ?? "nothing in the DOM");
  const changed = await until(async () => {
    const t = await evaluate(`${counter}?.textContent`);
    return t && t !== first ? t : null;
  }, 5000);
  check(changed !== null, "the value changes without a reload", `${first} -> ${changed}`);
  check((await evaluate(`document.getElementById("conn").textContent`)) === "live", "the page says it is live");
  const online = await evaluate(`document.querySelector('section[data-plc="press1"] .plc-state').textContent`);
  check(online === "online", "the PLC's state is shown", online);
  const scan = await until(
    () => evaluate(`(document.querySelector('section[data-plc="press1"] .plc-tx').textContent.match(/\\d/) || [])[0]`),
    5000,
  );
  check(scan !== null, "transactions per minute are shown");
  await screenshot("fxgate-page.png");

  // A write through the page's control, twice: the token is asked for once,
  // in a dialog with a password field (its openings are counted).
  await evaluate(`(() => {
    window.tokenDialogs = 0;
    const show = HTMLDialogElement.prototype.showModal;
    HTMLDialogElement.prototype.showModal = function () {
      window.tokenDialogs++;
      return show.call(this);
    };
  })()`);
  const write = async (value) => {
    await evaluate(`(() => {
      const form = ${cell("press1", "setpoint", "form")};
      form.querySelector("input").value = "${value}";
      form.requestSubmit();
    })()`);
    return until(async () => {
      if (await evaluate(`document.getElementById("token-dialog").open`)) {
        check(await evaluate(`document.getElementById("token-input").type === "password"`), "the token is typed masked");
        await screenshot("fxgate-page-token.png");
        await evaluate(`(() => {
          document.getElementById("token-input").value = ${JSON.stringify(token)};
          document.getElementById("token-ok").click();
        })()`);
        return null;
      }
      const t = await evaluate(`${cell("press1", "setpoint", ".result")}.textContent`);
      return t && t !== "writing…" ? t : null;
    }, 10000);
  };
  const r1 = await write(1111);
  check(r1 !== null && r1.startsWith("✓"), "a write through the page is acknowledged", r1);
  const shown = await until(async () => {
    const t = await evaluate(`${cell("press1", "setpoint", ".value")}.textContent`);
    return t === "1111" ? t : null;
  }, 5000);
  check(shown !== null, "the written value comes back as the tag's value");
  const r2 = await write(1234);
  check(r2 !== null && r2.startsWith("✓"), "a second write is acknowledged", r2);
  const dialogs = await evaluate("window.tokenDialogs");
  check(dialogs === 1, "the token was asked for once", `${dialogs} times`);
  const r3 = await write(99999);
  check(r3 !== null && r3.startsWith("✗") && r3.includes("maximum"), "a refused write shows the reason", r3);
  await write(1234); // leave the value the test expects in fxsim

  // The filter.
  await evaluate(`(() => {
    const f = document.getElementById("filter");
    f.value = "mixer";
    f.dispatchEvent(new Event("input"));
  })()`);
  const hidden = await evaluate(`document.querySelector('section[data-plc="press1"]').hidden`);
  const visible = await evaluate(`!document.querySelector('section[data-plc="mixer"]').hidden`);
  check(hidden && visible, "the filter shows only what matches");
  await evaluate(`(() => {
    const f = document.getElementById("filter");
    f.value = "";
    f.dispatchEvent(new Event("input"));
  })()`);

  // A PLC that goes away stands out.
  if (args.kill) {
    process.kill(Number(args.kill), "SIGTERM");
    const offline = await until(
      () => evaluate(`document.querySelector('section[data-plc="mixer"]').classList.contains("offline")`),
      15000,
    );
    check(offline, "a PLC that went away is shown offline");
    const bad = await until(
      () => evaluate(`${cell("mixer", "counter", "")}.classList.contains("bad")`),
      15000,
    );
    check(bad, "its tags are shown bad");
    await screenshot("fxgate-page-offline.png");
  }

  // Phone-sized.
  await send("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 2, mobile: true }, session);
  await sleep(300);
  const overflow = await evaluate(`document.documentElement.scrollWidth - window.innerWidth`);
  check(overflow <= 0, "nothing is wider than a phone's screen", `${overflow}px too wide`);
  await screenshot("fxgate-page-phone.png");
}

const watchdog = setTimeout(() => {
  console.log("FAIL the check took too long");
  finish(1);
}, Math.max(deadline - Date.now(), 0) + 5000);

function finish(code) {
  clearTimeout(watchdog);
  browser.kill("SIGKILL");
  try {
    rmSync(profile, { recursive: true, force: true });
  } catch {}
  if (code !== 0) console.log("chromium's last words:\n" + browserLog.split("\n").slice(-15).join("\n"));
  process.exit(code);
}

browser.on("exit", (code) => {
  if (pending.size > 0) {
    console.log(`FAIL chromium exited (${code})`);
    finish(1);
  }
});

main().then(
  () => finish(failures === 0 ? 0 : 1),
  (e) => {
    console.log("FAIL " + e.message);
    finish(1);
  },
);

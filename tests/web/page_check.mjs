// Drives the fxgate page in a real headless Chromium over the DevTools
// protocol (on a pipe: --remote-debugging-pipe, no extra packages) and
// checks what a person would see:
//   - live values of fxsim's scan program appear and change;
//   - a write through the page's control asks for the token once and
//     shows its result (twice, to see the token kept);
//   - the filter hides what does not match;
//   - a PLC that goes away is shown offline;
//   - the layout fits a phone-sized screen;
//   - writes confirm old -> new, Enter sends, results are read back and
//     fade, bits have toggles; the offline card says why and since when;
//     axe-core finds no serious violation.
// Screenshots go to --out. Exits 0 when every check passed; prints one
// line per check.
//
//   node page_check.mjs --url http://127.0.0.1:PORT/ --token T --out DIR
//        [--kill PID]  (a PLC's fxsim, killed to see the PLC go offline)
//        [--axe axe.min.js]  (axe-core's audit, light and dark)
//   node page_check.mjs --big 1 --tags N --url ... --out DIR --kill PID
//        [--old-assets DIR]  (the big plant: render time, CPU, trends,
//        problems only, the gateway killed and started again; with the old
//        page's files, a "before" screenshot)
//   node page_check.mjs --chart-bench PLC/TAG --url ... --out DIR [--runs N]
//        (the chart's first draw of 1 h, 24 h and 7 days, for the benchmark)
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

async function attachAndRun(run) {
  const { targetInfos } = await send("Target.getTargets");
  const page = targetInfos.find((t) => t.type === "page");
  ({ sessionId: session } = await send("Target.attachToTarget", { targetId: page.targetId, flatten: true }));
  await send("Page.enable", {}, session);
  await send("Runtime.enable", {}, session);
  await run();
}

async function main() {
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
  const storeNote = await evaluate(`fetch("/api/store").then((r) => r.json()).then((st) => [st.on_disk, document.getElementById("store-note").hidden])`);
  check(storeNote[0] === true && storeNote[1] === true, "the store is on disk, and its line stays hidden while nothing waits", JSON.stringify(storeNote));
  const online = await evaluate(`document.querySelector('section[data-plc="press1"] .plc-state').textContent`);
  check(online === "online", "the PLC's state is shown", online);
  const family = await evaluate(`document.querySelector('section[data-plc="press1"] .plc-model').textContent`);
  check(family === "FX3U", "the family is shown by name, not as a model code", family);
  const readOnly = await evaluate(`${cell("press1", "counter", ".tag-write")}.textContent`);
  check(readOnly === "read-only", "a read-only tag says so where the write controls would be", readOnly);
  const scan = await until(
    () => evaluate(`(document.querySelector('section[data-plc="press1"] .plc-tx').textContent.match(/\\d/) || [])[0]`),
    5000,
  );
  check(scan !== null, "transactions per minute are shown");
  await screenshot("fxgate-page.png");

  // Writes through the page's controls. Each is confirmed in a dialog that
  // shows old -> new; Enter confirms and Enter in the token dialog sends the
  // token (real key presses). The token is asked for once (counted).
  await evaluate(`(() => {
    window.tokenDialogs = 0;
    const show = HTMLDialogElement.prototype.showModal;
    HTMLDialogElement.prototype.showModal = function () {
      if (this.id === "token-dialog") window.tokenDialogs++;
      return show.call(this);
    };
  })()`);
  const confirms = [];
  const write = async (plc, tag, value) => {
    // The result of the write before stays on screen until this one's
    // arrives: wait for a new one.
    const previous = await evaluate(`${cell(plc, tag, ".result")}.textContent`);
    await evaluate(`(() => {
      const form = ${cell(plc, tag, "form")};
      const input = form.querySelector("input");
      if (input) input.value = ${JSON.stringify(String(value))};
      form.requestSubmit();
    })()`);
    return until(async () => {
      if (await evaluate(`document.getElementById("confirm-dialog").open`)) {
        confirms.push(
          await evaluate(`["confirm-tag", "confirm-old", "confirm-new", "confirm-held"].map((id) => document.getElementById(id).textContent)`),
        );
        if (confirms.length === 1) await screenshot("fxgate-page-confirm.png");
        await pressEnter();
        return null;
      }
      if (await evaluate(`document.getElementById("token-dialog").open`)) {
        check(await evaluate(`document.getElementById("token-input").type === "password"`), "the token is typed masked");
        check(
          await evaluate(`document.getElementById("token-message").textContent.includes("Your own write token")`),
          "the token dialog says whose token it asks for",
        );
        await evaluate(`document.getElementById("token-input").value = ${JSON.stringify(token)}`);
        await evaluate(`document.getElementById("token-input").focus()`);
        await pressEnter();
        return null;
      }
      const t = await evaluate(`${cell(plc, tag, ".result")}.textContent`);
      return t && t !== "writing…" && t !== previous ? t : null;
    }, 10000);
  };
  const before = await evaluate(`${cell("press1", "setpoint", ".value")}.textContent`);
  const r1 = await write("press1", "setpoint", 1111);
  check(r1 !== null && r1.startsWith("✓") && r1.includes("1111"), "Enter in the dialogs writes; the result is the value read back", r1);
  const c1 = confirms[0] || [];
  check(c1[0] === "press1/setpoint (D100)" && c1[1] === `${before} rpm` && c1[2] === "1111 rpm", "the confirm step shows the tag, old -> new", c1.join(" | "));
  const description = await evaluate(`${cell("press1", "setpoint", ".description")}.textContent`);
  check(description === "Spindle speed set point", "a tag's description shows under its name", description);
  const holder = await evaluate(`document.getElementById("token").textContent`);
  check(holder === "Token: [http] token", "the token button says whose token writes", holder);
  const shown = await until(async () => {
    const t = await evaluate(`${cell("press1", "setpoint", ".value")}.textContent`);
    return t === "1111" ? t : null;
  }, 5000);
  check(shown !== null, "the written value comes back as the tag's value");
  const r2 = await write("press1", "setpoint", 1234);
  check(r2 !== null && r2.startsWith("✓"), "a second write is acknowledged", r2);
  const dialogs = await evaluate("window.tokenDialogs");
  check(dialogs === 1, "the token was asked for once", `${dialogs} times`);
  // What the page knows is wrong is refused before the confirm step.
  const asked = confirms.length;
  for (const [plc, tag, value, reason] of [
    ["press1", "setpoint", 99999, "✗ above the maximum 1500 rpm"],
    ["press1", "setpoint", -5, "✗ below the minimum 0 rpm"],
    ["press1", "setpoint", "abc", "✗ not a number"],
    ["press1", "setpoint", 1.5, "✗ a whole number"],
    ["mixer", "temperature", 99999, "✗ outside int16 (-32768 – 32767)"],
  ]) {
    const r = await write(plc, tag, value);
    check(r === reason, `${plc}/${tag} ${value} is refused on the page`, r);
  }
  check(confirms.length === asked, "no confirm step offers an invalid value", `${confirms.length - asked} offered`);
  await write("press1", "setpoint", 1234); // leave the value the test expects in fxsim
  // A scaled tag: the PLC keeps whole tenths.
  const r4 = await write("mixer", "temperature", 12.34);
  const c4 = confirms[confirms.length - 1] || [];
  check(c4[3] && c4[3].includes("12.3 °C") && c4[2] === "12.34 °C", "the confirm step says what a scaled tag will hold", c4.join(" | "));
  check(r4 !== null && r4 === "✓ PLC holds 12.3 °C", "the result is what the PLC holds, not what was asked", r4);
  // A bit: a toggle named after its tag, with the same confirm step.
  const toggleName = await evaluate(`${cell("press1", "pump", "button.toggle-write")}.getAttribute("aria-label")`);
  check(toggleName === "Turn pump ON" || toggleName === "Turn pump OFF", "a bit has a toggle named after its tag", toggleName);
  const wasOn = toggleName === "Turn pump OFF";
  const r5 = await write("press1", "pump", null);
  const pumpNow = await until(async () => {
    const t = await evaluate(`${cell("press1", "pump", ".value")}.textContent`);
    return t === (wasOn ? "OFF" : "ON") ? t : null;
  }, 5000);
  check(r5 !== null && r5.startsWith("✓") && pumpNow !== null, "the toggle flips the bit", `${r5}, now ${pumpNow}`);
  check(
    (await evaluate(`${cell("press1", "setpoint", "form button")}.getAttribute("aria-label")`)) === "Set setpoint",
    "write buttons are named after their tag",
  );
  // The result fades once a newer value than the one read back arrives
  // (the counter of press1 moves by itself: write to it is refused, so use
  // the setpoint and move it from outside through the API).
  await fetch(new URL("/api/plcs/press1/tags/setpoint", url), {
    method: "PUT",
    headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
    body: JSON.stringify({ value: 1235 }),
  });
  const faded = await until(() => evaluate(`${cell("press1", "setpoint", ".result")}.textContent === "" || ${cell("press1", "setpoint", ".result")}.classList.contains("faded")`), 5000);
  check(faded !== null, "a write's result fades once a newer value arrives");
  await fetch(new URL("/api/plcs/press1/tags/setpoint", url), {
    method: "PUT",
    headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
    body: JSON.stringify({ value: 1234 }),
  });

  // The audit list: the writes from the page and from the API.
  await evaluate(`document.getElementById("audit-details").open = true`);
  const audit = await until(async () => {
    const rows = await evaluate(`[...document.querySelectorAll("#writes tr")].map((r) => r.textContent)`);
    return rows.some((r) => r.includes("press1/setpoint") && r.includes("1234 → 1235")) && rows.some((r) => r.includes("mixer/temperature")) ? rows : null;
  }, 5000);
  check(audit !== null, "the last writes are listed on the page", audit ? audit[0] : "");
  await evaluate(`document.getElementById("audit-details").open = false`);

  // The filter, from the box and from the address's hash; an empty result says so.
  await evaluate(`(() => {
    const f = document.getElementById("filter");
    f.value = "mixer";
    f.dispatchEvent(new Event("input"));
  })()`);
  // Cards are hidden on the next animation frame: wait for it.
  const filtered = await until(
    async () =>
      (await evaluate(
        `document.querySelector('section[data-plc="press1"]').hidden && !document.querySelector('section[data-plc="mixer"]').hidden`,
      )) || null,
    5000,
  );
  check(filtered !== null, "the filter shows only what matches");
  await evaluate(`location.hash = "#nosuchthing"`);
  const nomatch = await until(() => evaluate(`!document.getElementById("nomatch").hidden && document.getElementById("nomatch").textContent`), 3000);
  check(nomatch && nomatch.includes("nosuchthing") && (await evaluate(`document.getElementById("filter").value`)) === "nosuchthing",
    "a hash change sets the filter, and an empty result says so", nomatch);
  await evaluate(`location.hash = ""`);
  await until(() => evaluate(`document.getElementById("nomatch").hidden`), 3000);
  await evaluate(`(() => {
    const f = document.getElementById("filter");
    f.value = "";
    f.dispatchEvent(new Event("input"));
  })()`);

  await axeCheck("live plant");

  // A PLC that goes away stands out, says why and since when, and counts in
  // the summary and the tab's title.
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
    const why = await evaluate(`document.querySelector('section[data-plc="mixer"] .plc-why').textContent`);
    check(/since \d\d:\d\d:\d\d \S+/.test(why) && why.includes("reason: ") && why.includes("time-outs"),
      "the offline card says since when (clock time and zone), why, and the retries", why);
    check(await evaluate(`document.querySelector('section[data-plc="mixer"] .plc-figures').hidden`), "its rates are hidden");
    const retry = await until(async () => {
      const t = await evaluate(`document.querySelector('section[data-plc="mixer"] .plc-why').textContent`);
      return /\d+ reconnect attempts? · (next try in \d+ s|trying again now)/.test(t) && /\d+ errors/.test(t) ? t : null;
    }, 5000);
    check(retry !== null, "the offline card counts errors and reconnect attempts and says when it tries next", retry);
    check(retry && retry.includes("hint: check the device server"), "and carries the hint for its error", retry);
    const blocked = await evaluate(`(() => {
      const f = ${cell("mixer", "temperature", "form")};
      return [f.querySelector("input").disabled, f.querySelector("button").disabled, f.querySelector(".result").textContent];
    })()`);
    check(blocked[0] && blocked[1] && blocked[2] === "PLC offline", "an offline PLC's write controls are disabled with the reason", blocked.join(" | "));
    const summary = await until(async () => {
      const t = await evaluate(`document.getElementById("summary").textContent`);
      return t.includes("1 offline") ? t : null;
    }, 3000);
    const title = await evaluate("document.title");
    check(summary !== null && summary.startsWith("1 of 2 PLCs online") && title.includes("1 offline"), "the summary and the title count it", `${summary} / ${title}`);
    await screenshot("fxgate-page-offline.png");
    await axeCheck("a PLC offline");
    await send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: "dark" }] }, session);
    await sleep(200);
    await axeCheck("a PLC offline, dark");
    await screenshot("fxgate-page-offline-dark.png");
    await send("Emulation.setEmulatedMedia", { features: [] }, session);
  }

  // Phone-sized.
  await send("Emulation.setDeviceMetricsOverride", { width: 390, height: 844, deviceScaleFactor: 2, mobile: true }, session);
  await sleep(300);
  const overflow = await evaluate(`document.documentElement.scrollWidth - window.innerWidth`);
  check(overflow <= 0, "nothing is wider than a phone's screen", `${overflow}px too wide`);
  const header = await evaluate(`Math.round(document.querySelector("header.bar").getBoundingClientRect().height)`);
  check(header <= 110, "the sticky header stays compact on a phone", `${header} px`);
  await screenshot("fxgate-page-phone.png");
}

async function pressEnter() {
  for (const type of ["keyDown", "keyUp"]) {
    await send("Input.dispatchKeyEvent", { type, key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: type === "keyDown" ? "\r" : undefined }, session);
  }
}

// axe-core's audit of what is on the page now: no serious or critical
// violation of WCAG 2 A/AA (contrast among them).
async function axeCheck(when) {
  if (!args.axe) return;
  if (!(await evaluate(`typeof axe !== "undefined"`))) {
    await evaluate(readFileSync(args.axe, "utf8") + ";0");
  }
  const found = await evaluate(`axe.run(document, { runOnly: ["wcag2a", "wcag2aa", "best-practice"] }).then((r) =>
    r.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => v.id + ": " + v.nodes.slice(0, 3).map((n) => n.target.join(" ") + " " + (n.failureSummary || "").replace(/\s+/g, " ")).join("; ")))`);
  check(found.length === 0, `axe-core finds no serious violation (${when})`, found.join("\n     "));
}

// ---------------------------------------------------------------------------
// The big plant: 3 PLCs x 400 tags. Lines "@kill-gateway" and
// "@start-gateway" on stdout ask the test to do so.

async function bigMain() {
  await send("Performance.enable", {}, session);
  // When every row shows a value, as the page's clock has it.
  await send("Page.addScriptToEvaluateOnNewDocument", {
    source: `(() => {
      const tick = () => {
        const rows = document.querySelectorAll("tr.tag");
        if (rows.length === ${Number(args.tags)} && [...rows].every((r) => r.querySelector(".value").textContent !== "")) {
          window.firstFullRender = performance.now();
        } else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    })()`,
  }, session);
  await send("Page.navigate", { url }, session);
  const firstRender = await until(() => evaluate("window.firstFullRender"), 15000);
  check(firstRender !== null, `the plant's ${args.tags} tags are shown`);
  console.log(`     figure: first full render ${firstRender?.toFixed(0)} ms after navigation`);

  // The sparkline of a row on screen draws what fxsim's counter produced.
  await sleep(3000);
  const spark = await until(async () => {
    const r = await evaluate(`(() => {
      const tag = plcs.get("line1").tags.get("counter");
      if (!tag.chart) return null;
      const y = tag.chart.data[1].filter((v) => v !== null);
      const c = tag.el.querySelector("canvas");
      const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let ink = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ink++;
      return { y, ink, shown: Number(tag.el.querySelector(".value").textContent) };
    })()`);
    return r && new Set(r.y).size >= 3 ? r : null;
  }, 10000);
  const rising = spark && spark.y.every((v, i) => i === 0 || v >= spark.y[i - 1]);
  check(spark !== null && rising && spark.ink > 20 && Math.abs(spark.y[spark.y.length - 1] - spark.shown) <= 10,
    "a sparkline draws the counter's values as fxsim produced them", spark ? `${spark.y.slice(-5).join(",")} (${spark.ink} px)` : "none");
  const hist = await evaluate(`fetch("/api/plcs/line1/tags/counter/history").then((r) => r.json())`);
  check(hist.v.length >= 2 && hist.v.every((v, i) => i === 0 || v >= hist.v[i - 1]), "the history holds the counter's rise", hist.v.slice(-3).join(","));
  // The larger chart, with the tag's limits.
  await evaluate(`plcs.get("line1").tags.get("level").el.querySelector(".trend").click()`);
  const chart = await until(() => evaluate(`document.getElementById("chart-dialog").open && bigChart && bigChart.series.map((s) => s.label).join(",")`), 5000);
  check(chart === "Value,level,min,max" || (chart && chart.endsWith("level,min,max")), "a click opens a larger chart with the limits", chart);
  await screenshot("fxgate-big-chart.png");
  // The range picker: 24 h and 7 days from the lasting history, with
  // 24-hour time labels.
  const pick = async (ms, note) => {
    await evaluate(`document.querySelector('#chart-range button[data-range="${ms}"]').click()`);
    return until(() => evaluate(`document.getElementById("chart-note").textContent.startsWith("${note}") && bigChart.data[0].length`), 5000);
  };
  const day = await pick(86400000, "The last 24 hours");
  check(day > 0, "24 h draws the tag's lasting history", String(day));
  const labels = await evaluate(`timeLabels(86400000)(null, [Date.UTC(2026, 0, 1, 15, 5) / 1000, Date.UTC(2026, 0, 1, 23, 0) / 1000])`);
  check(labels.every((l) => /^\d\d:\d\d$/.test(l)) && !labels.join("").match(/[AP]M/i), "time labels are 24-hour", labels.join(","));
  const week = await pick(604800000, "The last 7 days");
  check(week > 0, "7 days draws too", String(week));
  await screenshot("fxgate-big-chart-week.png");
  await evaluate(`document.getElementById("chart-dialog").close()`);
  // A bool is an ON/OFF band, not a 0..1 axis.
  await evaluate(`plcs.get("line1").tags.get("tick").el.querySelector(".trend").click()`);
  await until(() => evaluate(`document.getElementById("chart-dialog").open && bigChart`), 5000);
  const band = await pick(3600000, "The last hour");
  const axis = await evaluate(`bigChart.axes[1].values(bigChart, [0, 1]).join(",")`);
  // (M101 toggles every 100 ms: ON somewhere in every bucket.)
  const ys = await evaluate(`bigChart.data[1].every((v) => v === 0 || v === 1)`);
  check(band > 0 && axis === "OFF,ON" && ys && (await evaluate(`!!bigChart.series[1].fill`)),
    "a bool is drawn as ON/OFF bands", `${axis} / ${ys}`);
  await evaluate(`document.getElementById("chart-dialog").close()`);

  // CPU of the tab while live: the renderer's time from /proc (the
  // machine's other load aside), and the main thread's busy time.
  const taskTime = async () => (await send("Performance.getMetrics", {}, session)).metrics.find((m) => m.name === "TaskDuration").value;
  const metrics = async () => Object.fromEntries((await send("Performance.getMetrics", {}, session)).metrics.map((m) => [m.name, m.value]));
  const m0 = await metrics();
  const t0 = await taskTime();
  const c0 = rendererTicks();
  const w0 = Date.now();
  await sleep(10000);
  const wall = (Date.now() - w0) / 1000;
  if (process.env.FXGATE_PAGE_PROFILE) {
    const m1 = await metrics();
    console.log("     metrics " + ["TaskDuration", "ScriptDuration", "LayoutDuration", "RecalcStyleDuration", "LayoutCount", "RecalcStyleCount", "Nodes"].map((k) => `${k} ${(m1[k] - (k === "Nodes" ? 0 : m0[k])).toFixed(2)}`).join(", "));
    await send("Profiler.enable", {}, session);
    await send("Profiler.start", {}, session);
    await sleep(5000);
    const { profile: prof } = await send("Profiler.stop", {}, session);
    const self = new Map();
    const dt = prof.timeDeltas;
    const byId = new Map(prof.nodes.map((n) => [n.id, n]));
    prof.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || "(anon)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
      self.set(key, (self.get(key) || 0) + (dt[i] || 0));
    });
    [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 15).forEach(([k, us]) => console.log(`     profile ${(us / 1000).toFixed(0)} ms ${k}`));
  }
  const cpu = (rendererTicks() - c0) / 100 / wall;
  const busy = (await taskTime() - t0) / wall;
  console.log(`     figure: the tab's CPU while live ${(cpu * 100).toFixed(1)} % of one core (renderer process; main thread busy ${(busy * 100).toFixed(1)} % of the time)`);

  // Problems only, with every PLC online: nothing to show, and it says so.
  const summary0 = await evaluate(`document.getElementById("summary").textContent`);
  check(summary0.startsWith("3 of 3 PLCs online"), "the summary counts the plant", summary0);
  await evaluate(`document.getElementById("problems-only").click()`);
  const none = await until(() => evaluate(`!document.getElementById("nomatch").hidden && document.getElementById("nomatch").textContent`), 3000);
  check(none && none.startsWith("No problems"), "problems only, with none: it says so", none);

  // One PLC goes away.
  process.kill(Number(args.kill), "SIGTERM");
  const off = await until(() => evaluate(`document.querySelector('section[data-plc="line2"]').classList.contains("offline") && document.title.includes("1 offline") && document.title`), 15000);
  check(off && off.includes("1 offline"), "the tab's title counts the offline PLC", off);
  const shownRows = await until(async () => {
    const r = await evaluate(`[...document.querySelectorAll("section.plc")].map((s) => s.hidden ? 0 : [...s.querySelectorAll("tr.tag")].filter((t) => !t.hidden).length)`);
    return r[0] === 0 && r[2] === 0 && r[1] === 400 ? r : null;
  }, 5000);
  check(shownRows !== null, "problems only shows the offline PLC's 400 tags and nothing else", JSON.stringify(shownRows));
  await evaluate(`document.getElementById("problems-only").click()`);
  await evaluate(`document.getElementById("problems-first").click()`);
  const first = await evaluate(`document.querySelector("section.plc").dataset.plc`);
  check(first === "line2", "problems first puts the offline PLC on top", first);
  const why = await evaluate(`document.querySelector('section[data-plc="line2"] .plc-why').textContent`);
  check(why.includes("reason: ") && /since \d\d:\d\d:\d\d/.test(why), "it says why and since when", why);
  await screenshot("fxgate-big-offline.png");

  // The gateway dies: every value turns unknown within 5 s, and comes back.
  console.log("@kill-gateway");
  const killedAt = Date.now();
  const lost = await until(() => evaluate(`document.body.classList.contains("lost") && document.getElementById("lost").textContent`), 8000);
  const lostAfter = Date.now() - killedAt;
  const unknown = await evaluate(`[...document.querySelectorAll(".quality")].every((q) => q.textContent === "unknown")`);
  check(lost && lostAfter <= 5000 && unknown && /since \d\d:\d\d:\d\d/.test(lost), "with the gateway gone every value is unknown within 5 s", `${lostAfter} ms: ${lost}`);
  const struck = await evaluate(`(() => {
    const row = document.querySelector('section[data-plc="line1"] tr[data-tag="temperature"]');
    const f = row.querySelector("form");
    return [getComputedStyle(row.querySelector(".value")).textDecorationLine, f.querySelector("button").disabled, f.querySelector(".result").textContent];
  })()`);
  check(struck[0].includes("line-through"), "the values themselves are struck through", struck[0]);
  check(struck[1] && struck[2] === "no connection to the gateway", "write controls are disabled with the reason", struck.slice(1).join(" | "));
  await screenshot("fxgate-big-lost.png");
  console.log("@start-gateway");
  const back = await until(() => evaluate(`!document.body.classList.contains("lost") && document.querySelector('section[data-plc="line1"] tr[data-tag="counter"] .quality').textContent === "good"`), 20000);
  check(back !== null, "after a restart the values are back");
  const enabled = await evaluate(`!document.querySelector('section[data-plc="line1"] tr[data-tag="temperature"] form button').disabled`);
  check(enabled, "and the write controls are enabled again");

  if (args["old-assets"]) await oldPage();
}

// CPU time (clock ticks of 1/100 s) of this Chromium's renderer processes.
function rendererTicks() {
  const procs = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      procs.push({ pid: Number(pid), ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
    } catch {}
  }
  const ours = new Set([browser.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of procs) if (!ours.has(p.pid) && ours.has(p.ppid)) ours.add(p.pid), (grew = true);
  }
  let ticks = 0;
  for (const p of procs) {
    if (!ours.has(p.pid)) continue;
    try {
      if (readFileSync(`/proc/${p.pid}/cmdline`, "utf8").includes("--type=renderer")) ticks += p.ticks;
    } catch {}
  }
  return ticks;
}

// The same plant through the page as it was before (its files from
// --old-assets), for the before/after screenshots.
async function oldPage() {
  await send("Fetch.enable", { patterns: ["/", "/app.js", "/app.css", "/index.html"].map((p) => ({ urlPattern: new URL(p, url).href })) }, session);
  listeners.push(async (msg) => {
    if (msg.method !== "Fetch.requestPaused") return;
    const path = new URL(msg.params.request.url).pathname;
    const file = path === "/" ? "index.html" : path.slice(1);
    const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html";
    await send("Fetch.fulfillRequest", {
      requestId: msg.params.requestId,
      responseCode: 200,
      responseHeaders: [{ name: "Content-Type", value: type }],
      body: readFileSync(join(args["old-assets"], file)).toString("base64"),
    }, session);
  });
  await send("Page.navigate", { url }, session);
  await until(() => evaluate(`document.querySelectorAll("tr.tag").length === ${Number(args.tags)}`), 15000);
  await sleep(1500);
  await screenshot("fxgate-big-offline-before.png");
}

// ---------------------------------------------------------------------------
// The chart's first draw (bench/page_chart_bench.cpp): the page of a plant
// whose store holds days of a tag's history; the time from a click on a
// range of the chart to the chart drawn with it, --runs times each. Prints
// "figure: RANGE ms ms ms ...".

async function chartBenchMain() {
  const [plc, tag] = args["chart-bench"].split("/");
  await send("Page.navigate", { url }, session);
  const shown = await until(() => evaluate(`typeof plcs !== "undefined" && !!plcs.get("${plc}")?.tags.get("${tag}")?.el`), 15000);
  check(shown !== null, `the page shows ${plc}/${tag}`);
  await evaluate(`plcs.get("${plc}").tags.get("${tag}").el.querySelector(".trend").click()`);
  check((await until(() => evaluate(`document.getElementById("chart-dialog").open && !!bigChart`), 5000)) !== null,
    "a click opens the chart");
  const notes = { 3600000: "The last hour", 86400000: "The last 24 hours", 604800000: "The last 7 days" };
  // Each range drawn after another one, so that every click draws anew.
  const ranges = [86400000, 3600000, 604800000];
  const runs = Number(args.runs || 5);
  for (const ms of ranges) {
    const times = [];
    for (let i = 0; i < runs; ++i) {
      const other = ms === 3600000 ? 900000 : 3600000;
      await evaluate(`openChart(chartTag, ${other})`);
      times.push(await evaluate(`(async () => {
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const t0 = performance.now();
        document.querySelector('#chart-range button[data-range="${ms}"]').click();
        while (!(document.getElementById("chart-note").textContent.startsWith("${notes[ms]}") && bigChart.data[0].length)) {
          if (performance.now() - t0 > 10000) return -1;
          await frame();
        }
        await frame();  // painted
        return performance.now() - t0;
      })()`));
    }
    check(times.every((t) => t > 0), `${notes[ms]} is drawn`, `${await evaluate("bigChart.data[0].length")} points`);
    console.log(`     figure: ${ms} ${times.map((t) => t.toFixed(1)).join(" ")}`);
  }
  await screenshot("fxgate-chart-bench.png");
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

attachAndRun(args.big ? bigMain : args["chart-bench"] ? chartBenchMain : main).then(
  () => finish(failures === 0 ? 0 : 1),
  (e) => {
    console.log("FAIL " + e.message);
    finish(1);
  },
);

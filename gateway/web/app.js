// fxgate's live plant page.
//
// On connect the gateway sends the whole plant as one "snapshot" event on
// /api/events; after that "plc" events carry a PLC's state (once a second
// and on changes) and "tag" events a tag whose value or quality changed.
// The page keeps one DOM node per PLC and per tag and only updates their
// text, so a busy plant stays cheap to show. When no event came for a few
// seconds every value is shown unknown until the stream is back.
//
// Trends: each row's sparkline (uPlot) is drawn once the row is on screen,
// from /api/plcs/{plc}/tags/{tag}/history, then from the live events; a
// click opens a larger chart with the tag's limits.
//
// Writes go to PUT /api/plcs/{plc}/tags/{tag} after a confirm step, with the
// token asked for once (kept for this browser tab only).
"use strict";

const TOKEN_KEY = "fxgate.token";
// Whose token the page asks for: the writes it sends are audited under the
// name the token belongs to.
const WHOSE_TOKEN =
  "Your own write token (your [[http.user]] in the gateway's configuration, or its shared [http] token); writes are logged under its name:";
const LOST_AFTER_MS = 3000; // no event for this long: the gateway is out of reach
const TREND_MS = 15 * 60 * 1000;

const plcs = new Map(); // plc name -> { data, el, tags: Map(tag name -> tag) }
let filterText = "";
let problemsOnly = false;
let problemsFirst = false;
let lastEventAt = 0;
let lostSince = null; // Date when the stream was last heard of, while it is lost

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Formatting

// The gateway formats values (decimals, hex, binary) in "text"; this is for
// values of the page's own (write confirmations, the audit list).
function formatValue(v, tag) {
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "ON" : "OFF";
  if (typeof v === "number") {
    const d = decimalsOf(tag);
    return d === null ? String(Number(v.toPrecision(7))) : v.toFixed(d);
  }
  if (Array.isArray(v)) return "[" + v.map((x) => formatValue(x)).join(", ") + "]";
  return typeof v === "string" ? v : JSON.stringify(v);
}

function decimalsOf(tag) {
  if (!tag) return null;
  if (tag.decimals !== undefined) return tag.decimals;
  if (tag.type === "float32") return 2;
  if (tag.scale !== undefined && Math.abs(tag.scale) < 1) return Math.min(6, Math.ceil(-Math.log10(Math.abs(tag.scale)) - 1e-9));
  return tag.type && tag.type.startsWith("string") ? null : 0;
}

const clockFormat = new Intl.DateTimeFormat(undefined, {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hour12: false,
  timeZoneName: "short",
});
// "14:02:11 CET": the browser's clock and zone.
const clockTime = (d) => clockFormat.format(d);

function formatAge(ms) {
  if (ms === null || ms === undefined || ms < 0) return "—";
  if (ms < 1000) return ms.toFixed(0) + " ms";
  const s = ms / 1000;
  if (s < 60) return s.toFixed(1) + " s";
  const m = s / 60;
  if (m < 60) return m.toFixed(0) + " min";
  return (m / 60).toFixed(1) + " h";
}

function formatRate(x) {
  if (x === null || x === undefined) return "—";
  return x < 10 ? x.toFixed(1) : x.toFixed(0);
}

const isProblem = (plc, tag) => !plc.data.online || tag.data.quality !== "good";
const plcHasProblem = (plc) => !plc.data.online || plc.bad + plc.stale > 0;

// ---------------------------------------------------------------------------
// PLCs and their tags

function plcNode(name) {
  let plc = plcs.get(name);
  if (plc) return plc;
  const el = $("plc-template").content.firstElementChild.cloneNode(true);
  el.dataset.plc = name;
  el.querySelector(".plc-name").textContent = name;
  const collapse = el.querySelector(".collapse");
  collapse.setAttribute("aria-label", "Collapse " + name);
  collapse.textContent = "▾";
  collapse.addEventListener("click", () => {
    const open = collapse.getAttribute("aria-expanded") !== "true";
    collapse.setAttribute("aria-expanded", String(open));
    collapse.setAttribute("aria-label", (open ? "Collapse " : "Expand ") + name);
    collapse.textContent = open ? "▾" : "▸";
    el.classList.toggle("collapsed", !open);
  });
  plc = { data: { name }, el, tags: new Map(), order: plcs.size, bad: 0, stale: 0 };
  plcs.set(name, plc);
  $("plant").appendChild(el);
  $("empty").hidden = true;
  return plc;
}

// Sets a text only when it changes: every change lays out its card again.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function updatePlc(data) {
  const plc = plcNode(data.name);
  const wasOnline = plc.data.online;
  plc.data = Object.assign(plc.data, data);
  const d = plc.data;
  const el = plc.el;
  el.classList.toggle("offline", !d.online);
  const state = el.querySelector(".plc-state");
  setText(state, d.online ? "online" : "offline");
  state.className = "badge plc-state " + (d.online ? "online" : "offline");
  // The family by name; the raw model code (D8001, the same for several
  // families) only as the tooltip.
  const modelEl = el.querySelector(".plc-model");
  setText(modelEl, d.family || "");
  modelEl.title = d.model !== null && d.model !== undefined ? "model code " + d.model + " (D8001)" : "";
  setText(el.querySelector(".plc-scan"), d.scan_ms === null || d.scan_ms === undefined ? "—" : d.scan_ms.toFixed(1) + " ms");
  setText(el.querySelector(".plc-tx"), formatRate(d.transactions_per_min));
  setText(el.querySelector(".plc-err"), formatRate(d.errors_per_min));
  // Offline: why, since when, and how the exchanges went; rates of a PLC
  // that does not answer mean nothing.
  el.querySelector(".plc-figures").hidden = !d.online;
  const why = el.querySelector(".plc-why");
  why.hidden = d.online;
  if (!d.online) {
    const since = d.since ? "since " + clockTime(new Date(d.since)) : "";
    showOffline(plc);
  }
  if (Array.isArray(d.tags)) {
    for (const t of d.tags) updateTag(t, true);
    delete d.tags;
  }
  // Ages of the last reads: values that do not change send no tag events.
  if (d.ages) {
    const now = performance.now();
    for (const [name, ms] of Object.entries(d.ages)) {
      const tag = plc.tags.get(name);
      if (!tag) continue;
      tag.data.age_ms = ms;
      tag.receivedAt = now;
    }
    delete d.ages;
  }
  if (wasOnline !== d.online) {
    for (const tag of plc.tags.values()) {
      applyTagFilter(plc, tag);
      blockWrite(tag);
    }
  }
  countProblems(plc);
  scheduleSummary();
}

// Why an offline PLC is offline, since when, its failed exchanges and
// reconnect attempts, and when the gateway tries again (counted down here).
function showOffline(plc) {
  const d = plc.data;
  const since = d.since ? "since " + clockTime(new Date(d.since)) : "";
  let next = null;
  if (d.next_try) {
    const s = Math.round((new Date(d.next_try).getTime() - Date.now()) / 1000);
    next = s > 0 ? `next try in ${s} s` : "trying again now";
  }
  setText(plc.el.querySelector(".plc-why"), [
    "Offline" + (since ? " " + since : ""),
    d.error ? "reason: " + d.error : null,
    d.hint ? "hint: " + d.hint : null,
    `${d.errors ?? 0} errors (${d.timeouts ?? 0} time-outs, ${d.retries ?? 0} retries)`,
    d.reconnect_attempts !== undefined
      ? `${d.reconnect_attempts} reconnect attempt${d.reconnect_attempts === 1 ? "" : "s"}`
      : null,
    next,
  ]
    .filter(Boolean)
    .join(" · "));
}
setInterval(() => {
  for (const plc of plcs.values()) if (plc.data.online === false && plc.data.next_try) showOffline(plc);
}, 1000);

function tagNode(plc, tagData) {
  let tag = plc.tags.get(tagData.name);
  if (tag) return tag;
  const el = $("tag-template").content.firstElementChild.cloneNode(true);
  el.dataset.tag = tagData.name;
  el.querySelector(".name").textContent = tagData.name;
  el.querySelector(".device").textContent = tagData.device || "";
  el.querySelector(".unit").textContent = tagData.unit || "";
  if (tagData.description) {
    const desc = el.querySelector(".description");
    desc.textContent = tagData.description;
    el.querySelector(".tag-name").title = tagData.description;
  }
  tag = {
    data: tagData,
    el,
    valueEl: el.querySelector(".value"),
    qualityEl: el.querySelector(".quality"),
    ageEl: el.querySelector(".tag-age span"),
    receivedAt: performance.now(),
    plc,
    series: null,
    chart: null,
    dirty: false,
    onScreen: false,
  };
  const trend = el.querySelector(".trend");
  trend.setAttribute("aria-label", "Trend of " + tagData.name);
  trend.addEventListener("click", () => openChart(tag));
  if (tagData.writable) {
    el.querySelector(".tag-write").appendChild(writeControl(tag));
    blockWrite(tag);
  } else {
    const ro = document.createElement("span");
    ro.className = "muted read-only";
    ro.textContent = "read-only";
    el.querySelector(".tag-write").appendChild(ro);
  }
  plc.tags.set(tagData.name, tag);
  plc.el.querySelector("tbody").appendChild(el);
  rowObserver.observe(el);
  return tag;
}

function updateTag(data, fromSnapshot) {
  const plc = plcNode(data.plc);
  const tag = tagNode(plc, data);
  const changed = tag.data.value !== data.value && tag.el.isConnected;
  const wasQuality = tag.data.quality;
  tag.data = Object.assign(tag.data, data);
  tag.receivedAt = performance.now();
  const el = tag.el;
  setText(tag.valueEl, data.text !== undefined && data.text !== "" ? data.text : formatValue(data.value, tag.data));
  if (tag.shownQuality !== tag.data.quality) {
    tag.shownQuality = tag.data.quality;
    tag.qualityEl.textContent = tag.data.quality;
    tag.qualityEl.className = "badge quality " + tag.data.quality;
  }
  el.classList.toggle("bad", tag.data.quality === "bad");
  el.classList.toggle("stale", tag.data.quality === "stale");
  if (changed && !fromSnapshot && tag.onScreen) flash(tag.valueEl);
  // A write's result stays until a newer value than the one it read back.
  if (tag.result && changed && tag.result.value !== data.value) fadeResult(tag);
  if (tag.series && !fromSnapshot) {
    addPoint(tag, Date.now(), tag.data.quality === "good" ? plotValue(tag.data.value) : null);
  }
  if (wasQuality !== tag.data.quality) {
    applyTagFilter(plc, tag);
    if (!fromSnapshot) {
      countProblems(plc);
      scheduleSummary();
    }
  }
}

// A changed value shows in the accent colour for a moment: a class on and
// off (two paints), not an animation (a paint every frame).
const flashed = new Set();
let flashTimer = null;
function flash(el) {
  el.classList.add("changed");
  flashed.add(el);
  if (flashTimer) return;
  flashTimer = setTimeout(() => {
    flashTimer = null;
    for (const e of flashed) e.classList.remove("changed");
    flashed.clear();
  }, 600);
}

function countProblems(plc) {
  let bad = 0;
  let stale = 0;
  for (const tag of plc.tags.values()) {
    if (tag.data.quality === "bad") bad++;
    else if (tag.data.quality === "stale") stale++;
  }
  plc.bad = bad;
  plc.stale = stale;
  const parts = [bad ? bad + " bad" : null, stale ? stale + " stale" : null].filter(Boolean);
  setText(plc.el.querySelector(".plc-problems"), parts.join(", "));
  plc.el.classList.toggle("problem", plcHasProblem(plc));
}

function showAge(tag) {
  const base = tag.data.age_ms;
  const age = base === null || base === undefined ? null : base + (performance.now() - tag.receivedAt);
  setText(tag.ageEl, formatAge(age));
}

// ---------------------------------------------------------------------------
// The plant at a glance: the summary line, the tab's title, the order.

let summaryPending = false;
function scheduleSummary() {
  if (summaryPending) return;
  summaryPending = true;
  requestAnimationFrame(() => {
    summaryPending = false;
    showSummary();
  });
}

function showSummary() {
  let online = 0;
  let offline = 0;
  let bad = 0;
  let stale = 0;
  for (const plc of plcs.values()) {
    if (plc.data.online) online++;
    else offline++;
    bad += plc.bad;
    stale += plc.stale;
  }
  const s = $("summary");
  if (lostSince) {
    s.textContent = "No connection to the gateway";
    document.title = "fxgate — no connection";
    s.className = "summary bad";
    return;
  }
  const parts = [`${online} of ${plcs.size} PLCs online`];
  if (offline) parts.push(`${offline} offline`);
  parts.push(`${bad} tags bad`, `${stale} stale`);
  s.textContent = parts.join(" · ");
  s.className = "summary " + (offline || bad ? "bad" : stale ? "stale" : "good");
  const trouble = [offline ? offline + " offline" : null, bad ? bad + " bad" : null, stale ? stale + " stale" : null].filter(Boolean);
  document.title = "fxgate — " + (trouble.length ? trouble.join(", ") : "all good");
  if (problemsFirst) sortCards();
}

function sortCards() {
  const cards = [...plcs.values()].sort((a, b) => {
    if (problemsFirst) {
      const ra = !a.data.online ? 0 : plcHasProblem(a) ? 1 : 2;
      const rb = !b.data.online ? 0 : plcHasProblem(b) ? 1 : 2;
      if (ra !== rb) return ra - rb;
    }
    return a.order - b.order;
  });
  const main = $("plant");
  cards.forEach((plc, i) => {
    if (main.children[i + 2] !== plc.el) main.insertBefore(plc.el, main.children[i + 2] || null);
  });
}

// ---------------------------------------------------------------------------
// Filter: a PLC shows when its name matches, a tag when its own name, its
// device or "plc/tag" matches; "problems only" keeps bad and stale tags and
// the tags of offline PLCs.

function tagShown(plc, tag, plcMatch) {
  if (problemsOnly && !isProblem(plc, tag)) return false;
  if (plcMatch) return true;
  const full = (
    plc.data.name + "/" + tag.data.name + " " + (tag.data.device || "") + " " + (tag.data.description || "")
  ).toLowerCase();
  return full.includes(filterText);
}

function applyTagFilter(plc, tag) {
  const show = tagShown(plc, tag, !filterText || plc.data.name.toLowerCase().includes(filterText));
  if (tag.el.hidden === show) {
    tag.el.hidden = !show;
    scheduleCardCheck();
  }
}

let cardCheckPending = false;
function scheduleCardCheck() {
  if (cardCheckPending) return;
  cardCheckPending = true;
  requestAnimationFrame(() => {
    cardCheckPending = false;
    let shownCards = 0;
    for (const plc of plcs.values()) {
      let shown = false;
      for (const tag of plc.tags.values()) if (!tag.el.hidden) { shown = true; break; }
      const plcMatch = !filterText || plc.data.name.toLowerCase().includes(filterText);
      plc.el.hidden = !shown && !(plcMatch && !problemsOnly) && !(problemsOnly && !plc.data.online);
      if (!plc.el.hidden) shownCards++;
    }
    const nomatch = $("nomatch");
    nomatch.hidden = shownCards > 0 || plcs.size === 0;
    const what = [filterText ? `“${filterText}”` : null, problemsOnly ? "problems only" : null].filter(Boolean).join(" with ");
    nomatch.textContent = problemsOnly && !filterText ? "No problems: every PLC is online and every tag good." : `Nothing matches ${what}.`;
  });
}

function applyFilterAll() {
  for (const plc of plcs.values()) {
    const plcMatch = !filterText || plc.data.name.toLowerCase().includes(filterText);
    for (const tag of plc.tags.values()) tag.el.hidden = !tagShown(plc, tag, plcMatch);
  }
  scheduleCardCheck();
}

function setFilter(text) {
  $("filter").value = text;
  filterText = text.trim().toLowerCase();
  applyFilterAll();
}

// ---------------------------------------------------------------------------
// Trends

const plotValue = (v) => (typeof v === "boolean" ? (v ? 1 : 0) : typeof v === "number" ? v : null);
const plottable = (tag) => tag.data.type && !tag.data.type.startsWith("string");

// Rows on screen (and a little beyond): only they get their ages ticked
// and their sparklines drawn, so a plant of thousands of tags costs what a
// screenful does.
const rowObserver = new IntersectionObserver(
  (entries) => {
    for (const e of entries) {
      const plc = plcs.get(e.target.closest("section").dataset.plc);
      const tag = plc && plc.tags.get(e.target.dataset.tag);
      if (!tag) continue;
      tag.onScreen = e.isIntersecting;
      if (!tag.onScreen) continue;
      showAge(tag);
      if (!tag.series && plottable(tag)) loadHistory(tag);
      else if (tag.dirty && tag.chart) drawSparkline(tag);
    }
  },
  { rootMargin: "200px" },
);

// Colours of the charts, read once (and again when the scheme changes): a
// style read per chart would lay out the whole page each time.
let colours = null;
function colour(name) {
  if (!colours) {
    const style = getComputedStyle(document.body);
    colours = Object.fromEntries(["--accent", "--bad", "--text"].map((n) => [n, style.getPropertyValue(n).trim()]));
  }
  return colours[name];
}
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => (colours = null));

async function loadHistory(tag) {
  tag.series = [[], []];
  try {
    const res = await fetch(tagUrl(tag) + "/history");
    if (res.ok) {
      const h = await res.json();
      tag.series = [h.t.map((ms) => ms / 1000), h.v];
    }
  } catch (e) {
    // The sparkline fills from the live values.
  }
  drawSparkline(tag);
}

function addPoint(tag, ms, v) {
  const [t, y] = tag.series;
  if (v === null && y.length > 0 && y[y.length - 1] !== null) {
    t.push(ms / 1000); // the value held until the quality went
    y.push(y[y.length - 1]);
  }
  t.push(ms / 1000);
  y.push(v);
  const oldest = (ms - TREND_MS) / 1000;
  while (t.length > 2 && t[1] <= oldest) {
    t.shift();
    y.shift();
  }
  tag.dirty = true;
}

// The series closed at now with the value that holds now.
function seriesUntilNow(tag) {
  const [t, y] = tag.series;
  if (t.length === 0) return [t, y];
  return [t.concat(Date.now() / 1000), y.concat(y[y.length - 1])];
}

// A value that stood still is a line across the middle, not along an edge.
function flatRange(u, min, max) {
  if (min === null || max === null) return [0, 1];
  if (min === max) return [min - 1, max + 1];
  const pad = (max - min) * 0.1;
  return [min - pad, max + pad];
}

function drawSparkline(tag) {
  tag.dirty = false;
  if (typeof uPlot === "undefined") return;
  const data = seriesUntilNow(tag);
  if (tag.chart) {
    tag.chart.setData(data);
    return;
  }
  const holder = tag.el.querySelector(".trend");
  tag.chart = new uPlot(
    {
      width: 110,
      height: 26,
      pxAlign: false,
      cursor: { show: false },
      select: { show: false },
      legend: { show: false },
      scales: { x: { time: false }, y: { range: flatRange } },
      axes: [{ show: false }, { show: false }],
      series: [{}, { stroke: colour("--accent"), width: 1.5, points: { show: false }, paths: uPlot.paths.stepped({ align: 1 }) }],
    },
    data,
    holder,
  );
}

// Redraws the sparklines that have new points, once a second at most.
function redrawTrends() {
  for (const plc of plcs.values()) {
    for (const tag of plc.tags.values()) if (tag.dirty && tag.chart && tag.onScreen && !tag.el.hidden) drawSparkline(tag);
  }
}

// The outbox and the store, every 5 s: a line under the summary while
// changes wait for the broker, some were dropped, or the store is in memory.
async function showStore() {
  try {
    const res = await fetch("/api/store");
    if (!res.ok) return;
    const st = await res.json();
    const o = st.outbox || {};
    const parts = [];
    if (st.degraded) parts.push("Store in memory: " + st.degraded);
    if (o.depth) parts.push(`Outbox: ${o.depth} changes wait for the broker (${(o.bytes / 1048576).toFixed(1)} MiB, oldest ${formatAge(o.oldest_age_s * 1000)} ago)`);
    if (o.dropped) parts.push(`${o.dropped} changes dropped at the outbox's budget`);
    const note = $("store-note");
    note.textContent = parts.join(" · ");
    note.hidden = parts.length === 0;
    note.className = "store-note" + (st.degraded || o.dropped ? " bad" : "");
  } catch (e) {
    // The connection band says the gateway is away.
  }
}
showStore();
setInterval(showStore, 5000);

let bigChart = null;
let chartTag = null;
const RANGES = { 900000: "The last 15 minutes", 3600000: "The last hour", 86400000: "The last 24 hours", 604800000: "The last 7 days" };

// Time labels in 24-hour time, in the browser's zone; with the day over a
// day or more.
function timeLabels(rangeMs) {
  const f = new Intl.DateTimeFormat(undefined, rangeMs > 86400000
    ? { weekday: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }
    : { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  return (u, splits) => splits.map((s) => f.format(new Date(s * 1000)));
}

// The series of a range: the last 15 minutes from memory; longer ranges
// from the lasting history, downsampled to the chart's width (mean, with
// min and max as a band; a bool is ON in a bucket where it was ON at all).
async function rangeSeries(tag, rangeMs, points) {
  if (rangeMs <= TREND_MS) {
    if (!tag.series) await loadHistory(tag);
    const [t, y] = seriesUntilNow(tag);
    return { t, y, lo: null, hi: null };
  }
  const to = Date.now();
  const res = await fetch(tagUrl(tag) + `/history?from=${to - rangeMs}&to=${to}&points=${points}`);
  if (!res.ok) throw new Error((await res.json()).reason || res.statusText);
  const h = await res.json();
  const bool = tag.data.type === "bool";
  return { t: h.t.map((ms) => ms / 1000), y: bool ? h.max : h.v, lo: bool ? null : h.min, hi: bool ? null : h.max };
}

async function openChart(tag, rangeMs = TREND_MS) {
  if (!plottable(tag)) return;
  chartTag = tag;
  const dialog = $("chart-dialog");
  const d = tag.data;
  const bool = d.type === "bool";
  for (const b of document.querySelectorAll("#chart-range button")) b.setAttribute("aria-pressed", String(Number(b.dataset.range) === rangeMs));
  $("chart-title").textContent = `${tag.plc.data.name}/${d.name}` + (d.unit ? ` (${d.unit})` : "");
  const limits = bool ? [] : [d.min !== undefined ? "min " + d.min : null, d.max !== undefined ? "max " + d.max : null].filter(Boolean);
  const width = Math.max(240, Math.min(760, window.innerWidth - 48));
  let r;
  try {
    r = await rangeSeries(tag, rangeMs, Math.min(1000, Math.round(width)));
  } catch (e) {
    r = { t: [], y: [], lo: null, hi: null };
    $("chart-note").textContent = "No history for this range: " + e.message;
  }
  if (r.t.length || rangeMs <= TREND_MS) {
    $("chart-note").textContent = (RANGES[rangeMs] || "") + (rangeMs > TREND_MS ? " (mean per point, the band from min to max)" : "") +
      (limits.length ? "; dashed: the limits, " + limits.join(", ") : "") + ". Times in " + clockTime(new Date()).split(" ").slice(1).join(" ") + ".";
  }
  const accent = colour("--accent");
  const line = { label: d.name, stroke: accent, width: 2, paths: uPlot.paths.stepped({ align: 1 }) };
  // A bool is a band: filled where ON, against an OFF / ON axis.
  if (bool) line.fill = accent + "55";
  const series = [{}, line];
  const data = [r.t, r.y];
  const bands = [];
  if (r.lo && r.hi) {
    series.push({ label: "min", stroke: accent + "66", width: 1 }, { label: "max", stroke: accent + "66", width: 1 });
    data.push(r.lo, r.hi);
    bands.push({ series: [3, 2], fill: accent + "22" });
  }
  for (const [label, v] of [["min", d.min], ["max", d.max]]) {
    if (v === undefined || bool) continue;
    series.push({ label, stroke: colour("--bad"), dash: [6, 4], width: 1 });
    data.push(r.t.map(() => v));
  }
  if (bigChart) bigChart.destroy();
  const text = colour("--text");
  const yAxis = bool
    ? { stroke: text, splits: () => [0, 1], values: (u, v) => v.map((x) => (x >= 0.5 ? "ON" : "OFF")) }
    : { stroke: text };
  // The whole range on the time axis, however little of it has points.
  const nowS = Date.now() / 1000;
  const scales = { x: { time: true, range: (u, lo, hi) => (rangeMs > TREND_MS ? [nowS - rangeMs / 1000, nowS] : [lo, hi]) } };
  if (bool) scales.y = { range: [-0.1, 1.1] };
  bigChart = new uPlot(
    {
      width,
      height: window.innerWidth < 600 ? 220 : 300,
      axes: [{ stroke: text, values: timeLabels(rangeMs), space: rangeMs > 86400000 ? 110 : 60 }, yAxis],
      scales,
      series,
      bands,
    },
    data,
    $("chart"),
  );
  if (!dialog.open) dialog.showModal();
}

for (const b of document.querySelectorAll("#chart-range button")) {
  b.addEventListener("click", () => chartTag && openChart(chartTag, Number(b.dataset.range)));
}

// ---------------------------------------------------------------------------
// Writes

const tagUrl = (tag) => "/api/plcs/" + encodeURIComponent(tag.plc.data.name) + "/tags/" + encodeURIComponent(tag.data.name);

// Shows a dialog of the page; resolves with its return value ("" when it
// was closed otherwise). Enter submits the form: its first button is OK.
function ask(dialog, focus) {
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue), { once: true });
    dialog.returnValue = "";
    dialog.showModal();
    if (focus) focus.focus();
  });
}

// Asks for the token in a dialog with a password field; null when cancelled.
async function askToken(message) {
  const input = $("token-input");
  $("token-message").textContent = message;
  input.value = "";
  const r = await ask($("token-dialog"), input);
  return r === "ok" && input.value.trim() ? input.value.trim() : null;
}

async function token(askAgain) {
  let t = sessionStorage.getItem(TOKEN_KEY);
  if (!t || askAgain) {
    t = await askToken(askAgain ? "The token was refused. " + WHOSE_TOKEN : WHOSE_TOKEN);
    if (t === null) return null;
    sessionStorage.setItem(TOKEN_KEY, t);
  }
  return t;
}

// Why a tag cannot be written now (the gateway lost, the PLC offline), or
// null; its controls are disabled with the reason beside them.
function writeBlocked(tag) {
  if (lostSince) return "no connection to the gateway";
  if (tag.plc.data.online === false) return "PLC offline";
  return null;
}

function blockWrite(tag) {
  const w = tag.write;
  if (!w) return;
  const why = writeBlocked(tag);
  for (const c of w.controls) c.disabled = why !== null || w.busy;
  w.button.title = why ? "Cannot write: " + why : "";
  if (why) {
    w.result.className = "result blocked";
    w.result.textContent = why;
  } else if (w.result.classList.contains("blocked")) {
    w.result.className = "result";
    w.result.textContent = "";
  }
}

function blockAllWrites() {
  for (const plc of plcs.values()) for (const tag of plc.tags.values()) blockWrite(tag);
}

// Integer types and the range of their raw values.
const INT_RANGES = {
  int16: [-32768, 32767],
  uint16: [0, 65535],
  int32: [-2147483648, 2147483647],
  uint32: [0, 4294967295],
  raw: [0, 65535],
};

// What the page already knows is wrong with a value, or null: the type, the
// tag's min/max, the raw range after scaling, a string's length.
function invalidValue(d, value) {
  const unit = d.unit ? " " + d.unit : "";
  if (d.type.includes("[")) return null; // arrays: the gateway checks each element
  if (d.type.startsWith("string")) {
    const chars = 2 * Number(d.type.split(":")[1] || 0);
    return chars && value.length > chars ? `at most ${chars} characters` : null;
  }
  if (typeof value !== "number" || !Number.isFinite(value)) return "not a number";
  if (d.min !== undefined && value < d.min) return `below the minimum ${d.min}${unit}`;
  if (d.max !== undefined && value > d.max) return `above the maximum ${d.max}${unit}`;
  const range = INT_RANGES[d.type];
  if (range) {
    const raw = d.scale !== undefined ? Math.round((value - (d.offset || 0)) / d.scale) : value;
    if (d.scale === undefined && !Number.isInteger(value)) return "a whole number";
    if (raw < range[0] || raw > range[1]) return `outside ${d.type} (${range[0]} – ${range[1]})`;
  }
  return null;
}

// What the user typed, as the JSON value the gateway expects for the type.
function parseInput(type, text) {
  text = text.trim();
  if (type.startsWith("string")) return text;
  if (text !== "" && !Number.isNaN(Number(text))) return Number(text);
  return text; // the gateway says why it is not a number
}

// What a scaled tag will hold: the PLC keeps whole raw units.
function heldAfterScaling(d, v) {
  if (typeof v !== "number" || d.scale === undefined) return null;
  const raw = Math.round((v - (d.offset || 0)) / d.scale);
  return raw * d.scale + (d.offset || 0);
}

// The confirm step: tag, old value, new value, and what the PLC will hold.
async function confirmWrite(tag, value) {
  const d = tag.data;
  const unit = d.unit ? " " + d.unit : "";
  $("confirm-tag").textContent = `${tag.plc.data.name}/${d.name}` + (d.device ? ` (${d.device})` : "");
  $("confirm-old").textContent = formatValue(d.value, d) + unit;
  $("confirm-new").textContent = (typeof value === "number" ? String(value) : formatValue(value, d)) + unit;
  const held = heldAfterScaling(d, value);
  const heldText = held === null ? "" : formatValue(held, d);
  $("confirm-held").textContent =
    held !== null && Math.abs(held - value) > 1e-9 ? `The PLC will hold ${heldText}${unit} (scale ${d.scale}).` : "";
  return (await ask($("confirm-dialog"), $("confirm-ok"))) === "ok";
}

function writeControl(tag) {
  const d = tag.data;
  const form = document.createElement("form");
  form.className = "write";
  const result = document.createElement("span");
  result.className = "result";
  result.setAttribute("role", "status");
  const button = document.createElement("button");
  button.type = "submit";
  let input = null;
  if (d.type === "bool") {
    // A toggle: the button says what it will do.
    button.className = "toggle-write";
    const label = () => {
      const to = tag.data.value === true ? "OFF" : "ON";
      button.textContent = "Turn " + to;
      button.setAttribute("aria-label", `Turn ${d.name} ${to}`);
    };
    label();
    tag.relabel = label;
    form.append(button, result);
  } else {
    input = document.createElement("input");
    input.name = "value";
    input.setAttribute("aria-label", "New value of " + d.name);
    // A hint of what fits: the range when there is one, else the type.
    const range = d.min !== undefined && d.max !== undefined ? d.min + " – " + d.max : null;
    input.placeholder = range || d.type;
    input.autocomplete = "off";
    button.textContent = "Set";
    button.setAttribute("aria-label", "Set " + d.name);
    form.append(input, button, result);
  }
  tag.write = { controls: input ? [input, button] : [button], button, result, busy: false };

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (writeBlocked(tag)) return;
    const value = input ? parseInput(d.type, input.value) : tag.data.value !== true;
    const wrong = input ? invalidValue(d, value) : null;
    if (wrong) {
      result.className = "result error";
      result.textContent = "✗ " + wrong;
      input.setAttribute("aria-invalid", "true");
      return;
    }
    if (input) input.removeAttribute("aria-invalid");
    if (!(await confirmWrite(tag, value))) return;
    tag.write.busy = true;
    button.disabled = true;
    result.className = "result";
    result.textContent = "writing…";
    try {
      const outcome = await writeTag(tag, value);
      result.className = "result " + (outcome.ok ? "ok" : "error");
      const unit = tag.data.unit ? " " + tag.data.unit : "";
      if (!outcome.ok) result.textContent = "✗ " + outcome.reason;
      else if (outcome.value === null || outcome.value === undefined) result.textContent = "✓ " + (outcome.note || "acknowledged");
      else result.textContent = "✓ PLC holds " + formatValue(outcome.value, tag.data) + unit;
      tag.result = outcome.ok ? { el: result, value: outcome.value } : null;
      loadWrites();
    } finally {
      tag.write.busy = false;
      blockWrite(tag);
    }
  });
  return form;
}

function fadeResult(tag) {
  const el = tag.result.el;
  tag.result = null;
  el.classList.add("faded");
  setTimeout(() => {
    if (el.classList.contains("faded")) {
      el.textContent = "";
      el.className = "result";
    }
  }, 1200);
}

async function writeTag(tag, value) {
  let askAgain = false;
  for (let attempt = 0; attempt < 3; attempt++) {
    const t = await token(askAgain);
    if (t === null) return { ok: false, reason: "no token given" };
    let res;
    try {
      res = await fetch(tagUrl(tag), {
        method: "PUT",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + t },
        body: JSON.stringify({ value }),
      });
    } catch (e) {
      return { ok: false, reason: "gateway not reachable" };
    }
    let body = {};
    try {
      body = await res.json();
    } catch (e) {
      body = {};
    }
    if (res.status === 401) {
      sessionStorage.removeItem(TOKEN_KEY);
      askAgain = true;
      continue;
    }
    if (res.ok) {
      if (body.user) {
        $("token").textContent = "Token: " + body.user;
        $("token").title = "Writes go out as " + body.user;
      }
      return { ok: true, value: body.value, note: body.note };
    }
    return { ok: false, reason: body.reason || body.error || "HTTP " + res.status };
  }
  return { ok: false, reason: "token refused" };
}

// The last writes, from every front end.
async function loadWrites() {
  let list;
  try {
    const res = await fetch("/api/writes");
    if (!res.ok) return;
    list = await res.json();
  } catch (e) {
    return;
  }
  const rows = list.reverse().map((w) => {
    const tr = document.createElement("tr");
    tr.className = w.outcome === "ok" ? "" : "refused";
    const held = w.outcome === "ok" && w.value !== null ? " (holds " + formatValue(w.value) + ")" : "";
    const cells = [
      clockTime(new Date(w.time)),
      w.source,
      w.user ? w.user + " (" + w.client + ")" : w.client,
      w.tag,
      formatValue(w.old) + " → " + formatValue(w.new) + held,
      w.outcome + (w.reason ? ": " + w.reason : ""),
    ];
    for (const c of cells) {
      const td = document.createElement("td");
      td.textContent = c;
      tr.appendChild(td);
    }
    return tr;
  });
  $("writes").replaceChildren(...rows);
}

// ---------------------------------------------------------------------------
// Live updates

function setConnection(state, text) {
  const c = $("conn");
  c.className = "conn conn-" + state;
  c.textContent = text;
}

// The stream has been silent too long: nothing on the page can be trusted.
function connectionLost() {
  if (lostSince) return;
  lostSince = new Date(Date.now() - LOST_AFTER_MS);
  document.body.classList.add("lost");
  const lost = $("lost");
  lost.textContent = "No connection to the gateway since " + clockTime(lostSince) + ": every value is unknown.";
  lost.hidden = false;
  for (const plc of plcs.values()) {
    const state = plc.el.querySelector(".plc-state");
    state.textContent = "unknown";
    state.className = "badge plc-state unknown";
    for (const tag of plc.tags.values()) {
      tag.shownQuality = "unknown";
      tag.qualityEl.textContent = "unknown";
      tag.qualityEl.className = "badge quality unknown";
    }
  }
  setConnection("down", "no connection");
  blockAllWrites();
  showSummary();
}

function connectionBack() {
  lastEventAt = performance.now();
  if (!lostSince) return;
  lostSince = null;
  document.body.classList.remove("lost");
  $("lost").hidden = true;
  blockAllWrites();
}

function connect() {
  const es = new EventSource("/api/events");
  es.addEventListener("snapshot", (ev) => {
    connectionBack();
    const snap = JSON.parse(ev.data);
    if (snap.gateway) {
      const g = snap.gateway;
      $("gateway").textContent = [g.client_id, g.version && "v" + g.version].filter(Boolean).join(" · ");
    }
    // PLCs that are gone after a reload of the configuration leave the page.
    const names = new Set(snap.plcs.map((p) => p.name));
    for (const [name, plc] of plcs) {
      if (!names.has(name)) {
        plc.el.remove();
        plcs.delete(name);
      }
    }
    // The cards follow the configuration's order (problems first when asked).
    snap.plcs.forEach((p, i) => {
      updatePlc(p);
      plcs.get(p.name).order = i;
    });
    sortCards();
    if (snap.plcs.length === 0) {
      $("empty").textContent = "The gateway has no PLCs configured.";
      $("empty").hidden = false;
    }
    applyFilterAll();
    showSummary();
    setConnection("live", "live");
  });
  es.addEventListener("plc", (ev) => {
    connectionBack();
    updatePlc(JSON.parse(ev.data));
  });
  es.addEventListener("tag", (ev) => {
    connectionBack();
    const t = JSON.parse(ev.data);
    updateTag(t);
    const plc = plcs.get(t.plc);
    const tag = plc && plc.tags.get(t.name);
    if (tag && tag.relabel) tag.relabel();
  });
  es.addEventListener("open", () => setConnection("live", "live"));
  es.addEventListener("error", () => {
    // EventSource reconnects by itself; the next snapshot brings the page up to date.
    if (!lostSince) setConnection(es.readyState === EventSource.CLOSED ? "down" : "wait", "reconnecting…");
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  });
}

function init() {
  const filter = $("filter");
  const fromHash = () => decodeURIComponent(location.hash.slice(1));
  setFilter(fromHash());
  filter.addEventListener("input", () => {
    filterText = filter.value.trim().toLowerCase();
    history.replaceState(null, "", filter.value ? "#" + encodeURIComponent(filter.value) : location.pathname);
    applyFilterAll();
  });
  window.addEventListener("hashchange", () => setFilter(fromHash()));
  $("problems-only").addEventListener("change", (ev) => {
    problemsOnly = ev.target.checked;
    applyFilterAll();
  });
  $("problems-first").addEventListener("change", (ev) => {
    problemsFirst = ev.target.checked;
    sortCards();
  });
  for (const id of ["token", "confirm"]) {
    $(id + "-cancel").addEventListener("click", () => $(id + "-dialog").close("cancel"));
  }
  $("token").addEventListener("click", async () => {
    const t = await askToken(WHOSE_TOKEN + " (kept for this tab only)");
    if (t !== null) sessionStorage.setItem(TOKEN_KEY, t);
  });
  $("audit-details").addEventListener("toggle", () => {
    if ($("audit-details").open) loadWrites();
  });
  setInterval(() => {
    if (lastEventAt && performance.now() - lastEventAt > LOST_AFTER_MS) connectionLost();
  }, 500);
  setInterval(() => {
    for (const plc of plcs.values()) {
      if (plc.el.hidden || plc.el.classList.contains("collapsed")) continue;
      for (const tag of plc.tags.values()) if (tag.onScreen && !tag.el.hidden) showAge(tag);
    }
  }, 1000);
  setInterval(() => {
    redrawTrends();
    if ($("audit-details").open) loadWrites();
  }, 1000);
  loadWrites();
  connect();
}

init();

// fxgate's live plant page.
//
// On connect the gateway sends the whole plant as one "snapshot" event on
// /api/events; after that "plc" events carry a PLC's state and "tag" events
// a tag whose value or quality changed. The page keeps one DOM node per PLC
// and per tag and only updates their text, so a busy plant stays cheap to
// show. Writes go to PUT /api/plcs/{plc}/tags/{tag} with the token asked for
// once (kept for this browser tab only).
"use strict";

const TOKEN_KEY = "fxgate.token";

const plcs = new Map(); // plc name -> { data, el, tags: Map(tag name -> { data, el, receivedAt }) }
let filterText = "";

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Formatting

function formatValue(tag) {
  const v = tag.value;
  if (v === null || v === undefined) return "—";
  if (typeof v === "boolean") return v ? "ON" : "OFF";
  if (typeof v === "number") {
    if (Number.isInteger(v)) return String(v);
    return String(Number(v.toPrecision(7)));
  }
  if (Array.isArray(v)) return "[" + v.map((x) => formatValue({ value: x })).join(", ") + "]";
  return JSON.stringify(v);
}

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

// ---------------------------------------------------------------------------
// PLCs and their tags

function plcNode(name) {
  let plc = plcs.get(name);
  if (plc) return plc;
  const el = $("plc-template").content.firstElementChild.cloneNode(true);
  el.dataset.plc = name;
  el.querySelector(".plc-name").textContent = name;
  plc = { data: { name }, el, tags: new Map() };
  plcs.set(name, plc);
  $("plant").appendChild(el);
  $("empty").hidden = true;
  return plc;
}

function updatePlc(data) {
  const plc = plcNode(data.name);
  plc.data = Object.assign(plc.data, data);
  const d = plc.data;
  const el = plc.el;
  el.classList.toggle("offline", !d.online);
  const state = el.querySelector(".plc-state");
  state.textContent = d.online ? "online" : "offline";
  state.className = "badge plc-state " + (d.online ? "online" : "offline");
  // The family in use and the model code the PLC reports in D8001.
  const model = [d.family, d.model !== null && d.model !== undefined ? "model " + d.model : null];
  el.querySelector(".plc-model").textContent = model.filter(Boolean).join(" · ");
  el.querySelector(".plc-scan").textContent =
    d.scan_ms === null || d.scan_ms === undefined ? "—" : d.scan_ms.toFixed(1) + " ms";
  el.querySelector(".plc-tx").textContent = formatRate(d.transactions_per_min);
  el.querySelector(".plc-err").textContent = formatRate(d.errors_per_min);
  if (Array.isArray(d.tags)) {
    for (const t of d.tags) updateTag(t);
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
      showAge(tag);
    }
    delete d.ages;
  }
  applyFilter(plc);
}

function tagNode(plc, tagData) {
  let tag = plc.tags.get(tagData.name);
  if (tag) return tag;
  const el = $("tag-template").content.firstElementChild.cloneNode(true);
  el.dataset.tag = tagData.name;
  el.querySelector(".name").textContent = tagData.name;
  el.querySelector(".device").textContent = tagData.device || "";
  el.querySelector(".unit").textContent = tagData.unit || "";
  if (tagData.writable) el.querySelector(".tag-write").appendChild(writeControl(plc.data.name, tagData));
  tag = { data: tagData, el, receivedAt: performance.now() };
  plc.tags.set(tagData.name, tag);
  plc.el.querySelector("tbody").appendChild(el);
  return tag;
}

function updateTag(data) {
  const plc = plcNode(data.plc);
  const tag = tagNode(plc, data);
  const changed = tag.data.value !== data.value && tag.el.isConnected;
  tag.data = Object.assign(tag.data, data);
  tag.receivedAt = performance.now();
  const el = tag.el;
  el.querySelector(".value").textContent = formatValue(tag.data);
  const q = el.querySelector(".quality");
  q.textContent = tag.data.quality;
  q.className = "badge quality " + tag.data.quality;
  el.classList.toggle("bad", tag.data.quality === "bad");
  el.classList.toggle("stale", tag.data.quality === "stale");
  if (changed) {
    el.classList.remove("flash");
    void el.offsetWidth; // restart the animation
    el.classList.add("flash");
  }
  showAge(tag);
  applyFilter(plc);
}

function showAge(tag) {
  const base = tag.data.age_ms;
  const age = base === null || base === undefined ? null : base + (performance.now() - tag.receivedAt);
  tag.el.querySelector(".tag-age").textContent = formatAge(age);
}

// ---------------------------------------------------------------------------
// Filter: a PLC shows when its name matches, a tag when its own name, its
// device or "plc/tag" matches.

function applyFilter(plc) {
  const f = filterText;
  const plcMatch = !f || plc.data.name.toLowerCase().includes(f);
  let shown = 0;
  for (const tag of plc.tags.values()) {
    const full = (plc.data.name + "/" + tag.data.name + " " + (tag.data.device || "")).toLowerCase();
    const show = plcMatch || full.includes(f);
    tag.el.hidden = !show;
    if (show) shown++;
  }
  plc.el.hidden = !plcMatch && shown === 0;
}

function applyFilterAll() {
  for (const plc of plcs.values()) applyFilter(plc);
}

// ---------------------------------------------------------------------------
// Writes

// Asks for the token in a dialog with a password field; null when cancelled.
function askToken(message) {
  const dialog = $("token-dialog");
  const input = $("token-input");
  $("token-message").textContent = message;
  input.value = "";
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => resolve(dialog.returnValue === "ok" && input.value.trim() ? input.value.trim() : null),
      { once: true },
    );
    dialog.returnValue = "";
    dialog.showModal();
    input.focus();
  });
}

async function token(askAgain) {
  let t = sessionStorage.getItem(TOKEN_KEY);
  if (!t || askAgain) {
    t = await askToken(askAgain ? "The token was refused. Token for writes:" : "Token for writes:");
    if (t === null) return null;
    sessionStorage.setItem(TOKEN_KEY, t);
  }
  return t;
}

// What the user typed, as the JSON value the gateway expects for the type.
function parseInput(type, text) {
  text = text.trim();
  if (type.startsWith("string")) return text;
  if (type === "bool") {
    const l = text.toLowerCase();
    if (["1", "on", "true"].includes(l)) return true;
    if (["0", "off", "false"].includes(l)) return false;
    return text;
  }
  if (text !== "" && !Number.isNaN(Number(text))) return Number(text);
  return text; // the gateway says why it is not a number
}

function writeControl(plcName, tagData) {
  const form = document.createElement("form");
  form.className = "write";
  const input = document.createElement("input");
  input.name = "value";
  input.setAttribute("aria-label", "New value of " + tagData.name);
  // A hint of what fits: the range when there is one, else the type.
  const range = tagData.min !== undefined && tagData.max !== undefined ? tagData.min + " – " + tagData.max : null;
  input.placeholder = tagData.type === "bool" ? "0 / 1" : range || tagData.type;
  input.autocomplete = "off";
  const button = document.createElement("button");
  button.type = "submit";
  button.textContent = "Set";
  const result = document.createElement("span");
  result.className = "result";
  result.setAttribute("role", "status");
  form.append(input, button, result);

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const value = parseInput(tagData.type, input.value);
    button.disabled = true;
    result.className = "result";
    result.textContent = "writing…";
    try {
      const outcome = await writeTag(plcName, tagData.name, value);
      result.className = "result " + (outcome.ok ? "ok" : "error");
      result.textContent = outcome.ok ? "✓ written " + formatValue({ value: outcome.value }) : "✗ " + outcome.reason;
    } finally {
      button.disabled = false;
    }
  });
  return form;
}

async function writeTag(plc, tag, value) {
  let askAgain = false;
  for (let attempt = 0; attempt < 3; attempt++) {
    const t = await token(askAgain);
    if (t === null) return { ok: false, reason: "no token given" };
    let res;
    try {
      res = await fetch("/api/plcs/" + encodeURIComponent(plc) + "/tags/" + encodeURIComponent(tag), {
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
    if (res.ok) return { ok: true, value: body.value };
    return { ok: false, reason: body.reason || body.error || "HTTP " + res.status };
  }
  return { ok: false, reason: "token refused" };
}

// ---------------------------------------------------------------------------
// Live updates

function setConnection(state, text) {
  const c = $("conn");
  c.className = "conn conn-" + state;
  c.textContent = text;
}

function connect() {
  const es = new EventSource("/api/events");
  es.addEventListener("snapshot", (ev) => {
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
    // The cards follow the configuration's order.
    for (const p of snap.plcs) {
      updatePlc(p);
      $("plant").appendChild(plcs.get(p.name).el);
    }
    if (snap.plcs.length === 0) {
      $("empty").textContent = "The gateway has no PLCs configured.";
      $("empty").hidden = false;
    }
    setConnection("live", "live");
  });
  es.addEventListener("plc", (ev) => updatePlc(JSON.parse(ev.data)));
  es.addEventListener("tag", (ev) => updateTag(JSON.parse(ev.data)));
  es.addEventListener("open", () => setConnection("live", "live"));
  es.addEventListener("error", () => {
    // EventSource reconnects by itself; the next snapshot brings the page up to date.
    setConnection(es.readyState === EventSource.CLOSED ? "down" : "wait", "reconnecting…");
    if (es.readyState === EventSource.CLOSED) setTimeout(connect, 3000);
  });
}

function init() {
  const filter = $("filter");
  filter.value = decodeURIComponent(location.hash.slice(1));
  filterText = filter.value.trim().toLowerCase();
  filter.addEventListener("input", () => {
    filterText = filter.value.trim().toLowerCase();
    history.replaceState(null, "", filter.value ? "#" + encodeURIComponent(filter.value) : location.pathname);
    applyFilterAll();
  });
  $("token").addEventListener("click", async () => {
    const t = await askToken("Token for writes (kept for this tab only):");
    if (t !== null) sessionStorage.setItem(TOKEN_KEY, t);
  });
  setInterval(() => {
    for (const plc of plcs.values()) for (const tag of plc.tags.values()) showAge(tag);
  }, 500);
  connect();
}

init();

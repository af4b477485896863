/*
 * Holds the status page as one constant string; all live values are fetched by its script in the
 * browser. Each poll requests status.json and hands the reply to render, which builds new rows and
 * swaps them in together. For every gateway, render calls trend, which keeps about a minute of
 * earlier totals in the history map to tell fresh failures and drops from old ones. The next poll
 * is scheduled only after the current one has ended, so requests never overlap. A failed poll
 * marks the summary as stale and leaves the last rows standing.
 */
#include "service/metrics/status_page.h"

namespace service::metrics {

namespace {

// Text from outside (names, URLs, error texts) is only ever set as
// textContent, never parsed as markup.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Gateway status</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 16px; color: #1d2433; background: #f6f7f9; }
  h1 { font-size: 18px; margin: 0 0 4px; }
  #summary { color: #555; margin-bottom: 12px; }
  #summary.stale { color: #b00020; font-weight: bold; }
  table { border-collapse: collapse; width: 100%; background: #fff; }
  th, td { padding: 6px 8px; border-bottom: 1px solid #e3e6ea; text-align: left; vertical-align: top; }
  th { background: #eef1f5; font-weight: 600; white-space: nowrap; }
  td.num { text-align: right; font-variant-numeric: tabular-nums; }
  td.url, td.err { max-width: 280px; overflow-wrap: anywhere; font-size: 12px; }
  tr.failing { background: #fde8ea; }
  tr.failing td.name::before { content: "\2716  "; color: #b00020; }
  tr.dropping { background: #fff4db; }
  tr.dropping td.name::before { content: "\26A0  "; color: #a66300; }
  tr.failing.dropping { background: #fde8ea; }
  td.bad { color: #b00020; font-weight: bold; }
  td.spoolDepth, td.spoolAge, td.spoolDrops { white-space: nowrap; }
  table:not(.spooled) th.spool { display: none; }
  .legend { font-size: 12px; color: #555; margin-top: 8px; }
  .legend span { display: inline-block; width: 10px; height: 10px; margin: 0 4px 0 12px; }
  svg { display: block; }
</style>
</head>
<body>
<h1>Gateways</h1>
<div id="summary">Loading&hellip;</div>
<table id="gateways">
  <thead><tr>
    <th>Name</th><th>Mode</th><th>URL</th><th>Nodes</th><th>Accepted</th><th>Sent</th>
    <th>Failed</th><th>Dropped</th><th>Render errors</th>
    <th class="spool">Spooled</th><th class="spool">Oldest spooled</th><th class="spool">Retries</th>
    <th class="spool">Dead letters</th><th class="spool">Spool drops / unspooled</th><th>Last status</th>
    <th>Last success</th><th>Last error</th><th>Sends / failures per 10 s, last 10 min</th>
    <th>Mean send, last min</th><th>Sending</th>
  </tr></thead>
  <tbody></tbody>
</table>
<div class="legend"><span style="background:#2e7d32"></span>sends<span style="background:#c62828"></span>failures
  <span style="background:#fde8ea;border:1px solid #b00020"></span>failing
  <span style="background:#fff4db;border:1px solid #a66300"></span>dropping</div>
<script>
"use strict";
const SVG = "http://www.w3.org/2000/svg";
// Failures and drops over the last minute of polls, by gateway name: a
// gateway stands out while these grow. For the page's first minute the
// baseline is zero, so what happened before it was opened shows too. A Map,
// so that any name ("__proto__", "constructor") is a key like the others.
const history = new Map();
const WINDOW_MS = 60000;
const opened = Date.now();

function trend(g, now) {
  let h = history.get(g.name);
  if (!h) {
    h = [{ t: opened, bad: 0, dropped: 0 }];
    history.set(g.name, h);
  }
  // A spool dropping its oldest payloads past its limits drops too.
  const dropped = g.dropped + (g.spool ? g.spool.drops : 0);
  h.push({ t: now, bad: g.failed + g.renderErrors, dropped: dropped });
  while (h.length > 2 && now - h[0].t > WINDOW_MS) h.shift();
  return { bad: g.failed + g.renderErrors - h[0].bad, dropped: dropped - h[0].dropped };
}

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}

function polyline(svg, values, max, color, w, h) {
  const p = document.createElementNS(SVG, "polyline");
  const step = values.length > 1 ? w / (values.length - 1) : w;
  p.setAttribute("points", values.map((v, i) =>
    (i * step).toFixed(1) + "," + (h - 1 - (v / max) * (h - 2)).toFixed(1)).join(" "));
  p.setAttribute("fill", "none");
  p.setAttribute("stroke", color);
  p.setAttribute("stroke-width", "1.5");
  svg.appendChild(p);
}

function sparkline(spark) {
  const w = 180, h = 28;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("width", w);
  svg.setAttribute("height", h);
  svg.setAttribute("class", "spark");
  const max = Math.max(1, ...spark.sends, ...spark.failures);
  polyline(svg, spark.sends, max, "#2e7d32", w, h);
  polyline(svg, spark.failures, max, "#c62828", w, h);
  return svg;
}

function size(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let n = bytes, i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
}

function age(seconds) {
  const s = Math.floor(seconds);
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  if (s < 86400) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d " + Math.floor((s % 86400) / 3600) + " h";
}

// The spool's cells; empty for a gateway without a spool next to spooled ones.
function spoolCells(row, s) {
  if (!s) {
    for (const c of ["spoolDepth", "spoolAge", "retries", "deadLetters", "spoolDrops"]) cell(row, "", "num " + c);
    return;
  }
  cell(row, s.payloads + " (" + size(s.bytes) + ")", "num spoolDepth").title = s.bytes + " bytes";
  cell(row, s.payloads > 0 ? age(s.oldestAgeSeconds) : "", "num spoolAge");
  cell(row, s.retries, "num retries");
  cell(row, s.deadLetters, "num deadLetters" + (s.deadLetters > 0 ? " bad" : ""));
  cell(row, s.drops + " / " + s.unspooled, "num spoolDrops" + (s.drops + s.unspooled > 0 ? " bad" : ""));
}

function when(unix) {
  return unix > 0 ? new Date(unix * 1000).toLocaleTimeString() : "never";
}

function render(data) {
  const body = document.querySelector("#gateways tbody");
  const rows = [];
  let failing = 0, dropping = 0;
  const spooled = data.gateways.some((g) => g.spool);
  document.getElementById("gateways").classList.toggle("spooled", spooled);
  for (const g of data.gateways) {
    const recent = trend(g, Date.now());
    const lastBad = g.lastStatus !== 0 && (g.lastStatus < 200 || g.lastStatus > 299);
    const isFailing = recent.bad > 0 || (g.failed > 0 && lastBad) ||
        g.spark.failures[g.spark.failures.length - 1] > 0;
    const isDropping = recent.dropped > 0;
    const tr = document.createElement("tr");
    tr.dataset.name = g.name;
    if (isFailing) { tr.classList.add("failing"); failing++; }
    if (isDropping) { tr.classList.add("dropping"); dropping++; }
    cell(tr, g.name, "name");
    cell(tr, g.mode, "mode");
    cell(tr, g.url, "url");
    cell(tr, g.nodes, "num nodes");
    cell(tr, g.accepted, "num accepted");
    cell(tr, g.sent, "num sent");
    const causes = Object.entries(g.failures).filter(([, n]) => n > 0).map(([c, n]) => c + ": " + n);
    const f = cell(tr, g.failed, "num failed" + (g.failed > 0 ? " bad" : ""));
    f.title = causes.join(", ");
    cell(tr, g.dropped, "num dropped" + (g.dropped > 0 ? " bad" : ""));
    cell(tr, g.renderErrors, "num renderErrors" + (g.renderErrors > 0 ? " bad" : ""));
    if (spooled) spoolCells(tr, g.spool);
    cell(tr, g.lastStatus || "", "num lastStatus");
    cell(tr, when(g.lastSuccess), "lastSuccess");
    cell(tr, g.lastError, "err");
    cell(tr, "", "spark").appendChild(sparkline(g.spark));
    cell(tr, g.meanSendSeconds > 0 ? (g.meanSendSeconds * 1000).toFixed(1) + " ms" : "", "num meanSend");
    cell(tr, "concurrency " + g.concurrency + (g.keepAlive ? ", keep-alive" : "") +
        (g.notes.length ? "; " + g.notes.join("; ") : ""), "err sending");
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  const summary = document.getElementById("summary");
  summary.className = "";
  summary.textContent = data.gateways.length + " gateways, " + failing + " failing, " + dropping +
      " dropping; bus messages " + data.process.busReceived + " (undecodable " +
      data.process.busUndecodable + "); builds " + data.process.builds + ", failed " +
      data.process.failedBuilds + ", reloads " + data.process.reloads + "; nodes " +
      data.process.subscribedNodes + "; updated " + new Date(data.time * 1000).toLocaleTimeString() +
      (data.cluster && data.cluster.replicas > 1
           ? "; replica " + data.cluster.index + " of " + data.cluster.replicas : "");
  document.body.dataset.updated = String(data.time);
}

async function poll() {
  try {
    const reply = await fetch("status.json" + location.search, { cache: "no-store" });
    if (!reply.ok) throw new Error("status.json: HTTP " + reply.status);
    render(await reply.json());
  } catch (e) {
    const summary = document.getElementById("summary");
    summary.className = "stale";
    summary.textContent = "Not updated: " + e.message;
  }
  setTimeout(poll, 2000);
}
poll();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view refers to a string literal, so it stays valid for the life of the process. The script
// relies on the field names of status.json: spool and cluster may be absent, but a gateway without
// notes or spark makes render throw, which poll reports as "Not updated". A row counts as failing
// if its failures grew within the window, if it has failures and its last status was not 2xx, or
// if its newest spark slot holds one. With 3 failures and 1 render error at the first poll, trend
// yields 4 against the zero baseline.
std::string_view StatusPage() { return kPage; }

}  // namespace service::metrics

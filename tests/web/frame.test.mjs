// The Linux program started as a newcomer starts it (its own data, cache and config folders),
// its frame loaded in chromium with the token, a second start handing over a file, and quit.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const program = process.env.KX_PROGRAM;
const require = createRequire(join(process.env.KX_NPM_DIR, "noop.js"));
const { chromium } = require("playwright-core");

// Generous: a loaded two-core machine takes its time; every wait ends at its event.
const READY_MS = 180000;

function start(home, args) {
  const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"),
                XDG_DATA_HOME: join(home, "share"), DISPLAY: "", WAYLAND_DISPLAY: "" };
  const child = spawn(program, ["--data", join(home, "data"), ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.out = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => { child.out += d; });
  child.stderr.on("data", (d) => { child.out += d; });
  child.ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

async function until(what, f) {
  const end = Date.now() + READY_MS;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error("gave up waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function call(base, token, name, params) {
  const res = await fetch(base + "/api/" + name, {
    method: "POST", headers: { "X-KX-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify(params || {}),
  });
  assert.equal(res.status, 200);
  return res.json();
}

test("the frame loads with its token, calls app.state, and the program hands over and quits", async () => {
  mkdirSync(process.env.KX_SCRATCH, { recursive: true });
  const home = mkdtempSync(join(process.env.KX_SCRATCH, "web-frame-"));
  const first = start(home, ["--no-browser"]);
  try {
    await frameAndHandOver(home, first);
  } finally {
    first.kill("SIGKILL");  // nothing when it has ended already
  }
});

async function frameAndHandOver(home, first) {
  const url = await until("the address", () => (/Địa chỉ giao diện: (http:\/\/\S+)/.exec(first.out) || [])[1]);
  const base = url.slice(0, url.indexOf("/#t="));
  const token = url.slice(url.indexOf("#t=") + 3);
  assert.match(token, /^[A-Za-z0-9_-]{32}$/);

  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push(m.text()); });
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("response", (r) => { if (r.status() >= 400) problems.push(r.status() + " " + r.url()); });
    await page.addInitScript(() => {
      window.__csp = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective));
    });
    const stateCall = page.waitForResponse((r) => r.url().endsWith("/api/app.state"));
    await page.goto(url);
    const res = await stateCall;
    assert.equal(res.status(), 200);
    assert.equal(res.request().headers()["x-kx-token"], token);
    await page.waitForFunction(() => document.getElementById("status").textContent === "Sẵn sàng.", null,
                               { timeout: READY_MS });
    assert.match(await page.textContent("#version"), /^1\.1\.0 \(30\/09\/2026\)$/);
    assert.match(await page.textContent("#device"), /^[0-9A-F]{8}$/);
    // The token leaves the address bar once read.
    assert.equal(await page.evaluate(() => window.location.hash), "");
    assert.deepEqual(await page.evaluate(() => window.__csp), []);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }

  // A second start with a PDF hands it to the running instance and ends.
  const pdf = join(home, "hợp đồng.pdf");
  writeFileSync(pdf, "%PDF-1.4\n");
  const second = start(home, [pdf]);
  assert.deepEqual(await second.ended, { code: 0, signal: null }, second.out);
  const rows = await until("the handed-over file", async () => {
    const list = await call(base, token, "files.list");
    return list.data.rows.length > 0 && list.data.rows;
  });
  assert.deepEqual(rows.map((r) => r.path), [pdf]);
  assert.equal((await call(base, token, "app.poll")).data.goto, "sign");

  // quit ends the program; its instance file goes with it.
  assert.deepEqual(await call(base, token, "app.quit"), { ok: true });
  assert.deepEqual(await first.ended, { code: 0, signal: null }, first.out);
  assert.equal(existsSync(join(home, "cache", "Kestrova", "instance.json")), false);
  await assert.rejects(fetch(base + "/"));
}

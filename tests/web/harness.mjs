// The browser tests' shared harness: the real Linux program started as a newcomer starts it (its
// own home, data, cache and config folders; optionally SoftHSM2 tokens with the test PKI's
// certificates), Debian's chromium through playwright-core, pages opened with the token, and a
// watch on every page for console errors, script errors, CSP violations and failed responses.
//
//   const kx = await startKestrova({ name: "frame", tokens: true });
//   const browser = await launchBrowser();
//   const page = await openPage(browser, kx);     // waits until the page has booted
//   ...
//   await page.kx.assertClean();                  // no problem seen on the page
//   await page.kx.during(async () => { ... });    // a failure inside also names the page's problems
//   await shot(page, "main");                     // build/<...>/screenshots/main.png
//   await browser.close(); await kx.stop();
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const program = process.env.KX_PROGRAM;
export const scratch = process.env.KX_SCRATCH;
export const sourceDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const shotsDir = process.env.KX_SHOTS || join(scratch, "..", "screenshots");
const require = createRequire(join(process.env.KX_NPM_DIR, "noop.js"));
export const { chromium } = require("playwright-core");

// Generous: a loaded two-core machine takes its time; every wait ends at its event.
export const READY_MS = 180000;

export const softhsm = "/usr/lib/softhsm/libsofthsm2.so";

// The tokens of tests/linuxplat/make_tokens.sh: label, user PIN and the certificate it holds.
export const TOKENS = {
  rsa: { label: "Token RSA", pin: "1234" },
  ec: { label: "Token EC", pin: "5678" },
  hidden: { label: "Token Ẩn", pin: "1357" },
  lock: { label: "Token Khóa", pin: "2468" },
};

export async function until(what, f, ms = READY_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error("gave up waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The guard of tests that need outside witness tools: the message to skip them with when one is
// missing (test(name, { skip: missingTools(...) }, fn)), false when all are there. Where every
// witness must be present (scripts/test), a missing one fails instead.
export function missingTools(...names) {
  const missing = names.find((n) => {
    try { execFileSync("sh", ["-c", 'command -v "$0"', n], { stdio: "ignore" }); return false; } catch { return true; }
  });
  if (!missing) return false;
  if (process.env.KX_REQUIRE_WITNESSES === "1") throw new Error("witness tool missing: " + missing);
  return "witness tool missing: " + missing;
}

// The folders this test file made under the scratch folder: once its process ends they are
// removed when all its tests passed, and kept and named in its output when one failed. The PKI
// and token folders of makeTokens are not among them: they are made once per build folder and
// shared by the runs after it.
const made = [];

export function scratchDir(name) {
  mkdirSync(scratch, { recursive: true });
  const dir = mkdtempSync(join(scratch, name + "-"));
  made.push(dir);
  return dir;
}

process.on("exit", (code) => {
  if (made.length === 0) return;
  if (code !== 0) {
    console.log("scratch folders kept:\n  " + made.join("\n  "));
    return;
  }
  for (const dir of made) rmSync(dir, { recursive: true, force: true });
});

function tag(...files) {
  const h = createHash("sha1");
  for (const f of files) h.update(readFileSync(f));
  return h.digest("hex").slice(0, 12);
}

// The test PKI and its SoftHSM2 tokens, made once per build folder (the scripts build aside and
// rename, so parallel tests share them safely), copied into dir for this one program.
export function makeTokens(dir) {
  const pkiScript = join(sourceDir, "tests/linuxplat/make_pki.sh");
  const tokScript = join(sourceDir, "tests/linuxplat/make_tokens.sh");
  const pki = join(scratch, "web-pki-" + tag(pkiScript));
  const made = join(scratch, "web-tokens-" + tag(pkiScript, tokScript));
  mkdirSync(scratch, { recursive: true });
  execFileSync("sh", [pkiScript, pki], { stdio: "pipe" });
  execFileSync("sh", [tokScript, made, pki], { stdio: "pipe" });
  cpSync(join(made, "tokens"), join(dir, "tokens"), { recursive: true });
  const conf = join(dir, "softhsm2.conf");
  writeFileSync(conf, `directories.tokendir = ${join(dir, "tokens")}\nobjectstore.backend = file\nlog.level = ERROR\n`);
  return { pki, env: { SOFTHSM2_CONF: conf, KESTROVA_PKCS11_MODULE: softhsm } };
}

// The address a page that leads to the pages sends the browser to (token and all): the program
// never prints the token nor hands it on a command line, only such a page's path or file:// address.
export function pagesTarget(where) {
  const path = where.startsWith("file://") ? decodeURIComponent(where.slice("file://".length)) : where;
  let text;
  try { text = readFileSync(path, "utf8"); } catch { return null; }
  const m = /location\.replace\("([^"]+)"\)/.exec(text);
  return m && m[1];
}

// Starts the program in a home of its own and waits for its address. tokens: true gives it the
// SoftHSM2 tokens; args are added after "--data <home>/data" (default: --no-browser). Unless
// welcomed is false, the first-run welcome is answered already (no consent, no telephone).
// browser: true starts it without --no-browser, with a stand-in for xdg-open first on its PATH
// that writes down each path it is given (kx.opened() lists them); the first leads to the pages.
// kx.where is where the pages were first opened or said to be (a path or a file:// address).
export async function startKestrova({ name = "kx", tokens = false, browser = false, args = browser ? [] : ["--no-browser"],
                                      env = {}, welcomed = true } = {}) {
  const home = scratchDir("web-" + name);
  const tok = tokens ? makeTokens(home) : null;
  let opened = null;
  if (browser) {
    const bin = join(home, "bin"), log = join(home, "opened.txt");
    mkdirSync(bin);
    writeFileSync(join(bin, "xdg-open"), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$KX_OPENED"\n', { mode: 0o755 });
    env = { ...env, PATH: bin + ":" + process.env.PATH, KX_OPENED: log };
    opened = () => { try { return readFileSync(log, "utf8").split("\n").filter((l) => l); } catch { return []; } };
  }
  const child = run(home, args, { ...(tok ? tok.env : {}), ...env });
  let where = null;
  const url = await until("the address of the pages", () => {
    where = opened ? opened()[0] : (/Địa chỉ giao diện: (file:\/\/\S+)/.exec(child.out) || [])[1];
    return (where && pagesTarget(where)) ||
           (child.exitCode !== null && Promise.reject(new Error("the program ended: " + child.out)));
  });
  const base = url.slice(0, url.indexOf("/#t="));
  const token = url.slice(url.indexOf("#t=") + 3);
  if (welcomed) assert.equal((await apiCall(base, token, "app.welcome", { shareCerts: false, phone: "" })).ok, true);
  return {
    home, child, url, where, base, token, pki: tok && tok.pki, env: { ...(tok ? tok.env : {}), ...env }, opened,
    // Another start of the program in the same home (a second instance hands over and ends).
    again: (moreArgs) => run(home, moreArgs, { ...(tok ? tok.env : {}), ...env }),
    call: (callName, params) => apiCall(base, token, callName, params),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
      await child.ended;
    },
  };
}

function run(home, args, extraEnv) {
  const env = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_CONFIG_HOME: join(home, "config"),
                XDG_DATA_HOME: join(home, "share"), DISPLAY: "", WAYLAND_DISPLAY: "", ...extraEnv };
  const child = spawn(program, ["--data", join(home, "data"), ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.out = "";
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (d) => { child.out += d; });
  child.stderr.on("data", (d) => { child.out += d; });
  child.ended = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

// One call straight to the program, as the pages make it; the reply envelope.
export async function apiCall(base, token, name, params) {
  const res = await fetch(base + "/api/" + name, {
    method: "POST", headers: { "X-KX-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify(params || {}),
  });
  assert.equal(res.status, 200, name);
  return res.json();
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Opens the pages of kx in a new context. Options:
//   token: false        open without the fragment (no token)
//   hash: text          the fragment to open with instead of "#t=<token>"
//   viewport: {w, h}    the window size (default the main screen's 680 x 500)
//   clock: true         install page.clock before the page loads (timers under the test's hand)
//   boot: false         do not wait for the page's start
//   init: fn            a script run in the page before its own
//   before: async fn(page)  run before the page is opened (routes, clock settings)
// page.kx.problems lists what went wrong; page.kx.allow(re) accepts problems that match re
// (a test that provokes a failure on purpose); page.kx.assertClean() asserts none other came.
export async function openPage(browser, kx, opts = {}) {
  const vp = opts.viewport || { w: 680, h: 500 };
  const context = await browser.newContext({ viewport: { width: vp.w, height: vp.h }, locale: "vi-VN" });
  // Every wait of the page (clicks, selectors, responses) gets the generous limit, not
  // playwright's 30 seconds: a loaded machine under AddressSanitizer answers a call in more.
  context.setDefaultTimeout(READY_MS);
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warning") problems.push("console: " + m.text()); });
  page.on("pageerror", (e) => problems.push("script: " + String(e)));
  page.on("requestfailed", (r) => {
    // A page that goes away cancels what it was still fetching; that is no failure.
    const f = r.failure() && r.failure().errorText;
    if (f !== "net::ERR_ABORTED") problems.push("failed: " + r.url() + " " + f);
  });
  page.on("response", (r) => { if (r.status() >= 400) problems.push(r.status() + " " + r.url()); });
  await page.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
  });
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.clock) await page.clock.install();
  if (opts.before) await opts.before(page);
  const hash = opts.hash !== undefined ? opts.hash : opts.token === false ? "" : "#t=" + kx.token;
  await page.goto(kx.base + "/" + hash);
  if (opts.boot !== false) await booted(page);
  page.kx = {
    problems,
    allow(re) { allowed.push(re); },
    async assertClean() {
      const csp = await page.evaluate(() => window.__csp).catch(() => []);
      assert.deepEqual(csp, [], "CSP violations");
      assert.deepEqual(problems.filter((p) => !allowed.some((re) => re.test(p))), [], "problems on the page");
    },
    // Runs a case's steps; when one fails (a wait that ran out, say), its error also tells what
    // went wrong on the page meanwhile, which a case that ends on a timeout never reaches.
    async during(fn) {
      const from = problems.length;
      try {
        return await fn();
      } catch (e) {
        const seen = problems.slice(from);
        if (seen.length && e instanceof Error) e.message += "\nOn the page meanwhile:\n  " + seen.join("\n  ");
        throw e;
      }
    },
  };
  return page;
}

// The page has started: the state, templates and certificates are in and the poll loop runs.
export async function booted(page) {
  await page.waitForFunction(() => window.KX && KX.started && KX.state);
}

// A screenshot kept as a test artefact under the build folder.
export async function shot(page, name) {
  mkdirSync(shotsDir, { recursive: true });
  const path = join(shotsDir, name + ".png");
  await page.screenshot({ path });
  return path;
}

// Elements of the visible screen and open dialogs whose content does not fit their box (text cut
// off or spilling over) or that reach outside the window; scrolling boxes are allowed to scroll.
export async function overflowing(page) {
  return page.evaluate(() => {
    const out = [];
    const W = window.innerWidth, H = window.innerHeight;
    const roots = [...document.querySelectorAll("section.screen:not(.hidden), .dialog:not(.hidden), #toasts")];
    const name = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") +
                         (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
    for (const root of roots) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        if (el.closest("svg") && el.tagName.toLowerCase() !== "svg") continue;
        const cs = getComputedStyle(el);
        if (cs.display === "none" || cs.visibility === "hidden" || el.getClientRects().length === 0) continue;
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) {
          // Inside a scrolling box, being out of the window is being scrolled away.
          let p = el.parentElement, scrolled = false;
          while (p && p !== document.body) {
            const pcs = getComputedStyle(p);
            if (/(auto|scroll|hidden)/.test(pcs.overflowX + pcs.overflowY) && p !== el) { scrolled = true; break; }
            p = p.parentElement;
          }
          if (!scrolled) out.push(name(el) + " leaves the window");
        }
        const clipsX = /(auto|scroll|hidden|clip)/.test(cs.overflowX), clipsY = /(auto|scroll|hidden|clip)/.test(cs.overflowY);
        const scrollsX = /(auto|scroll)/.test(cs.overflowX), scrollsY = /(auto|scroll)/.test(cs.overflowY);
        const ellipsis = cs.textOverflow === "ellipsis";
        if (!scrollsX && !ellipsis && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0 &&
            (clipsX || el.tagName === "BUTTON" || el.tagName === "TD" || el.tagName === "TH")) {
          out.push(name(el) + " is too narrow for its content");
        }
        if (!scrollsY && el.scrollHeight > el.clientHeight + 1 && el.clientHeight > 0 && clipsY) {
          out.push(name(el) + " is too low for its content");
        }
      }
    }
    return [...new Set(out)];
  });
}

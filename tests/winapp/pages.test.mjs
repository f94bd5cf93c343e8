// The Windows build's local server (kestrova.exe under wine, started by program_test) from the
// host's chromium: the pages load with the token of the instance file, and a signed PDF is
// verified from the page's own context through "verify.file".
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { join } from "node:path";

const require = createRequire(join(process.env.KX_NPM_DIR, "noop.js"));
const { chromium } = require("playwright-core");
const READY_MS = 180000;
const base = "http://" + process.env.KX_ADDR;
const token = process.env.KX_TOKEN;

test("the pages of kestrova.exe load with the instance file's token and verify a signed PDF", async () => {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(String(e)));
    page.on("response", (r) => { if (r.status() >= 400) problems.push(r.status() + " " + r.url()); });
    const stateCall = page.waitForResponse((r) => r.url().endsWith("/api/app.state"), { timeout: READY_MS });
    await page.goto(base + "/#t=" + token, { timeout: READY_MS });
    const res = await stateCall;
    assert.equal(res.status(), 200);
    assert.equal(res.request().headers()["x-kx-token"], token);
    const state = await res.json();
    assert.equal(state.ok, true);
    assert.equal(state.data.platform, "windows");

    // The verification, as the page would ask for it.
    const report = await page.evaluate(async ([tok, path]) => {
      const r = await fetch("/api/verify.file", {
        method: "POST", headers: { "X-KX-Token": tok, "Content-Type": "application/json" },
        body: JSON.stringify({ path }),
      });
      const reply = await r.json();
      // The preview the viewer would draw, served from the same file.
      if (reply.ok) reply.previewBytes = (await (await fetch(reply.data.url, { headers: { "X-KX-Token": tok } })).arrayBuffer()).byteLength;
      return reply;
    }, [token, process.env.KX_PDF]);
    assert.equal(report.ok, true, JSON.stringify(report));
    assert.ok(report.previewBytes > 0);
    const sigs = report.data.report.signatures;
    assert.equal(sigs.length, 1, JSON.stringify(report.data));
    assert.equal(sigs[0].integrity, true, JSON.stringify(sigs[0]));
    assert.equal(sigs[0].covers, true, JSON.stringify(sigs[0]));
    assert.notEqual(report.data.report.verdict, "invalid", JSON.stringify(report.data));
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});

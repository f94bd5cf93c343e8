// The frame as its users meet it: the real Linux program, its pages in chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage, until, READY_MS } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

test("the frame loads with its token, calls app.state, and the program hands over and quits", async () => {
  const kx = await startKestrova({ name: "frame" });
  try {
    assert.match(kx.token, /^[A-Za-z0-9_-]{32}$/);
    const page = await openPage(browser, kx, { boot: false });
    const res = await page.waitForResponse((r) => r.url().endsWith("/api/app.state"), { timeout: READY_MS });
    assert.equal(res.status(), 200);
    assert.equal(res.request().headers()["x-kx-token"], kx.token);
    await page.waitForFunction(() => window.KX && KX.state, null, { timeout: READY_MS });
    assert.equal(await page.textContent("#ver-big"), "V1");
    assert.equal(await page.textContent("#ver-date"), "30/09/2026");
    assert.match(await page.evaluate(() => KX.state.deviceId), /^[0-9A-F]{8}$/);
    // The token leaves the address bar once read.
    assert.equal(await page.evaluate(() => window.location.hash), "");
    await page.kx.assertClean();
    await page.context().close();

    // A second start with a PDF hands it to the running instance and ends.
    const pdf = join(kx.home, "hợp đồng.pdf");
    writeFileSync(pdf, "%PDF-1.4\n");
    const second = kx.again([pdf]);
    assert.deepEqual(await second.ended, { code: 0, signal: null }, second.out);
    const rows = await until("the handed-over file", async () => {
      const list = await kx.call("files.list");
      return list.data.rows.length > 0 && list.data.rows;
    });
    assert.deepEqual(rows.map((r) => r.path), [pdf]);
    assert.equal((await kx.call("app.poll")).data.goto, "sign");

    // quit ends the program; its instance file goes with it.
    assert.deepEqual(await kx.call("app.quit"), { ok: true });
    assert.deepEqual(await kx.child.ended, { code: 0, signal: null }, kx.child.out);
    assert.equal(existsSync(join(kx.home, "cache", "Kestrova", "instance.json")), false);
    await assert.rejects(fetch(kx.base + "/"));
  } finally {
    await kx.stop();
  }
});

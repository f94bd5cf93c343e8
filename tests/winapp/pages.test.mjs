// The Windows build's local server (kestrova.exe under wine, started by program_test) from the
// host's chromium: the pages load with the token of the instance file, and a signed PDF dropped
// on the verification screen is uploaded, verified and drawn by the Windows build.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, openPage, apiCall, READY_MS } from "../web/harness.mjs";

const base = "http://" + process.env.KX_ADDR;
const token = process.env.KX_TOKEN;
const kx = { base, token, call: (name, params) => apiCall(base, token, name, params) };

test("kestrova.exe's pages load with the instance file's token and verify a dropped signed PDF", async () => {
  const browser = await launchBrowser();
  try {
    assert.equal((await kx.call("app.welcome", { shareCerts: false, phone: "" })).ok, true);
    const page = await openPage(browser, kx, { viewport: { w: 1100, h: 720 } });
    assert.equal(await page.evaluate(() => KX.state.platform), "windows");
    // The program's own report of the file, by its Windows path.
    const rep = (await kx.call("verify.file", { path: process.env.KX_PDF })).data.report;
    assert.equal(rep.signatures.length, 1, JSON.stringify(rep));
    assert.equal(rep.signatures[0].integrity, true, JSON.stringify(rep));
    assert.equal(rep.signatures[0].covers, true, JSON.stringify(rep));

    await page.click("[data-go=verify]");
    const bytes = readFileSync(process.env.KX_PDF_HOST).toString("base64");
    await page.evaluate((b64) => {
      const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const dt = new DataTransfer();
      dt.items.add(new File([raw], "đã ký.pdf", { type: "application/pdf" }));
      const body = document.getElementById("vf-body");
      body.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true, cancelable: true }));
      body.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForFunction(() => document.querySelectorAll("#vf-report .vr-card").length === 1, null,
                               { timeout: READY_MS });
    assert.match(await page.textContent("#vf-report .vr-file"), /^đã ký\.pdf · /);
    assert.equal(await page.getAttribute("#vf-report .vr-sum", "class"), "vr-sum vr-" + rep.verdict);
    assert.equal(await page.getAttribute("#vf-report .vr-card", "class"), "vr-card vr-" + rep.signatures[0].verdict);
    assert.match(await page.textContent("#vf-report .vr-card"), /Nội dung không bị sửa/);
    await page.waitForFunction(() => KX.vfViewer.slots.length > 0 && KX.vfViewer.slots[0].state === "drawn", null,
                               { timeout: READY_MS });
    await page.kx.assertClean();
    await page.context().close();
  } finally {
    await browser.close();
  }
});

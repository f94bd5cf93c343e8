// The PDF viewer in chromium over the real program's previews: a 1,000-page file scrolled from top
// to bottom keeps a bounded number of canvases and a JS heap that stops growing; a newer load wins
// over an older one; what PDF.js cannot open is said so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage, shot, overflowing } from "./harness.mjs";
import { makePdf } from "./pdfgen.mjs";

let browser, kx;
before(async () => {
  browser = await launchBrowser();
  kx = await startKestrova({ name: "viewer" });
});
after(async () => {
  await browser.close();
  await kx.stop();
});

async function verifyScreen() {
  const page = await openPage(browser, kx, { viewport: { w: 1100, h: 720 } });
  await page.click("[data-go=verify]");
  return page;
}

// The preview address of a file, as the verification call gives it.
async function previewOf(path) {
  const r = await kx.call("verify.file", { path });
  assert.equal(r.ok, true, JSON.stringify(r.error));
  return r.data.url;
}

const drawn = (page) => page.evaluate(() => KX.vfViewer.slots.filter((s) => s.state === "drawn").map((s) => s.num));

test("scrolling 1,000 pages keeps the live canvases bounded and the JS heap from growing", async () => {
  // 40 MB of it never drawn: the pages read only the ranges they need.
  const pdf = makePdf(join(kx.home, "nghìn trang.pdf"), { pages: 1000, pad: 40 << 20 });
  const page = await verifyScreen();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  await cdp.send("Network.enable");
  const previews = new Set();
  let read = 0;
  cdp.on("Network.requestWillBeSent", (e) => { if (e.request.url.includes("/pdf/")) previews.add(e.requestId); });
  cdp.on("Network.dataReceived", (e) => { if (previews.has(e.requestId)) read += e.dataLength; });
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const { metrics } = await cdp.send("Performance.getMetrics");
    return metrics.find((m) => m.name === "JSHeapUsedSize").value;
  };

  await page.evaluate((p) => KX.verifyPath(p), pdf);
  await page.waitForFunction(() => KX.vfViewer.slots.length === 1000 && KX.vfViewer.slots[0].state === "drawn");
  assert.equal(await page.textContent("#vf-report .vr-file"), "nghìn trang.pdf · " +
               (await page.evaluate(() => document.querySelector("#vf-report .vr-file").textContent.split(" · ")[1])) + " · 1000 trang");
  assert.ok(previews.size > 0);
  assert.ok(read < 4e6, `the first page came after ${read} bytes`);
  await shot(page, "scr-verify-viewer");
  assert.deepEqual(await overflowing(page), []);

  // Down the whole file eight screens at a time (drawing every page takes minutes on a busy
  // machine), each time until the visible pages are drawn; the steps run in the page, in stretches
  // of 100 pages with a heap sample after each.
  const samples = [];
  let most = 0;
  for (let upTo = 100; upTo <= 1000; upTo += 100) {
    most = Math.max(most, await page.evaluate(async (n) => {
      const el = KX.vfViewer.el, slot = KX.vfViewer.slots[n - 1].el;
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const visibleDrawn = () => {
        const top = el.scrollTop, bottom = top + el.clientHeight;
        return KX.vfViewer.slots.every((s) => s.el.offsetTop + s.el.offsetHeight < top || s.el.offsetTop > bottom || s.state === "drawn");
      };
      let seen = 0;
      for (;;) {
        const end = Math.min(slot.offsetTop + slot.offsetHeight, el.scrollHeight) - el.clientHeight;
        el.scrollTop = Math.min(el.scrollTop + 8 * el.clientHeight, end);
        do await frame(); while (!visibleDrawn());
        seen = Math.max(seen, el.querySelectorAll("canvas").length);
        if (el.scrollTop >= end - 1) return seen;
      }
    }, upTo));
    samples.push(await heap());
  }
  assert.ok(read < 12e6, `the whole way down read ${read} bytes`);
  const last = await drawn(page);
  assert.ok(last.includes(1000), "the last page is drawn: " + last);
  assert.ok(most <= 12, "at most 12 live canvases, saw " + most);
  assert.equal(await page.$$eval("#vf-view canvas", (l) => l.length), last.length);
  // The heap of the second half stays within a small margin of the first half's.
  const half = Math.floor(samples.length / 2);
  const early = Math.max(...samples.slice(0, half)), late = Math.max(...samples.slice(half));
  assert.ok(late <= early * 1.25 + 2e6, `JS heap grew from ${early} to ${late}: ${samples.join(", ")}`);

  // Back at the top the first page is drawn again.
  await page.evaluate(() => { KX.vfViewer.el.scrollTop = 0; });
  await page.waitForFunction(() => KX.vfViewer.slots[0].state === "drawn" && KX.vfViewer.slots[999].state === "empty");
  await page.kx.assertClean();
  await page.context().close();
  rmSync(pdf, { force: true });
});

test("a newer load wins over an older one; zoom; what PDF.js cannot open is said in the viewer", async () => {
  const a = await previewOf(makePdf(join(kx.home, "a.pdf"), { pages: 3 }));
  const b = await previewOf(makePdf(join(kx.home, "b.pdf"), { pages: 5, width: 842, height: 595 }));
  const page = await verifyScreen();
  await page.evaluate(([x, y]) => { window.__first = KX.vfViewer.load(x); KX.vfViewer.load(y); }, [a, b]);
  await page.evaluate(() => window.__first);
  await page.waitForFunction(() => KX.vfViewer.slots.length > 0 && KX.vfViewer.slots[0].state === "drawn");
  assert.equal(await page.evaluate(() => KX.vfViewer.doc.numPages), 5);
  assert.equal(await page.$$eval("#vf-view .pv-page", (l) => l.length), 5);

  // Fit: the width less 40 pixels; "+" leaves fit and zooms by 1.2.
  const fit = await page.evaluate(() => [KX.vfViewer.scale, (KX.vfViewer.el.clientWidth - 40) / 842]);
  assert.ok(Math.abs(fit[0] - fit[1]) < 1e-9, String(fit));
  await page.click("#vf-view .pv-zoom button:nth-child(3)");
  await page.waitForFunction((s) => KX.vfViewer.fit === false && Math.abs(KX.vfViewer.scale - s * 1.2) < 1e-9 &&
                                    KX.vfViewer.slots[0].state === "drawn", fit[0]);
  await page.click("#vf-view .pv-zoom button:nth-child(2)");
  await page.waitForFunction((s) => KX.vfViewer.fit && KX.vfViewer.scale === s, fit[0]);

  await page.evaluate(() => KX.vfViewer.load("/logo.png"));
  await page.waitForFunction(() => /^Không mở được tài liệu: ./.test(document.getElementById("vf-view").textContent));
  assert.match(await page.textContent("#vf-view"), /^Không mở được tài liệu: .*PDF/);
  await page.evaluate(() => KX.vfViewer.clear());
  assert.equal(await page.textContent("#vf-view"), "Chưa chọn file");
  await page.kx.assertClean();
  await page.context().close();
});

// The large-file screen on a generated PDF of the given size (default 1945 MiB) with the real
// Linux program, SoftHSM2 tokens and chromium: the time from "Tọa độ ký" to the first page drawn
// in the positioning dialog, the bytes the program served for the preview, the signing's wall
// time and how many progress steps the page showed, and pdfsig's verdict on the output.
//   node bench/big_screen/big_screen.mjs [MiB]     (run.sh sets the environment)
import assert from "node:assert/strict";
import { rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage } from "../../tests/web/harness.mjs";
import { makePdf } from "../../tests/web/pdfgen.mjs";
import { judge, posReady, clickPage, servedFor } from "../../tests/web/signing.mjs";

const mib = Number(process.argv[2] || 1945);
const kx = await startKestrova({ name: "big-screen", tokens: true });
const browser = await launchBrowser();
const name = "bản vẽ lớn.pdf";
const big = join(kx.home, name);
let out = "";
try {
  await kx.call("app.welcome", { shareCerts: false });
  const certs = (await kx.call("certs.list", { refresh: true })).data.certs;
  const rsa = certs.find((c) => c.name === "Nguyễn Văn Token");
  await kx.call("certs.savePin", { thumb: rsa.thumb, pin: "1234" });
  await kx.call("folder.setOutput", { path: join(kx.home, "out") });
  const bytes = statSync(makePdf(big, { pages: 3, pad: mib * 1048576 - 4096 })).size;

  const page = await openPage(browser, kx, { viewport: { w: 820, h: 600 } });
  await page.click('#scr-main [data-go="big"]');
  await page.click("#big-pick");
  await page.fill("#prompt-input", big);
  const t0 = Date.now();
  await page.click("#prompt-ok");
  await page.waitForFunction((n) => document.getElementById("big-name").textContent === n, name);
  const infoMs = Date.now() - t0;

  const t1 = Date.now();
  await page.click("#big-pos");
  await posReady(page, 595);
    const firstPageMs = Date.now() - t1;
  const served = servedFor(kx, name);
  await clickPage(page, 0.5, 0.5);
  await page.click("#pos-ok");
  // Once more: the first opening of a page's life also starts PDF.js's worker and fonts.
  await page.waitForSelector("#dlg-pos", { state: "hidden" });
  const t3 = Date.now();
  await page.click("#big-pos");
  await posReady(page, 595);
  const againMs = Date.now() - t3;
  await page.click("#pos-ok");

  await page.selectOption("#big-cert", rsa.thumb);
  const steps = new Set();
  const watch = setInterval(() => {
    page.textContent("#big-bar-text").then((t) => { if (t && / · \d+%$/.test(t)) steps.add(t); }, () => {});
  }, 100);
  const t2 = Date.now();
  await page.click("#big-go");
  await page.waitForSelector("#big-result:not(.hidden)", { timeout: 30 * 60000 });
  const signMs = Date.now() - t2;
  clearInterval(watch);
  out = await page.textContent("#big-out-path");
  const valid = judge(out);

  console.log(`file: ${(bytes / 1048576).toFixed(0)} MiB, 3 pages`);
  console.log(`file facts shown: ${infoMs} ms`);
  console.log(`first page in the positioning dialog: ${firstPageMs} ms (target < 1000); opened again: ${againMs} ms`);
  console.log(`served for the preview: ${served} bytes (target < 5000000)`);
  console.log(`signing from the button to the result: ${(signMs / 1000).toFixed(1)} s, ${steps.size} progress texts shown`);
  console.log(`pdfsig: ${valid} valid signature(s); qpdf --check: ok`);
  assert.equal(valid, 1);
} finally {
  await browser.close();
  await kx.stop();
  rmSync(big, { force: true });
  if (out) rmSync(out, { force: true });
}

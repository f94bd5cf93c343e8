// A quit while the pages wait for the program: a signing they follow, and a folder dialog that
// is still open. The pages must say that the program stopped (its own coded text, never the
// unknown error that sends the user to the hotline), end the signing's progress and give its
// button back, and say it once however many polls fail after.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage, until, READY_MS, shot, scratchDir } from "./harness.mjs";
import { makePdf } from "./pdfgen.mjs";

let browser, silent;
const held = new Set();

before(async () => {
  browser = await launchBrowser();
  // The vendor's server as a peer that never answers: a job's clock check waits its whole
  // budget (6 s) before signing offline, so the signing still runs when the quit comes.
  silent = createServer((sock) => { held.add(sock); sock.on("close", () => held.delete(sock)); });
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
});

after(async () => {
  if (browser) await browser.close();
  for (const sock of held) sock.destroy();
  silent.close();
});

// The program with its tokens and a folder dialog that stays open until the program ends it (a
// stand-in for zenity on its PATH that writes down each start); one PDF in its list.
async function startWithDialogs(name) {
  const bin = scratchDir("web-quit-bin-" + name);
  const started = join(bin, "zenity-started");
  writeFileSync(join(bin, "zenity"), '#!/bin/sh\necho "$@" >> "$KX_ZENITY_LOG"\nexec sleep 600\n', { mode: 0o755 });
  const kx = await startKestrova({
    name, tokens: true,
    env: { KESTROVA_SERVER: "https://127.0.0.1:" + silent.address().port, PATH: bin + ":" + process.env.PATH,
           KX_ZENITY_LOG: started, DISPLAY: ":kx-none" },
  });
  const certs = (await kx.call("certs.list", { refresh: true })).data.certs;
  const rsa = certs.find((c) => c.name === "Nguyễn Văn Token");
  assert.ok(rsa, JSON.stringify(certs.map((c) => c.name)));
  assert.deepEqual(await kx.call("certs.savePin", { thumb: rsa.thumb, pin: "1234" }), { ok: true });
  assert.equal((await kx.call("certs.select", { thumb: rsa.thumb })).ok, true);
  assert.equal((await kx.call("folder.setOutput", { path: join(kx.home, "đã ký") })).ok, true);
  const pdf = join(kx.home, "hợp đồng.pdf");
  makePdf(pdf);
  const added = await kx.call("files.add", { paths: [pdf] });
  await kx.call("files.update", { ids: [added.data.view.rows[0].id], template: "invisible" });
  kx.dialogStarted = () => { try { return readFileSync(started, "utf8") !== ""; } catch { return false; } };
  return kx;
}

// The page on the signing screen with a signing it started running; its timers are the test's,
// so its polls come only when the clock is moved. Every opening of the error dialog is written
// down with the code it shows.
async function signingPage(kx) {
  const page = await openPage(browser, kx, {
    viewport: { w: 1000, h: 700 }, clock: true,
    init: () => {
      window.__errors = [];
      document.addEventListener("DOMContentLoaded", () => {
        const dlg = document.getElementById("dlg-error");
        let open = false;
        new MutationObserver(() => {
          const now = !dlg.classList.contains("hidden");
          if (now && !open) window.__errors.push(document.getElementById("err-code").textContent);
          open = now;
        }).observe(dlg, { attributes: true, attributeFilter: ["class"] });
      });
    },
  });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.click('#scr-main [data-go="sign"]');
  await page.waitForFunction(() => KX.files.rows.length === 1);
  await page.click("#sign-go");
  await page.waitForFunction(() => KX.sign.jobId);
  await until("the signing to run", async () => (await kx.call("sign.status")).data.running);
  // The next poll sees it running.
  await page.clock.runFor(3500);
  await page.waitForFunction(() => /^Đang ký 1\/1/.test(document.getElementById("sign-bar1-text").textContent));
  assert.equal(await page.isDisabled("#sign-go"), true);
  return page;
}

async function quitAndWait(kx) {
  assert.equal((await kx.call("app.quit")).ok, true);
  let timer;
  const end = await Promise.race([kx.child.ended, new Promise((r) => { timer = setTimeout(() => r("running"), READY_MS); })]);
  clearTimeout(timer);
  assert.deepEqual(end, { code: 0, signal: null }, kx.child.out);
}

// What the page shows once the program is gone: the stopped text, the signing over, its button free.
async function assertStopped(page, name) {
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-code"), "KX-404");
  assert.equal(await page.textContent("#err-msg"), "Kestrova đã dừng.");
  assert.deepEqual(await page.$$eval("#err-steps li", (li) => li.map((x) => x.textContent)),
                   ["Mở lại Kestrova.", "Làm lại thao tác vừa làm nếu nó chưa xong."]);
  await page.waitForFunction(() => !document.getElementById("sign-go").disabled);
  assert.equal(await page.evaluate(() => KX.sign.jobId), null);
  assert.doesNotMatch(await page.textContent("#sign-bar1-text"), /^Đang ký/);
  assert.doesNotMatch(await page.textContent("#toasts"), /không xác định/);
  await shot(page, name);
}

test("a quit with a folder dialog open and a signing running: the stopped text once, the button free", async () => {
  const kx = await startWithDialogs("quit-pending");
  const page = await signingPage(kx);
  page.kx.allow(/Failed to fetch|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/);
  await page.kx.during(async () => {
    // "Thêm file" opens the system's dialog, which waits for the user.
    await page.click("#sign-add");
    await until("the folder dialog", () => kx.dialogStarted());
    await quitAndWait(kx);
    // The picker's own answer says it; the polls that fail after it do not say it again.
    await page.waitForSelector("#dlg-error:not(.hidden)");
    assert.equal(await page.textContent("#err-code"), "KX-404");
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
    await assertStopped(page, "quit-pending");
    assert.deepEqual(await page.evaluate(() => window.__errors), ["KX-404"]);
  });
  await page.kx.assertClean();
  await page.context().close();
  await kx.stop();
});

test("a quit while the page only follows a signing: its polls fail, and it says so once", async () => {
  const kx = await startWithDialogs("quit-polls");
  const page = await signingPage(kx);
  page.kx.allow(/Failed to fetch|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/);
  await page.kx.during(async () => {
    await quitAndWait(kx);
    for (let i = 0; i < 4; i++) await page.clock.runFor(5000);
    await assertStopped(page, "quit-polls");
    assert.deepEqual(await page.evaluate(() => window.__errors), ["KX-404"]);
    // A click after it meets the same words, not an unknown error.
    await page.click("#dlg-error .dlg-foot button[data-close]");
    await page.click("#sign-go");
    await page.waitForSelector("#dlg-error:not(.hidden)");
    assert.equal(await page.textContent("#err-code"), "KX-404");
  });
  await page.kx.assertClean();
  await page.context().close();
  await kx.stop();
});

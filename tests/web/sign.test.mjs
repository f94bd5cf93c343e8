// The signing screens as their users meet them: the real Linux program with SoftHSM2 tokens, its
// pages in chromium. Files are added by typed paths (no file dialog without a display), boxes are
// placed by clicking in the positioning dialog, and qpdf and pdfsig judge what came out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage, shot, overflowing, until } from "./harness.mjs";
import { makePdf } from "./pdfgen.mjs";
import { judge, sigRects, displayCentre, clickPage, posReady, servedFor } from "./signing.mjs";
import { answerPrompt, errorShown } from "./steps.mjs";

let browser, kx, rsa, ec, silent;
const held = new Set();

before(async () => {
  browser = await launchBrowser();
  // The vendor's server as a peer that never answers: every job's clock check waits its whole
  // budget (6 s) before signing offline, so the pages see each job running.
  silent = createServer((sock) => { held.add(sock); sock.on("close", () => held.delete(sock)); });
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  kx = await startKestrova({ name: "sign", tokens: true,
                            env: { KESTROVA_SERVER: "https://127.0.0.1:" + silent.address().port } });
  // The first-run question is answered: it would cover every screen.
  assert.equal((await kx.call("app.welcome", { shareCerts: false })).ok, true);
  const certs = (await kx.call("certs.list", { refresh: true })).data.certs;
  rsa = certs.find((c) => c.name === "Nguyễn Văn Token");
  ec = certs.find((c) => c.name === "Trần Thị Ec");
  assert.ok(rsa && ec, JSON.stringify(certs.map((c) => c.name)));
  for (const [c, pin] of [[rsa, "1234"], [ec, "5678"]]) {
    assert.deepEqual(await kx.call("certs.savePin", { thumb: c.thumb, pin }), { ok: true });
  }
  assert.equal((await kx.call("certs.select", { thumb: rsa.thumb })).ok, true);
  assert.equal((await kx.call("folder.setOutput", { path: join(kx.home, "đã ký") })).ok, true);
});

after(async () => {
  if (browser) await browser.close();
  if (kx) await kx.stop();
  for (const sock of held) sock.destroy();
  silent.close();
});

async function noOverflow(page, what) {
  assert.deepEqual(await overflowing(page), [], what);
}

test("two certificates sign boxes placed by clicking, on A4, A3 landscape and rotated pages", async () => {
  const dir = kx.home;
  const files = {
    a4: { path: join(dir, "hợp đồng A4.pdf"), w: 595, h: 842, rot: 0, pages: 2, dispW: 595 },
    a3: { path: join(dir, "bản vẽ A3.pdf"), w: 1191, h: 842, rot: 0, pages: 1, dispW: 1191 },
    rot: { path: join(dir, "xoay 90.pdf"), w: 595, h: 842, rot: 90, pages: 1, dispW: 842 },
  };
  for (const f of Object.values(files)) makePdf(f.path, { pages: f.pages, width: f.w, height: f.h, rotate: f.rot });
  const broken = join(dir, "hỏng.pdf");
  writeFileSync(broken, "%PDF-1.4\nkhông phải PDF\n");

  const page = await openPage(browser, kx, { viewport: { w: 1000, h: 700 } });
  await page.click('#scr-main [data-go="sign"]');
  await page.waitForSelector("#scr-sign:not(.hidden)");
  await page.waitForSelector("#sign-empty:not(.hidden)");
  await noOverflow(page, "empty signing screen");
  await shot(page, "sign-empty");

  // Typed paths, separated by ";".
  await page.click("#sign-add");
  await page.waitForSelector("#dlg-prompt:not(.hidden)");
  await page.fill("#prompt-input", [files.a4.path, files.a3.path, files.rot.path, broken].join(" ; "));
  await page.click("#prompt-ok");
  await page.waitForFunction(() => KX.files.rows.length === 4);
  assert.equal(await page.isHidden("#sign-empty"), true);

  // The broken file cannot be shown for positioning: the page's own KX-202.
  page.kx.allow(/Invalid PDF|InvalidPDF|pdf\.worker|Warning: /);
  await page.click("#sign-rows tr:nth-child(4) td.c-name");
  await page.click("#sign-pos");
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-code"), "KX-202");
  assert.equal(await page.textContent("#err-msg"), "Không mở được file để chọn tọa độ.");
  assert.equal(await page.isHidden("#dlg-pos"), true);
  await page.click("#dlg-error .dlg-foot [data-close]");

  // Two certificates: the selected one and one more ticked.
  await page.selectOption("#cert-sel", rsa.thumb);
  await page.click("#sign-more");
  await page.check(`#sign-extra input[data-thumb="${ec.thumb}"]`);
  assert.equal(await page.textContent("#sign-go"), "Ký 2 chữ ký số");

  const clicks = {};
  for (const [key, f] of Object.entries(files)) {
    const row = Object.keys(files).indexOf(key) + 1;
    await page.click(`#sign-rows tr:nth-child(${row}) td.c-name`);
    await page.click("#sign-pos");
    await page.waitForSelector("#dlg-pos:not(.hidden)");
    await posReady(page, f.dispW);
    // The default box, then a second one for the second certificate, each put where clicked.
    const first = await clickPage(page, 0.3, 0.35);
    await page.click("#pos-add");
    await page.selectOption("#pos-cert", ec.thumb);
    const second = await clickPage(page, 0.7, 0.6);
    const st = await page.evaluate(() => ({ w: KX.pos.dispW, h: KX.pos.dispH, boxes: KX.pos.boxes }));
    assert.equal(st.boxes.length, 2);
    assert.equal(st.boxes[1].cert, ec.thumb);
    clicks[key] = { disp: [st.w, st.h], points: [first, second].map(([fx, fy]) => [fx * st.w, fy * st.h]) };
    if (key === "a3") {
      // A default box grows with a page wider than A4.
      assert.ok(st.boxes[0].w > 300, JSON.stringify(st.boxes[0]));
      await noOverflow(page, "positioning dialog");
      await shot(page, "dlg-pos");
    }
    await page.click("#pos-ok");
    await page.waitForSelector("#dlg-pos", { state: "hidden" });
  }
  const boxTexts = await page.$$eval("#sign-rows td.c-box", (tds) => tds.map((td) => td.textContent));
  assert.ok(boxTexts.slice(0, 3).every((t) => t.length > 0), JSON.stringify(boxTexts));

  await page.click("#sign-go");
  await page.waitForFunction(() => !KX.sign.jobId && /^Đã ký/.test(document.getElementById("sign-bar1-text").textContent));
  assert.equal(await page.textContent("#sign-bar1-text"), "Đã ký 3/4 file · 1 file lỗi");
  assert.equal(await page.isDisabled("#sign-go"), false);
  await page.waitForSelector(".toast.done");
  assert.match(await page.textContent(".toast.done"), /^Ký số hoàn tất\s*Đã ký 3\/4 file\./);
  await noOverflow(page, "signing screen after the batch");
  await shot(page, "sign-done");

  // The broken row's error opens from its state.
  await page.click("#sign-rows tr:nth-child(4) .f-state");
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-code"), "KX-202");
  await page.click("#dlg-error .dlg-foot [data-close]");

  const rows = (await kx.call("files.list")).data.rows;
  for (const [key, f] of Object.entries(files)) {
    const out = rows.find((r) => r.path === f.path).output;
    assert.ok(out, key);
    assert.equal(judge(out), 2, key);
    const rects = sigRects(out);
    assert.equal(rects.length, 2, key);
    const centres = rects.map((r) => displayCentre(r, f.w, f.h, f.rot));
    for (const p of clicks[key].points) {
      const near = centres.some((c) => Math.abs(c[0] - p[0]) <= 1.5 && Math.abs(c[1] - p[1]) <= 1.5);
      assert.ok(near, `${key}: no box centred at ${p} (centres ${JSON.stringify(centres)})`);
    }
  }

  // The view dialog shows the signed copy and its report.
  await page.click("#sign-rows tr:nth-child(1) td.c-name");
  await page.click("#sign-view");
  await page.waitForSelector("#dlg-view:not(.hidden)");
  assert.match(await page.textContent("#view-name"), /\(bản đã ký\)$/);
  await page.waitForSelector("#view-pdf canvas");
  await page.click("#view-verify");
  await page.waitForSelector("#view-report:not(.hidden)");
  // The report narrows the viewer; the page is fitted to what is left.
  await page.waitForFunction(() => {
    const pg = document.querySelector("#view-pdf .pv-page");
    return pg && pg.getBoundingClientRect().width <= document.getElementById("view-pdf").clientWidth;
  });
  await noOverflow(page, "view dialog");
  await shot(page, "dlg-view");
  await page.click("#dlg-view .dlg-foot [data-close]");
  // Closed, the dialog lets its document go.
  await page.waitForFunction(() => !document.querySelector("#view-pdf canvas") && !KX.PdfViewer.of("view-pdf").doc);

  // Closed before the program answered its preview, the dialog opens no document afterwards.
  let answer;
  const held = new Promise((r) => { answer = r; });
  await page.route("**/api/files.preview", async (route) => { await held; await route.continue(); }, { times: 1 });
  const previewed = page.waitForResponse((r) => r.url().endsWith("/api/files.preview"));
  await page.click("#sign-view");
  await page.waitForSelector("#dlg-view:not(.hidden)");
  await page.click("#dlg-view .dlg-foot [data-close]");
  await page.waitForSelector("#dlg-view", { state: "hidden" });
  answer();
  await previewed;
  // Whatever the page does with the answer, it has done by its next poll.
  const polls = await page.evaluate(() => KX.polls);
  await page.waitForFunction((n) => KX.polls > n, polls);
  assert.deepEqual(await page.evaluate(() => { const v = KX.PdfViewer.of("view-pdf"); return [!!v.task, !!v.doc]; }), [false, false]);

  await page.kx.assertClean();
  await page.context().close();
});

test("a batch followed at once by another job gives its button back", async () => {
  const ids = (await kx.call("files.list")).data.rows.map((r) => r.id);
  await kx.call("files.remove", { ids });
  const pdf = join(kx.home, "một trang.pdf");
  makePdf(pdf);
  const added = await kx.call("files.add", { paths: [pdf] });
  const id = added.data.view.rows[0].id;
  await kx.call("files.update", { ids: [id], template: "invisible" });

  // The page's timers are the test's: its polls come only when the clock is moved.
  const page = await openPage(browser, kx, { viewport: { w: 1000, h: 700 }, clock: true });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.click('#scr-main [data-go="sign"]');
  await page.waitForFunction(() => KX.files.rows.length === 1);
  await page.click("#sign-go");
  const mine = await page.waitForFunction(() => KX.sign.jobId).then((h) => h.jsonValue());
  assert.equal(await page.isDisabled("#sign-go"), true);
  await until("the page's batch to end", async () => {
    const s = (await kx.call("sign.status")).data;
    return s && s.id === mine && !s.running;
  });
  // Another job begins before the page polls again.
  const other = await kx.call("sign.start", { rows: [id], cert: rsa.thumb });
  assert.equal(other.ok, true);
  await page.clock.runFor(3500);
  await page.waitForFunction(() => !document.getElementById("sign-go").disabled);
  assert.equal(await page.evaluate(() => KX.sign.jobId), null);
  assert.match(await page.textContent("#sign-bar1-text"), /^Lượt ký đã kết thúc/);
  await until("the other job to end", async () => !(await kx.call("sign.status")).data.running);
  await page.kx.assertClean();
  await page.context().close();
});

test("a PIN saved from the signing screen redraws its list of further certificates", async () => {
  const page = await openPage(browser, kx, { viewport: { w: 1000, h: 700 } });
  await page.click('#scr-main [data-go="sign"]');
  await page.click("#sign-more");
  await page.waitForSelector("#sign-extra:not(.hidden) input[data-thumb]");
  // The list read again after the save holds one more certificate, as when a token was plugged in
  // meanwhile: the real answer, amended on its way to the page.
  const added = { ...ec, thumb: "00".repeat(20), name: "Lê Văn Mới", label: "Lê Văn Mới (hạn đến 01/01/2030)" };
  let saving = false;
  await page.route("**/api/certs.list", async (route) => {
    try {
      const res = await route.fetch();
      const env = await res.json();
      if (saving && env.ok) env.data.certs.push(added);
      await route.fulfill({ response: res, json: env });
    } catch (e) {
      if (!page.isClosed() && !/disposed|closed/i.test(String(e))) throw e;
    }
  });
  await page.evaluate((t) => KX.openPinDialog(KX.certs.find((c) => c.thumb === t)), ec.thumb);
  await page.fill("#pin-input", "5678");
  saving = true;
  await page.click("#pin-go");
  await page.waitForSelector("#toasts .toast.done");
  await page.waitForSelector(`#sign-extra input[data-thumb="${added.thumb}"]`);
  assert.match(await page.textContent("#sign-extra"), /Lê Văn Mới \(hạn đến 01\/01\/2030\)/);
  await page.kx.assertClean();
  await page.context().close();
});

test("a failed or stopped job's bars show it, never in a success's colours", async () => {
  const ids = (await kx.call("files.list")).data.rows.map((r) => r.id);
  await kx.call("files.remove", { ids });
  const pdf = join(kx.home, "sẽ mất.pdf");
  makePdf(pdf);
  const id = (await kx.call("files.add", { paths: [pdf] })).data.view.rows[0].id;
  await kx.call("files.update", { ids: [id], template: "invisible" });
  const page = await openPage(browser, kx, { viewport: { w: 1000, h: 700 } });
  await page.click('#scr-main [data-go="sign"]');
  await page.waitForFunction(() => KX.files.rows.length === 1);
  const looks = (bar) => page.evaluate((b) => document.getElementById(b).parentNode.className, bar);
  const signAndEnd = async (whileRunning) => {
    await page.click("#sign-go");
    await page.waitForFunction(() => KX.sign.jobId);
    if (whileRunning) await whileRunning();
    await page.waitForFunction(() => !KX.sign.jobId);
  };

  // The file is gone when its turn comes: the batch ends with a failed file.
  rmSync(pdf);
  await signAndEnd();
  assert.equal(await page.textContent("#sign-bar1-text"), "Đã ký 0/1 file · 1 file lỗi");
  assert.equal(await page.textContent("#sign-bar2-text"), "Có lỗi");
  assert.deepEqual([await looks("sign-bar1"), await looks("sign-bar2")], ["progress failed", "progress thin green failed"]);
  await shot(page, "sign-failed");

  // Stopped while it checks the computer's clock (the peer never answers: that takes 6 s).
  makePdf(pdf);
  await signAndEnd(async () => assert.equal((await kx.call("sign.cancel")).ok, true));
  assert.equal((await kx.call("sign.status")).data.error.code, "KX-111");
  await errorShown(page, "KX-111");
  assert.equal(await page.textContent("#sign-bar2-text"), "Đã dừng");
  assert.deepEqual([await looks("sign-bar1"), await looks("sign-bar2")], ["progress stopped", "progress thin green stopped"]);

  // The large-file screen: a stopped file's bar is full, in the stopped colour.
  await page.evaluate(() => KX.go("big"));
  await page.click("#big-pick");
  await answerPrompt(page, pdf);
  await page.waitForFunction(() => document.getElementById("big-name").textContent === "sẽ mất.pdf");
  await page.selectOption("#big-cert", rsa.thumb);
  await page.click("#big-go");
  await page.waitForFunction(() => KX.big.jobId);
  assert.equal((await kx.call("sign.cancel")).ok, true);
  await errorShown(page, "KX-111");
  assert.equal(await page.textContent("#big-bar-text"), "Chưa ký");
  assert.equal(await looks("big-bar"), "progress stopped");
  assert.equal(await page.evaluate(() => document.getElementById("big-bar").style.width), "100%");
  await page.kx.assertClean();
  await page.context().close();
});

test("a large PDF is shown by ranges and signed with progress", async () => {
  const bytes = 300 << 20;
  const name = "bản vẽ lớn.pdf";
  const big = join(kx.home, name);
  makePdf(big, { pages: 3, pad: bytes });
  try {
    const page = await openPage(browser, kx, { viewport: { w: 820, h: 600 } });
    await page.click('#scr-main [data-go="big"]');
    await page.waitForSelector("#scr-big:not(.hidden)");
    await page.click("#big-pick");
    await page.waitForSelector("#dlg-prompt:not(.hidden)");
    await page.fill("#prompt-input", big);
    await page.click("#prompt-ok");
    await page.waitForFunction((n) => document.getElementById("big-name").textContent === n, name);
    assert.equal(await page.textContent("#big-pages"), "3");
    assert.equal(await page.textContent("#big-sigs"), "Chưa có");

    await page.click("#big-pos");
    await page.waitForSelector("#dlg-pos:not(.hidden)");
    await posReady(page, 595);
    assert.equal(await page.evaluate(() => KX.pos.page), 3);
    const served = servedFor(kx, name);
    assert.ok(served > 0 && served < 5e6, `served ${served} bytes of a ${bytes}-byte file`);
    await clickPage(page, 0.5, 0.5);
    await page.click("#pos-ok");
    await page.waitForSelector("#dlg-pos", { state: "hidden" });
    assert.equal(await page.textContent("#big-postext"), "Trang cuối");

    await page.selectOption("#big-cert", rsa.thumb);
    const steps = [];
    const watch = setInterval(() => {
      page.textContent("#big-bar-text").then((t) => { if (t && / · \d+%$/.test(t)) steps.push(t); }, () => {});
    }, 100);
    await page.click("#big-go");
    await page.waitForSelector("#big-result:not(.hidden)");
    clearInterval(watch);
    assert.ok(steps.length > 0, "no progress was shown");
    assert.equal(await page.textContent("#big-bar-text"), "Đã ký xong");
    assert.equal(await page.isDisabled("#big-go"), false);
    await noOverflow(page, "large-file screen");
    await shot(page, "big-done");
    const out = await page.textContent("#big-out-path");
    assert.equal(judge(out), 1);
    // "Kiểm tra chữ ký" takes the signed file to the verification screen, which checks it.
    await page.click("#big-res-verify");
    await page.waitForSelector("#scr-verify:not(.hidden)");
    await page.waitForFunction((n) => ((document.querySelector("#vf-report .vr-file") || {}).textContent || "").startsWith(n + " · "), name);
    assert.equal(await page.$$eval("#vf-report .vr-card", (l) => l.length), 1);
    await page.kx.assertClean();
    await page.context().close();
  } finally {
    // Neither copy of the large file outlives the test, whatever its end.
    rmSync(big, { force: true });
    rmSync(join(kx.home, "đã ký", name), { force: true });
  }
});

test("the file list at 1024 px: the position, state and status texts are whole, the columns share the room", async () => {
  const dir = join(kx.home, "cửa sổ hẹp");
  mkdirSync(dir, { recursive: true });
  const paths = [join(dir, "báo cáo tài chính năm 2026 của công ty cổ phần Kestrova.pdf"), join(dir, "biên bản họp.docx"),
                 join(dir, "hỏng cấu trúc.pdf")];
  makePdf(paths[0], { pages: 12 });
  writeFileSync(paths[1], "không phải Word thật");
  writeFileSync(paths[2], "%PDF-1.4\nkhông phải PDF\n");
  const added = await kx.call("files.add", { paths });
  assert.equal(added.data.added, 3, JSON.stringify(added));
  const ids = added.data.view.rows.filter((r) => paths.includes(r.path)).map((r) => r.id);
  // One row with boxes of its own on a page: its position reads "Trang 3".
  assert.equal((await kx.call("files.setBoxes", { ids: [ids[0]], boxes: [{ page: 3, x: 0.5, y: 0.5, w: 190, h: 60 }] })).ok, true);
  const page = await openPage(browser, kx, { viewport: { w: 1024, h: 700 } });
  try {
    await page.click('#scr-main [data-go="sign"]');
    await page.waitForFunction((want) => want.every((id) => KX.files.rows.some((r) => r.id === id)) &&
                                         document.querySelectorAll("#sign-rows tr").length === KX.files.rows.length, ids);
    const cells = await page.$$eval("#sign-rows td:not(.c-chk):not(.c-tpl)", (tds) => tds.map((td) => ({
      col: td.className.split(" ")[0], text: td.textContent.trim(), title: td.title,
      cut: td.scrollWidth > td.clientWidth + 1 || td.scrollHeight > td.clientHeight + 1,
    })));
    const texts = cells.map((c) => c.text);
    for (const t of ["Trang 3", "Trang cuối (mặc định)", "Chưa có chữ ký (12 trang)", "File Word - sẽ chuyển sang PDF",
                     "Lỗi cấu trúc PDF", "Chờ ký"]) {
      assert.ok(texts.includes(t), t + " not in " + JSON.stringify(texts));
    }
    assert.deepEqual(cells.filter((c) => c.cut), [], "texts cut short");
    // On hover: the whole text of every position, size, status and state.
    for (const c of cells.filter((x) => x.col !== "c-name")) {
      assert.equal(c.title.split("\n")[0], c.text.replace(/ ⚠$/, ""), c.col);
    }
    const widths = await page.$$eval("#scr-sign thead th", (ths) => ths.map((th) => th.getBoundingClientRect().width));
    await noOverflow(page, "file list at 1024 px");
    await shot(page, "sign-1024");
    // A wider window gives every column more room.
    await page.setViewportSize({ width: 1400, height: 700 });
    const wider = await page.$$eval("#scr-sign thead th", (ths) => ths.map((th) => th.getBoundingClientRect().width));
    for (const i of [1, 3, 4, 5, 6, 7]) assert.ok(wider[i] > widths[i] + 10, `column ${i}: ${widths[i]} → ${wider[i]}`);
    await page.kx.assertClean();
  } finally {
    await page.context().close();
    await kx.call("files.remove", { ids });
  }
});

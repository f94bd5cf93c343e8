// The frame as its users meet it: the real Linux program, its pages in chromium. Where a case
// needs an answer the program would give only in a state hard to reach (a notice, a running job,
// an update on offer), the real answer is fetched and amended on its way to the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { startKestrova, launchBrowser, openPage, until, shot, overflowing, pagesTarget } from "./harness.mjs";
import { startDouble } from "./wfdouble.mjs";

let browser, kx;
before(async () => {
  browser = await launchBrowser();
  kx = await startKestrova({ name: "frame" });
});
after(async () => {
  await browser.close();
  await kx.stop();
});

const visible = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  return !!el && !el.closest(".hidden");
}, sel);
const stack = (page) => page.evaluate(() => KX.dialogs.stack.slice());
const z = (page, id) => page.evaluate((i) => Number(document.getElementById(i).style.zIndex), id);
const log = (home) => {
  const dir = join(home, "data", "logs");
  return readdirSync(dir).map((f) => readFileSync(join(dir, f), "utf8")).join("");
};

// Routes one call through the real program and lets amend(data, params) change the answer;
// amend returning "fail" makes the request fail as an unreachable program would.
async function amend(page, name, fn) {
  await page.route("**/api/" + name, async (route) => {
    try {
      const params = JSON.parse(route.request().postData() || "{}");
      const res = await route.fetch();
      const env = await res.json();
      if (fn(env.data, params, env) === "fail") return route.abort();
      await route.fulfill({ response: res, json: env });
    } catch (e) {
      // A case that ends closes its page while a polled call may still be on its way here.
      if (page.isClosed() || /disposed|closed/i.test(String(e))) return;
      throw e;
    }
  });
}

// The pages are modules: a name declared in one of them stays there, and the one object they
// share with the tests is KX. PDF.js's own script and the harness's CSP watch add theirs.
test("the booted page has one global of its own, KX", async () => {
  const blank = await (await browser.newContext()).newPage();
  await blank.goto(kx.base + "/logo.png");
  const base = new Set(await blank.evaluate(() => Object.keys(window)));
  await blank.context().close();
  const page = await openPage(browser, kx);
  const own = (await page.evaluate(() => Object.keys(window))).filter((k) => !base.has(k));
  assert.deepEqual(own.filter((k) => !/^(pdfjsLib|pdfjs-dist\/build\/pdf|__csp)$/.test(k)), ["KX"]);
  await page.kx.assertClean();
  await page.context().close();
});

test("the token: kept from the fragment, gone from the address, still there after a reload", async () => {
  const page = await openPage(browser, kx);
  assert.equal(await page.evaluate(() => window.location.hash), "");
  assert.equal(await page.evaluate(() => window.location.pathname), "/");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("kx_t")), kx.token);
  assert.equal(await page.textContent("#ver-big"), "V1");
  assert.equal(await page.textContent("#ver-date"), "30/09/2026");

  const again = page.waitForRequest((r) => r.url().endsWith("/api/app.state"));
  await page.reload();
  assert.equal((await again).headers()["x-kx-token"], kx.token);
  await page.waitForFunction(() => window.KX && KX.state);
  await page.kx.assertClean();
  await page.context().close();
});

test("the start fetches the state once", async () => {
  const fetched = [];
  // The clock stands still: the refresh four seconds after the start does not come.
  const page = await openPage(browser, kx, {
    clock: true,
    before: async (p) => {
      await p.clock.pauseAt(Date.now() + 1000);
      p.on("request", (r) => { if (r.url().endsWith("/api/app.state")) fetched.push(r.url()); });
    },
  });
  await page.waitForFunction(() => KX.polls >= 1);
  assert.equal(await page.evaluate(() => KX.screen), "main");
  assert.equal(fetched.length, 1, "state fetches at start");
  // Showing the main screen later refreshes it.
  await page.evaluate(() => KX.go("main"));
  await until("the main screen's refresh", () => fetched.length === 2);
  await page.kx.assertClean();
  await page.context().close();
});

test("a screen opened while the certificates are still being listed stays open", async () => {
  let release;
  const listed = new Promise((r) => { release = r; });
  const page = await openPage(browser, kx, {
    boot: false,
    before: (p) => p.route("**/api/certs.list", async (route) => { await listed; await route.continue(); }),
  });
  await page.waitForFunction(() => window.KX && KX.state);
  await page.click('.main-btn[data-go="sign"]');
  release();
  await page.waitForFunction(() => KX.started);
  assert.equal(await page.evaluate(() => KX.screen), "sign");
  assert.equal(await visible(page, "#sign-send"), true);
  await page.kx.assertClean();
  await page.context().close();
});

test("without a token every call is refused with the session error", async () => {
  const page = await openPage(browser, kx, { token: false, boot: false });
  page.kx.allow(/^403 |status of 403/);
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-msg"), "Phiên làm việc không hợp lệ.");
  // Quitting does not help a page opened without its token: the program opens its pages with it.
  assert.deepEqual(await page.$$eval("#err-steps li", (l) => l.map((x) => x.textContent)),
                   ["Chạy lại Kestrova (không cần tắt chương trình đang chạy): giao diện sẽ mở với phiên làm việc đúng."]);
  assert.equal(await page.textContent("#err-code"), "KX-999");
  assert.equal(await visible(page, "#err-detail-box"), false);
  const err = await page.evaluate(() => KX.rpc("files.list").then(() => null, (e) => [e instanceof KX.KXError, e.message]));
  assert.deepEqual(err, [true, "Phiên làm việc không hợp lệ."]);
  await page.kx.assertClean();
  await page.context().close();
});

test("polling: notices shown once, 3000 ms idle, 5000 ms after a failure, 400 ms while a job runs", async () => {
  const polls = [];
  const plan = [];
  const page = await openPage(browser, kx, {
    clock: true,
    before: async (p) => {
      await p.clock.pauseAt(Date.now() + 1000);
      await amend(p, "app.poll", (data, params) => {
        polls.push(params.since);
        const step = plan.shift();
        return step ? step(data) : undefined;
      });
    },
  });
  page.kx.allow(/api\/app\.poll net::ERR_FAILED|Failed to load resource: net::ERR_FAILED/);
  // The n-th poll has been answered and the wait for the next one has begun.
  const polled = (n) => page.waitForFunction((k) => KX.polls >= k, n);
  await polled(1);
  await page.waitForFunction(() => KX.lastJob === null);
  await page.evaluate(() => { KX.noticeId = 4; });

  const notices = [
    { id: 5, kind: "done", title: "Xong", text: "Đã ký <b>1</b> file" },
    { id: 7, kind: "error", title: "", text: "Lỗi <img src=x>" },
  ];
  plan.push((d) => { d.notices = notices; d.todo = 3; });
  await page.clock.runFor(2999);
  assert.equal(polls.length, 1, "no poll before 3000 ms");
  await page.clock.runFor(1);
  await polled(2);
  assert.equal(polls[1], 4);
  await page.waitForFunction(() => document.querySelectorAll("#toasts .toast").length === 2);
  assert.deepEqual(await page.$$eval("#toasts .toast", (l) => l.map((t) => [t.className, t.textContent])),
                   [["toast done", "XongĐã ký <b>1</b> file"], ["toast error", "Lỗi <img src=x>"]]);
  assert.equal(await page.$$eval("#toasts img, #toasts .toast b b", (l) => l.length), 0);
  assert.equal(await page.textContent("#todo-badge"), "3");
  assert.equal(await visible(page, "#todo-badge"), true);

  // The same notices again never show twice; the next poll asks from 7 and fails.
  plan.push((d) => { d.notices = notices; });
  plan.push(() => "fail");
  await page.clock.runFor(3000);
  await polled(3);
  assert.equal(polls[2], 7);
  assert.equal(await page.$$eval("#toasts .toast", (l) => l.length), 2);
  await page.clock.runFor(3000);
  await polled(4);
  await page.clock.runFor(4999);
  assert.equal(polls.length, 4, "no poll before 5000 ms after a failure");
  // A running job: every 400 ms until it has ended.
  const job = { id: "0123456789ab", kind: "batch", running: true, total: 2, done: 1 };
  plan.push((d) => { d.job = job; });
  plan.push((d) => { d.job = job; });
  plan.push((d) => { d.job = { ...job, running: false, done: 2 }; });
  await page.clock.runFor(1);
  await polled(5);
  for (const n of [6, 7]) {
    await page.clock.runFor(399);
    assert.equal(polls.length, n - 1);
    await page.clock.runFor(1);
    await polled(n);
  }
  await page.waitForFunction(() => KX.lastJob && KX.lastJob.running === false);
  await page.clock.runFor(2999);
  assert.equal(polls.length, 7, "back to 3000 ms once the job ended");
  await page.kx.assertClean();
  await page.context().close();
});

test("toasts: an error stays 9 seconds, any other 5, stacked in order", async () => {
  const page = await openPage(browser, kx, { clock: true, before: (p) => p.clock.pauseAt(Date.now() + 1000) });
  await page.evaluate(() => { KX.toast("một", "info"); KX.toast("hai", "error", "Lỗi"); KX.toast("ba", "warn"); });
  const texts = () => page.$$eval("#toasts .toast", (l) => l.map((t) => t.textContent));
  assert.deepEqual(await texts(), ["một", "Lỗihai", "ba"]);
  await shot(page, "toasts");
  await page.clock.runFor(4999);
  assert.deepEqual(await texts(), ["một", "Lỗihai", "ba"]);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), ["Lỗihai"]);
  await page.clock.runFor(3999);
  assert.deepEqual(await texts(), ["Lỗihai"]);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), []);
  await page.kx.assertClean();
  await page.context().close();
});

test("the dialog stack: each newer dialog dims the older, Escape closes the top one, never the welcome", async () => {
  const page = await openPage(browser, kx);
  await page.evaluate(() => { KX.showError({ message: "Một" }); window.__answer = KX.confirmBox("Xác nhận", "Thật <b>chứ</b>?"); });
  assert.deepEqual(await stack(page), ["dlg-error", "dlg-confirm"]);
  assert.deepEqual([await z(page, "dlg-error"), await z(page, "dlg-confirm"), await z(page, "overlay")], [62, 64, 63]);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.__answer), false);
  assert.deepEqual(await stack(page), ["dlg-error"]);
  assert.equal(await z(page, "overlay"), 61);
  assert.equal(await visible(page, "#overlay"), true);
  await page.keyboard.press("Escape");
  assert.deepEqual(await stack(page), []);
  assert.equal(await visible(page, "#overlay"), false);

  await page.evaluate(() => KX.openDialog("dlg-welcome"));
  await page.keyboard.press("Escape");
  assert.deepEqual(await stack(page), ["dlg-welcome"]);
  assert.equal(await page.$$eval("#dlg-welcome .dlg-x", (l) => l.length), 0);
  await page.evaluate(() => KX.closeDialog("dlg-welcome"));

  // The prompt: Enter gives the text, any other close nothing; the confirmation's OK gives true.
  let answer = page.evaluate(() => KX.askText("Tên", "Nhập tên", "cũ"));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "prompt-input");
  await page.fill("#prompt-input", "  mới ");
  await page.press("#prompt-input", "Enter");
  assert.equal(await answer, "  mới ");
  answer = page.evaluate(() => KX.askText("Tên", "Nhập tên", ""));
  await page.click("#dlg-prompt [data-close]");
  assert.equal(await answer, undefined);
  answer = page.evaluate(() => KX.confirmBox("Xóa", "Xóa <b>mẫu</b>?", { ok: "Xóa", cancel: "Thôi" }));
  assert.deepEqual(await page.$$eval("#confirm-ok, #confirm-cancel", (l) => l.map((b) => b.textContent)), ["Xóa", "Thôi"]);
  await page.click("#confirm-ok");
  assert.equal(await answer, true);
  assert.deepEqual(await stack(page), []);
  await page.kx.assertClean();
  await page.context().close();
});

test("the error dialog shows the program's coded error literally and copies it as text", async () => {
  const page = await openPage(browser, kx);
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
  const path = join(kx.home, "<b>không có</b>.pdf");
  const sent = (await kx.call("verify.file", { path })).error;
  assert.ok(sent && /^KX-\d{3}$/.test(sent.code), JSON.stringify(sent));
  const fail = page.waitForResponse((r) => r.url().endsWith("/api/verify.file"));
  await page.evaluate((p) => KX.call("verify.file", { path: p }), path);
  await fail;
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-msg"), sent.message);
  assert.equal(await page.$$eval("#dlg-error b b, #err-msg b, #err-steps b, #err-detail b", (l) => l.length), 0);
  assert.deepEqual(await page.$$eval("#err-steps li", (l) => l.map((x) => x.textContent)), sent.fix || []);
  assert.equal(await page.textContent("#err-code"), sent.code);
  assert.equal(await page.textContent("#err-hot"), "1900 0000");
  assert.equal(await visible(page, "#err-detail-box"), !!sent.detail);
  if (sent.detail) assert.equal(await page.textContent("#err-detail"), sent.detail);
  await shot(page, "dlg-error");
  assert.deepEqual(await overflowing(page), []);

  await page.click("#err-copy");
  await page.waitForSelector("#toasts .toast.done");
  assert.equal(await page.textContent("#toasts .toast.done"), "Đã sao chép nội dung lỗi");
  const st = (await kx.call("app.state")).data;
  const expected = ["Lỗi: " + sent.message, "Mã lỗi: " + sent.code, ...(sent.fix || []).map((s, i) => "  " + (i + 1) + ". " + s),
                    ...(sent.detail ? ["Chi tiết kỹ thuật: " + sent.detail] : []),
                    "Phiên bản: Kestrova " + st.version + " - Mã máy: " + st.deviceId].join("\n");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
  // A page-made error with detail and no steps.
  await page.evaluate(() => KX.showError(new KX.KXError({ code: "KX-301", message: "Sai <i>mẫu</i>", detail: "a < b" })));
  assert.equal(await visible(page, "#err-steps-box"), false);
  assert.equal(await page.textContent("#err-detail"), "a < b");
  assert.equal(await page.textContent("#err-msg"), "Sai <i>mẫu</i>");
  await page.kx.assertClean();
  await page.context().close();
});

test("script errors and unhandled rejections land in the program's log", async () => {
  const page = await openPage(browser, kx);
  page.kx.allow(/kxNoSuchFunction|lời hứa bị từ chối/);
  await page.evaluate(() => {
    setTimeout(() => { kxNoSuchFunction(); }, 0);
    Promise.reject(new Error("lời hứa bị từ chối"));
  });
  const lines = await until("both errors in the log", () => {
    const l = log(kx.home).split("\n").filter((x) => x.includes("GIAO DIỆN js: "));
    return l.length >= 2 && l;
  });
  assert.ok(lines.some((l) => /GIAO DIỆN js: .*kxNoSuchFunction is not defined @\S*:\d+/.test(l)), lines.join("\n"));
  assert.ok(lines.some((l) => /GIAO DIỆN js: lời hứa bị từ chối @/.test(l)), lines.join("\n"));
  await page.kx.assertClean();
  await page.context().close();
});

test("the main screen: website by https, the update dialog and the update offers", async () => {
  const opened = [];
  let update = null;
  let check = null;
  const page = await openPage(browser, kx, {
    before: async (p) => {
      await amend(p, "app.state", (d) => { d.update = update; });
      await amend(p, "update.check", (d, _, env) => { if (check) { env.ok = true; delete env.error; env.data = check; } });
      await p.route("**/api/app.openUrl", async (route) => {
        opened.push(JSON.parse(route.request().postData()).url);
        await route.fulfill({ json: { ok: true } });
      });
      await p.route("**/api/update.apply", (route) => route.fulfill({
        json: { ok: false, error: { code: "KX-702", message: "Không tải được bản cập nhật.", fix: [] } } }));
    },
  });
  const st = await page.evaluate(() => KX.state);
  assert.equal(await page.textContent("#website"), st.website);
  assert.equal(await page.textContent("#hotline"), st.hotline);
  assert.ok(!/^https?:/.test(st.website), "the built-in website has no scheme");
  await page.click("#website");
  await until("app.openUrl", () => opened.length === 1);
  assert.deepEqual(opened, ["https://" + st.website]);
  assert.equal(page.url(), kx.base + "/");
  await shot(page, "scr-main");
  assert.deepEqual(await overflowing(page), []);

  // Without a connection to the update server the dialog names the website.
  await page.click("[data-go=update]");
  await page.waitForFunction(() => document.getElementById("upd-body").textContent !== "Đang kiểm tra phiên bản mới...");
  assert.equal(await page.textContent("#upd-body"),
               "Phiên bản đang dùng: 1.1.0 (30/09/2026)Không kết nối được máy chủ cập nhật. Kiểm tra Internet hoặc tải bộ cài mới tại " +
               st.website + ".");
  await page.click("#dlg-update .dlg-x");
  check = { current: "1.1.0", buildDate: "30/09/2026", online: true, available: false };
  await page.click("[data-go=update]");
  await page.waitForFunction(() => /mới nhất/.test(document.getElementById("upd-body").textContent));
  assert.equal(await page.textContent("#upd-body"), "Phiên bản đang dùng: 1.1.0 (30/09/2026)Bạn đang dùng phiên bản mới nhất.");
  assert.equal(await visible(page, "#upd-go"), false);
  await page.click("#dlg-update .dlg-x");

  // An update on offer: the button installs; a failed install gives the button back.
  check = { current: "1.1.0", buildDate: "30/09/2026", online: true, available: true, latest: "1.2.0",
            notes: "Sửa lỗi <ký>\nNhanh hơn", size: "12 MB" };
  await page.click("[data-go=update]");
  await page.waitForSelector("#upd-go:not(.hidden)");
  assert.match(await page.innerText("#upd-body"), /Phiên bản mới: 1\.2\.0 · 12 MB\nSửa lỗi <ký>\nNhanh hơn\nKestrova sẽ tải bộ cài/);
  await shot(page, "dlg-update");
  assert.deepEqual(await overflowing(page), []);
  await page.click("#upd-go");
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-msg"), "Không tải được bản cập nhật.");
  assert.equal(await page.isEnabled("#upd-go"), true);
  assert.match(await page.textContent("#upd-body"), /Đang tải bản cập nhật\.\.\.$/);
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");

  // An offered update asks once per version, and not while a dialog is open.
  update = { version: "1.2.0", notes: "Sửa lỗi\nNhanh hơn", required: false };
  await page.evaluate(() => KX.loadState());
  await page.waitForSelector("#dlg-confirm:not(.hidden)");
  assert.equal(await page.textContent("#confirm-title"), "Có bản cập nhật mới");
  assert.match(await page.innerText("#confirm-body"), /1\.2\.0[\s\S]*Sửa lỗi\nNhanh hơn[\s\S]*Cập nhật ngay bây giờ\?/);
  assert.deepEqual(await page.$$eval("#confirm-ok, #confirm-cancel", (l) => l.map((b) => b.textContent)), ["Cập nhật ngay", "Để sau"]);
  assert.equal(await visible(page, "#upd-dot"), true);
  assert.match(await page.textContent("#main-notice"), /Có phiên bản mới 1\.2\.0\. Bấm Cập nhật phiên bản mới\./);
  await shot(page, "dlg-confirm");
  await page.click("#confirm-cancel");
  await page.evaluate(() => KX.loadState());
  assert.deepEqual(await stack(page), []);
  await page.evaluate(() => KX.openDialog("dlg-pin"));
  update = { version: "1.3.0", notes: "", required: false };
  await page.evaluate(() => KX.loadState());
  assert.deepEqual(await stack(page), ["dlg-pin"]);
  await page.evaluate(() => KX.closeDialog("dlg-pin"));

  // A required update opens the update dialog by itself, once per page load.
  update = { version: "1.4.0", notes: "", required: true };
  check = null;
  await page.evaluate(() => KX.loadState());
  assert.deepEqual(await stack(page), ["dlg-update"]);
  assert.match(await page.textContent("#main-notice"), /^Cần cập nhật ngay lên phiên bản 1\.4\.0 \(bản sửa lỗi quan trọng\)/);
  await page.click("#dlg-update .dlg-x");
  await page.evaluate(() => KX.loadState());
  assert.deepEqual(await stack(page), []);
  await page.kx.assertClean();
  await page.context().close();
});

test("a file dropped outside every drop zone does nothing", async () => {
  const page = await openPage(browser, kx);
  const prevented = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["%PDF-1.4\n"], "x.pdf", { type: "application/pdf" }));
    const over = new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true });
    const drop = new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true });
    document.getElementById("scr-main").dispatchEvent(over);
    document.getElementById("scr-main").dispatchEvent(drop);
    return [over.defaultPrevented, drop.defaultPrevented];
  });
  assert.deepEqual(prevented, [true, true]);
  assert.equal(page.url(), kx.base + "/");
  await page.kx.assertClean();
  await page.context().close();
});

test("the welcome dialog on the first start: no way round it but its button; the certificates leave only with consent",
     async () => {
  const dbl = await startDouble();
  const fresh = await startKestrova({ name: "welcome", welcomed: false, tokens: true, env: dbl.env() });
  // The hellos that reached the workflow server, each with its request body, after the last clear.
  const hellos = async () => (await dbl.control("GET", "/_test/log")).filter((e) => e.target === "/api/v1/hello")
    .map((e) => JSON.parse(e.body));
  try {
    const page = await openPage(browser, fresh);
    await page.waitForSelector("#dlg-welcome:not(.hidden)");
    // A consent is the user's own tick, never one made for him.
    assert.equal(await page.isChecked("#w-share"), false);
    assert.equal(await page.inputValue("#w-phone"), "");
    assert.equal(await page.getAttribute("#w-phone", "maxlength"), "15");
    await shot(page, "dlg-welcome");
    assert.deepEqual(await overflowing(page), []);
    await page.keyboard.press("Escape");
    assert.deepEqual(await stack(page), ["dlg-welcome"]);
    await page.fill("#w-phone", "0912345678");
    // The program's own first hello may come any time: only the ones after the answer count.
    await until("the program's first hello", async () => (await hellos()).length > 0);
    await dbl.control("GET", "/_test/log?clear=1");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/app.welcome"));
    await page.click("#w-go");
    assert.deepEqual(JSON.parse((await sent).postData()), { shareCerts: false, phone: "0912345678" });
    await page.waitForFunction(() => KX.state.welcomed === true);
    assert.deepEqual(await stack(page), []);
    await page.reload();
    await page.waitForFunction(() => window.KX && KX.state);
    assert.deepEqual(await stack(page), []);
    await page.kx.assertClean();
    await page.context().close();

    // Without consent the hello carries neither certificates nor telephone.
    await until("a hello after the answer", async () => (await hellos()).length > 0);
    for (const h of await hellos()) {
      assert.equal(h.consent, false);
      assert.equal("certs" in h || "contactPhone" in h, false, JSON.stringify(h));
    }
    // With it, the next hello brings the certificates the program lists.
    const listed = (await fresh.call("certs.list", {})).data.certs;
    await dbl.control("GET", "/_test/log?clear=1");
    assert.equal((await fresh.call("settings.save", { shareCerts: true })).ok, true);
    const withConsent = await until("a hello with consent", async () => (await hellos()).find((h) => h.consent));
    assert.equal(withConsent.contactPhone, "0912345678");
    assert.deepEqual(withConsent.certs.map((c) => c.serial), listed.map((c) => c.serial));
    const rsa = withConsent.certs.find((c) => c.subjectCN === "Nguyễn Văn Token");
    assert.ok(rsa, JSON.stringify(withConsent.certs));
    assert.equal(rsa.taxCode, "0109876543");
  } finally {
    await fresh.stop();
    await dbl.stop();
  }
});

test("the PIN dialog tries the PIN on the token: a wrong one keeps the dialog, the right one is saved", async () => {
  const tk = await startKestrova({ name: "pin", tokens: true });
  try {
    const page = await openPage(browser, tk);
    await page.waitForFunction(() => KX.certs.length >= 2);
    const cert = await page.evaluate(() => KX.certs.find((c) => c.name === "Nguyễn Văn Token"));
    assert.ok(cert, "the RSA token's certificate");
    assert.equal(cert.pinSaved, false);
    await page.evaluate((t) => KX.openPinDialog(KX.certs.find((c) => c.thumb === t)), cert.thumb);
    assert.equal(await page.textContent("#pin-cert"), cert.label);
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "pin-input");
    await shot(page, "dlg-pin");
    assert.deepEqual(await overflowing(page), []);
    // Empty: nothing happens.
    await page.click("#pin-go");
    assert.deepEqual(await stack(page), ["dlg-pin"]);

    await page.fill("#pin-input", "9999");
    await page.press("#pin-input", "Enter");
    await page.waitForSelector("#dlg-error:not(.hidden)");
    assert.deepEqual(await stack(page), ["dlg-pin", "dlg-error"]);
    assert.equal(await page.isEnabled("#pin-go"), true, "the button comes back after a failed call");
    await page.click("#dlg-error [data-close].primary");

    await page.fill("#pin-input", "1234");
    await page.click("#pin-go");
    await page.waitForSelector("#toasts .toast.done");
    assert.equal(await page.textContent("#toasts .toast.done"), "Đã lưu mã PIN cho " + cert.name);
    assert.deepEqual(await stack(page), []);
    assert.equal(await page.inputValue("#pin-input"), "");
    await page.waitForFunction((t) => KX.certs.find((c) => c.thumb === t).pinSaved === true, cert.thumb);
    // Neither PIN is ever written in the clear.
    assert.doesNotMatch(log(tk.home), /9999|1234/);
    await page.kx.assertClean();
    await page.context().close();
  } finally {
    await tk.stop();
  }
});

test("the screens and dialogs of the frame fit the window", async () => {
  const page = await openPage(browser, kx);
  for (const [id, w, h] of [["dlg-prompt", 680, 500], ["dlg-confirm", 680, 500]]) {
    await page.setViewportSize({ width: w, height: h });
    if (id === "dlg-prompt") await page.evaluate(() => { KX.askText("Nhập đường dẫn", "Đường dẫn file PDF cần kiểm tra", ""); });
    else await page.evaluate(() => { KX.confirmBox("Xác nhận", "Xóa mẫu <b>Mặc định</b>?"); });
    await shot(page, id);
    assert.deepEqual(await overflowing(page), [], id);
    await page.keyboard.press("Escape");
  }
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.click("[data-go=verify]");
  assert.equal(await page.evaluate(() => KX.screen), "verify");
  assert.equal(await page.textContent("#vf-view"), "Chưa chọn file");
  await shot(page, "scr-verify-empty");
  assert.deepEqual(await overflowing(page), []);
  await page.click("#scr-verify [data-go=main]");
  assert.equal(await page.evaluate(() => KX.screen), "main");
  await page.kx.assertClean();
  await page.context().close();
});

test("a second start hands its file over: the signing screen comes up over any dialog; quit ends the program", async () => {
  const page = await openPage(browser, kx);
  await page.evaluate(() => { KX.openPinDialog({ label: "Thử", thumb: "00" }); KX.showError({ message: "Hai" }); });
  assert.deepEqual(await stack(page), ["dlg-pin", "dlg-error"]);
  const pdf = join(kx.home, "hợp đồng.pdf");
  writeFileSync(pdf, "%PDF-1.4\n");
  // A file that is not there is told of, as when the pages add it.
  const missing = join(kx.home, "không có.pdf");
  const second = kx.again([pdf, missing]);
  assert.deepEqual(await second.ended, { code: 0, signal: null }, second.out);
  const rows = await until("the handed-over file", async () => {
    const list = await kx.call("files.list");
    return list.data.rows.length > 0 && list.data.rows;
  });
  assert.deepEqual(rows.map((r) => r.path), [pdf]);
  await page.waitForFunction(() => KX.screen === "sign");
  const told = page.locator("#toasts .toast.error", { hasText: "Không tìm thấy tệp “không có.pdf”." });
  await told.waitFor();
  assert.equal(await told.textContent(),
               "Không thêm được tệpKhông tìm thấy tệp “không có.pdf”. Tệp có thể đã bị đổi tên, xóa hoặc chuyển sang thư mục khác.");
  assert.deepEqual(await stack(page), []);
  assert.equal(await visible(page, "#scr-sign"), true);
  assert.equal(await visible(page, "#scr-main"), false);
  assert.equal(await visible(page, "#overlay"), false);
  await page.kx.assertClean();
  await page.context().close();

  // Started with --no-browser, the program says where the pages open again where a second start
  // would open them: the same page that leads to them, never their token.
  assert.equal(kx.child.out.includes(kx.token), false);
  const addressLines = () => kx.child.out.split("\n").filter((l) => l === "Địa chỉ giao diện: " + kx.where).length;
  await until("the address said again", () => addressLines() === 2);
  const third = kx.again([]);
  assert.deepEqual(await third.ended, { code: 0, signal: null }, third.out);
  await until("the address said again", () => addressLines() === 3);

  // quit ends the program; its instance file goes with it.
  assert.deepEqual(await kx.call("app.quit"), { ok: true });
  assert.deepEqual(await kx.child.ended, { code: 0, signal: null }, kx.child.out);
  assert.equal(existsSync(join(kx.home, "cache", "Kestrova", "instance.json")), false);
  await assert.rejects(fetch(kx.base + "/"));
});

test("on Linux a second start brings the pages back: the browser opens a page of the user's that leads to them", async () => {
  const kb = await startKestrova({ name: "browser", browser: true });
  try {
    assert.match(kb.url, /^http:\/\/127\.0\.0\.1:\d+\/#t=[A-Za-z0-9_-]+$/);
    // The browser is given a path, which any local user may read in its command line; the token
    // stands only in the file, which only this user may read.
    assert.equal(kb.opened().length, 1);
    assert.equal(kb.opened()[0].includes(kb.token), false);
    assert.equal(statSync(kb.opened()[0]).mode & 0o777, 0o600);
    const second = kb.again([]);
    assert.deepEqual(await second.ended, { code: 0, signal: null }, second.out);
    await until("the pages opened again", () => kb.opened().length === 2);
    assert.notEqual(kb.opened()[1], kb.opened()[0]);
    assert.equal(pagesTarget(kb.opened()[1]), kb.url);
    // The browser follows the page to the pages, which take their token from it.
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(pathToFileURL(kb.opened()[1]).href);
    await page.waitForURL(kb.base + "/");
    await page.waitForFunction(() => typeof KX !== "undefined" && KX.token);
    assert.equal(await page.evaluate(() => KX.token), kb.token);
    await context.close();
  } finally {
    await kb.stop();
  }
});

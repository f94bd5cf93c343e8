// The workflow screen and the send dialog as their users meet them: the real Linux program with
// SoftHSM2 tokens, reaching the workflow server's test double over HTTPS, its pages in chromium.
// A request is sent from the dialog, approved by one user and signed by the next from the
// workflow screen; a signing followed at once by an automatic one still gives its button back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { toastSeen, errorShown, answerPrompt, confirmYes, data } from "./steps.mjs";
import { startKestrova, launchBrowser, openPage, shot, overflowing, until, missingTools, TOKENS } from "./harness.mjs";
import { startDouble } from "./wfdouble.mjs";
import { makePdf } from "./pdfgen.mjs";

let browser, dbl, kx, page, rsa;

const AN = { id: "u1", name: "Nguyễn Văn An", phone: "0912345678", password: "mat-khau" };
const BINH = { id: "u2", name: "Trần Thị Bình", phone: "0987654321", password: "mat-khau-2" };

before(async () => {
  browser = await launchBrowser();
  dbl = await startDouble();
  kx = await startKestrova({ name: "inbox", tokens: true, env: dbl.env() });
  rsa = (await data(kx, "certs.list")).certs.find((c) => c.name === "Nguyễn Văn Token");
  assert.ok(rsa);
  const user = (u, role, title, serials) => ({
    password: u.password,
    user: { id: u.id, name: u.name, phone: u.phone, role, title, tenantId: "t1", tenantName: "Công ty Thử nghiệm", certSerials: serials },
  });
  await dbl.setState({
    users: [user(AN, "admin", "Giám đốc", [rsa.serial]), user(BINH, "member", "Kế toán", [])],
    colleagues: [
      { id: AN.id, name: AN.name, title: "Giám đốc", certs: [{ name: rsa.name, serial: rsa.serial }] },
      { id: BINH.id, name: BINH.name, title: "Kế toán", certs: [] },
    ],
  });
  page = await openPage(browser, kx, { viewport: { w: 1100, h: 720 } });
});

after(async () => {
  await page.kx.assertClean();
  await browser.close();
  await kx.stop();
  await dbl.stop();
});

async function openInbox() {
  await page.evaluate(() => KX.go("inbox"));
  await page.waitForSelector("#ib-login:not(.hidden), #ib-main:not(.hidden)");
}

// Logs u in on the workflow screen, after logging out whoever is in (from the account tab).
async function login(u) {
  await openInbox();
  if (await page.isVisible("#ib-main")) {
    await page.evaluate(() => KX.go("config"));
    await page.click('.cfg-tab[data-tab="acct"]');
    await page.click("#acct-logout");
    await page.waitForSelector("#acct-login:not(.hidden)");
    await openInbox();
  }
  await page.fill("#ib-user", u.phone);
  await page.fill("#ib-pass", u.password);
  const listed = page.waitForResponse((r) => r.url().endsWith("/api/wf.list"));
  await page.press("#ib-pass", "Enter");
  await toastSeen(page, "Đăng nhập thành công");
  await page.waitForSelector("#ib-main:not(.hidden)");
  await listed;
  assert.equal(await page.inputValue("#ib-pass"), "", "the password does not stay in the page");
}

// Shows that list and the request of that title in it.
async function openRequest(box, title) {
  const listed = page.waitForResponse((r) => r.url().endsWith("/api/wf.list"));
  await page.click(`.ib-tab[data-box="${box}"]`);
  await listed;
  const item = page.locator("#ib-list .ib-item", { hasText: title });
  await item.first().waitFor();
  const got = page.waitForResponse((r) => r.url().endsWith("/api/wf.get"));
  await item.first().click();
  await got;
  await page.waitForFunction((t) => (document.querySelector("#ib-detail .ib-title") || {}).textContent === t, title);
}

function pdf(name) {
  const path = join(kx.home, name);
  makePdf(path, { pages: 2 });
  return path;
}

function startsWith(longer, shorter) {
  const a = readFileSync(shorter), b = readFileSync(longer);
  return b.length > a.length && b.subarray(0, a.length).equals(a);
}

test("logged out: the send dialog leads to the login; a wrong password is refused", async () => {
  await page.evaluate(() => KX.go("sign"));
  await page.click("#sign-send");
  await toastSeen(page, "Hãy đăng nhập ở mục Trình ký & phê duyệt trước khi gửi file đi", "warn");
  await page.waitForSelector("#ib-login:not(.hidden)");
  assert.equal(await page.evaluate(() => KX.screen), "inbox");
  await shot(page, "inbox-login");
  assert.deepEqual(await overflowing(page), []);

  await page.fill("#ib-user", AN.phone);
  await page.fill("#ib-pass", "sai-mat-khau");
  await page.click("#ib-login-go");
  await errorShown(page, "KX-303");
  assert.equal(await page.isVisible("#ib-login"), true);
});

test("a request sent from the dialog is approved, signed from the workflow screen, and signed again automatically",
     { skip: missingTools("qpdf", "pdfsig") }, async () => {
  const earlier = pdf("earlier.pdf");
  await data(kx, "files.add", { paths: [earlier] });
  await login(AN);
  assert.equal(await page.textContent("#ib-who"), AN.name + " · Công ty Thử nghiệm");
  await page.waitForFunction(() => document.getElementById("ib-list").textContent === "Không có tài liệu nào chờ bạn duyệt/ký.");

  // "Gửi file đi (trình ký)": the picked files join the signing list; the dialog is for them only.
  const a = pdf("hợp đồng A.pdf"), b = pdf("phụ lục B.pdf");
  await page.click("#ib-send");
  await answerPrompt(page, a + " ; " + b);
  await page.waitForSelector("#dlg-send:not(.hidden)");
  assert.equal(await page.textContent("#snd-files"), "File gửi (2): hợp đồng A.pdf, phụ lục B.pdf");
  assert.equal(await page.inputValue("#snd-title"), "");
  const rows = (await data(kx, "files.list")).rows;
  assert.equal(rows.length, 3);
  const rowB = rows.find((r) => r.path === b);

  // People in the order ticked; unticking moves the later ones up.
  const tick = (list, u) => page.click(`#snd-${list} input[data-id="${u.id}"]`);
  const order = (list) => page.$$eval(`#snd-${list} .snd-person`, (ls) => ls.map((l) => l.querySelector(".snd-ord").textContent));
  assert.match(await page.textContent("#snd-signers"), /Nguyễn Văn An \(tôi\)/);
  await tick("signers", BINH);
  await tick("signers", AN);
  assert.deepEqual(await order("signers"), ["2", "1"]);
  await tick("signers", BINH);
  assert.deepEqual(await order("signers"), ["1", ""]);
  await tick("signers", BINH);
  assert.deepEqual(await order("signers"), ["1", "2"]);
  await tick("approvers", BINH);
  assert.deepEqual(await order("approvers"), ["", "1"]);

  // Boxes for the second file only; the dialog offers the first signer's certificates.
  await page.click(`#snd-boxes button[data-row="${rowB.id}"]`);
  await page.waitForSelector("#dlg-pos:not(.hidden)");
  const certOptions = await page.$$eval("#pos-cert option", (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(certOptions, [["", "— Người ký tự chọn chữ ký số —"], [rsa.serial, rsa.name]]);
  await page.waitForSelector("#pos-canvas");
  await page.click("#pos-add");
  await page.click("#pos-ok");
  await page.waitForSelector("#dlg-pos", { state: "hidden" });
  assert.equal(await page.textContent(`#snd-boxes button[data-row="${rowB.id}"]`), "Đã đặt 1 vị trí ✓");
  await page.fill("#snd-title", "Hợp đồng <mua bán> số 12");
  await page.fill("#snd-note", "Nhờ anh chị xem\nvà ký giúp");
  await page.fill("#snd-deadline", "2027-01-15");
  await shot(page, "dialog-send");
  assert.deepEqual(await overflowing(page), []);

  const sent = page.waitForRequest((r) => r.url().endsWith("/api/wf.send"));
  await page.click("#snd-go");
  const body = JSON.parse((await sent).postData());
  assert.deepEqual([body.approvers, body.signers, Object.keys(body.boxes)], [[BINH.id], [AN.id, BINH.id], [rowB.id]]);
  await toastSeen(page, "Đã gửi “Hợp đồng <mua bán> số 12”");
  await page.waitForSelector("#dlg-send", { state: "hidden" });
  // The sender's list: recipients once each, in step order.
  await page.waitForSelector('.ib-tab.active[data-box="sent"]');
  const entry = page.locator("#ib-list .ib-item", { hasText: "Hợp đồng <mua bán> số 12" });
  await entry.waitFor();
  assert.match(await entry.textContent(), /📤 Hợp đồng <mua bán> số 12Gửi cho Trần Thị Bình, Nguyễn Văn An · \d\d:\d\d \d\d\/\d\d\/\d{4} · 2 file/);
  const req = Object.values(await dbl.requests()).find((r) => r.title === "Hợp đồng <mua bán> số 12");
  assert.deepEqual(req.steps.map((s) => [s.kind, s.userId]), [["approve", BINH.id], ["sign", AN.id], ["sign", BINH.id]]);
  const fileB = req.files.find((f) => f.name === "phụ lục B.pdf");
  assert.deepEqual(Object.keys(req.steps[1].boxes || {}), [fileB.id]);

  // The approver's turn.
  await login(BINH);
  await openRequest("todo", "Hợp đồng <mua bán> số 12");
  assert.match(await page.textContent("#ib-detail"), /Người gửi: Nguyễn Văn An · /);
  assert.match(await page.textContent("#ib-detail"), /Nhờ anh chị xem/);
  await shot(page, "inbox-approve");
  await page.click('#ib-detail button[data-act="approve"]');
  const relisted = page.waitForResponse((r) => r.url().endsWith("/api/wf.list"));
  await confirmYes(page);
  await toastSeen(page, "Đã phê duyệt");
  await relisted;

  // The first signer's turn: the sender's boxes are where "Chọn vị trí ký" starts.
  await login(AN);
  await openRequest("todo", "Hợp đồng <mua bán> số 12");
  await page.click(`#ib-detail button[data-act="pos"][data-file="${fileB.id}"]`);
  await page.waitForSelector("#dlg-pos:not(.hidden)");
  await page.waitForFunction(() => KX.pos && KX.pos.boxes && KX.pos.boxes.length === 1);
  await page.click("#dlg-pos .dlg-x");
  await page.waitForSelector("#dlg-pos", { state: "hidden" });
  // The file view shows the request's file; its row buttons only point the way.
  await page.click(`#ib-detail button[data-act="view"][data-file="${fileB.id}"]`);
  await page.waitForFunction(() => document.getElementById("view-name").textContent === "phụ lục B.pdf");
  await page.click("#view-open");
  await toastSeen(page, "Hãy bấm Lưu file về máy để mở bằng phần mềm khác", "warn");
  await page.click("#dlg-view .dlg-foot button[data-close]");

  // A second request, to be signed automatically once agreed on the phone.
  await data(kx, "certs.savePin", { thumb: rsa.thumb, pin: TOKENS.rsa.pin });
  await data(kx, "certs.autoSign", { thumb: rsa.thumb, on: true });
  const other = pdf("biên bản C.pdf");
  const added = await data(kx, "files.add", { paths: [other] });
  const rowC = added.view.rows.find((r) => r.path === other);
  const second = await data(kx, "wf.send", { title: "Biên bản tự ký", rows: [rowC.id], signers: [AN.id] });

  // Polls are held while the job runs, until the automatic signing has ended too: the page then
  // never sees its own job end, only the one after it. The second request is agreed only once the
  // page's job has ended in the program: agreed before, a pass of the program could sign it first
  // and leave the page's signing no turn.
  let hold = true;
  const signAnswer = page.waitForResponse((r) => r.url().endsWith("/api/wf.sign"));
  await page.route("**/api/app.poll", async (route) => {
    if (hold) {
      const own = (await (await signAnswer).json()).data;
      await until("the page's signing to end", async () => {
        const job = await data(kx, "sign.status");
        return !!job && (job.id !== own.id || !job.running);
      });
      await dbl.agree(second.id);
      await until("the automatic signing", async () => {
        const r = (await dbl.requests())[second.id];
        return r.steps[0].status === "done" || r.status === "completed";
      });
      hold = false;
    }
    await route.continue();
  });
  await openRequest("todo", "Hợp đồng <mua bán> số 12");
  await page.selectOption("#ib-cert", rsa.thumb);
  await shot(page, "inbox-sign");
  const before = (await dbl.requests())[req.id].files.map((f) => f.current);
  await page.click("#ib-sign");
  await page.waitForFunction(() => document.getElementById("ib-sign") && document.getElementById("ib-sign").textContent === "Đang ký...");
  // The button comes back once the polls show a later job.
  await page.waitForFunction(() => {
    const b = document.getElementById("ib-sign");
    return !b || (!b.disabled && b.textContent === "Ký số");
  });
  await page.unroute("**/api/app.poll");
  assert.equal(await page.evaluate(() => KX.ib.jobId), null);

  // On the server: the first signer's step is done, every file has a new version that extends the
  // one before and passes the outside tools; the automatic signing was made with the token too.
  const after = (await dbl.requests())[req.id];
  assert.deepEqual(after.steps.map((s) => s.status), ["done", "done", "pending"]);
  for (const f of after.files) {
    const versions = await dbl.control("GET", "/_test/versions?file=" + encodeURIComponent(f.id));
    assert.equal(versions.length, 2, f.name);
    assert.ok(startsWith(versions[1], versions[0]), f.name + ": the new version begins with the previous one");
    execFileSync("qpdf", ["--check", versions[1]], { stdio: "pipe" });
    assert.match(execFileSync("pdfsig", ["-nocert", versions[1]], { encoding: "utf8" }), /Signature is Valid/);
    assert.notEqual(f.current, before[after.files.indexOf(f)]);
  }
  const auto = (await dbl.requests())[second.id];
  assert.equal(auto.steps[0].status, "done");
  assert.equal(auto.steps[0].auto, true);

  // The next signer sees it waiting.
  await login(BINH);
  const todo = page.locator("#ib-list .ib-item", { hasText: "Hợp đồng <mua bán> số 12" });
  await todo.waitFor();
  assert.match(await todo.textContent(), /📥 .*Từ Nguyễn Văn An/);
  await shot(page, "inbox-todo");
  assert.deepEqual(await overflowing(page), []);
});

test("the account tab: the logged-in user, the password change and the logout", async () => {
  await login(AN);
  await page.evaluate(() => KX.go("config"));
  await page.click('.cfg-tab[data-tab="acct"]');
  await page.waitForSelector("#acct-user-box:not(.hidden)");
  assert.equal(await page.textContent("#acct-who"), "Đang đăng nhập: Nguyễn Văn An · Công ty Thử nghiệm (quản trị đơn vị)");
  assert.equal(await page.isVisible("#acct-admin"), true);
  assert.equal(await page.isVisible("#acct-login"), false);
  await shot(page, "config-account-user");

  await page.fill("#acct-old", AN.password);
  await page.fill("#acct-new", "mat-khau-moi-2027");
  await page.click("#acct-chpw");
  await toastSeen(page, "Đã đổi mật khẩu");
  assert.deepEqual([await page.inputValue("#acct-old"), await page.inputValue("#acct-new")], ["", ""]);
  AN.password = "mat-khau-moi-2027";

  // A list asked for just before the logout reaches the program after it, and its "not logged in"
  // comes to the page before the logout's own answer: no error dialog for a session the user ended.
  let loggedOut, listed;
  const programLoggedOut = new Promise((r) => { loggedOut = r; });
  const listAnswered = new Promise((r) => { listed = r; });
  await page.route("**/api/wf.list", async (route) => {
    await programLoggedOut;
    await route.fulfill({ response: await route.fetch() });
    listed();
  });
  await page.route("**/api/wf.logout", async (route) => {
    const answer = await route.fetch();
    loggedOut();
    await listAnswered;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    await route.fulfill({ response: answer });
  });
  const asked = page.waitForRequest((r) => r.url().endsWith("/api/wf.list"));
  await page.evaluate(() => KX.go("inbox"));
  await asked;
  await page.evaluate(() => KX.go("config"));
  await page.click('.cfg-tab[data-tab="acct"]');
  await page.click("#acct-logout");
  await page.waitForSelector("#acct-login:not(.hidden)");
  await page.unroute("**/api/wf.list");
  await page.unroute("**/api/wf.logout");
  assert.equal(await page.isVisible("#dlg-error"), false);
  assert.equal((await data(kx, "app.state")).user, null);
  // Logged in again from the tab itself.
  await page.fill("#acct-user", AN.phone);
  await page.fill("#acct-pass", AN.password);
  await page.click("#acct-login-go");
  await toastSeen(page, "Đăng nhập thành công");
  await page.waitForSelector("#acct-user-box:not(.hidden)");
  assert.equal(await page.inputValue("#acct-pass"), "");

  // A call still at the workflow server when the user logs out ends with the session (the
  // program cancels its exchange): that failure too belongs to the session left, no error dialog.
  // Every list stalls until the logout, not only the first: another list of the page (its screens
  // refresh after the login) may reach the server before this one.
  await dbl.control("POST", "/_test/faults", { method: "GET", path: "/api/v1/requests", mode: "stall-head", ms: 60000, times: 50 });
  await page.evaluate(() => { window.__list = KX.call("wf.list", { box: "sent" }); });
  await until("the list to reach the workflow server", async () =>
    (await dbl.control("GET", "/_test/log")).find((e) => e.target === "/api/v1/requests?box=sent" && e.status === 0));
  await page.click("#acct-logout");
  await page.waitForSelector("#acct-login:not(.hidden)");
  assert.equal(await page.evaluate(() => window.__list), null, "the call ended without an answer");
  assert.equal(await page.isVisible("#dlg-error"), false);
  await dbl.control("POST", "/_test/faults", { clear: true });

  // The state answered before a login and reaching the page after the login's own answer tells the
  // session before: the logged-in state stays.
  let fetched, loggedIn;
  const stateFetched = new Promise((r) => { fetched = r; });
  const loginAnswered = new Promise((r) => { loggedIn = r; });
  await page.route("**/api/app.state", async (route) => {
    const answer = await route.fetch();
    fetched();
    await loginAnswered;
    await route.fulfill({ response: answer });
  }, { times: 1 });
  await page.evaluate(() => { window.__state = KX.loadState(); });
  await stateFetched;
  await page.fill("#acct-user", AN.phone);
  await page.fill("#acct-pass", AN.password);
  await page.click("#acct-login-go");
  await toastSeen(page, "Đăng nhập thành công");
  loggedIn();
  await page.evaluate(() => window.__state);
  assert.equal(await page.evaluate(() => KX.state.user && KX.state.user.id), AN.id);
});

test("the detail saves a completed request and cancels a pending one; a lone sender is told why nobody is listed", async () => {
  await login(AN);
  await openRequest("done", "Biên bản tự ký");
  const save = page.locator('#ib-detail button[data-act="save"]');
  assert.equal(await save.textContent(), "Lưu file đã ký về máy");
  await save.click();
  await toastSeen(page, "Đã lưu 1 file vào thư mục lưu trữ");

  await openRequest("sent", "Hợp đồng <mua bán> số 12");
  await page.click('#ib-detail button[data-act="cancel"]');
  const relisted = page.waitForResponse((r) => r.url().endsWith("/api/wf.list"));
  await confirmYes(page);
  await relisted;
  const req = Object.values(await dbl.requests()).find((r) => r.title === "Hợp đồng <mua bán> số 12");
  assert.equal(req.status, "cancelled");

  await dbl.setState({ colleagues: [{ id: AN.id, name: AN.name, title: "Giám đốc", certs: [] }] });
  const rowId = (await data(kx, "files.list")).rows[0].id;
  await page.evaluate((id) => KX.openSend([id]), rowId);
  await page.waitForSelector("#dlg-send:not(.hidden)");
  for (const list of ["approvers", "signers"]) {
    assert.match(await page.textContent(`#snd-${list} .snd-hint`), /^Quản trị đơn vị chưa phân luồng cho bạn gửi nhờ ký cho ai\. Liên hệ/);
    assert.deepEqual(await page.$$eval(`#snd-${list} .snd-person`, (ls) => ls.map((l) => l.textContent.trim())), ["Nguyễn Văn An (tôi) Giám đốc"]);
  }
  await page.click("#dlg-send .dlg-foot button[data-close]");
});

test("a session that the server ended shows the login at once, from a request and from a refresh", async () => {
  for (const via of ["request", "refresh"]) {
    await login(AN);
    const listed = page.waitForResponse((r) => r.url().endsWith("/api/wf.list"));
    await page.click('.ib-tab[data-box="done"]');
    await listed;
    const item = page.locator("#ib-list .ib-item", { hasText: "Biên bản tự ký" });
    await item.first().waitFor();
    await dbl.control("POST", "/_test/revoke", { userId: AN.id });
    if (via === "request") await item.first().click();
    else await page.click("#ib-refresh");
    await errorShown(page, "KX-304");
    await page.waitForSelector("#ib-login:not(.hidden)");
    assert.equal(await page.isVisible("#ib-main"), false, via);
    assert.equal(await page.evaluate(() => KX.screen), "inbox", via + ": without leaving the screen");
    assert.equal((await data(kx, "app.state")).user, null, via);
  }
  // The login there works as ever.
  await page.fill("#ib-user", AN.phone);
  await page.fill("#ib-pass", AN.password);
  await page.press("#ib-pass", "Enter");
  await toastSeen(page, "Đăng nhập thành công");
  await page.waitForSelector("#ib-main:not(.hidden)");
});

// The verification screen in chromium over the real program: files signed by pdfsig with the
// verification tests' PKI (tests/verify/make_pki.sh, its root trusted through SSL_CERT_FILE), then
// changed by a byte or an annotation (mutool), each shown with the verdicts the program reports,
// by typed path and by a dropped file. The program is offline here (its server is unreachable),
// so revocation stays unchecked and its CRL address is never asked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startKestrova, launchBrowser, openPage, missingTools, scratchDir, sourceDir, shot, overflowing } from "./harness.mjs";
import { makePdf } from "./pdfgen.mjs";

const skip = missingTools("pdfsig", "mutool", "openssl", "certutil", "pk12util");
let browser, kx, dir;
const files = {};

function sh(cmd, cwd) { return execFileSync("sh", ["-c", cmd], { cwd, stdio: "pipe" }).toString(); }

before(async () => {
  if (skip) return;
  dir = scratchDir("web-verify");
  const pki = join(dir, "pki");
  sh(`sh ${join(sourceDir, "tests/verify/make_pki.sh")} ${pki} http://127.0.0.1:9/pki`);
  sh("mkdir nss && certutil -N -d sql:nss --empty-password", dir);
  for (const who of ["signer"]) {
    sh(`openssl pkcs12 -export -inkey pki/${who}.key -in pki/${who}.pem -name ${who} -passout pass: -out ${who}.p12 && ` +
       `pk12util -i ${who}.p12 -d sql:nss -W ''`, dir);
  }
  // (pdfsig cannot fit a second signature with a Vietnamese reason: only the first has one.)
  const sign = (input, who, field, out, reason) =>
    sh(`pdfsig -add-signature -nssdir sql:nss -nick ${who} -new-signature-field-name ${field} ` +
       `${reason ? "-reason '" + reason + "'" : ""} ${input} ${out}`, dir);

  files.unsigned = makePdf(join(dir, "<b>chưa ký.pdf"), { pages: 2 });
  copyFileSync(files.unsigned, join(dir, "base.pdf"));
  sign("base.pdf", "signer", "KyMot", "valid.pdf", "Phê duyệt");
  files.valid = join(dir, "valid.pdf");
  const bytes = readFileSync(files.valid);
  const at = bytes.indexOf("0 0 1 rg");
  assert.ok(at > 0);
  bytes[at] = "1".charCodeAt(0);
  files.tampered = join(dir, "tampered.pdf");
  writeFileSync(files.tampered, bytes);
  files.annotated = join(dir, "annotated.pdf");
  sh(`mutool run ${join(sourceDir, "tests/pdf_sign/add_annot.js")} valid.pdf annotated.pdf Square`, dir);
  sign("valid.pdf", "signer", "KyHai", "two.pdf");
  files.two = join(dir, "two.pdf");

  browser = await launchBrowser();
  kx = await startKestrova({ name: "verifier", env: { SSL_CERT_FILE: join(pki, "root.pem") } });
});
after(async () => {
  if (browser) await browser.close();
  if (kx) await kx.stop();
});

// What the screen drew, read back from the page.
const drawnReport = (page) => page.evaluate(() => {
  const panel = document.getElementById("vf-report");
  const sum = panel.querySelector(".vr-sum");
  return {
    summary: [sum.className, sum.textContent],
    file: panel.querySelector(".vr-file").textContent,
    cards: [...panel.querySelectorAll(".vr-card")].map((c) => ({
      cls: c.className,
      head: c.querySelector(".vr-head").textContent,
      rows: Object.fromEntries([...c.querySelectorAll("tr")].map((tr) => [tr.querySelector("th").textContent, tr.querySelector("td").innerText])),
      signerBold: !!c.querySelector("tr td > b"),
      tamperedRed: !!c.querySelector("td .bad"),
      problems: [...c.querySelectorAll(".vr-problems li")].map((l) => l.textContent),
      notes: [...c.querySelectorAll(".vr-notes li")].map((l) => l.textContent),
    })),
  };
});

// The drawing expected from the program's own report of the file.
function expectedFrom(rep) {
  return {
    summary: ["vr-sum vr-" + rep.verdict, rep.summary],
    file: `${rep.name} · ${rep.size} · ${rep.pages} trang`,
    cards: (rep.signatures || []).map((s) => {
      const rows = { "Người ký": s.signer };
      if (s.org) rows["Tổ chức"] = s.org;
      if (s.taxCode) rows["Mã số thuế"] = s.taxCode;
      if (s.personalId) rows["Giấy tờ"] = s.personalId;
      rows["Thời gian ký"] = (s.time || "(không rõ)") + (s.timeSource ? "\n" + s.timeSource : "");
      rows["Nhà cung cấp"] = s.issuer;
      rows["Chứng thư"] = `${s.certFrom} → ${s.certTo}\nSerial ${s.serial}`;
      rows["Toàn vẹn"] = s.integrity ? "Nội dung không bị sửa"
        : s.verdict === "invalid" ? "Nội dung đã bị sửa hoặc chữ ký giả" : "Chưa kiểm tra được (xem lý do bên dưới)";
      if (s.laterNote) rows["Sau khi ký"] = s.laterNote;
      rows["Tin cậy"] = (s.trusted ? "Chuỗi chứng thư hợp lệ" : "Máy chưa tin cậy nhà cung cấp chứng thư") + "\n" +
        (s.revoked ? "Chứng thư hiện đã bị thu hồi" : s.revChecked ? "Chưa bị thu hồi" : "Chưa kiểm tra thu hồi (ngoại tuyến)");
      if (s.reason) rows["Lý do"] = s.reason;
      return {
        cls: "vr-card vr-" + s.verdict,
        head: (s.verdict === "valid" ? "✓" : s.verdict === "warn" ? "!" : "✗") + `Chữ ký ${s.index}: ${s.title}`,
        rows, signerBold: true, tamperedRed: (!s.integrity && s.verdict === "invalid") || s.revoked,
        problems: s.problems || [], notes: s.notes || [],
      };
    }),
  };
}

test("the verification screen shows each file's report with the right verdicts", { skip }, async () => {
  const page = await openPage(browser, kx, { viewport: { w: 1100, h: 720 } });
  await page.click("[data-go=verify]");
  // The file's verdict and its signatures' verdicts, as the witnesses make them.
  const table = [
    ["unsigned", "none", []],
    ["valid", "valid", ["valid"]],
    ["tampered", "invalid", ["invalid"]],
    ["annotated", "warn", ["warn"]],
    ["two", "valid", ["valid", "valid"]],
  ];
  for (const [name, verdict, sigs] of table) {
    const rep = (await kx.call("verify.file", { path: files[name] })).data.report;
    assert.equal(rep.verdict, verdict, name);
    assert.deepEqual((rep.signatures || []).map((s) => s.verdict), sigs, name);
    await page.evaluate((p) => { window.__done = KX.verifyPath(p); }, files[name]);
    await page.evaluate(() => window.__done);
    assert.deepEqual(await drawnReport(page), expectedFrom(rep), name);
    await page.waitForFunction(() => KX.vfViewer.slots.length > 0 && KX.vfViewer.slots[0].state === "drawn");
    if (name === "unsigned") {
      // A name with markup is shown as it stands.
      assert.equal(await page.$$eval("#vf-report b", (l) => l.length), 0);
      assert.match(await page.textContent("#vf-report .vr-file"), /^<b>chưa ký\.pdf · /);
    }
    if (name === "two" || name === "tampered") {
      await shot(page, "scr-verify-" + name);
      assert.deepEqual(await overflowing(page), [], name);
    }
  }
  await page.kx.assertClean();
  await page.context().close();
});

test("a PDF dropped on the screen is uploaded and verified; a typed path through the picker", { skip }, async () => {
  const page = await openPage(browser, kx, { viewport: { w: 1100, h: 720 } });
  await page.click("[data-go=verify]");
  const bytes = readFileSync(files.two).toString("base64");
  await page.evaluate((b64) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const dt = new DataTransfer();
    dt.items.add(new File([raw], "kéo thả.pdf", { type: "application/pdf" }));
    const body = document.getElementById("vf-body");
    body.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true, cancelable: true }));
    window.__dragged = body.classList.contains("drag");
    body.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes);
  assert.equal(await page.evaluate(() => window.__dragged), true);
  assert.equal(await page.evaluate(() => document.getElementById("vf-body").classList.contains("drag")), false);
  await page.waitForFunction(() => document.querySelectorAll("#vf-report .vr-card").length === 2);
  assert.match(await page.textContent("#vf-report .vr-file"), /^kéo thả\.pdf · /);
  assert.deepEqual(await page.$$eval("#vf-report .vr-card", (l) => l.map((c) => c.className)),
                   ["vr-card vr-valid", "vr-card vr-valid"]);

  // The Linux program without a display has no file dialog: the path is typed.
  await page.click("#vf-pick");
  await page.waitForSelector("#dlg-prompt:not(.hidden)");
  assert.equal(await page.textContent("#prompt-title"), "Nhập đường dẫn");
  assert.equal(await page.textContent("#prompt-label"), "Đường dẫn file PDF cần kiểm tra");
  await page.fill("#prompt-input", "  " + files.valid + " ");
  await page.press("#prompt-input", "Enter");
  await page.waitForFunction(() => document.querySelectorAll("#vf-report .vr-card").length === 1);
  assert.equal(await page.getAttribute("#vf-report .vr-sum", "class"), "vr-sum vr-valid");
  assert.equal(await page.isEnabled("#vf-pick"), true);

  // A path that is not there: the error dialog, and the panel emptied.
  await page.click("#vf-pick");
  await page.fill("#prompt-input", join(dir, "không có.pdf"));
  await page.press("#prompt-input", "Enter");
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#vf-report"), "");
  assert.equal(await page.isEnabled("#vf-pick"), true);
  await page.kx.assertClean();
  await page.context().close();
});

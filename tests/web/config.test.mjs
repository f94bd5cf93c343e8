// The settings screen as its users meet it: the real Linux program with SoftHSM2 tokens, its pages
// in chromium. Templates round-trip through the form, the gallery and the program; the options,
// the timestamp server and background mode reach the settings; a PIN is tried on the token before
// it is saved. Every tab and dialog is kept as a screenshot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { toastSeen, errorShown, answerPrompt, confirmYes, data } from "./steps.mjs";
import { startKestrova, launchBrowser, openPage, shot, overflowing, booted, missingTools, scratchDir, TOKENS } from "./harness.mjs";

let browser, kx, page;

before(async () => {
  browser = await launchBrowser();
  kx = await startKestrova({ name: "config", tokens: true });
  page = await openPage(browser, kx, { viewport: { w: 1000, h: 700 } });
});

after(async () => {
  await page.kx.assertClean();
  await browser.close();
  await kx.stop();
});

// A case of this file's one page: its failure also tells what went wrong on the page meanwhile.
function pageCase(name, ...rest) {
  const fn = rest.pop();
  test(name, ...rest, () => page.kx.during(fn));
}

async function openConfig(tab) {
  if (await page.evaluate(() => KX.screen) !== "config") {
    await page.evaluate(() => KX.go("main"));
    await page.click('#scr-main button[data-go="config"]');
  }
  await page.click(`.cfg-tab[data-tab="${tab}"]`);
  await page.waitForSelector(`#cfg-${tab}:not(.hidden)`);
}

async function noOverflow(what) {
  assert.deepEqual(await overflowing(page), [], what);
}

// The template form as it stands, by key.
function readForm() {
  return page.evaluate(() => {
    const v = (id) => document.getElementById("tpl-" + id).value;
    const c = (id) => document.getElementById("tpl-" + id).checked;
    return {
      name: v("name"), layout: v("layout"), showSignedBy: c("showSignedBy"), signedByLabel: v("signedByLabel"),
      showDate: c("showDate"), dateLabel: v("dateLabel"), showTime: c("showTime"), showOrg: c("showOrg"),
      showTaxCode: c("showTaxCode"), border: c("border"), nameOwnLine: c("nameOwnLine"), nameWidth: v("nameWidth"),
      title: v("title"), extraText: v("extraText"), color: v("color"), font: v("font"), bold: c("bold"),
      fontSize: v("fontSize"), align: v("align"), imageOpacity: v("opacity"), width: v("width"), height: v("height"),
    };
  });
}

async function setRange(id, value) {
  await page.$eval("#" + id, (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, String(value));
}

async function galleryOpen() {
  await page.click("#tpl-gallery");
  await page.waitForSelector("#dlg-gallery:not(.hidden)");
}

function templateNamed(list, name) {
  const t = list.templates.find((x) => x.name === name);
  assert.ok(t, "no template " + name + " in " + JSON.stringify(list.templates.map((x) => x.name)));
  return t;
}

pageCase("templates: every key round-trips through the form, the gallery chooses and deletes images",
     { skip: missingTools("convert") }, async () => {
  const png = join(kx.home, "chữ ký.png");
  execFileSync("convert", ["-size", "160x80", "xc:white", "-fill", "navy", "-draw", "ellipse 80,40 60,25 0,360", png]);

  await openConfig("tpl");
  await page.waitForSelector("#tpl-list .tpl-item.sel");
  await page.waitForSelector("#tpl-prev[src^='data:image/png']");
  await shot(page, "config-templates");
  await noOverflow("templates tab");

  // A new template starts from the default, with no id: it cannot be deleted before it is saved.
  await page.click("#tpl-new");
  assert.equal(await page.inputValue("#tpl-name"), "Mẫu mới 2");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tpl-name");
  assert.equal(await page.isDisabled("#tpl-del"), true);
  assert.equal(await page.evaluate(() => KX.cfg.edit.id), "");

  // The gallery: the built-in check mark and seals, no own image yet; one added by a typed path.
  await galleryOpen();
  const builtins = (await data(kx, "templates.gallery")).builtin;
  assert.ok(builtins.length >= 5, "the check mark and the four seals");
  assert.equal(await page.locator("#gal-builtin .gal-item").count(), builtins.length);
  assert.match(await page.textContent("#gal-mine"), /Chưa có ảnh nào/);
  await page.click("#gal-add");
  await answerPrompt(page, png);
  await page.waitForSelector("#gal-mine .gal-item");
  assert.equal(await page.textContent("#gal-mine .gal-item span.muted"), "Chưa dùng");
  assert.equal(await page.evaluate(() => KX.cfg.edit.imageFile || ""), "", "adding to the gallery chooses nothing");
  const own = await page.getAttribute("#gal-mine .gal-item", "data-file");

  // Removing the background makes a new image and chooses it: a text layout takes the image.
  assert.equal(await page.inputValue("#tpl-layout"), "text");
  await page.click("#gal-mine .gal-item button[data-act=bg]");
  await toastSeen(page, "Đã tạo ảnh xóa nền và chọn cho mẫu này");
  await page.waitForSelector("#gal-mine .gal-item:nth-child(2)");
  const cut = await page.evaluate(() => KX.cfg.edit.imageFile);
  assert.notEqual(cut, own);
  assert.equal(await page.getAttribute("#gal-mine .gal-item.sel", "data-file"), cut);
  assert.equal(await page.inputValue("#tpl-layout"), "image-left");
  assert.equal(await page.textContent("#tpl-imgstate"), "Đã chọn ảnh (nhớ bấm Lưu mẫu)");
  await shot(page, "dialog-gallery");
  // A click on an own image chooses it and closes the dialog.
  await page.click(`#gal-mine .gal-item[data-file="${own}"] img`);
  await page.waitForSelector("#dlg-gallery", { state: "hidden" });
  assert.equal(await page.evaluate(() => KX.cfg.edit.imageFile), own);

  // Every field set away from its default, then saved as the default template.
  const name = `Mẫu <b>"thử"</b> & 'một'`;
  await page.fill("#tpl-name", "  " + name + "  ");
  await page.selectOption("#tpl-layout", "image-bg");
  assert.equal(await page.isVisible("#tpl-opacity-row"), true);
  await page.uncheck("#tpl-showSignedBy");
  await page.fill("#tpl-signedByLabel", "Người ký:");
  await page.check("#tpl-showDate");
  await page.fill("#tpl-dateLabel", "Ngày:");
  await page.uncheck("#tpl-showTime");
  for (const k of ["showOrg", "showTaxCode", "border", "nameOwnLine", "bold"]) await page.check("#tpl-" + k);
  await setRange("tpl-nameWidth", 70);
  assert.equal(await page.textContent("#tpl-nameWidth-val"), "70");
  await page.fill("#tpl-title", "Giám đốc");
  await page.fill("#tpl-extraText", "Dòng một\nDòng hai");
  await page.$eval("#tpl-color", (el) => { el.value = "#1a2b3c"; el.dispatchEvent(new Event("input", { bubbles: true })); });
  await page.selectOption("#tpl-font", "arial");
  await page.selectOption("#tpl-fontSize", "12");
  await page.selectOption("#tpl-align", "center");
  await setRange("tpl-opacity", 60);
  await page.fill("#tpl-width", "250");
  await page.fill("#tpl-height", "90");
  await page.click("#tpl-default");
  await toastSeen(page, "Đã lưu và đặt làm mẫu mặc định");

  const want = {
    name, layout: "image-bg", showSignedBy: false, signedByLabel: "Người ký:", showOrg: true, showTaxCode: true,
    showDate: true, dateLabel: "Ngày:", showTime: false, title: "Giám đốc", extraText: "Dòng một\nDòng hai",
    color: "#1a2b3c", font: "arial", bold: true, fontSize: 12, align: "center", border: true, imageFile: own,
    imageOpacity: 0.6, width: 250, height: 90, nameOwnLine: true, nameWidth: 70,
  };
  let list = await data(kx, "templates.list");
  const saved = templateNamed(list, name);
  assert.match(saved.id, /^mau-[0-9a-f]+$/);
  assert.equal(list["default"], saved.id);
  assert.deepEqual({ ...saved, id: undefined }, { ...want, id: undefined });
  assert.equal(await page.evaluate(() => KX.cfg.edit.id), saved.id, "the saved template is the one edited");
  assert.equal(await page.isDisabled("#tpl-del"), false);
  // The name is shown as text, never as markup, and the default is marked.
  assert.equal(await page.textContent("#tpl-list .tpl-item.sel"), name + " (mặc định)");

  // A fresh page load shows the saved template with every field as it was set.
  await page.reload();
  await booted(page);
  await openConfig("tpl");
  await page.waitForSelector("#tpl-list .tpl-item.sel");
  assert.deepEqual(await readForm(), {
    name, layout: "image-bg", showSignedBy: false, signedByLabel: "Người ký:", showDate: true, dateLabel: "Ngày:",
    showTime: false, showOrg: true, showTaxCode: true, border: true, nameOwnLine: true, nameWidth: "70",
    title: "Giám đốc", extraText: "Dòng một\nDòng hai", color: "#1a2b3c", font: "arial", bold: true, fontSize: "12",
    align: "center", imageOpacity: "60", width: "250", height: "90",
  });
  assert.equal(await page.textContent("#tpl-imgstate"), "Đã chọn ảnh");

  // The name width at 100 is written as 0 (full width), the opacity at 35 as 0.35; empty sizes
  // are written as the defaults.
  await setRange("tpl-nameWidth", 100);
  await setRange("tpl-opacity", 35);
  await page.fill("#tpl-width", "");
  await page.fill("#tpl-height", "0");
  await page.click("#tpl-save");
  await toastSeen(page, "Đã lưu mẫu ký");
  list = await data(kx, "templates.list");
  const again = templateNamed(list, name);
  assert.equal(again.nameWidth || 0, 0);
  assert.equal(again.imageOpacity, 0.35);
  assert.equal(again.width, 190);
  assert.equal(again.height, 60);

  // The program refuses to delete an image that a saved template uses.
  await galleryOpen();
  await page.click(`#gal-mine .gal-item[data-file="${own}"] button[data-act=del]`);
  await confirmYes(page);
  await errorShown(page, "KX-402");
  // Deleting the image only the edited copy uses clears it from the copy, not from the template.
  await page.click(`#gal-mine .gal-item[data-file="${cut}"] img`);
  await page.waitForSelector("#dlg-gallery", { state: "hidden" });
  await galleryOpen();
  await page.click(`#gal-mine .gal-item[data-file="${cut}"] button[data-act=del]`);
  await confirmYes(page);
  await page.waitForFunction((f) => !document.querySelector(`#gal-mine .gal-item[data-file="${f}"]`), cut);
  assert.equal(await page.evaluate(() => KX.cfg.edit.imageFile), "");
  assert.equal(await page.inputValue("#tpl-layout"), "text");
  assert.equal(await page.textContent("#tpl-imgstate"), "(chưa chọn) - nhớ bấm Lưu mẫu");
  assert.equal(templateNamed(await data(kx, "templates.list"), name).imageFile, own);

  // A built-in image: chosen by its id, marked by its file name when the gallery opens again.
  const builtinId = await page.getAttribute("#gal-builtin .gal-item:nth-child(2)", "data-builtin");
  await page.click("#gal-builtin .gal-item:nth-child(2)");
  await page.waitForSelector("#dlg-gallery", { state: "hidden" });
  assert.equal(await page.evaluate(() => KX.cfg.edit.imageFile), "tx-" + builtinId + ".png");
  assert.equal(await page.inputValue("#tpl-layout"), "image-left");
  await galleryOpen();
  assert.equal(await page.getAttribute("#gal-builtin .gal-item.sel", "data-builtin"), builtinId);
  await page.click("#dlg-gallery .dlg-foot button[data-close]");

  // "Bỏ ảnh" takes the image away and the layout back to text; without an image it only warns.
  await page.click("#tpl-noimg");
  assert.equal(await page.inputValue("#tpl-layout"), "text");
  assert.equal(await page.textContent("#tpl-imgstate"), "(chưa chọn) - nhớ bấm Lưu mẫu");
  await page.click("#tpl-noimg");
  await toastSeen(page, "Mẫu này chưa có ảnh", "warn");
  await page.click("#tpl-removebg");
  await toastSeen(page, "Hãy chọn ảnh trước (Kho ảnh hoặc Chọn ảnh)", "warn");

  // An image dropped on the preview is uploaded for templates and chosen.
  const bytes = [...readFileSync(png)];
  await page.evaluate((b) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(b)], "thả vào.png", { type: "image/png" }));
    const frame = document.getElementById("tpl-frame");
    frame.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
    frame.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, bytes);
  await page.waitForFunction(() => KX.cfg.edit.imageFile && !/^tx-/.test(KX.cfg.edit.imageFile));
  assert.equal(await page.inputValue("#tpl-layout"), "image-left");

  // Deleting the saved template: asked first; the default passes to the one left, which cannot go.
  await page.click("#tpl-del");
  await page.waitForSelector("#dlg-confirm:not(.hidden)");
  assert.match(await page.innerHTML("#confirm-body"), /&lt;b&gt;/, "the name is escaped in the question");
  await confirmYes(page);
  await page.waitForFunction(() => KX.templates.length === 1);
  list = await data(kx, "templates.list");
  assert.deepEqual(list.templates.map((t) => t.id), [list["default"]]);
  assert.equal(await page.locator("#tpl-list .tpl-item").count(), 1);
  assert.equal(await page.isDisabled("#tpl-del"), true);
});

pageCase("options: the output folder, the timestamp server and the other options reach the settings", async () => {
  await openConfig("opts");
  await shot(page, "config-options");
  await noOverflow("options tab");

  // The output folder by a typed path (no system dialog here).
  const out = join(kx.home, "Đã ký");
  await page.click("#opt-out-pick");
  await answerPrompt(page, out);
  await page.waitForFunction((o) => document.getElementById("opt-out").value === o, out);
  assert.equal((await data(kx, "settings.get")).outputDir, out);

  const digicert = await page.$eval("#opt-tsa-sel", (s) => s.options[1].value);
  const sectigo = await page.$eval("#opt-tsa-sel", (s) => s.options[2].value);
  assert.match(digicert, /^https?:\/\/[a-z.]*digicert\.com/);
  assert.match(sectigo, /^https?:\/\/[a-z.]*sectigo\.com/);
  assert.equal(await page.$eval("#opt-tsa-sel", (s) => s.options[0].text), "Theo nhà cung cấp Kestrova (chưa cấu hình)");

  await page.fill("#opt-suffix", "_da_ky");
  await page.fill("#opt-reason", "Phê duyệt hợp đồng");
  await page.fill("#opt-location", "Hà Nội");
  await page.check("#opt-tsa");
  await page.selectOption("#opt-tsa-sel", digicert);
  await page.uncheck("#opt-convert");
  await page.check("#opt-compress");
  await page.selectOption("#opt-quality", "60");
  await page.click("#opt-save");
  await toastSeen(page, "Đã lưu tùy chọn ký");
  let s = await data(kx, "settings.get");
  assert.deepEqual(
    [s.nameSuffix, s.reason, s.location, s.useTsa, s.tsaUrl, s.autoConvert, s.compress, s.compressQuality],
    ["_da_ky", "Phê duyệt hợp đồng", "Hà Nội", true, digicert, false, true, 60]);

  // Any other address is a custom one: its field shows, and shows it again after a reload.
  assert.equal(await page.isVisible("#opt-tsa-url"), false);
  await page.selectOption("#opt-tsa-sel", "custom");
  assert.equal(await page.isVisible("#opt-tsa-url"), true);
  await page.fill("#opt-tsa-url", " https://tsa.kestrova.test/ts ");
  await page.click("#opt-save");
  await toastSeen(page, "Đã lưu tùy chọn ký");
  assert.equal((await data(kx, "settings.get")).tsaUrl, "https://tsa.kestrova.test/ts");
  for (const [url, entry] of [[sectigo, sectigo], ["https://tsa.kestrova.test/ts", "custom"], ["", ""]]) {
    await data(kx, "settings.save", { tsaUrl: url });
    await page.reload();
    await booted(page);
    await openConfig("opts");
    await page.waitForFunction((u) => KX.settings && KX.settings.tsaUrl === u, url);
    assert.equal(await page.inputValue("#opt-tsa-sel"), entry, url);
    assert.equal(await page.isVisible("#opt-tsa-url"), entry === "custom", url);
    if (entry === "custom") assert.equal(await page.inputValue("#opt-tsa-url"), url);
  }

  // Saved default boxes are named, and reset.
  await data(kx, "files.setBoxes", { ids: [], boxes: [{ page: 1, x: 0.1, y: 0.1, w: 190, h: 60 }], saveDefault: true });
  await page.reload();
  await booted(page);
  await openConfig("opts");
  await page.waitForFunction(() => document.getElementById("opt-boxes").textContent === "Đang dùng vị trí đã lưu (1 ô).");
  await page.click("#opt-reset");
  await toastSeen(page, "Đã đặt lại vị trí ký mặc định");
  assert.equal(await page.textContent("#opt-boxes"), "Mặc định: góc dưới bên phải trang cuối.");
  assert.equal((await data(kx, "settings.get")).defaultBoxes, null);
});

test("a folder dialog that is cancelled changes nothing, on the settings screen as on the signing and large-file screens", async () => {
  // A program with a folder dialog (zenity's stand-in, which writes down its arguments and is
  // cancelled) and a display to show it on.
  const bin = scratchDir("web-zenity"), asked = join(bin, "asked.txt");
  writeFileSync(join(bin, "zenity"), '#!/bin/sh\necho "$@" >> "$KX_ZENITY"\nexit 1\n', { mode: 0o755 });
  const kc = await startKestrova({ name: "cancel", env: { PATH: bin + ":" + process.env.PATH, DISPLAY: ":kx-test", KX_ZENITY: asked } });
  const p = await openPage(browser, kc, { viewport: { w: 1000, h: 700 } });
  try {
    const out = (await data(kc, "settings.get")).outputDir;
    assert.ok(out);
    const stored = [];
    p.on("request", (r) => { if (r.url().endsWith("/api/folder.setOutput")) stored.push(r.postData()); });
    for (const [screen, button, field] of [["config", "#opt-out-pick", "opt-out"], ["sign", "#sign-out-btn", "sign-out"],
                                           ["big", "#big-out-btn", "big-out"]]) {
      await p.click(`#scr-main button[data-go="${screen}"]`);
      if (screen === "config") await p.click('.cfg-tab[data-tab="opts"]');
      await p.waitForFunction((f) => document.getElementById(f).value !== "", field);
      const picked = p.waitForResponse((r) => r.url().endsWith("/api/folder.pick"));
      await p.click(button);
      assert.deepEqual(await (await picked).json(), { ok: true, data: { path: "" } }, screen);
      // Whatever the page does with the answer, it has done by its next poll.
      const polls = await p.evaluate(() => KX.polls);
      await p.waitForFunction((n) => KX.polls > n, polls);
      assert.equal(await p.isVisible("#dlg-error"), false, screen + ": an error dialog");
      assert.equal(await p.isVisible("#dlg-prompt"), false, screen + ": a prompt");
      assert.equal(await p.inputValue("#" + field), out, screen);
      await p.evaluate(() => KX.go("main"));
    }
    assert.deepEqual(stored, [], "folder.setOutput was called");
    assert.equal((await data(kc, "settings.get")).outputDir, out);
    const dialogs = readFileSync(asked, "utf8").trim().split("\n");
    assert.equal(dialogs.length, 3, dialogs.join("\n"));
    for (const d of dialogs) assert.match(d, /^--file-selection --directory --title Chọn nơi lưu trữ file khi ký thành công/);
    await p.kx.assertClean();
  } finally {
    await p.context().close();
    await kc.stop();
  }
});

pageCase("background mode and notifications reach the settings and the state", async () => {
  await openConfig("bg");
  await shot(page, "config-background");
  await noOverflow("background tab");
  assert.equal(await page.inputValue("#bg-perday"), "50");
  await page.check("#bg-background");
  await page.check("#bg-autostart");
  await page.uncheck("#bg-expiry");
  await page.uncheck("#bg-share");
  await page.fill("#bg-phone", "0912345678");
  await page.fill("#bg-perday", "7");
  const stateAgain = page.waitForResponse((r) => r.url().endsWith("/api/app.state"));
  await page.click("#bg-save");
  await toastSeen(page, "Đã lưu");
  await stateAgain;
  let s = await data(kx, "settings.get");
  assert.deepEqual([s.background, s.autostart, s.expiryReminder, s.shareCerts, s.contactPhone, s.autoSignPerDay],
                   [true, true, false, false, "0912345678", 7]);
  assert.equal(await page.evaluate(() => KX.state.background), true);
  // An empty limit is the default one.
  await page.fill("#bg-perday", "");
  await page.uncheck("#bg-autostart");
  await page.click("#bg-save");
  await toastSeen(page, "Đã lưu");
  s = await data(kx, "settings.get");
  assert.deepEqual([s.autostart, s.autoSignPerDay], [false, 50]);
  assert.equal(await page.inputValue("#bg-perday"), "50");
});

// The words that differ, as the Windows program shows them (the pages as written).
const WINDOWS_TEXTS = {
  "label:has(#opt-convert)": "Tự động chuyển đổi file Word, Excel sang PDF (dùng Microsoft Office trên máy)",
  "label:has(#bg-background)": "Chạy nền: khi đóng cửa sổ, Kestrova vẫn chạy ở khay hệ thống (góc phải thanh Taskbar)",
  "label:has(#bg-autostart)": "Khởi động cùng Windows",
};

pageCase("the Linux program names its own facilities: LibreOffice, the notification area, the desktop session, the PIN's seal", async () => {
  await openConfig("opts");
  assert.equal((await page.textContent("label:has(#opt-convert)")).trim(),
               "Tự động chuyển đổi file Word, Excel sang PDF (dùng LibreOffice trên máy)");
  await openConfig("bg");
  assert.equal((await page.textContent("label:has(#bg-background)")).trim(),
               "Chạy nền: khi đóng trang, Kestrova vẫn chạy và báo tin ở vùng thông báo của màn hình desktop");
  assert.equal((await page.textContent("label:has(#bg-autostart)")).trim(),
               "Khởi động cùng phiên làm việc của màn hình desktop (khi đăng nhập)");
  await openConfig("certs");
  assert.match(await page.textContent("#cfg-certs .note"), /khóa riêng của tài khoản đang đăng nhập/);
  const texts = await page.evaluate(() => [...document.querySelectorAll("[data-linux]")].map((el) => el.textContent));
  assert.equal(texts.length, 5);
  for (const t of texts) assert.doesNotMatch(t, /Windows|Microsoft|Taskbar/);
  assert.doesNotMatch(await page.textContent("#scr-config"), /Windows|Microsoft|Taskbar/);
  assert.doesNotMatch(await page.textContent("#dlg-pin"), /Windows/);

  // The Windows program keeps its words: the same pages, told they run on Windows.
  const win = await openPage(browser, kx, {
    viewport: { w: 1000, h: 700 },
    before: (p) => p.route("**/api/app.state", async (route) => {
      try {
        const res = await route.fetch();
        const env = await res.json();
        env.data.platform = "windows";
        await route.fulfill({ response: res, json: env });
      } catch (e) {
        if (!p.isClosed() && !/disposed|closed/i.test(String(e))) throw e;
      }
    }),
  });
  assert.equal(await win.evaluate(() => KX.state.platform), "windows");
  for (const [sel, text] of Object.entries(WINDOWS_TEXTS)) assert.equal((await win.textContent(sel)).trim(), text, sel);
  await win.kx.assertClean();
  await win.context().close();
});

pageCase("certificates: a PIN is tried on the SoftHSM2 token before it is saved; automatic signing needs it", async () => {
  await openConfig("certs");
  const certs = (await data(kx, "certs.list")).certs;
  await page.waitForFunction((n) => document.querySelectorAll("#cert-cards .cert-card").length === n, certs.length);
  const rsa = certs.find((c) => c.name === "Nguyễn Văn Token");
  assert.ok(rsa, JSON.stringify(certs.map((c) => c.name)));
  const card = `#cert-cards .cert-card[data-thumb="${rsa.thumb}"]`;
  assert.match(await page.textContent(card), /MST: 0109876543/);
  assert.match(await page.textContent(card), /Driver: Token RSA/);
  await shot(page, "config-certificates");

  // Automatic signing without a saved PIN is refused and the tick goes back.
  await page.click(`${card} input[data-act=auto]`);
  await errorShown(page, "KX-114");
  await page.waitForFunction((c) => !document.querySelector(c + " input[data-act=auto]").checked, card);

  await page.click(`${card} button[data-act=pin]`);
  await page.waitForSelector("#dlg-pin:not(.hidden)");
  assert.equal(await page.textContent("#pin-cert"), rsa.label);
  await shot(page, "dialog-pin");
  // A wrong PIN: the token says no, nothing is saved, the PIN dialog stays.
  await page.fill("#pin-input", "9999");
  await page.click("#pin-go");
  await page.waitForSelector("#dlg-error:not(.hidden)");
  const code = await page.textContent("#err-code");
  assert.match(code, /^KX-1\d\d$/);
  await page.click("#dlg-error .dlg-foot button[data-close]");
  assert.equal(await page.isVisible("#dlg-pin"), true);
  assert.equal((await data(kx, "certs.list")).certs.find((c) => c.thumb === rsa.thumb).pinSaved, false);
  // The right one is saved, sealed: the configuration never holds it in the clear.
  await page.fill("#pin-input", TOKENS.rsa.pin);
  await page.click("#pin-go");
  await page.waitForSelector("#dlg-pin", { state: "hidden" });
  await toastSeen(page, "Đã lưu mã PIN cho " + rsa.name);
  await page.waitForSelector(`${card} button[data-act=forget]`);
  assert.match(await page.textContent(card), /✓ Đã lưu mã PIN/);
  assert.equal((await data(kx, "certs.list")).certs.find((c) => c.thumb === rsa.thumb).pinSaved, true);
  const config = readFileSync(join(kx.home, "data", "config.json"), "utf8");
  assert.equal(config.includes('"' + TOKENS.rsa.pin + '"'), false);

  // With the PIN, automatic signing can be switched on.
  await page.click(`${card} input[data-act=auto]`);
  // A plain predicate: an async one gives a promise, which counts as true at once, and the case
  // then went on while the switch's call was still on its way.
  await page.waitForFunction((t) => {
    const c = KX.certs.find((x) => x.thumb === t);
    return c && c.autoSign;
  }, rsa.thumb);
  assert.equal(await page.isChecked(`${card} input[data-act=auto]`), true);

  // Forgetting the PIN; the reload button reads the tokens again.
  await page.click(`${card} button[data-act=forget]`);
  await page.waitForSelector(`${card} button[data-act=pin]`);
  assert.equal((await data(kx, "certs.list")).certs.find((c) => c.thumb === rsa.thumb).pinSaved, false);
  const listed = page.waitForRequest((r) => r.url().endsWith("/api/certs.list") && /refresh/.test(r.postData() || ""));
  await page.click("#cert-reload");
  await listed;
  await page.waitForSelector(card);
});

pageCase("account: logged out it offers the login, and names the program", async () => {
  await openConfig("acct");
  assert.equal(await page.isVisible("#acct-login"), true);
  assert.equal(await page.isVisible("#acct-user-box"), false);
  const st = await data(kx, "app.state");
  const rows = await page.$$eval("#acct-info tr", (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent]));
  assert.deepEqual(rows, [
    ["Phiên bản", "Kestrova " + st.version + " (" + st.buildDate + ")"],
    ["Mã máy", st.deviceId],
    ["Kết nối", st.online ? "Đã kết nối máy chủ Kestrova" : "Chưa kết nối (các chức năng ký vẫn dùng bình thường)"],
  ]);
  await shot(page, "config-account");
  await noOverflow("account tab");
});

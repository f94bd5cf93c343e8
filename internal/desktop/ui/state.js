// The program's state as the page knows it: the last state record (KX.state, written only here),
// what the main screen shows of it (version, hotline, website, the to-do count, the notice box
// with the certificates that expire) and the update it offers, with the update dialog.
import {
  KX, $, qsa, esc, escLines, show, bus, rpc, call, withButton, hotline, confirmBox, openDialog, dialogOpen,
} from "./core.js";

KX.state = null;
KX.updating = false;  // an update is being installed: the program's end is no loss to tell

// A required update opens its dialog once; an offered one asks once per version.
let requiredShown = false;
let updatePromptedFor = "";

// An address without a scheme is a web address.
function websiteURL(site) {
  site = String(site || "").trim();
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(site) ? site : "https://" + site;
}

export async function loadState() {
  const session = KX.session;
  let st;
  try { st = await rpc("app.state"); } catch { return; /* the old state stays */ }
  // The state of a session the page has left since (a login or logout answered meanwhile with
  // the newer one) must not replace it.
  if (st && session === KX.session) useState(st);
}

// A state the program answered (a login, a logout, the welcome) becomes the page's.
export function useState(st) {
  KX.state = st;
  applyState();
}

export function setTodo(count) {
  count = Number(count) || 0;
  for (const id of ["todo-badge", "ib-todo"]) {
    const el = $(id);
    if (!el) continue;
    el.textContent = String(count);
    show(el, count > 0);
  }
}

export function applyState() {
  const st = KX.state;
  if (!st) return;
  const hot = hotline();
  qsa(".hot-num").forEach((el) => { el.textContent = hot; });
  // The pages are written for Windows; the Linux program names its own facilities instead.
  if (st.platform === "linux") qsa("[data-linux]").forEach((el) => { el.textContent = el.dataset.linux; });
  $("hotline").textContent = hot;
  const site = $("website");
  site.textContent = st.website || "";
  site.href = st.website ? websiteURL(st.website) : "#";
  $("ver-big").textContent = "V" + String(st.version || "").split(".")[0];
  $("ver-date").textContent = st.buildDate || "";
  setTodo(st.todo || 0);
  const up = st.update || null;
  show("upd-dot", !!up);

  const lines = [];
  if (st.notice) lines.push(esc(st.notice));
  if (up && up.required) {
    lines.push("<b>Cần cập nhật ngay</b> lên phiên bản <b>" + esc(up.version) +
               "</b> (bản sửa lỗi quan trọng). Bấm <b>Cập nhật phiên bản mới</b>.");
  } else if (up) {
    lines.push("Có phiên bản mới <b>" + esc(up.version) + "</b>. Bấm <b>Cập nhật phiên bản mới</b>.");
  }
  for (const c of KX.certs) {
    const renew = " Gọi <b>" + esc(hot) + "</b> để gia hạn.";
    if (c.status === "expired") lines.push("Chứng thư <b>" + esc(c.name) + "</b> đã hết hạn." + renew);
    else if (c.status === "expiring") lines.push("Chứng thư <b>" + esc(c.name) + "</b> còn " + esc(c.daysLeft) + " ngày." + renew);
  }
  const box = $("main-notice");
  box.innerHTML = lines.join("<br>");
  show(box, lines.length > 0);

  if (up && up.required) {
    if (!requiredShown && !dialogOpen()) { requiredShown = true; openUpdate(); }
  } else if (up && up.version && updatePromptedFor !== up.version && !dialogOpen()) {
    updatePromptedFor = up.version;
    promptUpdate(up);
  }
}

// ---------------------------------------------------------------- updates

async function promptUpdate(up) {
  const html = "Có phiên bản mới <b>" + esc(up.version) + "</b>." +
    (up.notes ? "<br>" + escLines(up.notes) : "") +
    "<br><br><b>Cập nhật ngay bây giờ?</b><br>Kestrova sẽ tải bộ cài, kiểm tra mã an toàn rồi tự cài đặt và mở lại.";
  if (await confirmBox("Có bản cập nhật mới", html, { ok: "Cập nhật ngay", cancel: "Để sau" })) openUpdate();
}

async function openUpdate() {
  const body = $("upd-body"), btn = $("upd-go");
  body.textContent = "Đang kiểm tra phiên bản mới...";
  show(btn, false);
  btn.disabled = false;
  openDialog("dlg-update");
  const r = await call("update.check");
  if (r === null || r === undefined) { body.textContent = "Không kiểm tra được."; return; }
  let html = "Phiên bản đang dùng: <b>" + esc(r.current) + "</b> (" + esc(r.buildDate) + ")";
  if (r.available) {
    html += "<br>Phiên bản mới: <b>" + esc(r.latest) + "</b>" + (r.size ? " · " + esc(r.size) : "");
    if (r.notes) html += "<br>" + escLines(r.notes);
    html += "<br>Kestrova sẽ tải bộ cài, kiểm tra mã an toàn rồi tự cài đặt và mở lại.";
    show(btn, true);
  } else if (!r.online) {
    html += "<br>Không kết nối được máy chủ cập nhật. Kiểm tra Internet hoặc tải bộ cài mới tại <b>" +
            esc((KX.state && KX.state.website) || "") + "</b>.";
  } else {
    html += "<br>Bạn đang dùng phiên bản mới nhất.";
  }
  body.innerHTML = html;
}

async function applyUpdate() {
  const body = $("upd-body"), btn = $("upd-go");
  if (btn.disabled) return;
  const line = (t) => { const d = document.createElement("div"); d.textContent = t; body.appendChild(d); };
  line("Đang tải bản cập nhật...");
  const r = await withButton(btn, () => call("update.apply"), true);
  if (r === null) return;
  // The program ends for its installer: that is no loss to tell.
  KX.updating = true;
  line("Đang cài đặt, Kestrova sẽ tự mở lại.");
}

// ---------------------------------------------------------------- wiring

bus.on("todo", setTodo);
bus.on("show:update", openUpdate);
$("upd-go").addEventListener("click", applyUpdate);

$("website").addEventListener("click", (e) => {
  e.preventDefault();
  const site = KX.state && KX.state.website;
  if (site) rpc("app.openUrl", { url: websiteURL(site) }).catch(() => { /* nothing to open */ });
});

// What the tests reach of the state.
Object.assign(KX, { loadState });

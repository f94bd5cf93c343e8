// The positioning dialog: places signature boxes on the rendered pages of a PDF. It edits copies
// of the boxes; nothing reaches the program before "Đồng ý". The screens open it through
// fileview.js.
import { KX, KXError, $, qsa, esc, show, rpc, call, withButton, showError, openDialog, closeDialog } from "./core.js";
import { certByThumb, certOptionsHTML } from "./certs.js";
import { templateOptionsHTML, tplOrDefault } from "./templates.js";
import { openPdf, renderPage } from "./pdfview.js";
import { checkedIds, refreshFiles } from "./files.js";
import { defaultBoxFor, providePositioning } from "./fileview.js";
import { useSettings } from "./settings.js";

const A4W = 595.28;
const st = {
  doc: null, page: 1, pages: 1, scale: 1, fit: true, boxes: [], sel: -1, opt: {},
  dispW: 595, dispH: 842, prevCache: new Map(),
};
KX.pos = st;
let loadSeq = 0;          // a newer opening makes an older, slower one drop its document
let drawn = 0;            // the page drawn last (0: none), so the same page is not drawn twice
let renderSeq = 0;
const prevTimers = new Map();  // one pending preview request per key

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

// The certificate name shown for a box: the send dialog's entry, else the local certificate.
function certName(box) {
  if (st.opt.certOptions) {
    const e = st.opt.certOptions.find((c) => c.serial === box.cert);
    return e ? (e.name || e.serial) : "";
  }
  const c = certByThumb(box.cert || KX.certSel);
  return c ? c.name || c.label || "" : "";
}

function pageText(b) {
  if (b.all) return "Tất cả trang";
  return b.page === 0 ? "Trang cuối" : "Trang " + b.page;
}

function onPage(b) {
  return b.all || b.page === st.page || (b.page === 0 && st.page === st.pages);
}

async function openPos(opt) {
  const seq = ++loadSeq;
  st.opt = opt;
  st.boxes = (opt.boxes || []).map((b) => ({ ...b }));
  st.sel = st.boxes.length ? 0 : -1;
  st.fit = true;
  st.prevCache = new Map();
  st.dispW = 595;
  st.dispH = 842;
  drawn = 0;
  $("pos-name").textContent = opt.name || "";
  $("pos-tpl").innerHTML = templateOptionsHTML("", true);
  if (opt.certOptions) {
    $("pos-cert").innerHTML = '<option value="">— Người ký tự chọn chữ ký số —</option>' +
      opt.certOptions.map((c) => '<option value="' + esc(c.serial) + '">' + esc(c.name || c.serial) + "</option>").join("");
  } else {
    $("pos-cert").innerHTML = certOptionsHTML("", true);
  }
  show("pos-apply", opt.kind === "row");
  $("pos-scope-one").checked = true;
  $("pos-save-default").checked = false;
  $("pos-boxes").innerHTML = "";
  drawList();
  openDialog("dlg-pos");
  const old = st.doc;
  st.doc = null;
  if (old) old.destroy();
  let doc;
  try {
    doc = await openPdf(opt.url);
  } catch (e) {
    if (seq !== loadSeq) return;
    closeDialog("dlg-pos");
    showError(new KXError({
      code: "KX-202", message: "Không mở được file để chọn tọa độ.",
      fix: ["Kiểm tra file PDF có mở được bằng phần mềm đọc PDF không."], detail: String((e && e.message) || e),
    }));
    return;
  }
  if (seq !== loadSeq) {
    doc.destroy();
    return;
  }
  st.doc = doc;
  st.pages = doc.numPages;
  $("pos-pages").textContent = st.pages;
  const first = st.boxes[0];
  st.page = first && first.page >= 1 && first.page <= st.pages ? first.page : st.pages;
  await drawPage();
}

async function drawPage() {
  if (!st.doc) return;
  const seq = ++renderSeq;
  const page = await st.doc.getPage(st.page);
  if (seq !== renderSeq) return;
  const vp = page.getViewport({ scale: 1 });
  st.dispW = vp.width;
  st.dispH = vp.height;
  for (const b of st.boxes) {
    if (!b._auto) continue;
    const f = Math.max(1, st.dispW / A4W);
    b.w = Math.min(st.dispW, Math.round(b.w * f));
    b.h = Math.min(st.dispH, Math.round(b.h * f));
    delete b._auto;
  }
  if (st.fit) {
    const area = $("pos-area");
    st.scale = clamp(Math.min((area.clientWidth - 30) / st.dispW, (area.clientHeight - 30) / st.dispH), 0.3, 2.5);
  }
  $("pos-zoom").textContent = Math.round(st.scale * 100) + "%";
  $("pos-pg").value = st.page;
  drawn = st.page;
  const canvas = $("pos-canvas");
  await renderPage(page, canvas, st.scale);
  if (seq !== renderSeq) return;
  const pg = $("pos-page");
  pg.style.width = canvas.style.width;
  pg.style.height = canvas.style.height;
  redraw();
}

function goPage(n) {
  const target = clamp(Math.round(Number(n) || 1), 1, st.pages);
  if (target === drawn) {
    $("pos-pg").value = st.page;
    return;
  }
  st.page = target;
  drawPage();
}

function drawBoxes() {
  const layer = $("pos-boxes");
  layer.innerHTML = "";
  const pw = st.dispW * st.scale, ph = st.dispH * st.scale;
  st.boxes.forEach((b, i) => {
    if (!onPage(b)) return;
    const el = document.createElement("div");
    el.className = "pos-box" + (i === st.sel ? " sel" : "");
    el.dataset.i = i;
    const w = b.w * st.scale, h = b.h * st.scale;
    el.style.left = clamp(b.x * pw, 0, Math.max(0, pw - w)) + "px";
    el.style.top = clamp(b.y * ph, 0, Math.max(0, ph - h)) + "px";
    el.style.width = w + "px";
    el.style.height = h + "px";
    const name = certName(b);
    el.innerHTML = '<div class="pos-lbl">' + esc(String(i + 1) + (name ? " · " + name : "")) + "</div>" +
      '<img class="pos-img" alt=""><div class="pos-h"></div>';
    layer.appendChild(el);
    preview(b, el.querySelector("img"));
  });
}

function drawList() {
  const list = $("pos-list");
  if (!st.boxes.length) {
    list.innerHTML = '<div class="pos-none">Chưa có vị trí nào - bấm vào trang để đặt chữ ký.</div>';
  } else {
    list.innerHTML = st.boxes.map((b, i) => '<div class="pos-item' + (i === st.sel ? " sel" : "") + '" data-i="' + i + '">' +
      "<b>" + esc("Vị trí " + (i + 1) + ": " + pageText(b)) + '</b><div class="muted">' + esc(certName(b)) + "</div></div>").join("");
  }
  drawForm();
}

function drawForm() {
  const b = st.boxes[st.sel];
  for (const id of ["pos-last", "pos-all", "pos-x", "pos-y", "pos-w", "pos-h", "pos-tpl", "pos-cert", "pos-del"]) $(id).disabled = !b;
  if (!b) return;
  $("pos-last").checked = b.page === 0 && !b.all;
  $("pos-all").checked = !!b.all;
  $("pos-x").value = Math.round(b.x * st.dispW);
  $("pos-y").value = Math.round(b.y * st.dispH);
  $("pos-w").value = Math.round(b.w);
  $("pos-h").value = Math.round(b.h);
  $("pos-tpl").value = b.template || "";
  $("pos-cert").value = b.cert || "";
}

// The template record a box is drawn with, and its id; none for an invisible box.
function boxTemplate(b) {
  const id = b.template || st.opt.template || KX.defaultTpl;
  if (id === "invisible") return null;
  return tplOrDefault(id);
}

function preview(b, img) {
  const t = boxTemplate(b);
  if (!t) return;
  const cert = st.opt.certOptions ? KX.certSel : (b.cert || KX.certSel);
  const w = Math.round(b.w), h = Math.round(b.h);
  // The whole record is part of the key: an edited template never shows its old stamp.
  const record = JSON.stringify(t);
  const key = t.id + "|" + cert + "|" + w + "x" + h + "|" + record;
  const hit = st.prevCache.get(key);
  if (hit) {
    img.src = hit;
    return;
  }
  clearTimeout(prevTimers.get(key));
  prevTimers.set(key, setTimeout(async () => {
    prevTimers.delete(key);
    const r = await rpc("templates.preview", { template: t, cert, w, h }).catch(() => null);
    if (!r || !r.image) return;
    st.prevCache.set(key, r.image);
    if (img.isConnected) img.src = r.image;
    else drawBoxes();
  }, 120));
}

function place(b, px, py) {
  b.x = clamp(px - b.w / st.dispW / 2, 0, Math.max(0, 1 - b.w / st.dispW));
  b.y = clamp(py - b.h / st.dispH / 2, 0, Math.max(0, 1 - b.h / st.dispH));
  if (!b.all) b.page = st.page === st.pages ? 0 : st.page;
}

function redraw() {
  drawBoxes();
  drawList();
}

function onPagePress(ev) {
  if (!st.doc || ev.button !== 0) return;
  const boxEl = ev.target.closest(".pos-box");
  if (boxEl) return startDrag(ev, boxEl);
  const r = $("pos-page").getBoundingClientRect();
  const px = (ev.clientX - r.left) / r.width, py = (ev.clientY - r.top) / r.height;
  let b = st.boxes[st.sel];
  if (!b) {
    b = defaultBoxFor(st.opt.template);
    scaleAuto(b);
    st.boxes.push(b);
    st.sel = st.boxes.length - 1;
  }
  place(b, px, py);
  redraw();
}

// A new box is scaled to the page at once: it is made on a page that is already drawn.
function scaleAuto(b) {
  const f = Math.max(1, st.dispW / A4W);
  b.w = Math.min(st.dispW, Math.round(b.w * f));
  b.h = Math.min(st.dispH, Math.round(b.h * f));
  delete b._auto;
}

function startDrag(ev, el) {
  ev.preventDefault();
  const i = Number(el.dataset.i);
  const b = st.boxes[i];
  if (st.sel !== i) {
    st.sel = i;
    qsa(".pos-box", $("pos-boxes")).forEach((x) => x.classList.toggle("sel", x === el));
    drawList();
  }
  const resize = ev.target.classList.contains("pos-h");
  const x0 = b.x, y0 = b.y, w0 = b.w, h0 = b.h, sx = ev.clientX, sy = ev.clientY;
  el.setPointerCapture(ev.pointerId);
  const move = (e) => {
    const dx = e.clientX - sx, dy = e.clientY - sy;
    if (resize) {
      b.w = clamp(w0 + dx / st.scale, 20, st.dispW);
      b.h = clamp(h0 + dy / st.scale, 10, st.dispH);
      el.style.width = b.w * st.scale + "px";
      el.style.height = b.h * st.scale + "px";
    } else {
      b.x = clamp(x0 + dx / (st.dispW * st.scale), 0, 1 - b.w / st.dispW);
      b.y = clamp(y0 + dy / (st.dispH * st.scale), 0, 1 - b.h / st.dispH);
      el.style.left = b.x * st.dispW * st.scale + "px";
      el.style.top = b.y * st.dispH * st.scale + "px";
    }
    drawForm();
  };
  const up = () => {
    el.removeEventListener("pointermove", move);
    el.removeEventListener("pointerup", up);
    el.removeEventListener("pointercancel", up);
    redraw();
  };
  el.addEventListener("pointermove", move);
  el.addEventListener("pointerup", up);
  el.addEventListener("pointercancel", up);
}

function formChanged() {
  const b = st.boxes[st.sel];
  if (!b) return;
  b.all = $("pos-all").checked;
  if (b.all) b.page = 0;
  else if ($("pos-last").checked) b.page = 0;
  else if (b.page === 0) b.page = st.page;
  b.w = Math.max(20, Number($("pos-w").value) || b.w);
  b.h = Math.max(10, Number($("pos-h").value) || b.h);
  b.x = clamp((Number($("pos-x").value) || 0) / st.dispW, 0, Math.max(0, 1 - b.w / st.dispW));
  b.y = clamp((Number($("pos-y").value) || 0) / st.dispH, 0, Math.max(0, 1 - b.h / st.dispH));
  b.template = $("pos-tpl").value;
  b.cert = $("pos-cert").value;
  redraw();
}

function addBox() {
  const n = st.boxes.length;
  const b = defaultBoxFor(st.opt.template);
  if (st.doc) scaleAuto(b);
  b.page = st.page === st.pages ? 0 : st.page;
  b.x = Math.max(0, 0.58 - 0.33 * (n % 2));
  b.y = Math.max(0, 0.83 - 0.12 * Math.floor(n / 2));
  st.boxes.push(b);
  st.sel = n;
  redraw();
}

function removeBox() {
  if (st.sel < 0) return;
  st.boxes.splice(st.sel, 1);
  st.sel = st.boxes.length ? 0 : -1;
  redraw();
}

function pickFromList(ev) {
  const item = ev.target.closest(".pos-item");
  if (!item) return;
  st.sel = Number(item.dataset.i);
  const b = st.boxes[st.sel];
  const target = b.page === 0 ? st.pages : b.page;
  if (!b.all && target !== st.page && st.doc) {
    st.page = clamp(target, 1, st.pages);
    drawPage();
    return;
  }
  redraw();
}

async function accept() {
  const boxes = st.boxes.map((b) => ({
    page: Math.round(Number(b.page) || 0), x: Number(b.x), y: Number(b.y), w: Number(b.w), h: Number(b.h),
    all: !!b.all, template: b.template || "", cert: b.cert || "",
  }));
  const opt = st.opt;
  if (opt.kind === "row") {
    let ids = [opt.rowId];
    if ($("pos-scope-checked").checked) ids = [...new Set([...checkedIds(), opt.rowId])];
    const saveDefault = $("pos-save-default").checked;
    const view = await withButton($("pos-ok"), () => call("files.setBoxes", { ids, boxes, saveDefault }));
    if (!view) return;
    refreshFiles(view);
    if (saveDefault) {
      const s = await call("settings.get");
      if (s) useSettings(s);
    }
  } else if (opt.onOk) {
    opt.onOk(boxes);
  }
  closeDialog("dlg-pos");
}

function zoom(f) {
  st.fit = false;
  st.scale = clamp(st.scale * f, 0.3, 4);
  drawn = 0;
  drawPage();
}

$("pos-page").addEventListener("pointerdown", onPagePress);
$("pos-list").addEventListener("click", pickFromList);
$("pos-add").addEventListener("click", addBox);
$("pos-del").addEventListener("click", removeBox);
$("pos-ok").addEventListener("click", accept);
$("pos-prev").addEventListener("click", () => goPage(st.page - 1));
$("pos-next").addEventListener("click", () => goPage(st.page + 1));
$("pos-last-page").addEventListener("click", () => goPage(st.pages));
$("pos-pg").addEventListener("change", () => goPage($("pos-pg").value));
$("pos-zin").addEventListener("click", () => zoom(1.2));
$("pos-zout").addEventListener("click", () => zoom(1 / 1.2));
for (const id of ["pos-last", "pos-all", "pos-x", "pos-y", "pos-w", "pos-h", "pos-tpl", "pos-cert"]) {
  $(id).addEventListener("change", formChanged);
}

providePositioning(openPos);

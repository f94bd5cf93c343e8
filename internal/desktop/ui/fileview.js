// What the screens open over themselves for a file: the file view dialog, and the positioning
// dialog, which pos.js provides (providePositioning) and the screens open through openPos here.
import { KX, $, show, call, openDialog, closeDialog, onDialogClose } from "./core.js";
import { PdfViewer } from "./pdfview.js";
import { verifyHTML } from "./report.js";
import { loadSettingsToSign } from "./settings.js";
import { tplById } from "./templates.js";

// ---------------------------------------------------------------- the file view dialog

let viewer = null;
let source = null;  // what the open dialog shows; null once it closed

// Opens the dialog for one file. src.name is the title shown at once; src.preview() answers the
// file's address ({ url, title? }, title replacing the name) or null (the dialog closes);
// src.verify() answers a report for the panel beside the file, or nothing; src.openOther()
// opens it in another program. An answer for a dialog closed or opened again meanwhile is dropped.
export async function openFileView(src) {
  source = src;
  $("view-name").textContent = src.name || "";
  show("view-report", false);
  $("view-report").innerHTML = "";
  if (!viewer) viewer = PdfViewer.of("view-pdf");
  viewer.clear();
  openDialog("dlg-view");
  // A closed dialog holds no document (nor its canvases) until it is opened again.
  onDialogClose("dlg-view", () => {
    if (source === src) source = null;
    viewer.release();
  });
  const pv = await src.preview();
  if (source !== src) return;
  if (!pv) {
    closeDialog("dlg-view");
    return;
  }
  if (pv.title !== undefined) $("view-name").textContent = pv.title;
  viewer.load(pv.url);
}

async function viewVerify() {
  const src = source;
  if (!src) return;
  const report = await src.verify();
  if (!report || source !== src) return;
  $("view-report").innerHTML = verifyHTML(report);
  show("view-report", true);
  // The report takes width from the viewer: a page fitted to the old width would stick out.
  if (viewer && viewer.fit) viewer.relayout();
}

$("view-verify").addEventListener("click", viewVerify);
$("view-open").addEventListener("click", () => { if (source) source.openOther(); });

// ---------------------------------------------------------------- the positioning dialog

let positioning = null;

// The positioning dialog's opener: opt gives the file (url, name), the boxes to start from, the
// template, its kind ("row" for a row of the signing list, with rowId; else onOk(boxes) takes the
// chosen boxes) and, for a request's signers, certOptions.
export function providePositioning(open) { positioning = open; }

export function openPos(opt) { return positioning(opt); }

// A box at the usual place (bottom right of the last page) in the size of the template.
export function defaultBoxFor(tplId) {
  const id = tplId || KX.defaultTpl;
  const t = tplById(id);
  const w = (t && Number(t.width)) || 190, h = (t && Number(t.height)) || 60;
  return { page: 0, x: 0.58, y: 0.83, w, h, all: false, template: "", cert: "", _auto: true };
}

// A row of the signing list: its own boxes, else the default boxes of the settings, else one box
// at the usual place.
export async function openPosForRow(row) {
  const pv = await call("files.preview", { id: row.id, which: "source" });
  if (!pv) return;
  let boxes = (row.boxes || []).map((b) => ({ ...b }));
  if (!boxes.length) {
    if (!KX.settings) await loadSettingsToSign();
    boxes = ((KX.settings && KX.settings.defaultBoxes) || []).map((b) => ({ ...b }));
  }
  if (!boxes.length) boxes = [defaultBoxFor(row.template)];
  openPos({ url: pv.url, name: row.name, boxes, template: row.template, kind: "row", rowId: row.id, allPages: row.allPages });
}

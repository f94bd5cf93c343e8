// The signature templates as the page knows them: the last list the program sent and the id of
// its default (KX.templates, KX.defaultTpl, written only here), the lists that offer them, and the
// changes, whose answer replaces both.
import { KX, esc, qsa, rpc, call } from "./core.js";
import { refreshFiles } from "./files.js";

KX.templates = [];
KX.defaultTpl = "";

// The template of an id among the loaded ones, or undefined.
export const tplById = (id) => KX.templates.find((t) => t.id === id);

// The template of the id, else (also without one) the default one, else the first; null when none
// is loaded.
export const tplOrDefault = (id) => tplById(id) || tplById(KX.defaultTpl) || KX.templates[0] || null;

// An answer {templates, default} of the program becomes the page's, and every list shows it.
function useTemplates(r) {
  KX.templates = r.templates || [];
  KX.defaultTpl = r["default"] || "";
  fillTemplateSelects();
}

export async function loadTemplates() {
  let r;
  try { r = await rpc("templates.list"); } catch { return; /* the old lists stay */ }
  if (r) useTemplates(r);
}

// Saves the template (the default one with setDefault); the answer, with the saved template's
// id as "saved", or null after a failure (shown). The signing list's rows name their templates,
// so they are asked for again.
export async function saveTemplate(template, setDefault) {
  const r = await call("templates.save", { template, setDefault });
  if (!r) return null;
  useTemplates(r);
  refreshFiles();
  return r;
}

// Deletes the template of the id; the answer, or null after a failure (shown).
export async function deleteTemplate(id) {
  const r = await call("templates.delete", { id });
  if (!r) return null;
  useTemplates(r);
  refreshFiles();
  return r;
}

export function templateOptionsHTML(selected, inherit) {
  let html = inherit ? '<option value="">(Theo mẫu của file)</option>' : "";
  for (const t of KX.templates) {
    html += '<option value="' + esc(t.id) + '"' + (t.id === selected ? " selected" : "") + ">" + esc(t.name) + "</option>";
  }
  html += '<option value="invisible"' + (selected === "invisible" ? " selected" : "") + ">Ký ẩn (không hiện hình)</option>";
  return html;
}

// Every list of class "tpl-sel" keeps its choice, or takes the default; only the positioning
// dialog's offers "the file's own".
export function fillTemplateSelects() {
  for (const sel of qsa("select.tpl-sel")) {
    const inherit = sel.id === "pos-tpl";
    let cur = sel.value;
    if (!cur && !(inherit && sel.options.length)) cur = KX.defaultTpl;
    sel.innerHTML = templateOptionsHTML(cur, inherit);
  }
}

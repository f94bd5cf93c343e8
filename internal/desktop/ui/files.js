// The signing list as the page knows it: the last view the program sent, its rows and total size
// (KX.files, written only here). The list lives in the program; a refresh takes its view and
// tells the screens through the bus ("files").
import { KX, bus, rpc } from "./core.js";

export const files = { rows: [], totalSize: "" };
KX.files = files;

export function rowById(id) {
  return files.rows.find((r) => r.id === id) || null;
}

export function checkedIds() {
  return files.rows.filter((r) => r.checked).map((r) => r.id);
}

// Takes the view given (an answer that carried one), else asks the program for it; a failed
// request keeps the rows shown.
export async function refreshFiles(view) {
  if (!view) view = await rpc("files.list").catch(() => null);
  if (!view) return;
  files.rows = view.rows || [];
  files.totalSize = view.totalSize || "";
  bus.emit("files", files);
}

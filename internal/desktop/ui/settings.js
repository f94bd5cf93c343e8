// The signing settings the screens show (output folder, compression, conversion), as the program
// last answered them, and the output folder picker of the signing, large-file and settings
// screens. Each answer is kept in KX.settings (written only here) and told through the bus
// ("settings").
import { KX, bus, rpc, call, pickVia } from "./core.js";

KX.settings = null;

export function useSettings(s) {
  KX.settings = s;
  if (s) bus.emit("settings", s);
}

export async function loadSettingsToSign() {
  const s = await rpc("settings.get").catch(() => null);
  if (s) useSettings(s);
}

// The output folder from the folder dialog or a typed path: the program stores it and answers
// the settings, which every output field shows. A cancelled dialog or prompt changes nothing;
// the answer is then null, as after a failure.
export async function pickOutput() {
  const r = await pickVia("folder.pick", "Đường dẫn thư mục lưu file đã ký", null, "path");
  if (!r || !r.path) return null;
  const s = await call("folder.setOutput", { path: r.path });
  if (s) useSettings(s);
  return s;
}

// The options of the compression quality, 100 down to 10, the given one marked.
export function qualityOptions(selected) {
  let html = "";
  for (let q = 100; q >= 10; q -= 10) {
    html += '<option value="' + q + '"' + (Number(selected) === q ? " selected" : "") + ">" + q + "</option>";
  }
  return html;
}

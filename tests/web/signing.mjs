// What the signing screens' browser tests and the large-screen benchmark share: the witnesses'
// judgement of a signed file, the positioning dialog's page, and the program's count of the bytes
// it served for a preview.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

function sh(cmd, args) {
  return spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20 });
}

// What the validators say of a signed file: qpdf's check and the count of valid signatures.
export function judge(path) {
  assert.equal(sh("qpdf", ["--check", path]).status, 0, "qpdf --check " + path);
  const ps = sh("pdfsig", ["-nocert", path]);
  assert.equal(ps.status, 0, ps.stdout + ps.stderr);
  return (ps.stdout.match(/Signature is Valid\./g) || []).length;
}

// The rectangles of the signature widgets of the file, in page space.
export function sigRects(path) {
  const j = JSON.parse(execFileSync("qpdf", ["--json", "--json-key=qpdf", path], { maxBuffer: 256 << 20 }).toString());
  const out = [];
  for (const [, o] of Object.entries(j.qpdf[1])) {
    const v = o && o.value;
    if (v && v["/Subtype"] === "/Widget" && v["/FT"] === "/Sig" && v["/Rect"]) out.push(v["/Rect"]);
  }
  return out;
}

// A rectangle's centre in display points of a page of width w, height h (before rotation) and
// rotation rot, from the top-left corner as the page is shown.
export function displayCentre(rect, w, h, rot) {
  const cx = (rect[0] + rect[2]) / 2, cy = (rect[1] + rect[3]) / 2;
  if (rot === 90) return [cy, cx];
  return [cx, h - cy];
}

// Clicks the positioning dialog's page at fractions (fx, fy); the exact fractions the page saw.
export async function clickPage(page, fx, fy) {
  const r = await page.locator("#pos-page").boundingBox();
  const x = Math.round(r.x + fx * r.width), y = Math.round(r.y + fy * r.height);
  await page.mouse.click(x, y);
  return [(x - r.x) / r.width, (y - r.y) / r.height];
}

// Waits until the dialog shows the given page size (points) with its boxes drawn.
export async function posReady(page, dispW) {
  await page.waitForFunction((w) => KX.pos.doc && Math.round(KX.pos.dispW) === w && document.querySelector("#pos-boxes .pos-box"),
                             dispW);
}

// Bytes the program served for previews of the named file, from its log.
export function servedFor(kx, name) {
  const logs = join(kx.home, "data", "logs");
  let total = 0;
  for (const f of readdirSync(logs)) {
    for (const line of readFileSync(join(logs, f), "utf8").split("\n")) {
      const m = /Xem trước (.*) \(.*\): (\d+) byte$/.exec(line);
      if (m && m[1] === name) total += Number(m[2]);
    }
  }
  return total;
}

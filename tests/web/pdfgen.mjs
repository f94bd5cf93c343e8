// PDF files written at test time, each with a classic cross-reference table: n pages of one size,
// each with its number in Helvetica and a blue bar, with pad an unused stream of that many bytes
// first (makePdf); and pages of any size and rotation with, optionally, a bulk of filler on some
// page (writePDF). Either way a large file shows its pages from a few small objects.
import { closeSync, openSync, writeSync } from "node:fs";

export function makePdf(path, { pages = 1, width = 595, height = 842, label = "Trang", pad = 0 } = {}) {
  const objs = [];
  const add = (body) => { objs.push(body); return objs.length; };
  const filler = pad > 0 ? add(null) : 0;
  const catalog = add(null);
  const tree = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (let i = 1; i <= pages; i++) {
    const ops = `BT /F1 36 Tf 60 ${height - 120} Td (${label} ${i}) Tj ET\n0 0 1 rg 60 ${height - 200} 200 40 re f\n`;
    const content = add(`<< /Length ${ops.length} >>\nstream\n${ops}endstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 ${width} ${height}] ` +
                  `/Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objs[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objs[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => k + " 0 R").join(" ")}] /Count ${pages} >>`;

  const fd = openSync(path, "w");
  let at = 0;
  const put = (data) => { const b = typeof data === "string" ? Buffer.from(data, "latin1") : data; writeSync(fd, b); at += b.length; };
  put("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
  const offsets = [];
  objs.forEach((body, i) => {
    offsets.push(at);
    if (i + 1 === filler) {
      put(`${i + 1} 0 obj\n<< /Length ${pad} >>\nstream\n`);
      const chunk = Buffer.alloc(Math.min(pad, 1 << 20), 0x25);
      for (let left = pad; left > 0; left -= chunk.length) put(left >= chunk.length ? chunk : chunk.subarray(0, left));
      put("\nendstream\nendobj\n");
    } else {
      put(`${i + 1} 0 obj\n${body}\nendobj\n`);
    }
  });
  const xref = at;
  let tail = `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) tail += String(o).padStart(10, "0") + " 00000 n \n";
  tail += `trailer\n<< /Size ${objs.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  put(tail);
  closeSync(fd);
  return path;
}

// pages: [{ w, h, rotate, filler }]; filler: bytes of comment lines in that page's content.
// The bulk is written in pieces: the file is never held in memory.
export function writePDF(path, pages) {
  const fd = openSync(path, "w");
  let pos = 0;
  const put = (text) => {
    const b = Buffer.isBuffer(text) ? text : Buffer.from(text, "latin1");
    writeSync(fd, b);
    pos += b.length;
  };
  const offsets = [];
  const obj = (n, body) => {
    offsets[n] = pos;
    put(n + " 0 obj\n" + body + "\nendobj\n");
  };
  put("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
  const n = pages.length;
  // 1 catalog, 2 pages, 3 font, then per page: the page and its content.
  obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  obj(2, "<< /Type /Pages /Kids [" + pages.map((_, i) => 4 + 2 * i + " 0 R").join(" ") + "] /Count " + n + " >>");
  obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  pages.forEach((p, i) => {
    const page = 4 + 2 * i, content = page + 1;
    obj(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + p.w + " " + p.h + "]" + (p.rotate ? " /Rotate " + p.rotate : "") +
      " /Resources << /Font << /F1 3 0 R >> >> /Contents " + content + " 0 R >>");
    const text = "BT /F1 24 Tf 40 " + (p.h - 60) + " Td (Trang " + (i + 1) + " / " + n + ") Tj ET\n" +
      "0 0 1 RG 4 w 20 20 " + (p.w - 40) + " " + (p.h - 40) + " re S\n";
    const filler = p.filler || 0;
    offsets[content] = pos;
    put(content + " 0 obj\n<< /Length " + (text.length + filler) + " >>\nstream\n" + text);
    if (filler) {
      const line = "% kestrova test filler line of sixty-four bytes.................\n";
      const chunk = Buffer.from(line.repeat((4 << 20) / line.length), "latin1");
      for (let left = filler; left > 0; left -= chunk.length) put(left >= chunk.length ? chunk : chunk.subarray(0, left));
    }
    put("\nendstream\nendobj\n");
  });
  const size = 4 + 2 * n;
  const xref = pos;
  let tail = "xref\n0 " + size + "\n0000000000 65535 f\r\n";
  for (let i = 1; i < size; i++) tail += String(offsets[i]).padStart(10, "0") + " 00000 n\r\n";
  tail += "trailer\n<< /Size " + size + " /Root 1 0 R >>\nstartxref\n" + xref + "\n%%EOF\n";
  put(tail);
  closeSync(fd);
  return pos;
}

export const A4 = { w: 595, h: 842 };
export const A3_LANDSCAPE = { w: 1191, h: 842 };

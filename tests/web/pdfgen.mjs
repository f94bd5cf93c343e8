// PDF files written at test time: n pages of a given size, each with its number in Helvetica and a
// blue bar, a classic cross-reference table; with pad, an unused stream of that many bytes first,
// so the file is large while its pages stay small; with rotate, every page turned by that angle.
import { closeSync, openSync, writeSync } from "node:fs";

export function makePdf(path, { pages = 1, width = 595, height = 842, label = "Trang", pad = 0, rotate = 0 } = {}) {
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
                  (rotate ? `/Rotate ${rotate} ` : "") +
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

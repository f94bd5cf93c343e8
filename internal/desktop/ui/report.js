// The verification report drawn as HTML, the same on the verification screen, in the file view
// dialog and wherever a report is shown.
import { esc } from "./core.js";

export function verifyHTML(report) {
  report = report || {};
  const cls = (verdict) => "vr-" + (["valid", "warn", "invalid", "none"].includes(verdict) ? verdict : "none");
  const row = (head, html) => "<tr><th>" + esc(head) + "</th><td>" + html + "</td></tr>";
  const sub = (text) => '<div class="sub">' + esc(text) + "</div>";
  let html = '<div class="vr-sum ' + cls(report.verdict) + '">' + esc(report.summary) + "</div>" +
    '<div class="vr-file">' + esc(report.name) + " · " + esc(report.size) + " · " + esc(report.pages) + " trang</div>";
  for (const s of report.signatures || []) {
    const mark = s.verdict === "valid" ? "✓" : s.verdict === "warn" ? "!" : "✗";
    let t = "<table>";
    t += row("Người ký", "<b>" + esc(s.signer) + "</b>");
    if (s.org) t += row("Tổ chức", esc(s.org));
    if (s.taxCode) t += row("Mã số thuế", esc(s.taxCode));
    if (s.personalId) t += row("Giấy tờ", esc(s.personalId));
    t += row("Thời gian ký", esc(s.time || "(không rõ)") + (s.timeSource ? sub(s.timeSource) : ""));
    t += row("Nhà cung cấp", esc(s.issuer));
    t += row("Chứng thư", esc(s.certFrom) + " → " + esc(s.certTo) + sub("Serial " + (s.serial || "")));
    // Integrity false is a finding only in an invalid verdict; a warning without it is a
    // signature that could not be checked here.
    t += row("Toàn vẹn", s.integrity ? "Nội dung không bị sửa"
      : s.verdict === "invalid" ? '<span class="bad">Nội dung đã bị sửa hoặc chữ ký giả</span>'
        : '<span class="sub">Chưa kiểm tra được (xem lý do bên dưới)</span>');
    if (s.laterNote) t += row("Sau khi ký", esc(s.laterNote));
    t += row("Tin cậy", (s.trusted ? "Chuỗi chứng thư hợp lệ" : "Máy chưa tin cậy nhà cung cấp chứng thư") + "<br>" +
      (s.revoked ? '<span class="bad">Chứng thư hiện đã bị thu hồi</span>'
        : s.revChecked ? "Chưa bị thu hồi" : '<span class="sub">Chưa kiểm tra thu hồi (ngoại tuyến)</span>'));
    if (s.reason) t += row("Lý do", esc(s.reason));
    t += "</table>";
    const list = (items, c) =>
      items && items.length ? '<ul class="' + c + '">' + items.map((x) => "<li>" + esc(x) + "</li>").join("") + "</ul>" : "";
    html += '<div class="vr-card ' + cls(s.verdict) + '">' +
      '<div class="vr-head"><span class="vr-mark">' + mark + "</span><span>Chữ ký " + esc(s.index) + ": " + esc(s.title) + "</span></div>" +
      t + list(s.problems, "vr-problems") + list(s.notes, "vr-notes") + "</div>";
  }
  return html;
}

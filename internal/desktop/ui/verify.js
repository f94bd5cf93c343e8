// The verification screen (a PDF beside its report) and the report drawing that the file view
// dialog and the workflow screen use too.
"use strict";

function verifyHTML(report) {
  report = report || {};
  var cls = function (verdict) {
    return "vr-" + (["valid", "warn", "invalid", "none"].indexOf(verdict) >= 0 ? verdict : "none");
  };
  var row = function (head, html) { return "<tr><th>" + esc(head) + "</th><td>" + html + "</td></tr>"; };
  var sub = function (text) { return '<div class="sub">' + esc(text) + "</div>"; };
  var html = '<div class="vr-sum ' + cls(report.verdict) + '">' + esc(report.summary) + "</div>" +
    '<div class="vr-file">' + esc(report.name) + " · " + esc(report.size) + " · " + esc(report.pages) + " trang</div>";
  (report.signatures || []).forEach(function (s) {
    var mark = s.verdict === "valid" ? "✓" : s.verdict === "warn" ? "!" : "✗";
    var t = "<table>";
    t += row("Người ký", "<b>" + esc(s.signer) + "</b>");
    if (s.org) t += row("Tổ chức", esc(s.org));
    if (s.taxCode) t += row("Mã số thuế", esc(s.taxCode));
    if (s.personalId) t += row("Giấy tờ", esc(s.personalId));
    t += row("Thời gian ký", esc(s.time || "(không rõ)") + (s.timeSource ? sub(s.timeSource) : ""));
    t += row("Nhà cung cấp", esc(s.issuer));
    t += row("Chứng thư", esc(s.certFrom) + " → " + esc(s.certTo) + sub("Serial " + (s.serial || "")));
    t += row("Toàn vẹn", s.integrity ? "Nội dung không bị sửa" : '<span class="bad">Nội dung đã bị sửa hoặc chữ ký giả</span>');
    if (s.laterNote) t += row("Sau khi ký", esc(s.laterNote));
    t += row("Tin cậy", (s.trusted ? "Chuỗi chứng thư hợp lệ" : "Máy chưa tin cậy nhà cung cấp chứng thư") + "<br>" +
      (s.revoked ? '<span class="bad">Chứng thư hiện đã bị thu hồi</span>'
        : s.revChecked ? "Chưa bị thu hồi" : '<span class="sub">Chưa kiểm tra thu hồi (ngoại tuyến)</span>'));
    if (s.reason) t += row("Lý do", esc(s.reason));
    t += "</table>";
    var list = function (items, c) {
      return items && items.length ? '<ul class="' + c + '">' + items.map(function (x) { return "<li>" + esc(x) + "</li>"; }).join("") + "</ul>" : "";
    };
    html += '<div class="vr-card ' + cls(s.verdict) + '">' +
      '<div class="vr-head"><span class="vr-mark">' + mark + "</span><span>Chữ ký " + esc(s.index) + ": " + esc(s.title) + "</span></div>" +
      t + list(s.problems, "vr-problems") + list(s.notes, "vr-notes") + "</div>";
  });
  return html;
}

var vfViewer = null;

function verifyShow(r) {
  if (!r) return;
  $("vf-report").innerHTML = verifyHTML(r.report);
  if (r.url) vfViewer.load(r.url);
}

function verifyPath(path) {
  var panel = $("vf-report");
  panel.textContent = "Đang kiểm tra...";
  return call("verify.file", { path: path }).then(function (r) {
    if (!r) { panel.textContent = ""; return null; }
    verifyShow(r);
    return r;
  });
}

(function () {
  vfViewer = new PdfViewer("vf-view");

  $("vf-pick").addEventListener("click", function () {
    var btn = $("vf-pick");
    if (btn.disabled) return;
    // A file picked in the system dialog comes back checked; a typed path is checked here.
    withButton(btn, function () {
      return pickVia("verify.pick", "Đường dẫn file PDF cần kiểm tra").then(function (r) {
        if (r && r.path && !r.report) return verifyPath(r.path);
        verifyShow(r);
        return r;
      });
    });
  });

  setupDrop("vf-body", function (files) {
    var panel = $("vf-report");
    panel.textContent = "Đang kiểm tra...";
    uploadFile(files[0], "verify").then(function (up) {
      return verifyPath(up.path);
    }, function (e) {
      panel.textContent = "";
      showError(e);
    });
  });
})();

// The workflow screen (login, four lists of requests, the detail of one request with its actions)
// and the send dialog that puts files of the signing list into the workflow.
"use strict";

var doLogin, openSend;

(function () {
  KX.ib = { box: "todo", items: [], sel: null, jobId: null, boxes: {} };
  KX.send = { ids: [], approvers: [], signers: [], people: [], boxes: {} };

  // The request being signed from here: its id and the job that started it, so that a job of
  // someone else (an automatic signing right after) also tells that this one has ended.
  var signing = null;

  var STEP_LABELS = {
    waiting: "Chưa tới lượt", pending: "Đang chờ", agreed: "Đã đồng ý trên điện thoại - chờ ký",
    done: "Đã xong", rejected: "Từ chối",
  };
  var STEP_CLASS = { done: "ok", pending: "warn", agreed: "warn", rejected: "bad" };
  var EMPTY_LISTS = {
    todo: "Không có tài liệu nào chờ bạn duyệt/ký.",
    received: "Chưa nhận tài liệu nào.",
    sent: "Bạn chưa gửi tài liệu nào. Bấm “Gửi file đi (trình ký)” để bắt đầu.",
    done: "Chưa có tài liệu nào hoàn tất.",
  };

  function user() { return (KX.state && KX.state.user) || null; }
  function clone(v) { return JSON.parse(JSON.stringify(v)); }
  function two(n) { return (n < 10 ? "0" : "") + n; }

  // "15:04 02/01/2006" in local time; nothing when absent.
  function fmtTime(s) {
    if (!s) return "";
    var d = new Date(s);
    if (isNaN(d.getTime()) || d.getFullYear() <= 1) return "";
    return two(d.getHours()) + ":" + two(d.getMinutes()) + " " + two(d.getDate()) + "/" + two(d.getMonth() + 1) + "/" + d.getFullYear();
  }

  function localError(code, message, step) {
    showError(new KXError({ code: code, message: message, fix: [step] }));
  }

  // ------------------------------------------------------------ login

  doLogin = function (phone, password) {
    sessionChanging();
    return call("wf.login", { phone: phone, password: password }).then(function (st) {
      if (!st) return false;
      KX.state = st;
      applyState();
      toast("Đăng nhập thành công", "done");
      if (st.user && st.user.mustChangePassword) toast("Bạn nên đổi mật khẩu ở Cấu hình ký số → Tài khoản.", "warn");
      return true;
    });
  };

  function screenLogin() {
    var btn = $("ib-login-go");
    if (btn.disabled) return;
    withButton(btn, function () { return doLogin($("ib-user").value.trim(), $("ib-pass").value); }).then(function (ok) {
      if (!ok) return;
      $("ib-pass").value = "";
      // Another user may have been logged in before: start from his own to-do list.
      KX.ib.box = "todo";
      KX.ib.sel = null;
      showInbox();
    });
  }

  // ------------------------------------------------------------ screen and lists

  function showInbox() {
    return loadState().then(function () {
      var u = user();
      show("ib-login", !u);
      show("ib-main", !!u);
      if (!u) return;
      $("ib-who").textContent = [u.name, u.tenantName].filter(Boolean).join(" · ");
      markTabs();
      return loadList();
    });
  }

  function markTabs() {
    qsa(".ib-tab").forEach(function (b) { b.classList.toggle("active", b.getAttribute("data-box") === KX.ib.box); });
  }

  function loadList() {
    var box = KX.ib.box, who = user() && user().id, session = KX.session;
    return rpc("wf.list", { box: box }).catch(function (e) {
      // A list asked for just before a logout (or a change of user) answers "not logged in" after
      // it: that session is gone on purpose, so no error dialog is put over the screen.
      var now = user();
      if (e && e.code === "KX-304" && (sessionEnded(e, session) || !now || now.id !== who)) {
        if (!now) { show("ib-login", true); show("ib-main", false); }
      } else {
        showError(e);
      }
      return null;
    }).then(function (r) {
      // A list of a session the page has left since (a logout or a login on its way) is not drawn:
      // it would ask for its selected request under the next session, which is not logged in yet.
      if (!r || box !== KX.ib.box || session !== KX.session) return;
      if (typeof r.todo === "number") setTodo(r.todo);
      KX.ib.items = r.items || [];
      renderList();
      if (KX.ib.sel) return drawRequest(KX.ib.sel);
      $("ib-detail").innerHTML = '<div class="muted ib-none">Chọn một yêu cầu để xem</div>';
    });
  }

  // The people of a request's steps, once each, in step order.
  function recipients(req) {
    var seen = {}, names = [];
    (req.steps || []).forEach(function (s) {
      var key = s.userId || s.userName;
      if (seen[key]) return;
      seen[key] = true;
      names.push(s.userName);
    });
    return names;
  }

  function renderList() {
    var u = user() || {}, items = KX.ib.items;
    if (items.length === 0) {
      $("ib-list").innerHTML = '<div class="muted ib-none">' + esc(EMPTY_LISTS[KX.ib.box]) + "</div>";
      return;
    }
    $("ib-list").innerHTML = items.map(function (r) {
      var own = r.creatorId === u.id;
      var who = own ? "Gửi cho " + recipients(r).join(", ") : "Từ " + (r.creatorName || "");
      return '<div class="ib-item' + (r.id === KX.ib.sel ? " sel" : "") + '" data-id="' + esc(r.id) + '">' +
        '<div class="ib-l1">' + (own ? "📤 " : "📥 ") + esc(r.title) + "</div>" +
        '<div class="ib-l2 muted">' + esc(who + " · " + fmtTime(r.createdAt) + " · " + (r.files || []).length + " file") + "</div>" +
        '<div class="ib-l3">' + esc(r.statusText) + (r.receivedDir ? ' · <span class="ok">✓ Đã nhận file về máy</span>' : "") + "</div></div>";
    }).join("");
  }

  // ------------------------------------------------------------ the detail of one request

  function currentStep(req) {
    if (req.status !== "pending") return null;
    return (req.steps || [])[req.current] || null;
  }

  function drawRequest(id) {
    KX.ib.sel = id;
    qsa(".ib-item").forEach(function (el) { el.classList.toggle("sel", el.getAttribute("data-id") === id); });
    return call("wf.get", { id: id }).then(function (req) {
      if (!req || KX.ib.sel !== id) return;
      KX.ib.req = req;
      KX.ib.boxes = {};
      renderDetail(req);
    });
  }

  function posButtonText(fileId) {
    var n = (KX.ib.boxes[fileId] || []).length;
    return n > 0 ? "Đã đặt " + n + " vị trí ✓" : "Chọn vị trí ký";
  }

  function renderDetail(req) {
    var u = user() || {};
    var cur = currentStep(req);
    var mine = !!cur && cur.userId === u.id;
    var signStep = mine && cur.kind === "sign", approveStep = mine && cur.kind === "approve";
    var h = [];

    h.push('<h3 class="ib-title">' + esc(req.title) + "</h3>");
    h.push('<div class="muted">Người gửi: ' + esc(req.creatorName) + (req.creatorId === u.id ? " (tôi)" : "") + " · " +
      esc(fmtTime(req.createdAt)) + (req.deadline ? " · Hạn: " + esc(fmtTime(req.deadline)) : "") + "</div>");
    if (req.receivedDir) h.push('<div class="ok">✓ File đã ký đã tự gửi về máy: ' + esc(req.receivedDir) + "</div>");
    h.push('<div class="ib-status"><b>' + esc(req.statusText) + "</b></div>");
    if (req.note) h.push('<div class="ib-note">' + escLines(req.note) + "</div>");

    h.push("<h4>Tài liệu</h4>");
    (req.files || []).forEach(function (f) {
      h.push('<div class="ib-file">📄 ' + esc(f.name) + ' <span class="muted">' + esc((f.pages || 0) + " trang · " + (f.signatures || 0) + " chữ ký") +
        '</span> <button data-act="view" data-file="' + esc(f.id) + '"><span class="ico ico-eye"></span>Xem</button>' +
        (signStep ? ' <button data-act="pos" data-file="' + esc(f.id) + '">' + esc(posButtonText(f.id)) + "</button>" : "") + "</div>");
    });

    h.push("<h4>Các bước</h4><ol class=\"ib-steps\">");
    (req.steps || []).forEach(function (s) {
      var label = STEP_LABELS[s.status] || s.status || "";
      h.push('<li class="' + (STEP_CLASS[s.status] || "muted") + '">' + (s.kind === "sign" ? "Ký số" : "Phê duyệt") + ": <b>" +
        esc(s.userName) + "</b>" + (s.userTitle ? " (" + esc(s.userTitle) + ")" : "") + " — " + esc(label) +
        (s.at ? " · " + esc(fmtTime(s.at)) : "") +
        (s.signerCN ? "<br>Ký bằng: " + esc(s.signerCN) + (s.auto ? " (tự động)" : "") : "") +
        (s.comment ? "<br><i>“" + esc(s.comment) + "”</i>" : "") + "</li>");
    });
    h.push("</ol>");

    var acts = [];
    if (approveStep) {
      acts.push('<button data-act="approve" class="primary"><span class="ico ico-check"></span>Phê duyệt</button>');
      acts.push('<button data-act="reject" class="danger"><span class="ico ico-cross"></span>Từ chối</button>');
    }
    if (signStep) {
      var busy = !!signing && signing.req === req.id;
      acts.push('<select id="ib-cert">' + certOptionsHTML(KX.certSel, false) + "</select>");
      acts.push('<button id="ib-sign" data-act="sign" class="primary"' + (busy ? " disabled" : "") + '><span class="ico ico-pen"></span>' +
        (busy ? "Đang ký..." : "Ký số") + "</button>");
      acts.push('<button data-act="reject" class="danger"><span class="ico ico-cross"></span>Từ chối</button>');
    }
    if (req.receivedDir) acts.push('<button data-act="openReceived"><span class="ico ico-folder"></span>Mở thư mục file đã nhận về</button>');
    if (req.status === "completed") {
      acts.push('<button data-act="save"' + (req.receivedDir ? "" : ' class="primary"') + ">Lưu file đã ký về máy</button>");
    } else {
      acts.push('<button data-act="save">Lưu bản hiện tại về máy</button>');
    }
    if (req.status === "pending" && req.creatorId === u.id) acts.push('<button data-act="cancel" class="danger">Hủy yêu cầu</button>');
    h.push('<div class="ib-acts">' + acts.join(" ") + "</div>");
    h.push('<div id="ib-warn" class="ib-warn hidden"></div>');

    if (req.history && req.history.length) {
      h.push("<details class=\"ib-history\"><summary>Lịch sử</summary>");
      req.history.forEach(function (e) {
        h.push("<div>" + esc(fmtTime(e.at)) + " · " + esc(e.userName) + ": " + esc(e.action) +
          (e.comment ? " — “" + esc(e.comment) + "”" : "") + "</div>");
      });
      h.push("</details>");
    }
    $("ib-detail").innerHTML = h.join("");
  }

  // The signing screen's file view dialog, showing a request's file. The file is no row of the
  // signing list, so the dialog's two row buttons only say how to get at the file.
  var viewer = null, viewing = false;

  function viewFile(req, fileId) {
    if (typeof PdfViewer !== "function") return;
    if (!viewer) viewer = PdfViewer.of("view-pdf");
    viewing = true;
    $("view-name").textContent = "";
    show("view-report", false);
    viewer.clear();
    openDialog("dlg-view");
    onDialogClose("dlg-view", function () { viewing = false; viewer.release(); });
    call("wf.preview", { id: req.id, file: fileId }).then(function (r) {
      if (!viewing) return;
      if (!r) { closeDialog("dlg-view"); return; }
      $("view-name").textContent = r.name || "";
      viewer.load(r.url);
    });
  }

  $("dlg-view").addEventListener("click", function (ev) {
    if (!viewing) return;
    var b = ev.target.closest("#view-open, #view-verify");
    if (!b) return;
    ev.stopPropagation();
    toast(b.id === "view-open" ? "Hãy bấm Lưu file về máy để mở bằng phần mềm khác" : "Lưu file về máy rồi dùng Kiểm tra chữ ký", "warn");
  }, true);

  function placeBoxes(req, fileId, btn) {
    call("wf.preview", { id: req.id, file: fileId }).then(function (r) {
      if (!r) return;
      var cur = currentStep(req);
      var mineHere = KX.ib.boxes[fileId];
      var sender = cur && cur.boxes && cur.boxes[fileId];
      openPos({
        url: r.url, name: r.name, kind: "custom", template: "",
        boxes: clone(mineHere || sender || []),
        onOk: function (boxes) {
          KX.ib.boxes[fileId] = boxes;
          if (document.body.contains(btn)) btn.textContent = posButtonText(fileId);
        },
      });
    });
  }

  function startSign(req, btn) {
    var cert = $("ib-cert") ? $("ib-cert").value : "";
    if (!cert) {
      localError("KX-101", "Chưa chọn chữ ký số.", "Cắm USB Token rồi bấm Làm mới ở màn hình Ký số văn bản.");
      return;
    }
    var before = KX.lastJob ? KX.lastJob.id : null;
    btn.disabled = true;
    call("wf.sign", { id: req.id, cert: cert, boxes: KX.ib.boxes }).then(function (job) {
      if (!job) { btn.disabled = false; return; }
      KX.ib.jobId = job.id;
      signing = { req: req.id, job: job, before: before };
      if (document.body.contains(btn)) btn.textContent = "Đang ký...";
    });
  }

  // Whether a polled job says that the signing started here is over: its own record once it
  // stops running, or any newer job (only one job runs at a time, and an automatic signing can
  // follow ours before a poll ever sees ours end).
  function signingEnded(job) {
    if (!signing) return false;
    if (!job || job.id === signing.before) return false;  // an answer from before our start
    if (job.id === signing.job.id) return !job.running;
    return Date.parse(job.started || "") >= Date.parse(signing.job.started || "");
  }

  function onJob(job) {
    if (!signing || !signingEnded(job)) return;
    var own = job && job.id === signing.job.id;
    signing = null;
    KX.ib.jobId = null;
    var btn = $("ib-sign");
    if (btn) { btn.disabled = false; btn.textContent = "Ký số"; }
    if (own) {
      var warn = $("ib-warn");
      if (warn && job.warnings && job.warnings.length) {
        warn.innerHTML = job.warnings.map(function (w) { return "⚠ " + esc(w); }).join("<br>");
        show(warn, true);
      }
      if (job.error) showError(new KXError(job.error));
      else toast("Đã ký và gửi lên hệ thống. Bản đã ký cũng được lưu trong thư mục lưu trữ.", "done", "Ký số hoàn tất");
    }
    loadList();
  }

  function detailClick(ev) {
    var el = ev.target.closest("button[data-act]"), req = KX.ib.req;
    if (!el || !req || el.disabled) return;
    var act = el.getAttribute("data-act"), file = el.getAttribute("data-file");
    if (act === "view") viewFile(req, file);
    else if (act === "pos") placeBoxes(req, file, el);
    else if (act === "sign") startSign(req, el);
    else if (act === "approve") {
      confirmBox("Phê duyệt tài liệu", "Xác nhận phê duyệt <b>" + esc(req.title) + "</b>?").then(function (yes) {
        if (!yes) return;
        return call("wf.approve", { id: req.id }).then(function (r) {
          if (r === null) return;
          toast("Đã phê duyệt", "done");
          return loadList();
        });
      });
    } else if (act === "reject") {
      askText("Từ chối", "Lý do từ chối (người gửi sẽ nhận được)", "").then(function (text) {
        if (text === undefined || text === null) return;
        return call("wf.reject", { id: req.id, comment: text }).then(function (r) {
          if (r === null) return;
          toast("Đã từ chối", "done");
          return loadList();
        });
      });
    } else if (act === "cancel") {
      confirmBox("Hủy yêu cầu", "Hủy yêu cầu <b>" + esc(req.title) + "</b>?").then(function (yes) {
        if (!yes) return;
        return call("wf.cancel", { id: req.id }).then(function (r) { if (r !== null) return loadList(); });
      });
    } else if (act === "openReceived") {
      call("wf.openReceived", { id: req.id });
    } else if (act === "save") {
      withButton(el, function () { return call("wf.save", { id: req.id }); }).then(function (r) {
        if (r) toast("Đã lưu " + (r.saved || []).length + " file vào thư mục lưu trữ", "done");
      });
    }
  }

  // ------------------------------------------------------------ the send dialog

  function rowName(id) {
    var row = typeof rowById === "function" ? rowById(id) : null;
    return row ? row.name : id;
  }

  openSend = function (ids) {
    if (!user()) {
      toast("Hãy đăng nhập ở mục Trình ký & phê duyệt trước khi gửi file đi", "warn");
      go("inbox");
      return Promise.resolve();
    }
    if (!ids) ids = typeof checkedIds === "function" ? checkedIds() : [];
    if (!ids.length) {
      localError("KX-211", "Chưa chọn file cần gửi.", "Tích chọn các file cần gửi trong bảng.");
      return Promise.resolve();
    }
    return call("wf.colleagues").then(function (people) {
      if (people === null) return;
      KX.send = { ids: ids.slice(), approvers: [], signers: [], people: people || [], boxes: {} };
      var names = ids.map(rowName);
      $("snd-files").textContent = "File gửi (" + ids.length + "): " + names.join(", ");
      $("snd-title").value = ids.length === 1 ? names[0].replace(/\.[^.]*$/, "") : "";
      $("snd-note").value = "";
      $("snd-deadline").value = "";
      $("snd-go").disabled = false;
      renderSendBoxes();
      renderPeople();
      openDialog("dlg-send");
    });
  };

  function renderSendBoxes() {
    $("snd-boxes").innerHTML = KX.send.ids.map(function (id) {
      var n = KX.send.boxes[id] ? KX.send.boxes[id].length : 0;
      return '<div class="snd-file">📄 ' + esc(rowName(id)) + ' <button data-row="' + esc(id) + '">' +
        (n > 0 ? "Đã đặt " + n + " vị trí ✓" : "Đặt vị trí ký") + "</button></div>";
    }).join("");
  }

  function renderPeople() {
    var people = KX.send.people;
    var alone = !people.some(function (p) { return !p.self; });
    ["approvers", "signers"].forEach(function (list) {
      var order = KX.send[list];
      var html = alone ? '<div class="snd-hint">Quản trị đơn vị chưa phân luồng cho bạn gửi nhờ ký cho ai. ' +
        "Liên hệ quản trị đơn vị để được thêm người nhận.</div>" : "";
      html += people.map(function (p) {
        var at = order.indexOf(p.id);
        return '<label class="snd-person"><input type="checkbox" data-list="' + list + '" data-id="' + esc(p.id) + '"' +
          (at >= 0 ? " checked" : "") + "> " + esc(p.name) + (p.self ? " (tôi)" : "") +
          (p.title ? ' <span class="muted">' + esc(p.title) + "</span>" : "") +
          '<span class="snd-ord">' + (at >= 0 ? at + 1 : "") + "</span></label>";
      }).join("");
      $("snd-" + list).innerHTML = html;
    });
  }

  function personTicked(ev) {
    var box = ev.target;
    if (!box.matches || !box.matches("input[data-list]")) return;
    var order = KX.send[box.getAttribute("data-list")], id = box.getAttribute("data-id");
    var at = order.indexOf(id);
    if (box.checked && at < 0) order.push(id);
    if (!box.checked && at >= 0) order.splice(at, 1);
    renderPeople();
  }

  // The certificates that the administrator assigned to the first signer ticked.
  function firstSignerCerts() {
    var first = KX.send.signers[0];
    var p = KX.send.people.filter(function (x) { return x.id === first; })[0];
    return ((p && p.certs) || []).map(function (c) { return { serial: c.serial, name: c.name }; });
  }

  function sendBoxes(ev) {
    var btn = ev.target.closest("button[data-row]");
    if (!btn) return;
    var id = btn.getAttribute("data-row");
    call("files.preview", { id: id, which: "source" }).then(function (r) {
      if (!r) return;
      var row = typeof rowById === "function" ? rowById(id) : null;
      openPos({
        url: r.url, name: rowName(id), kind: "custom", template: (row && row.template) || "",
        boxes: clone(KX.send.boxes[id] || []), certOptions: firstSignerCerts(),
        onOk: function (boxes) { KX.send.boxes[id] = boxes; renderSendBoxes(); },
      });
    });
  }

  function send(btn) {
    var s = KX.send, boxes = {};
    s.ids.forEach(function (id) { if (s.boxes[id]) boxes[id] = s.boxes[id]; });
    var p = {
      title: $("snd-title").value.trim(), note: $("snd-note").value, deadline: $("snd-deadline").value,
      rows: s.ids, approvers: s.approvers, signers: s.signers, boxes: boxes,
    };
    withButton(btn, function () { return call("wf.send", p); }).then(function (r) {
      if (!r) return;
      closeDialog("dlg-send");
      toast("Đã gửi “" + (r.title || p.title) + "”. Người nhận thấy ngay trên Kestrova và được báo qua Zalo/email; ký xong file sẽ tự gửi về máy bạn.",
        "done", "Trình ký");
      if (KX.screen === "inbox") {
        KX.ib.box = "sent";
        KX.ib.sel = null;
        markTabs();
        loadList();
      }
    });
  }

  // "Gửi file đi (trình ký)" of this screen: the picked files join the signing list, and the
  // dialog opens for exactly the rows this pick added.
  function pickAndSend(btn) {
    withButton(btn, function () {
      return call("files.list").then(function (before) {
        if (!before) return null;
        var had = {};
        (before.rows || []).forEach(function (r) { had[r.id] = true; });
        return pickVia("files.pick", "Đường dẫn file cần gửi (nhiều file cách nhau bởi dấu ;)", "files.add", "paths").then(function (r) {
          if (!r || !r.view) return;
          if (r.errors && r.errors.length) showError(new KXError(r.errors[0]));
          if (typeof refreshFiles === "function") refreshFiles(r.view);
          var added = (r.view.rows || []).filter(function (row) { return !had[row.id]; }).map(function (row) { return row.id; });
          if (added.length) return openSend(added);
        });
      });
    });
  }

  // ------------------------------------------------------------ wiring

  KX.handlers.inbox = showInbox;
  KX.jobListeners.push(onJob);

  $("ib-login-go").addEventListener("click", screenLogin);
  $("ib-pass").addEventListener("keydown", function (ev) { if (ev.key === "Enter") screenLogin(); });
  $("ib-send").addEventListener("click", function () { pickAndSend(this); });
  $("ib-refresh").addEventListener("click", function () { loadList(); });
  qsa(".ib-tab").forEach(function (b) {
    b.addEventListener("click", function () {
      KX.ib.box = b.getAttribute("data-box");
      KX.ib.sel = null;
      markTabs();
      $("ib-detail").innerHTML = "";
      loadList();
    });
  });
  $("ib-list").addEventListener("click", function (ev) {
    var item = ev.target.closest(".ib-item");
    if (item) drawRequest(item.getAttribute("data-id"));
  });
  $("ib-detail").addEventListener("click", detailClick);
  $("snd-boxes").addEventListener("click", sendBoxes);
  $("snd-approvers").addEventListener("change", personTicked);
  $("snd-signers").addEventListener("change", personTicked);
  $("snd-go").addEventListener("click", function () { send(this); });
  // The signing screen's "Trình ký (gửi đi)": the ticked rows.
  if ($("sign-send")) $("sign-send").addEventListener("click", function () { openSend(); });
})();

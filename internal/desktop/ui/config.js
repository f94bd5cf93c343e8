// The settings screen: signature templates with their editor and live preview, the certificates
// with their saved PINs, the signing options, background mode and notifications, the workflow
// account; and the image gallery of the templates.
"use strict";

(function () {
  KX.cfg = { tab: "tpl", edit: null };

  var TSA_DIGICERT = "http://timestamp.digicert.com";
  var TSA_SECTIGO = "https://timestamp.sectigo.com";

  function clone(v) { return v === undefined || v === null ? v : JSON.parse(JSON.stringify(v)); }
  function has(o, k) { return o && Object.prototype.hasOwnProperty.call(o, k) && o[k] !== null && o[k] !== undefined; }
  function tplById(id) { return (KX.templates || []).filter(function (t) { return t.id === id; })[0]; }
  function setChecked(id, on) { $(id).checked = !!on; }
  function num(id) { var n = Number($(id).value); return isFinite(n) ? n : 0; }

  // ------------------------------------------------------------ screen and tabs

  function showConfig() {
    var jobs = [loadTemplates(), loadSettings()];
    if (!KX.certs || KX.certs.length === 0) jobs.push(loadCerts(false));
    selectTab(KX.cfg.tab, true);
    return Promise.all(jobs).then(function () { selectTab(KX.cfg.tab); });
  }

  // quick: only marks the tab and shows its panel (the lists are drawn once their data is in).
  function selectTab(name, quick) {
    KX.cfg.tab = name;
    qsa(".cfg-tab").forEach(function (b) { b.classList.toggle("active", b.getAttribute("data-tab") === name); });
    qsa("#scr-config .cfg-panel").forEach(function (p) { show(p, p.id === "cfg-" + name); });
    if (quick) return;
    if (name === "tpl") drawTemplates();
    else if (name === "certs") renderCerts();
    else if (name === "acct") renderAcct();
  }

  function loadSettings() {
    return rpc("settings.get").then(function (s) {
      KX.settings = s;
      fillOptions(s);
      fillBackground(s);
    }, function () { /* the fields keep what they show */ });
  }

  // ------------------------------------------------------------ templates

  // The template edited when the tab is shown: the edited copy while its template still exists,
  // else the default template, else the first.
  function drawTemplates() {
    var cur = KX.cfg.edit;
    if (cur && cur.id && tplById(cur.id)) {
      fillForm();
    } else {
      var t = tplById(KX.defaultTpl) || (KX.templates || [])[0];
      KX.cfg.edit = t ? clone(t) : null;
      fillForm();
    }
    renderTplList();
    askPreview();
  }

  function renderTplList() {
    var edit = KX.cfg.edit;
    $("tpl-list").innerHTML = (KX.templates || []).map(function (t) {
      return '<div class="tpl-item' + (edit && edit.id === t.id ? " sel" : "") + '" data-id="' + esc(t.id) + '">' +
        esc(t.name) + (t.id === KX.defaultTpl ? ' <span class="ok">(mặc định)</span>' : "") + "</div>";
    }).join("");
    updateDelete();
  }

  function updateDelete() {
    var edit = KX.cfg.edit;
    $("tpl-del").disabled = !edit || !edit.id || (KX.templates || []).length <= 1;
  }

  function editTemplate(t) {
    KX.cfg.edit = clone(t);
    fillForm();
    renderTplList();
    askPreview();
  }

  function fillForm() {
    var t = KX.cfg.edit || {};
    show("tpl-form", !!KX.cfg.edit);
    $("tpl-name").value = t.name || "";
    $("tpl-layout").value = t.layout || "text";
    setChecked("tpl-showSignedBy", t.showSignedBy);
    $("tpl-signedByLabel").value = has(t, "signedByLabel") ? t.signedByLabel : "Ký bởi:";
    setChecked("tpl-showDate", t.showDate);
    $("tpl-dateLabel").value = has(t, "dateLabel") ? t.dateLabel : "Ký ngày:";
    ["showTime", "showOrg", "showTaxCode", "border", "nameOwnLine", "bold"].forEach(function (k) { setChecked("tpl-" + k, t[k]); });
    $("tpl-nameWidth").value = t.nameWidth ? t.nameWidth : 100;
    $("tpl-title").value = t.title || "";
    $("tpl-extraText").value = t.extraText || "";
    $("tpl-color").value = /^#[0-9a-f]{6}$/i.test(t.color || "") ? t.color.toLowerCase() : "#d0021b";
    $("tpl-font").value = t.font || "times";
    var size = $("tpl-fontSize"), fs = String(t.fontSize || 0);
    if (!qsa("option", size).some(function (o) { return o.value === fs; })) {
      size.insertAdjacentHTML("beforeend", '<option value="' + esc(fs) + '">' + esc(fs) + "</option>");
    }
    size.value = fs;
    $("tpl-align").value = t.align || "left";
    // 0 counts as unset: the renderer then uses its own default strength.
    $("tpl-opacity").value = t.imageOpacity ? Math.round(t.imageOpacity * 100) : 35;
    $("tpl-width").value = t.width || 190;
    $("tpl-height").value = t.height || 60;
    $("tpl-imgstate").textContent = t.imageFile ? "Đã chọn ảnh" : "(chưa chọn)";
    formChanged();
  }

  // The form into the edited copy.
  function readForm() {
    var e = KX.cfg.edit;
    if (!e) return null;
    e.name = $("tpl-name").value.trim();
    e.layout = $("tpl-layout").value;
    e.showSignedBy = $("tpl-showSignedBy").checked;
    e.signedByLabel = $("tpl-signedByLabel").value;
    e.showDate = $("tpl-showDate").checked;
    e.dateLabel = $("tpl-dateLabel").value;
    ["showTime", "showOrg", "showTaxCode", "border", "nameOwnLine", "bold"].forEach(function (k) { e[k] = $("tpl-" + k).checked; });
    var nw = num("tpl-nameWidth");
    e.nameWidth = nw >= 100 ? 0 : nw;
    e.title = $("tpl-title").value;
    e.extraText = $("tpl-extraText").value;
    e.color = $("tpl-color").value;
    e.font = $("tpl-font").value;
    e.fontSize = num("tpl-fontSize");
    e.align = $("tpl-align").value;
    e.imageOpacity = num("tpl-opacity") / 100;
    e.width = num("tpl-width") || 190;
    e.height = num("tpl-height") || 60;
    return e;
  }

  // The image row is dimmed for a text-only layout; the opacity only matters for a background seal.
  function formChanged() {
    var layout = $("tpl-layout").value;
    $("tpl-imgrow").classList.toggle("dim", layout === "text");
    show("tpl-opacity-row", layout === "image-bg");
    $("tpl-opacity-val").textContent = $("tpl-opacity").value;
    $("tpl-nameWidth-val").textContent = $("tpl-nameWidth").value;
  }

  var previewSeq = 0;
  var askPreview = debounce(function () {
    var e = readForm(), img = $("tpl-prev");
    if (!e) { img.removeAttribute("src"); return; }
    var seq = ++previewSeq;
    rpc("templates.preview", { template: e, cert: KX.certSel || "" }).then(function (r) {
      if (seq !== previewSeq) return;
      if (r && r.image) img.src = r.image;
      else img.removeAttribute("src");
    }, function () {
      if (seq === previewSeq) img.removeAttribute("src");
    });
  }, 200);

  function newTemplate() {
    var base = tplById(KX.defaultTpl) || (KX.templates || [])[0] || {};
    var t = clone(base);
    t.id = "";
    t.name = "Mẫu mới " + ((KX.templates || []).length + 1);
    editTemplate(t);
    var name = $("tpl-name");
    name.focus();
    name.select();
  }

  function saveTemplate(setDefault, btn) {
    var e = readForm();
    if (!e) return;
    withButton(btn, function () { return call("templates.save", { template: e, setDefault: setDefault }); }).then(function (r) {
      if (!r) return;
      KX.templates = r.templates || [];
      KX.defaultTpl = r["default"] || "";
      var saved = tplById(r.saved);
      if (saved) KX.cfg.edit = clone(saved);
      fillForm();
      renderTplList();
      refillTemplateLists();
      askPreview();
      toast(setDefault ? "Đã lưu và đặt làm mẫu mặc định" : "Đã lưu mẫu ký", "done");
    });
  }

  function deleteTemplate() {
    var e = KX.cfg.edit;
    if (!e || !e.id) return;
    confirmBox("Xóa mẫu ký", "Xóa mẫu <b>" + esc(e.name) + "</b>?").then(function (yes) {
      if (!yes) return null;
      return call("templates.delete", { id: e.id }).then(function (r) {
        if (!r) return;
        KX.templates = r.templates || [];
        KX.defaultTpl = r["default"] || "";
        KX.cfg.edit = null;
        refillTemplateLists();
        drawTemplates();
      });
    });
  }

  // Every template list of the pages, the signing list's rows too.
  function refillTemplateLists() {
    fillTemplateSelects();
    if (typeof refreshFiles === "function") refreshFiles();
  }

  // A chosen image: a text-only layout takes the image to the left of the text.
  function tplSetImage(file) {
    var e = KX.cfg.edit;
    if (!e || !file) return;
    e.imageFile = file;
    if ($("tpl-layout").value === "text") $("tpl-layout").value = "image-left";
    $("tpl-imgstate").textContent = "Đã chọn ảnh (nhớ bấm Lưu mẫu)";
    formChanged();
    askPreview();
  }

  function dropImage(stateText) {
    var e = KX.cfg.edit;
    e.imageFile = "";
    $("tpl-layout").value = "text";
    $("tpl-imgstate").textContent = stateText;
    formChanged();
    askPreview();
  }

  function pickImage() {
    return pickVia("templates.pickImage", "Đường dẫn ảnh chữ ký/con dấu (PNG, JPG)", "templates.importImage", "path");
  }

  function strength() { return Number($("gal-strength").value) || 50; }

  function removeBackground() {
    var e = KX.cfg.edit;
    if (!e) return;
    if (!e.imageFile) { toast("Hãy chọn ảnh trước (Kho ảnh hoặc Chọn ảnh)", "warn"); return; }
    call("templates.removeBg", { file: e.imageFile, strength: strength() }).then(function (r) {
      if (!r) return;
      tplSetImage(r.file);
      toast("Đã xóa nền ảnh (ảnh gốc vẫn giữ trong Kho ảnh)", "done");
    });
  }

  // ------------------------------------------------------------ gallery

  function openGallery() {
    if (!KX.cfg.edit) return;
    loadGallery().then(function (ok) { if (ok) openDialog("dlg-gallery"); });
  }

  function loadGallery() {
    return call("templates.gallery").then(function (r) {
      if (!r) return false;
      var using = (KX.cfg.edit && KX.cfg.edit.imageFile) || "";
      $("gal-builtin").innerHTML = (r.builtin || []).map(function (b) {
        return '<div class="gal-item' + (using === "tx-" + b.id + ".png" ? " sel" : "") + '" data-builtin="' + esc(b.id) +
          '" title="' + esc(b.name) + '"><img src="' + esc(b.thumb) + '" alt=""><span>' + esc(b.name) + "</span></div>";
      }).join("");
      var mine = r.mine || [];
      $("gal-mine").innerHTML = mine.length === 0
        ? '<div class="muted gal-empty">Chưa có ảnh nào. Bấm “Thêm ảnh từ máy...” hoặc kéo thả ảnh vào khung xem trước.</div>'
        : mine.map(function (m) {
          var used = m.used && m.used.length ? m.used : null;
          return '<div class="gal-item' + (using === m.file ? " sel" : "") + '" data-file="' + esc(m.file) + '" title="' +
            esc(used ? "Đang dùng trong mẫu: " + used.join(", ") : m.name) + '"><img src="' + esc(m.thumb) + '" alt="">' +
            '<span class="' + (used ? "ok" : "muted") + '">' + (used ? "Đang dùng" : "Chưa dùng") + "</span>" +
            '<span class="gal-acts"><button data-act="bg">Xóa nền</button><button data-act="del" class="danger">Xóa</button></span></div>';
        }).join("");
      return true;
    });
  }

  function galleryClick(ev) {
    var item = ev.target.closest(".gal-item");
    if (!item) return;
    var act = ev.target.closest("button[data-act]");
    var builtin = item.getAttribute("data-builtin"), file = item.getAttribute("data-file");
    if (builtin !== null) {
      call("templates.useBuiltin", { id: builtin }).then(function (r) {
        if (!r) return;
        tplSetImage(r.file);
        closeDialog("dlg-gallery");
      });
    } else if (act && act.getAttribute("data-act") === "del") {
      confirmBox("Xóa ảnh", "Xóa ảnh này khỏi kho ảnh?").then(function (yes) {
        if (!yes) return null;
        return call("templates.deleteImage", { file: file }).then(function (r) {
          if (r === null) return;
          // Only the copy changes: the saved template keeps its image until it is saved again.
          if (KX.cfg.edit && KX.cfg.edit.imageFile === file) dropImage("(chưa chọn) - nhớ bấm Lưu mẫu");
          return loadGallery();
        });
      });
    } else if (act && act.getAttribute("data-act") === "bg") {
      call("templates.removeBg", { file: file, strength: strength() }).then(function (r) {
        if (!r) return;
        tplSetImage(r.file);
        toast("Đã tạo ảnh xóa nền và chọn cho mẫu này", "done");
        return loadGallery();
      });
    } else {
      tplSetImage(file);
      closeDialog("dlg-gallery");
    }
  }

  // ------------------------------------------------------------ certificates

  function renderCerts() {
    var certs = KX.certs || [];
    if (certs.length === 0) {
      $("cert-cards").innerHTML = '<div class="muted cert-empty">Chưa thấy chữ ký số nào. Cắm USB Token rồi bấm Đọc lại chữ ký số.</div>';
      return;
    }
    $("cert-cards").innerHTML = certs.map(function (c) {
      var kind = c.status === "expired" ? "expired" : c.status === "expiring" ? "expiring" : "ok";
      var lines = [];
      if (c.org) lines.push(esc(c.org));
      if (c.taxCode) lines.push("MST: " + esc(c.taxCode));
      if (c.personalId) lines.push(esc(c.personalId));
      if (c.issuer) lines.push("Nhà cung cấp: " + esc(c.issuer));
      lines.push("Hiệu lực: " + esc(c.notBefore) + " - " + esc(c.notAfter) + " <b>" + esc(c.statusText) + "</b>");
      lines.push("Serial: " + esc(c.serial));
      if (c.provider) lines.push("Driver: " + esc(c.provider));
      var remote = "";
      if (c.remoteAllowed) {
        remote = '<div class="cc-remote ' + (c.pinSaved ? "ok" : "warn") + '">Quản trị đã cho phép <b>ký từ xa</b> bằng chứng thư này' +
          (c.pinSaved ? ": máy sẽ tự ký khi tài liệu được đồng ý, không cần nhập PIN."
                      : ". Hãy bấm “Lưu mã PIN...” để máy tự ký mà không cần người nhập PIN.") + "</div>";
      }
      var acts = c.pinSaved
        ? '<span class="ok">✓ Đã lưu mã PIN</span> <button data-act="forget">Xóa mã PIN đã lưu</button>'
        : '<button data-act="pin">Lưu mã PIN...</button>';
      if (!c.remoteAllowed) {
        acts += '<label class="check"><input type="checkbox" data-act="auto"' + (c.autoSign ? " checked" : "") +
          "> Tự động ký tài liệu tôi đã đồng ý trên điện thoại (khi chạy nền)</label>";
      }
      acts += '<button data-act="view">Xem chứng thư</button>';
      return '<div class="cert-card cc-' + kind + '" data-thumb="' + esc(c.thumb) + '"><div class="cc-name">' + esc(c.name) +
        '</div><div class="cc-info">' + lines.join("<br>") + "</div>" + remote + '<div class="cc-acts">' + acts + "</div></div>";
    }).join("");
  }

  function reloadCards() { return loadCerts(false).then(renderCerts); }

  function certClick(ev) {
    var el = ev.target.closest("[data-act]"), card = ev.target.closest(".cert-card");
    if (!el || !card) return;
    var thumb = card.getAttribute("data-thumb"), act = el.getAttribute("data-act");
    var cert = (KX.certs || []).filter(function (c) { return c.thumb === thumb; })[0];
    if (!cert) return;
    if (act === "pin") openPinDialog(cert);
    else if (act === "forget") call("certs.forgetPin", { thumb: thumb }).then(reloadCards);
    else if (act === "view") call("certs.view", { thumb: thumb });
    else if (act === "auto" && ev.type === "change") {
      var on = el.checked;
      el.disabled = true;
      call("certs.autoSign", { thumb: thumb, on: on }).then(function (r) {
        if (r === null) el.checked = !on;
        return reloadCards();
      });
    }
  }

  // ------------------------------------------------------------ options

  function tsaOptions(policyTsa) {
    return [
      ["", "Theo nhà cung cấp Kestrova" + (policyTsa ? " (" + policyTsa + ")" : " (chưa cấu hình)")],
      [TSA_DIGICERT, "DigiCert (quốc tế, miễn phí)"],
      [TSA_SECTIGO, "Sectigo (quốc tế, miễn phí)"],
      ["custom", "Nhập địa chỉ khác..."],
    ].map(function (o) { return '<option value="' + esc(o[0]) + '">' + esc(o[1]) + "</option>"; }).join("");
  }

  function boxesText(s) {
    var n = s && Array.isArray(s.defaultBoxes) ? s.defaultBoxes.length : 0;
    return n > 0 ? "Đang dùng vị trí đã lưu (" + n + " ô)." : "Mặc định: góc dưới bên phải trang cuối.";
  }

  function fillOptions(s) {
    if (!s) return;
    $("opt-out").value = s.outputDir || "";
    $("opt-suffix").value = s.nameSuffix || "";
    $("opt-reason").value = s.reason || "";
    $("opt-location").value = s.location || "";
    setChecked("opt-tsa", s.useTsa);
    var sel = $("opt-tsa-sel"), url = s.tsaUrl || "";
    sel.innerHTML = tsaOptions(s.policyTsa);
    var preset = url === "" || url === TSA_DIGICERT || url === TSA_SECTIGO;
    sel.value = preset ? url : "custom";
    $("opt-tsa-url").value = preset ? "" : url;
    show("opt-tsa-url", !preset);
    setChecked("opt-convert", s.autoConvert);
    setChecked("opt-compress", s.compress);
    $("opt-quality").innerHTML = qualityOptions(s.compressQuality);
    $("opt-boxes").textContent = boxesText(s);
  }

  function saveOptions(btn) {
    var tsa = $("opt-tsa-sel").value;
    var p = {
      nameSuffix: $("opt-suffix").value,
      reason: $("opt-reason").value,
      location: $("opt-location").value,
      useTsa: $("opt-tsa").checked,
      tsaUrl: tsa === "custom" ? $("opt-tsa-url").value.trim() : tsa,
      autoConvert: $("opt-convert").checked,
      compress: $("opt-compress").checked,
      compressQuality: Number($("opt-quality").value),
    };
    withButton(btn, function () { return call("settings.save", p); }).then(function (s) {
      if (!s) return;
      KX.settings = s;
      fillOptions(s);
      toast("Đã lưu tùy chọn ký", "done");
    });
  }

  function pickOutput() {
    pickVia("folder.pick", "Đường dẫn thư mục lưu file đã ký", "folder.setOutput", "path").then(function (r) {
      // A system dialog answers with the folder only; a typed path has been set already.
      if (r && r.path !== undefined && r.outputDir === undefined) return call("folder.setOutput", { path: r.path });
      return r;
    }).then(function (s) {
      if (!s) return;
      KX.settings = s;
      $("opt-out").value = s.outputDir || "";
      if (typeof applySignSettings === "function") applySignSettings(s);
    });
  }

  function resetBoxes(btn) {
    withButton(btn, function () { return call("settings.save", { resetBoxes: true }); }).then(function (s) {
      if (!s) return;
      KX.settings = s;
      $("opt-boxes").textContent = "Mặc định: góc dưới bên phải trang cuối.";
      toast("Đã đặt lại vị trí ký mặc định", "done");
    });
  }

  // ------------------------------------------------------------ background and notifications

  function fillBackground(s) {
    if (!s) return;
    setChecked("bg-background", s.background);
    setChecked("bg-autostart", s.autostart);
    setChecked("bg-expiry", s.expiryReminder);
    setChecked("bg-share", s.shareCerts);
    $("bg-phone").value = s.contactPhone || "";
    $("bg-perday").value = s.autoSignPerDay || 50;
  }

  function saveBackground(btn) {
    var p = {
      background: $("bg-background").checked,
      autostart: $("bg-autostart").checked,
      expiryReminder: $("bg-expiry").checked,
      shareCerts: $("bg-share").checked,
      contactPhone: $("bg-phone").value.trim(),
      autoSignPerDay: num("bg-perday") || 50,
    };
    withButton(btn, function () { return call("settings.save", p); }).then(function (s) {
      if (!s) return;
      KX.settings = s;
      fillBackground(s);
      toast("Đã lưu", "done");
      loadState();
    });
  }

  // ------------------------------------------------------------ account

  function renderAcct() {
    var st = KX.state || {}, u = st.user;
    show("acct-login", !u);
    show("acct-user-box", !!u);
    if (u) {
      $("acct-who").innerHTML = "Đang đăng nhập: <b>" + esc(u.name) + "</b> · " + esc(u.tenantName) +
        (u.role === "admin" ? ' <span class="muted">(quản trị đơn vị)</span>' : "");
      show("acct-admin", u.role === "admin");
    }
    var rows = [
      ["Phiên bản", "Kestrova " + (st.version || "") + " (" + (st.buildDate || "") + ")"],
      ["Mã máy", st.deviceId || ""],
      ["Kết nối", st.online ? "Đã kết nối máy chủ Kestrova" : "Chưa kết nối (các chức năng ký vẫn dùng bình thường)"],
    ];
    $("acct-info").innerHTML = rows.map(function (r) { return "<tr><th>" + esc(r[0]) + "</th><td>" + esc(r[1]) + "</td></tr>"; }).join("");
  }

  function acctLogin(btn) {
    withButton(btn, function () { return doLogin($("acct-user").value.trim(), $("acct-pass").value); }).then(function () {
      $("acct-pass").value = "";
      renderAcct();
    });
  }

  function acctLogout(btn) {
    withButton(btn, function () { sessionChanging(); return call("wf.logout"); }).then(function (st) {
      if (st) { KX.state = st; applyState(); }
      renderAcct();
    });
  }

  function changePassword(btn) {
    var p = { old: $("acct-old").value, "new": $("acct-new").value };
    withButton(btn, function () { return call("wf.changePassword", p); }).then(function (r) {
      if (r === null) return;
      $("acct-old").value = "";
      $("acct-new").value = "";
      toast("Đã đổi mật khẩu", "done");
    });
  }

  // ------------------------------------------------------------ wiring

  function on(id, ev, fn) { $(id).addEventListener(ev, fn); }
  function click(id, fn) { on(id, "click", function () { fn(this); }); }

  KX.handlers.config = showConfig;
  // A PIN saved through the dialog shows on the cards at once.
  KX.certListeners.push(function () { if (KX.screen === "config") renderCerts(); });

  qsa(".cfg-tab").forEach(function (b) {
    b.addEventListener("click", function () { selectTab(b.getAttribute("data-tab")); });
  });

  on("tpl-list", "click", function (ev) {
    var item = ev.target.closest(".tpl-item");
    var t = item && tplById(item.getAttribute("data-id"));
    if (t) editTemplate(t);
  });
  on("tpl-form", "input", function () { formChanged(); askPreview(); });
  on("tpl-form", "change", function () { formChanged(); askPreview(); });
  click("tpl-new", newTemplate);
  click("tpl-save", function (b) { saveTemplate(false, b); });
  click("tpl-default", function (b) { saveTemplate(true, b); });
  click("tpl-del", deleteTemplate);
  click("tpl-gallery", openGallery);
  click("tpl-pick", function () { pickImage().then(function (r) { if (r) tplSetImage(r.file); }); });
  click("tpl-removebg", removeBackground);
  click("tpl-noimg", function () {
    if (!KX.cfg.edit) return;
    if (!KX.cfg.edit.imageFile) { toast("Mẫu này chưa có ảnh", "warn"); return; }
    dropImage("(chưa chọn) - nhớ bấm Lưu mẫu");
  });
  setupDrop($("tpl-frame"), function (files) {
    if (!KX.cfg.edit) return;
    uploadFile(files[0], "template").then(function (r) { if (r) tplSetImage(r.file); }, showError);
  });

  on("dlg-gallery", "click", galleryClick);
  click("gal-add", function () { pickImage().then(function () { return loadGallery(); }); });

  click("cert-reload", function () { loadCerts(true).then(renderCerts); });
  on("cert-cards", "click", certClick);
  on("cert-cards", "change", certClick);

  on("opt-tsa-sel", "change", function () { show("opt-tsa-url", $("opt-tsa-sel").value === "custom"); });
  click("opt-out-pick", pickOutput);
  click("opt-save", saveOptions);
  click("opt-reset", resetBoxes);
  click("bg-save", saveBackground);

  click("acct-login-go", acctLogin);
  on("acct-pass", "keydown", function (ev) { if (ev.key === "Enter") acctLogin($("acct-login-go")); });
  click("acct-logout", acctLogout);
  click("acct-admin", function () { call("wf.openOrgAdmin"); });
  click("acct-chpw", changePassword);
  click("acct-logs", function () { call("app.openLogs"); });
})();

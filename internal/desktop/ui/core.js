// The pages' one global object: the token from the URL fragment, and the one function through
// which every call reaches the program.
(function () {
  "use strict";

  var token = "";
  var m = /(?:^#|&)t=([^&]*)/.exec(window.location.hash);
  if (m) token = decodeURIComponent(m[1]);
  // The token stays in memory only; the address bar no longer shows it.
  if (window.history && window.history.replaceState) {
    window.history.replaceState(null, "", window.location.pathname + window.location.search);
  }

  function KXError(e) {
    this.code = (e && e.code) || "KX-999";
    this.message = (e && e.message) || "Có lỗi không xác định.";
    this.fix = (e && e.fix) || [];
    this.detail = (e && e.detail) || "";
  }

  function call(name, params) {
    return fetch("/api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-KX-Token": token },
      body: JSON.stringify(params || {})
    }).then(function (res) {
      if (res.status === 403) throw new KXError({ message: "Phiên làm việc không hợp lệ." });
      return res.json();
    }).then(function (env) {
      if (!env.ok) throw new KXError(env.error);
      return env.data;
    });
  }

  function text(id, value) {
    document.getElementById(id).textContent = value == null ? "" : String(value);
  }

  window.KX = { call: call, KXError: KXError };

  call("app.state").then(function (st) {
    text("product", st.product);
    text("version", st.version + " (" + st.buildDate + ")");
    text("device", st.deviceId);
    text("hotline", st.hotline);
    text("status", "Sẵn sàng.");
    document.getElementById("facts").hidden = false;
  }).catch(function (e) {
    var s = document.getElementById("status");
    s.className = "error";
    s.textContent = e.message;
  });
})();

// PDF drawing on PDF.js: the scrolling viewer and the two lower functions the positioning dialog
// uses. Documents are read by byte ranges only (no stream, no automatic fetch), so a preview of a
// very large file never reads it whole, and the viewer keeps canvases only for the pages near the
// visible part, so a long document cannot exhaust the page's memory.
"use strict";

if (window.pdfjsLib) pdfjsLib.GlobalWorkerOptions.workerSrc = "/pdfjs/build/pdf.worker.min.js";
// One worker for every document, started with the page: starting one per document costs a second
// or more before the first page shows.
var kxPdfWorker = window.pdfjsLib ? new pdfjsLib.PDFWorker() : null;

// PDF.js asks for byte ranges of the file here. Given only the address, it would first request
// the whole file and break that request off once it saw that ranges are served; by then the
// program has pushed megabytes into the socket. With a range source it reads only what it asks.
class PdfRangeSource extends pdfjsLib.PDFDataRangeTransport {
  constructor(url, length, onError) {
    super(length, null);
    this.url = url;
    this.onError = onError;
    this.stop = new AbortController();
  }

  requestDataRange(begin, end) {
    var self = this;
    fetch(this.url, { signal: this.stop.signal,
                      headers: { "X-KX-Token": KX.token || "", Range: "bytes=" + begin + "-" + (end - 1) } })
      .then(function (res) {
        if (res.status !== 206) throw new Error("Unexpected server response (" + res.status + ")");
        return res.arrayBuffer();
      })
      .then(function (buf) {
        // A range that arrives after its document was closed, or after PDF.js gave up waiting for
        // it, has no reader left to take it (PDF.js then throws); nobody needs those bytes.
        if (self.stop.signal.aborted) return;
        try { self.onDataRange(begin, new Uint8Array(buf)); } catch (e) { /* no reader left */ }
      }, function (err) {
        if (!self.stop.signal.aborted) self.onError(err);
      });
  }

  // PDF.js calls this when the document is destroyed.
  abort() { this.stop.abort(); }
}

// The loading task of a preview address; its promise gives the document, destroy() releases it.
// The file's length comes first, from a request without a body.
function openPdfTask(url) {
  var inner = null, destroyed = false, fail = null;
  var headers = { "X-KX-Token": KX.token || "" };
  var promise = new Promise(function (resolve, reject) {
    fail = reject;
    fetch(url, { method: "HEAD", headers: headers }).then(function (res) {
      if (!res.ok) throw new Error("Unexpected server response (" + res.status + ")");
      if (destroyed) throw new Error("Worker was destroyed");
      var length = Number(res.headers.get("Content-Length")) || 0;
      // A range that cannot be read ends the document: what waits for it fails instead of hanging.
      var source = new PdfRangeSource(url, length, function (err) {
        reject(err);
        if (inner) inner.destroy();
      });
      inner = pdfjsLib.getDocument({
        worker: kxPdfWorker,
        range: source,
        length: length,
        cMapUrl: "/pdfjs/cmaps/",
        cMapPacked: true,
        standardFontDataUrl: "/pdfjs/standard_fonts/",
        isEvalSupported: false,
        disableAutoFetch: true,
        disableStream: true,
      });
      return inner.promise;
    }).then(resolve, reject);
  });
  return {
    promise: promise,
    destroy: function () {
      destroyed = true;
      if (fail) fail(new Error("Worker was destroyed"));
      return inner ? inner.destroy() : Promise.resolve();
    },
  };
}

function openPdf(url) { return openPdfTask(url).promise; }

// The render task of one page into canvas at scale, sharp on high-density screens.
function drawPage(page, canvas, scale) {
  var r = window.devicePixelRatio || 1;
  var vp = page.getViewport({ scale: scale });
  canvas.width = Math.floor(vp.width * r);
  canvas.height = Math.floor(vp.height * r);
  canvas.style.width = Math.floor(vp.width) + "px";
  canvas.style.height = Math.floor(vp.height) + "px";
  return page.render({
    canvasContext: canvas.getContext("2d"),
    viewport: vp,
    transform: r !== 1 ? [r, 0, 0, r, 0, 0] : null,
    // Existing signatures show through their appearances.
    annotationMode: pdfjsLib.AnnotationMode.ENABLE,
  });
}

function renderPage(page, canvas, scale) { return drawPage(page, canvas, scale).promise; }

var PDFVIEW_NEAR = 600;  // pixels above and below the visible part that are drawn

function clampNum(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

class PdfViewer {
  // The viewer of an element, made on first use: the view dialog serves the signing and the
  // workflow screens, and a second viewer on the same element would go on drawing its own
  // document into nodes the other one has replaced.
  static of(el) {
    el = typeof el === "string" ? $(el) : el;
    if (!el.kxViewer) el.kxViewer = new PdfViewer(el);
    return el.kxViewer;
  }

  constructor(el) {
    this.el = typeof el === "string" ? $(el) : el;
    this.doc = null;
    this.task = null;
    this.scale = 1;
    this.fit = true;
    this.seq = 0;
    this.slots = [];
    this.onScroll = debounceFrame(this.update.bind(this));
    this.el.addEventListener("scroll", this.onScroll);
    this.message("Chưa chọn file");
  }

  message(text) {
    this.slots = [];
    this.el.textContent = "";
    var d = document.createElement("div");
    d.className = "pv-msg";
    d.textContent = text;
    this.el.appendChild(d);
  }

  release() {
    this.dropAll();
    if (this.task) this.task.destroy();
    this.task = null;
    this.doc = null;
  }

  load(url) {
    var n = ++this.seq, self = this;
    this.release();
    this.message("Đang mở tài liệu...");
    var task = openPdfTask(url);
    this.task = task;
    return task.promise.then(function (doc) {
      if (n !== self.seq) { task.destroy(); return; }
      self.doc = doc;
      return self.layout(n);
    }, function (err) {
      if (n !== self.seq) return;
      self.task = null;
      self.message("Không mở được tài liệu: " + ((err && err.message) || String(err)));
    });
  }

  clear() {
    this.seq++;
    this.release();
    this.message("Chưa chọn file");
  }

  layout(n) {
    var self = this, doc = this.doc;
    n = n || ++this.seq;
    return doc.getPage(1).then(function (p1) {
      if (n !== self.seq) return;
      var base = p1.getViewport({ scale: 1 });
      if (self.fit) self.scale = clampNum((self.el.clientWidth - 40) / base.width, 0.3, 3);
      var w = Math.floor(base.width * self.scale), h = Math.floor(base.height * self.scale);
      self.dropAll();
      self.el.textContent = "";
      self.el.appendChild(self.zoomBar());
      var pages = document.createElement("div");
      pages.className = "pv-pages";
      self.slots = [];
      for (var i = 1; i <= doc.numPages; i++) {
        var ph = document.createElement("div");
        ph.className = "pv-page";
        ph.style.width = w + "px";
        ph.style.height = h + "px";
        pages.appendChild(ph);
        self.slots.push({ el: ph, num: i, w: w, h: h, state: "empty", task: null, page: null });
      }
      self.el.appendChild(pages);
      self.el.scrollTop = 0;
      self.update();
    });
  }

  zoomBar() {
    var self = this, bar = document.createElement("div");
    bar.className = "pv-zoom";
    [["−", "Thu nhỏ", function () { self.zoom(1 / 1.2); }],
     ["Vừa khung", "Vừa khung", function () { self.fit = true; self.relayout(); }],
     ["+", "Phóng to", function () { self.zoom(1.2); }]].forEach(function (b) {
      var btn = document.createElement("button");
      btn.textContent = b[0];
      btn.title = b[1];
      btn.addEventListener("click", b[2]);
      bar.appendChild(btn);
    });
    return bar;
  }

  zoom(f) {
    this.fit = false;
    this.scale = clampNum(this.scale * f, 0.3, 4);
    this.relayout();
  }

  relayout() { if (this.doc) this.layout(); }

  // Draws the pages that came near the visible part and gives back the canvases of those that
  // went far from it (a few screens either way), so only a bounded number stays alive.
  update() {
    if (!this.doc || this.slots.length === 0) return;
    var top = this.el.scrollTop, view = this.el.clientHeight;
    var keep = Math.max(3 * view, 2000);
    var first = this.firstBelow(top - keep);
    for (var i = 0; i < this.slots.length; i++) {
      var s = this.slots[i];
      var y = s.el.offsetTop, bottom = y + s.el.offsetHeight;
      if (i < first || y > top + view + keep) {
        if (s.state !== "empty") this.drop(s);
        if (y > top + view + keep) {
          // Everything further down is far too; drop what is still alive there.
          for (var j = i + 1; j < this.slots.length; j++) if (this.slots[j].state !== "empty") this.drop(this.slots[j]);
          break;
        }
        continue;
      }
      if (bottom >= top - PDFVIEW_NEAR && y <= top + view + PDFVIEW_NEAR && s.state === "empty") this.draw(s);
    }
  }

  // Index of the first slot whose bottom lies below y (slots are in page order, top to bottom).
  firstBelow(y) {
    var lo = 0, hi = this.slots.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1, el = this.slots[mid].el;
      if (el.offsetTop + el.offsetHeight < y) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  draw(s) {
    var self = this, n = this.seq;
    s.state = "drawing";
    this.doc.getPage(s.num).then(function (page) {
      if (n !== self.seq || s.state !== "drawing") return;
      s.page = page;
      var canvas = document.createElement("canvas");
      s.task = drawPage(page, canvas, self.scale);
      return s.task.promise.then(function () {
        s.task = null;
        if (n !== self.seq || s.state !== "drawing") return;
        s.state = "drawn";
        // Its own size from now on, also for the placeholder when it is given back.
        s.w = Math.floor(parseFloat(canvas.style.width));
        s.h = Math.floor(parseFloat(canvas.style.height));
        s.el.style.width = canvas.style.width;
        s.el.style.height = canvas.style.height;
        s.el.appendChild(canvas);
      });
    }).catch(function () {
      // A page that cannot be drawn stays blank.
      if (n === self.seq && s.state === "drawing") s.state = "failed";
    });
  }

  drop(s) {
    if (s.task) { s.task.cancel(); s.task = null; }
    s.el.textContent = "";
    s.el.style.width = s.w + "px";
    s.el.style.height = s.h + "px";
    if (s.page) { s.page.cleanup(); s.page = null; }
    s.state = "empty";
  }

  dropAll() { this.slots.forEach(this.drop.bind(this)); }
}

// At most one call per animation frame, the last one of a burst.
function debounceFrame(fn) {
  var queued = false;
  return function () {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () { queued = false; fn(); });
  };
}

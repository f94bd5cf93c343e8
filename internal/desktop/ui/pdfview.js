// PDF drawing on PDF.js: the scrolling viewer and the two lower functions the positioning dialog
// uses. Documents are read by byte ranges only (no stream, no automatic fetch), so a preview of a
// very large file never reads it whole, and the viewer keeps canvases only for the pages near the
// visible part, so a long document cannot exhaust the page's memory.
import { KX, $ } from "./core.js";

// The library's own global, from its classic script before the modules.
const pdfjsLib = window.pdfjsLib;

if (pdfjsLib) pdfjsLib.GlobalWorkerOptions.workerSrc = "/pdfjs/build/pdf.worker.min.js";
// One worker for every document, started with the page: starting one per document costs a second
// or more before the first page shows.
const kxPdfWorker = pdfjsLib ? new pdfjsLib.PDFWorker() : null;

// PDF.js asks for byte ranges of the file here. Given only the address, it would first request
// the whole file and break that request off once it saw that ranges are served; by then the
// program has pushed megabytes into the socket. With a range source it reads only what it asks.
// (Without the library the class still forms, so the screens that import this module still start.)
class PdfRangeSource extends (pdfjsLib ? pdfjsLib.PDFDataRangeTransport : Object) {
  constructor(url, length, onError) {
    super(length, null);
    this.url = url;
    this.onError = onError;
    this.stop = new AbortController();
  }

  async requestDataRange(begin, end) {
    let buf;
    try {
      const res = await fetch(this.url, { signal: this.stop.signal,
                                          headers: { "X-KX-Token": KX.token || "", Range: "bytes=" + begin + "-" + (end - 1) } });
      if (res.status !== 206) throw new Error("Unexpected server response (" + res.status + ")");
      buf = await res.arrayBuffer();
    } catch (err) {
      if (!this.stop.signal.aborted) this.onError(err);
      return;
    }
    // A range that arrives after its document was closed, or after PDF.js gave up waiting for
    // it, has no reader left to take it (PDF.js then throws); nobody needs those bytes.
    if (this.stop.signal.aborted) return;
    try { this.onDataRange(begin, new Uint8Array(buf)); } catch { /* no reader left */ }
  }

  // PDF.js calls this when the document is destroyed.
  abort() { this.stop.abort(); }
}

// The loading task of a preview address; its promise gives the document, destroy() releases it.
// The file's length comes first, from a request without a body.
function openPdfTask(url) {
  let inner = null, destroyed = false, fail = null;
  const headers = { "X-KX-Token": KX.token || "" };
  const promise = new Promise((resolve, reject) => {
    fail = reject;
    fetch(url, { method: "HEAD", headers }).then((res) => {
      if (!res.ok) throw new Error("Unexpected server response (" + res.status + ")");
      if (destroyed) throw new Error("Worker was destroyed");
      const length = Number(res.headers.get("Content-Length")) || 0;
      // A range that cannot be read ends the document: what waits for it fails instead of hanging.
      const source = new PdfRangeSource(url, length, (err) => {
        reject(err);
        if (inner) inner.destroy();
      });
      inner = pdfjsLib.getDocument({
        worker: kxPdfWorker,
        range: source,
        length,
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
    promise,
    destroy() {
      destroyed = true;
      if (fail) fail(new Error("Worker was destroyed"));
      return inner ? inner.destroy() : Promise.resolve();
    },
  };
}

export const openPdf = (url) => openPdfTask(url).promise;

// The render task of one page into canvas at scale, sharp on high-density screens.
function drawPage(page, canvas, scale) {
  const r = window.devicePixelRatio || 1;
  const vp = page.getViewport({ scale });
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

export const renderPage = (page, canvas, scale) => drawPage(page, canvas, scale).promise;

const PDFVIEW_NEAR = 600;  // pixels above and below the visible part that are drawn

const clampNum = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export class PdfViewer {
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
    this.onScroll = debounceFrame(() => this.update());
    this.el.addEventListener("scroll", this.onScroll);
    this.message("Chưa chọn file");
  }

  message(text) {
    this.slots = [];
    this.el.textContent = "";
    const d = document.createElement("div");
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

  async load(url) {
    const n = ++this.seq;
    this.release();
    this.message("Đang mở tài liệu...");
    const task = openPdfTask(url);
    this.task = task;
    let doc;
    try {
      doc = await task.promise;
    } catch (err) {
      if (n !== this.seq) return;
      this.task = null;
      this.message("Không mở được tài liệu: " + ((err && err.message) || String(err)));
      return;
    }
    if (n !== this.seq) { task.destroy(); return; }
    this.doc = doc;
    return this.layout(n);
  }

  clear() {
    this.seq++;
    this.release();
    this.message("Chưa chọn file");
  }

  async layout(n) {
    const doc = this.doc;
    n = n || ++this.seq;
    const p1 = await doc.getPage(1);
    if (n !== this.seq) return;
    const base = p1.getViewport({ scale: 1 });
    if (this.fit) this.scale = clampNum((this.el.clientWidth - 40) / base.width, 0.3, 3);
    const w = Math.floor(base.width * this.scale), h = Math.floor(base.height * this.scale);
    this.dropAll();
    this.el.textContent = "";
    this.el.appendChild(this.zoomBar());
    const pages = document.createElement("div");
    pages.className = "pv-pages";
    this.slots = [];
    for (let i = 1; i <= doc.numPages; i++) {
      const ph = document.createElement("div");
      ph.className = "pv-page";
      ph.style.width = w + "px";
      ph.style.height = h + "px";
      pages.appendChild(ph);
      this.slots.push({ el: ph, num: i, w, h, state: "empty", task: null, page: null });
    }
    this.el.appendChild(pages);
    this.el.scrollTop = 0;
    this.update();
  }

  zoomBar() {
    const bar = document.createElement("div");
    bar.className = "pv-zoom";
    for (const [text, title, fn] of [["−", "Thu nhỏ", () => this.zoom(1 / 1.2)],
                                     ["Vừa khung", "Vừa khung", () => { this.fit = true; this.relayout(); }],
                                     ["+", "Phóng to", () => this.zoom(1.2)]]) {
      const btn = document.createElement("button");
      btn.textContent = text;
      btn.title = title;
      btn.addEventListener("click", fn);
      bar.appendChild(btn);
    }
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
    const top = this.el.scrollTop, view = this.el.clientHeight;
    const keep = Math.max(3 * view, 2000);
    const first = this.firstBelow(top - keep);
    for (let i = 0; i < this.slots.length; i++) {
      const s = this.slots[i];
      const y = s.el.offsetTop, bottom = y + s.el.offsetHeight;
      if (i < first || y > top + view + keep) {
        if (s.state !== "empty") this.drop(s);
        if (y > top + view + keep) {
          // Everything further down is far too; drop what is still alive there.
          for (let j = i + 1; j < this.slots.length; j++) if (this.slots[j].state !== "empty") this.drop(this.slots[j]);
          break;
        }
        continue;
      }
      if (bottom >= top - PDFVIEW_NEAR && y <= top + view + PDFVIEW_NEAR && s.state === "empty") this.draw(s);
    }
  }

  // Index of the first slot whose bottom lies below y (slots are in page order, top to bottom).
  firstBelow(y) {
    let lo = 0, hi = this.slots.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1, el = this.slots[mid].el;
      if (el.offsetTop + el.offsetHeight < y) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  async draw(s) {
    const n = this.seq;
    s.state = "drawing";
    try {
      const page = await this.doc.getPage(s.num);
      if (n !== this.seq || s.state !== "drawing") return;
      s.page = page;
      const canvas = document.createElement("canvas");
      s.task = drawPage(page, canvas, this.scale);
      await s.task.promise;
      s.task = null;
      if (n !== this.seq || s.state !== "drawing") return;
      s.state = "drawn";
      // Its own size from now on, also for the placeholder when it is given back.
      s.w = Math.floor(parseFloat(canvas.style.width));
      s.h = Math.floor(parseFloat(canvas.style.height));
      s.el.style.width = canvas.style.width;
      s.el.style.height = canvas.style.height;
      s.el.appendChild(canvas);
    } catch {
      // A page that cannot be drawn stays blank.
      if (n === this.seq && s.state === "drawing") s.state = "failed";
    }
  }

  drop(s) {
    if (s.task) { s.task.cancel(); s.task = null; }
    s.el.textContent = "";
    s.el.style.width = s.w + "px";
    s.el.style.height = s.h + "px";
    if (s.page) { s.page.cleanup(); s.page = null; }
    s.state = "empty";
  }

  dropAll() { this.slots.forEach((s) => this.drop(s)); }
}

// At most one call per animation frame, the last one of a burst.
function debounceFrame(fn) {
  let queued = false;
  return () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; fn(); });
  };
}

KX.PdfViewer = PdfViewer;

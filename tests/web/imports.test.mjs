// The pages' modules, what each imports and what each writes: core.js and pdfview.js are the
// lower modules, the models hold what several screens share, every other module is a screen
// (boot.js the entry). A screen imports no screen, a model no screen, a lower module only lower
// ones, and no module reaches itself through its imports. Each part of the pages' state (a key
// of the global KX) is written by one module only, a shared part by its model; and no module
// writes into a record that another module exports. Run with --graph to print the graph.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "internal", "desktop", "ui");
const LOWER = new Set(["core.js", "pdfview.js"]);
const MODELS = new Set(["state.js", "certs.js", "templates.js", "files.js", "settings.js", "account.js", "report.js",
                        "fileview.js", "progress.js"]);
// The shared parts of KX and the model that alone writes each.
const SHARED = {
  state: "state.js", updating: "state.js", certs: "certs.js", certSel: "certs.js", templates: "templates.js",
  defaultTpl: "templates.js", settings: "settings.js", files: "files.js",
};
const kind = (f) => (LOWER.has(f) ? "lower" : MODELS.has(f) ? "model" : "screen");
const MAY_IMPORT = { lower: ["lower"], model: ["lower", "model"], screen: ["lower", "model"] };

const uncommented = (source) => source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:\\"'])\/\/.*$/gm, "$1");

// Static imports and re-exports, and dynamic import() of a fixed name; comments first removed.
export function importsOf(source) {
  const code = uncommented(source);
  const found = [];
  const forms = [/(?:^|[;\s])import\s+(?:[\w$*{}\s,]+?\s+from\s+)?["']([^"']+)["']/g,
                 /(?:^|[;\s])export\s+[\w$*{}\s,]+?\s+from\s+["']([^"']+)["']/g,
                 /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g];
  for (const re of forms) for (const m of code.matchAll(re)) found.push(m[1]);
  return [...new Set(found)];
}

// What a module writes: the parts of KX ("state" for KX.state = ..., KX.state.user = ..., KX.polls++,
// delete KX.x, KX.list.push(...), Object.assign(KX, { a, b })), and the fields of the records it
// imports by name from another module ("files.sel" for files.sel = ...). KX itself counts only
// as the global.
const PATH = String.raw`((?:\.[\w$]+|\[[^\]]*\])*)`;
const SET = String.raw`\s*(?:[-+*/%&|^]|\*\*|<<|>>>?|&&|\|\||\?\?)?=(?![=>])`;
const MUTATE = String.raw`\.(?:push|pop|shift|unshift|splice|sort|reverse|fill|copyWithin|set|add|delete|clear)\s*\(`;

function writesTo(code, name) {
  const at = String.raw`(?<![\w$.])` + (name === "KX" ? String.raw`(?:window\.)?KX` : name.replace(/\$/g, "\\$"));
  const forms = [new RegExp(at + String.raw`\.([\w$]+)` + PATH + SET, "g"),
                 new RegExp(at + String.raw`\.([\w$]+)` + PATH + String.raw`\s*(?:\+\+|--)`, "g"),
                 new RegExp(String.raw`(?:\+\+|--|\bdelete)\s*` + at + String.raw`\.([\w$]+)`, "g"),
                 new RegExp(at + String.raw`\.([\w$]+)` + PATH + MUTATE, "g"),
                 new RegExp(String.raw`Object\.assign\(\s*` + at + String.raw`\.([\w$]+)`, "g")];
  const found = [];
  for (const re of forms) for (const m of code.matchAll(re)) found.push(m[1]);
  return found;
}

export function writesOf(source) {
  const code = uncommented(source);
  const parts = writesTo(code, "KX");
  for (const m of code.matchAll(/Object\.(?:assign\(\s*KX\s*,\s*\{([^}]*)\}|defineProperty\(\s*KX\s*,\s*["']([\w$]+))/g)) {
    if (m[2]) parts.push(m[2]);
    else for (const entry of m[1].split(",")) { const k = /^\s*([\w$]+)/.exec(entry); if (k) parts.push(k[1]); }
  }
  const imported = [];
  for (const m of code.matchAll(/(?:^|[;\s])import\s*\{([^}]*)\}\s*from\s*["']([^"']+)["']/g)) {
    for (const name of m[1].split(",")) {
      const local = name.trim().split(/\s+as\s+/).pop();
      if (local && local !== "KX") imported.push(...writesTo(code, local).map((f) => local + "." + f));
    }
  }
  return { parts: [...new Set(parts)], imported: [...new Set(imported)] };
}

const sources = () => readdirSync(uiDir).filter((n) => n.endsWith(".js")).sort()
  .map((f) => [f, readFileSync(join(uiDir, f), "utf8")]);

export function graph() {
  const g = new Map();
  for (const f of readdirSync(uiDir).filter((n) => n.endsWith(".js")).sort()) {
    g.set(f, importsOf(readFileSync(join(uiDir, f), "utf8")).map((s) => s.replace(/^\.\//, "")));
  }
  return g;
}

// Each cycle once, as the path that closes it.
export function cycles(g) {
  const out = [], state = new Map(), path = [];
  const visit = (f) => {
    state.set(f, "open");
    path.push(f);
    for (const d of g.get(f) || []) {
      if (state.get(d) === "open") out.push([...path.slice(path.indexOf(d)), d].join(" → "));
      else if (!state.has(d)) visit(d);
    }
    path.pop();
    state.set(f, "done");
  };
  for (const f of g.keys()) if (!state.has(f)) visit(f);
  return out;
}

if (process.argv.includes("--graph")) {
  for (const [f, deps] of graph()) console.log(`${f} (${kind(f)}): ${deps.join(", ") || "-"}`);
}

test("the parser reads every form of import", () => {
  const src = 'import {\n  a,\n  b,\n} from "./core.js";\nimport "./side.js";\nimport * as m from \'./m.js\';\n' +
    'export { x } from "./re.js";\nconst p = import("./lazy.js");\n// import { z } from "./comment.js";\n' +
    '/* import "./block.js"; */\nconst s = "http://x/import y";\n';
  assert.deepEqual(importsOf(src).sort(), ["./core.js", "./lazy.js", "./m.js", "./re.js", "./side.js"]);
});

test("the cycle finder sees a cycle through three modules", () => {
  const g = new Map([["a.js", ["b.js"]], ["b.js", ["c.js"]], ["c.js", ["a.js"]], ["d.js", ["a.js"]]]);
  assert.deepEqual(cycles(g), ["a.js → b.js → c.js → a.js"]);
});

test("every import is of a module of the pages, of a kind its importer may use", () => {
  const g = graph();
  assert.ok(g.has("core.js") && g.has("boot.js"), "the pages' modules are read from " + uiDir);
  const wrong = [];
  for (const [f, deps] of g) {
    for (const d of deps) {
      if (!g.has(d)) wrong.push(`${f} imports ${d}, which is no module of the pages`);
      else if (!MAY_IMPORT[kind(f)].includes(kind(d))) wrong.push(`${f} (${kind(f)}) imports ${d} (${kind(d)})`);
    }
  }
  assert.deepEqual(wrong, []);
});

test("no module reaches itself through its imports", () => {
  assert.deepEqual(cycles(graph()), []);
});

test("every model named here exists", () => {
  const g = graph();
  assert.deepEqual([...MODELS, ...LOWER].filter((f) => !g.has(f)), []);
});

test("the write finder sees every form of write and no read", () => {
  const cases = [
    ["KX.state = st;", ["state"], []],
    ["KX.state.user = null; KX.lost ||= true; KX.n += 2; KX.polls++; --KX.left; delete KX.gone;",
     ["state", "lost", "n", "polls", "left", "gone"], []],
    ["KX.certs.push(c); KX.pos.cache.set(k, v); KX.files[rowId].sel = 1; Object.assign(KX.cfg, { tab });",
     ["certs", "pos", "files", "cfg"], []],
    ["Object.assign(KX, {\n  go,\n  call: rpc,\n  dialogs: kxDialogs });\nObject.defineProperty(KX, 'x', {});",
     ["go", "call", "dialogs", "x"], []],
    ["window.KX.token = t;", ["token"], []],
    ["if (KX.state === st || KX.polls == 1 || KX.n >= 2 || KX.n <= 3 || KX.a !== b) f(KX.certs.find((c) => c.ok));\n" +
     "const x = KX.lastJob; x.y = 1; // KX.token = 'in a comment'\n/* KX.state = 1 */ g((KX.n) => 1);", [], []],
    ['import { files, rowById as byId } from "./files.js";\nfiles.sel = 1; files.rows.push(r); byId.x++; files.rows.find(f);',
     [], ["files.sel", "files.rows", "byId.x"]],
    ['import { KX, bus } from "./core.js";\nKX.ib = ib; bus.on("x", f);', ["ib"], []],
  ];
  for (const [src, parts, imported] of cases) {
    const w = writesOf(src);
    assert.deepEqual([w.parts.sort(), w.imported.sort()], [parts.sort(), imported.sort()], src);
  }
});

test("each part of the pages' state is written by one module, a shared part by its model", () => {
  const writers = new Map();
  for (const [f, src] of sources()) {
    for (const part of writesOf(src).parts) {
      if (!writers.has(part)) writers.set(part, new Set());
      writers.get(part).add(f);
    }
  }
  const wrong = [];
  for (const [part, owner] of Object.entries(SHARED)) {
    if (kind(owner) !== "model") wrong.push(`${part}: its owner ${owner} is no model`);
    if (!(writers.get(part) || new Set()).has(owner)) wrong.push(`${part}: not written by its owner ${owner}`);
  }
  for (const [part, by] of writers) {
    const others = [...by].filter((f) => !SHARED[part] || f !== SHARED[part]);
    if (SHARED[part] && others.length) wrong.push(`KX.${part} is ${SHARED[part]}'s, written by ${others.join(", ")} too`);
    else if (!SHARED[part] && by.size > 1) wrong.push(`KX.${part} is written by ${[...by].join(", ")}`);
  }
  assert.deepEqual(wrong, []);
});

test("no module writes into a record another module exports", () => {
  const wrong = sources().flatMap(([f, src]) => writesOf(src).imported.map((w) => `${f} writes ${w}`));
  assert.deepEqual(wrong, []);
});

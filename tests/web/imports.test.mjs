// The pages' modules and what each imports: core.js and pdfview.js are the lower modules, the
// models hold what several screens share, every other module is a screen (boot.js the entry).
// A screen imports no screen, a model no screen, a lower module only lower ones, and no module
// reaches itself through its imports. Run with --graph to print the graph.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "internal", "desktop", "ui");
const LOWER = new Set(["core.js", "pdfview.js"]);
const MODELS = new Set(["files.js", "settings.js", "account.js", "report.js", "fileview.js"]);
const kind = (f) => (LOWER.has(f) ? "lower" : MODELS.has(f) ? "model" : "screen");
const MAY_IMPORT = { lower: ["lower"], model: ["lower", "model"], screen: ["lower", "model"] };

// Static imports and re-exports, and dynamic import() of a fixed name; comments first removed.
export function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:\\"'])\/\/.*$/gm, "$1");
  const found = [];
  const forms = [/(?:^|[;\s])import\s+(?:[\w$*{}\s,]+?\s+from\s+)?["']([^"']+)["']/g,
                 /(?:^|[;\s])export\s+[\w$*{}\s,]+?\s+from\s+["']([^"']+)["']/g,
                 /\bimport\s*\(\s*["']([^"']+)["']\s*\)/g];
  for (const re of forms) for (const m of code.matchAll(re)) found.push(m[1]);
  return [...new Set(found)];
}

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

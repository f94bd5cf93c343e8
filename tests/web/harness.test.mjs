// The harness's scratch folders: a test file whose tests all pass removes the folders it made
// when it ends; one with a failing test keeps them and names them in its output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { scratchDir } from "./harness.mjs";

const harness = pathToFileURL(join(import.meta.dirname, "harness.mjs")).href;

// A test file of two tests that each make a folder with a file in it; the second throws when
// told to. Run with its own scratch folder.
function runFile(dir, name, fails) {
  const file = join(dir, name + ".test.mjs");
  writeFileSync(file, `import { test } from "node:test";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { scratchDir } from ${JSON.stringify(harness)};
test("makes a folder", () => { writeFileSync(join(scratchDir("web-one"), "a.txt"), "1"); });
test("makes another", () => {
  writeFileSync(join(scratchDir("web-two"), "b.txt"), "2");
  if (${fails}) throw new Error("planted failure");
});
`);
  const scratch = join(dir, name);
  // A run of its own, not a part of this one (which the runner tells its children through this).
  const env = { ...process.env, KX_SCRATCH: scratch };
  delete env.NODE_TEST_CONTEXT;
  const r = spawnSync(process.execPath, ["--test", file], { env, encoding: "utf8" });
  return { status: r.status, out: r.stdout + r.stderr, left: existsSync(scratch) ? readdirSync(scratch).sort() : [], scratch };
}

test("a passing file leaves its scratch folder as it found it; a failing one keeps its folders and names them", () => {
  const dir = scratchDir("web-harness");
  const passed = runFile(dir, "passes", false);
  assert.equal(passed.status, 0, passed.out);
  assert.match(passed.out, /^# pass 2$/m);
  assert.deepEqual(passed.left, []);
  assert.doesNotMatch(passed.out, /scratch folders kept/);

  const failed = runFile(dir, "fails", true);
  assert.equal(failed.status, 1, failed.out);
  assert.match(failed.out, /^# fail 1$/m);
  assert.equal(failed.left.length, 2, failed.out);
  assert.match(failed.left[0], /^web-one-/);
  assert.match(failed.left[1], /^web-two-/);
  // Both, the one the passing test made too: a failing test may use what an earlier one made.
  for (const d of failed.left) assert.ok(failed.out.includes(join(failed.scratch, d)), failed.out);
  assert.match(failed.out, /scratch folders kept/);
});

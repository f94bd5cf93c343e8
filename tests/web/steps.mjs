// Steps of the frame's dialogs and toasts that the screens' browser tests share.
import assert from "node:assert/strict";

// Waits for a toast of that kind with that text, then clears the stack so the next one is told apart.
export async function toastSeen(page, text, kind = "done") {
  await page.locator(`#toasts .toast.${kind}`, { hasText: text }).first().waitFor();
  await page.evaluate(() => { document.getElementById("toasts").innerHTML = ""; });
}

// The error dialog shows that code; it is closed.
export async function errorShown(page, code) {
  await page.waitForSelector("#dlg-error:not(.hidden)");
  assert.equal(await page.textContent("#err-code"), code);
  await page.click("#dlg-error .dlg-foot button[data-close]");
  await page.waitForSelector("#dlg-error", { state: "hidden" });
}

export async function answerPrompt(page, text) {
  await page.waitForSelector("#dlg-prompt:not(.hidden)");
  await page.fill("#prompt-input", text);
  await page.click("#prompt-ok");
  await page.waitForSelector("#dlg-prompt", { state: "hidden" });
}

export async function confirmYes(page) {
  await page.waitForSelector("#dlg-confirm:not(.hidden)");
  await page.click("#confirm-ok");
  await page.waitForSelector("#dlg-confirm", { state: "hidden" });
}

// One call straight to the program that must succeed; its data.
export async function data(kx, name, params) {
  const r = await kx.call(name, params);
  assert.equal(r.ok, true, name + ": " + JSON.stringify(r.error));
  return r.data;
}

// What the progress bars of a job show once it has ended, the same on every screen that follows
// a job.
import { $ } from "./core.js";

// What the bars of an ended job show besides their width: "stopped" when it was cancelled
// ("KX-111"), "failed" when it ended with an error or with files that failed, else "" (the
// colours of a running or fully signed job).
export function jobEndState(job) {
  if (!job || job.running) return "";
  if (job.error && job.error.code === "KX-111") return "stopped";
  return job.error || job.failed > 0 ? "failed" : "";
}

// The words for those states where a bar has no text of its own.
export const KX_BAR_STATE_TEXT = { failed: "Có lỗi", stopped: "Đã dừng" };

// Gives the progress bar that holds the element of this id the look of the state.
export function setBarState(id, state) {
  const box = $(id).closest(".progress");
  box.classList.toggle("failed", state === "failed");
  box.classList.toggle("stopped", state === "stopped");
}

/*
 * Keeps a bounded queue of notices in memory: notify appends under the lock, and since copies out
 * what is newer than the caller's cursor.
 */
#include "internal/desktop/core/notices.h"

#include "internal/api/json.h"

namespace desktop {

namespace {

constexpr std::size_t kMaxNotices = 50;

}  // namespace

template <class V>
void Fields(V& v, Notice& n) {
  v("id", n.ID);
  v("kind", n.Kind);
  v("title", n.Title);
  v("text", n.Text);
  v("at", n.At);
}

Json NoticeToJSON(const Notice& n) { return api::ToJSON(n); }

void NoticeBoard::notify(const std::string& kind, const std::string& title, const std::string& text, bool balloon) {
  {
    base::MutexLock lock(mu_);
    Notice n;
    // Trimming drops only the front, so ids keep rising: after 51 notices the queue holds 2 to 51
    // and the next gets 52.
    n.ID = notes_.empty() ? 1 : notes_.back().ID + 1;
    n.Kind = kind;
    n.Title = title;
    n.Text = text;
    n.At = clock_->Now().Format("15:04 02/01");
    notes_.push_back(std::move(n));
    while (notes_.size() > kMaxNotices) notes_.pop_front();
  }
  // The lock is already released here, so a slow balloon does not hold up polling.
  if (balloon) plat_.Notify(title, text);
}

std::vector<Notice> NoticeBoard::since(std::int64_t cursor) const {
  base::MutexLock lock(mu_);
  std::vector<Notice> out;
  for (const auto& n : notes_) {
    if (n.ID > cursor) out.push_back(n);
  }
  return out;
}

}  // namespace desktop

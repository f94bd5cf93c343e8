#include "internal/desktop/core/notices.h"

namespace desktop {

namespace {

constexpr std::size_t kMaxNotices = 50;

}  // namespace

Json NoticeToJSON(const Notice& n) {
  Json j;
  j["id"] = n.ID;
  j["kind"] = n.Kind;
  j["title"] = n.Title;
  j["text"] = n.Text;
  j["at"] = n.At;
  return j;
}

void noticeBoard::notify(const std::string& kind, const std::string& title, const std::string& text, bool balloon) {
  {
    std::lock_guard lock(mu_);
    Notice n;
    n.ID = notes_.empty() ? 1 : notes_.back().ID + 1;
    n.Kind = kind;
    n.Title = title;
    n.Text = text;
    n.At = clock_->Now().Format("15:04 02/01");
    notes_.push_back(std::move(n));
    while (notes_.size() > kMaxNotices) notes_.pop_front();
  }
  if (balloon) plat_.Notify(title, text);
}

std::vector<Notice> noticeBoard::since(std::int64_t cursor) const {
  std::lock_guard lock(mu_);
  std::vector<Notice> out;
  for (const auto& n : notes_) {
    if (n.ID > cursor) out.push_back(n);
  }
  return out;
}

}  // namespace desktop

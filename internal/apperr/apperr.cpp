/*
 * Turns a catalogue row into a shared error record and renders that record as one line, a
 * message-box text or JSON. NewArgs and NewForArgs pick the row; fill copies it into a fresh
 * Error, formats the message and puts the current support settings into the fix steps. Those
 * settings sit in one process-wide object behind a reader/writer lock, so changing them affects
 * only records made afterwards. As and Ensure go the other way, from a base::Error chain back to
 * the record it carries.
 */
#include "internal/apperr/apperr.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "internal/apperr/catalogue.h"
#include "internal/base/text.h"
#include "internal/buildcfg/buildcfg.h"

namespace apperr {

nlohmann::ordered_json writeOne(const Ptr& e) { return e ? e->ToJSON() : nlohmann::ordered_json(); }
namespace {

// Built-in support settings until the organisation settings replace them.
struct Support {
  std::shared_mutex mu;
  std::string hotline = buildcfg::kHotline;
  std::string website = buildcfg::kWebsite;
};

Support& support() {
  // Built on the first call, which the language makes thread-safe, so static initialisers
  // elsewhere can use the settings too.
  static Support s;
  return s;
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a hotline that is itself "{hotline}" goes in
  // once and the loop still ends.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string Hotline() {
  std::shared_lock lock(support().mu);
  return support().hotline;
}

std::string Website() {
  std::shared_lock lock(support().mu);
  return support().website;
}

void SetHotline(std::string_view text) {
  if (text.empty()) return;
  std::unique_lock lock(support().mu);
  support().hotline = std::string(text);
}

void SetWebsite(std::string_view text) {
  if (text.empty()) return;
  // The order matters: https followed by http loses both, while http followed by https loses only
  // the http.
  if (text.substr(0, 8) == "https://") text.remove_prefix(8);
  if (text.substr(0, 7) == "http://") text.remove_prefix(7);
  std::unique_lock lock(support().mu);
  support().website = std::string(text);
}

namespace {

Ptr fill(Ptr e, const std::string& code, const Entry& row, const std::vector<base::Arg>& args) {
  e->code = code;
  if (!args.empty() && row.msg.find('%') != std::string::npos) {
    e->message = base::FormatArgs(row.msg, args);
  } else {
    e->message = row.msg;
  }
  // Copied out before the loop, so no lock is held while the steps are edited and all steps of one
  // record quote the same values.
  const std::string hotline = Hotline();
  const std::string website = Website();
  e->fix = row.fix;
  for (std::string& step : e->fix) {
    replaceAll(step, "{hotline}", hotline);
    replaceAll(step, "{website}", website);
  }
  return e;
}

}  // namespace

Ptr NewArgs(std::string_view code, const std::vector<base::Arg>& args) {
  const auto& rows = catalogue();
  auto it = rows.find(code);
  if (it == rows.end()) it = rows.find(std::string_view("KX-999"));
  // The code is taken from the row found, so an unknown code yields a record that says KX-999.
  // That row must stay in the catalogue, because the fallback is dereferenced without a further
  // check.
  return fill(Ptr(new Error()), it->first, it->second, args);
}

Ptr NewForArgs(std::string_view screen, std::string_view code, const std::vector<base::Arg>& args) {
  const auto& rows = screenRows(screen);
  auto it = rows.find(code);
  if (it == rows.end()) return nullptr;
  return fill(Ptr(new Error()), it->first, it->second, args);
}

std::string Error::Message() const {
  if (detail.empty()) return base::Sprintf("[%s] %s", code, message);
  return base::Sprintf("[%s] %s (%s)", code, message, detail);
}

std::string Error::Text() const {
  std::string out = base::Sprintf("Lỗi: %s\nMã lỗi: %s\n", message, code);
  if (!fix.empty()) {
    out += "Cách xử lý:\n";
    for (std::size_t i = 0; i < fix.size(); ++i) out += base::Sprintf("  %d. %s\n", i + 1, fix[i]);
  }
  if (!detail.empty()) out += base::Sprintf("Chi tiết kỹ thuật: %s\n", detail);
  return out;
}

nlohmann::ordered_json Error::ToJSON() const {
  nlohmann::ordered_json j;
  j["code"] = base::ToValidUTF8(code);
  j["message"] = base::ToValidUTF8(message);
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const std::string& s : fix) steps.push_back(base::ToValidUTF8(s));
  j["fix"] = std::move(steps);
  if (!detail.empty()) j["detail"] = base::ToValidUTF8(detail);
  return j;
}

std::string Error::JSON() const {
  return ToJSON().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// shared_from_this needs a Ptr that already owns the record; the factories provide it by putting
// each new Error straight into one.
Ptr Error::WithDetail(std::string text) {
  detail = std::move(text);
  return shared_from_this();
}

Ptr Error::WithSystemText(std::string text) {
  system = std::move(text);
  return shared_from_this();
}

Ptr Error::WithFix(std::string step) {
  // Repeated calls stack up in reverse: the step added last is shown first.
  fix.insert(fix.begin(), std::move(step));
  return shared_from_this();
}

base::Error Error::Err() { return base::Error(std::shared_ptr<const base::ErrorBase>(shared_from_this())); }

// The chain holds the record as const; the cast lets a caller add a step or detail to the very
// record found.
Ptr As(const base::Error& err) { return std::const_pointer_cast<Error>(err.AsShared<Error>()); }

bool HasCode(const base::Error& err, std::initializer_list<std::string_view> codes) {
  Ptr e = As(err);
  return e && std::find(codes.begin(), codes.end(), e->code) != codes.end();
}

Ptr Ensure(const base::Error& err) {
  if (!err) return nullptr;
  if (Ptr e = As(err)) return e;
  return Wrap("KX-999", err);
}

std::vector<std::string> Codes() {
  std::vector<std::string> out;
  for (const auto& [code, row] : catalogue()) out.push_back(code);
  return out;
}

}  // namespace apperr

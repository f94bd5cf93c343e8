/*
 * Turns request state into the Vietnamese status line, telephone input into one domestic form, and
 * JSON text into values and back. Parsing reports faults as errors that never quote the input.
 */
#include "internal/api/api.h"

namespace api {

std::string Request::StatusText() const {
  if (Status == "rejected") return "Bị từ chối";
  if (Status == "cancelled") return "Đã hủy";
  if (Status == "completed") return "Đã hoàn tất";
  // Current comes from the wire, so it is range-checked before indexing; a pending request with a
  // bad index gets the general text below.
  if (Status == "pending" && Current >= 0 && static_cast<std::size_t>(Current) < Steps.size()) {
    const Step& s = Steps[static_cast<std::size_t>(Current)];
    if (s.Kind == "approve") return "Chờ " + s.UserName + " phê duyệt";
    if (s.Status == "agreed") return s.UserName + " đã đồng ý, chờ ký trên máy tính";
    return "Chờ " + s.UserName + " ký";
  }
  return "Đang xử lý";
}

std::string NormalizePhone(std::string_view text) {
  std::string d;
  for (char c : text) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  // 84912345678 has eleven digits and becomes 0912345678; ten digits starting with 84 stay as they
  // are.
  if (d.size() > 10 && d.starts_with("84")) return "0" + d.substr(2);
  if (d.size() == 9 && d[0] != '0') return "0" + d;
  return d;
}

base::Result<Json> ParseJSON(std::string_view text) {
  Json j;
  std::optional<json::ParseFault> fault;
  // An exception thrown while parsing becomes an ordinary error too.
  try {
    fault = json::ParseInto(text, j);
  } catch (const std::exception&) {
    return base::New("JSON: cannot be read");
  }
  if (!fault) return j;
  if (fault->syntax) return base::Errorf("JSON: syntax error at byte %d", fault->byte);
  return base::New("JSON: cannot be read");
}

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace api

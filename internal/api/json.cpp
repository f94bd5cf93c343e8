#include "internal/api/json.h"

#include <unordered_map>
#include <utility>

namespace api::json {

namespace {

// Builds an ordered value from nlohmann's SAX events. nlohmann's own ordered parse inserts each
// key through the ordered map, which first looks for it among all the keys before it: quadratic
// in the number of keys. Here an object past a few keys gets a hash index of its keys, so a
// duplicated key is still found (it keeps its first place and takes its last value, as
// nlohmann's parse does) while every key costs the same.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t) {
    stack_.push_back(Frame{put(Json::object())});
    return true;
  }
  bool key(Json::string_t& k) {
    Frame& f = stack_.back();
    auto& items = static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
    std::size_t at = items.size();
    if (!f.index.empty()) {
      auto [it, fresh] = f.index.try_emplace(k, at);
      at = it->second;
    } else {
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].first == k) {
          at = i;
          break;
        }
      }
    }
    if (at == items.size()) {
      items.emplace_back(std::move(k), Json());
      if (f.index.empty() && items.size() >= kIndexFrom) {
        f.index.reserve(items.size() * 2);
        for (std::size_t i = 0; i < items.size(); ++i) f.index.emplace(items[i].first, i);
      }
    }
    f.slot = at;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{put(Json::array())});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    fault_ = ParseFault{};
    if (const auto* pe = dynamic_cast<const nlohmann::detail::parse_error*>(&ex)) {
      fault_->syntax = true;
      fault_->byte = pe->byte;
    }
    return false;
  }

  const std::optional<ParseFault>& fault() const { return fault_; }

 private:
  static constexpr std::size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    std::unordered_map<std::string, std::size_t> index{};
    std::size_t slot = 0;  // in an object: the place of the key just read
  };

  // Stores v where the parser stands and gives its place. A container's place stays valid while
  // it is on the stack: only the innermost container grows.
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *stack_.back().node;
    if (parent.is_array()) {
      auto& a = parent.get_ref<Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    auto& items = static_cast<Json::object_t::Container&>(parent.get_ref<Json::object_t&>());
    Json& slot = items[stack_.back().slot].second;
    slot = Json(std::forward<V>(v));
    return &slot;
  }

  Json& root_;
  std::vector<Frame> stack_;
  std::optional<ParseFault> fault_;
};

}  // namespace

std::optional<ParseFault> ParseInto(std::string_view text, Json& out) {
  out = Json();
  Builder b(out);
  if (Json::sax_parse(text.begin(), text.end(), &b)) return std::nullopt;
  out = Json();
  if (b.fault()) return b.fault();
  return ParseFault{};
}

}  // namespace api::json

// PDF values: the object kinds, the ordered dictionary, references, strings and streams, and the
// two placeholder markers of the signature writer.
//
// Dictionaries and streams are handles: copying a Dict or a Stream shares the same body, so the
// reader's cache, the page list and every caller see one dictionary. Change a dictionary you got
// from the reader only through Copy(). Arrays are values: a copy of an Object shares the elements
// until one of the copies changes them through MutableArray, so handing out a copy of a
// large array (a font's widths) costs the same as a number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pdf {

class Object;
class Dict;

// A name: its bytes without the "/" and with the # escapes decoded.
struct Name {
  std::string V;
  friend bool operator==(const Name&, const Name&) = default;
};

// A string: B holds the decoded bytes; Hex says it is written as <...>.
struct String {
  std::string B;
  bool Hex = false;
  friend bool operator==(const String&, const String&) = default;
};

// An indirect reference.
struct Ref {
  std::int64_t Num = 0;
  std::int64_t Gen = 0;
  std::string String() const;  // "12 0 R"
  friend bool operator==(const Ref&, const Ref&) = default;
};

// A bare lexer token ("obj", "endobj", "stream", "R", ")", ...). Never stored in a container value
// and never written.
struct Keyword {
  std::string V;
  friend bool operator==(const Keyword&, const Keyword&) = default;
};

// Written as the 36 bytes "[0 0000000000 0000000000 0000000000]"; the serializer records where.
struct ByteRangePlaceholder {
  friend bool operator==(const ByteRangePlaceholder&, const ByteRangePlaceholder&) = default;
};

// Written as "<" + 2*size zeros + ">"; the serializer records where.
struct ContentsPlaceholder {
  std::int64_t size = 0;
  friend bool operator==(const ContentsPlaceholder&, const ContentsPlaceholder&) = default;
};

using Array = std::vector<Object>;

// The elements of an Array value, shared by the copies of the value that hold them.
struct SharedArray {
  std::shared_ptr<Array> elems;  // never null
  friend bool operator==(const SharedArray& a, const SharedArray& b);
};

// The ordered dictionary (a handle; an empty handle is the "absent" dictionary).
class Dict {
 public:
  Dict() = default;  // absent

  // Null when the key is missing or the dictionary is absent.
  const Object& Get(std::string_view key) const;
  // A new key is appended; an existing key keeps its place. Setting null keeps the key present.
  // Setting into an absent handle gives it a fresh body of its own.
  void Set(std::string_view key, Object value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  std::vector<std::string> Keys() const;
  std::size_t Len() const;
  // Same keys in the same order, array values copied one level deep; dictionaries and streams
  // inside are shared. The copy of an absent dictionary is a new empty one.
  Dict Copy() const;

  // In-order access without building a key list.
  const std::vector<std::pair<std::string, Object>>& Entries() const;

  explicit operator bool() const { return body_ != nullptr; }
  // Identity: the same body.
  friend bool operator==(const Dict& a, const Dict& b) { return a.body_ == b.body_; }

 private:
  friend Dict NewDict();
  struct Body;
  std::shared_ptr<Body> body_;
};

Dict NewDict();

// A stream: its dictionary and its raw (still encoded) bytes. Data read from a file is a view
// into the file's bytes; data made in memory is owned by the stream body.
struct StreamBody {
  pdf::Dict Dict;
  std::string_view Data;
  std::shared_ptr<const std::string> owned;  // set when Data lives here rather than in a file
};
using Stream = std::shared_ptr<StreamBody>;

// A stream over bytes someone else keeps alive (a file).
Stream NewStreamView(Dict dict, std::string_view data);
// A stream that owns its bytes.
Stream NewStream(Dict dict, std::string data);

class Object {
 public:
  using Value = std::variant<std::monostate, bool, std::int64_t, double, Name, String, SharedArray, Dict, Ref, Stream,
                             Keyword, ByteRangePlaceholder, ContentsPlaceholder>;

  Object() = default;
  Object(std::nullptr_t) {}
  Object(bool b) : v_(b) {}
  Object(int i) : v_(static_cast<std::int64_t>(i)) {}
  Object(long i) : v_(static_cast<std::int64_t>(i)) {}
  Object(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Object(double d) : v_(d) {}
  Object(Name n) : v_(std::move(n)) {}
  Object(String s) : v_(std::move(s)) {}
  Object(Array a) : v_(SharedArray{std::make_shared<Array>(std::move(a))}) {}
  Object(Dict d) : v_(std::move(d)) {}
  Object(Ref r) : v_(r) {}
  Object(Stream s) : v_(std::move(s)) {}
  Object(Keyword k) : v_(std::move(k)) {}
  Object(ByteRangePlaceholder p) : v_(p) {}
  Object(ContentsPlaceholder p) : v_(p) {}
  Object(const char*) = delete;  // would silently become a Boolean

  const Value& value() const { return v_; }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<std::int64_t>(v_); }
  bool IsReal() const { return std::holds_alternative<double>(v_); }
  bool IsNumber() const { return IsInt() || IsReal(); }
  bool IsName() const { return std::holds_alternative<Name>(v_); }
  bool IsName(std::string_view n) const;
  bool IsString() const { return std::holds_alternative<String>(v_); }
  bool IsArray() const { return std::holds_alternative<SharedArray>(v_); }
  bool IsDict() const { return std::holds_alternative<Dict>(v_); }
  bool IsRef() const { return std::holds_alternative<Ref>(v_); }
  bool IsStream() const { return std::holds_alternative<Stream>(v_); }
  bool IsKeyword() const { return std::holds_alternative<Keyword>(v_); }
  bool IsKeyword(std::string_view k) const;

  // Pointers to the content, or nullptr for another kind.
  const bool* GetBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* GetInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* GetReal() const { return std::get_if<double>(&v_); }
  const Name* GetName() const { return std::get_if<Name>(&v_); }
  const String* GetString() const { return std::get_if<String>(&v_); }
  const Array* GetArray() const {
    auto* a = std::get_if<SharedArray>(&v_);
    return a ? a->elems.get() : nullptr;
  }
  // The elements to change, or nullptr for another kind: shared ones are copied first, so no
  // other holder sees the change. (GetArray alone never copies, on a const Object or not.)
  Array* MutableArray();
  const Ref* GetRef() const { return std::get_if<Ref>(&v_); }
  const Keyword* GetKeyword() const { return std::get_if<Keyword>(&v_); }
  // The dictionary of a Dict value, or an absent Dict.
  Dict GetDict() const;
  // The stream of a Stream value, or nullptr.
  Stream GetStream() const;

  // The type name for "%T" texts: "<nil>", "bool", "int64", "float64", "pdf.Name", "pdf.String",
  // "[]pdf.Object", "pdf.Dict", "pdf.Ref", "*pdf.Stream", "pdf.keyword", ...
  const char* TypeName() const;

  // Dictionaries and streams compare by identity, everything else by content.
  friend bool operator==(const Object& a, const Object& b) { return a.v_ == b.v_; }

 private:
  Value v_;
};

inline bool operator==(const SharedArray& a, const SharedArray& b) {
  return a.elems == b.elems || *a.elems == *b.elems;
}

// The shared null value.
const Object& Null();

// (integer, true) for an Integer, (Real truncated toward zero, true) for a Real (NaN gives 0 and
// values beyond the 64-bit range saturate), nothing for other kinds.
std::optional<std::int64_t> AsInt(const Object& o);
// (value, true) for an Integer or a Real.
std::optional<double> AsFloat(const Object& o);

// A PDF text string for a UTF-8 text: printable ASCII as it stands, anything else as FE FF and
// UTF-16BE with Hex set.
String TextString(std::string_view text);
// A PDF text string's bytes as UTF-8 (UTF-16BE with FE FF, UTF-8 with EF BB BF, else Latin-1).
std::string DecodeTextString(std::string_view bytes);

}  // namespace pdf

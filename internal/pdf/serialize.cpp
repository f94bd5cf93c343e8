#include "internal/pdf/serialize.h"

#include <charconv>
#include <cmath>

#include "internal/base/format.h"

namespace pdf {

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

bool nameNeedsEscape(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '(':
    case ')':
    case '/':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}': return true;
    default: return false;
  }
}

}  // namespace

void writeInt(std::string& out, std::int64_t v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// Shortest round-trip digits from to_chars' scientific form, laid out without an exponent.
std::string formatReal(double x) {
  if (std::isnan(x) || std::isinf(x) || x == 0) return "0";
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::scientific);
  std::string_view sci(tmp, static_cast<std::size_t>(r.ptr - tmp));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (neg) out.push_back('-');
  if (exp >= 0) {
    auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

void writeName(std::string& out, std::string_view name) {
  out.push_back('/');
  for (unsigned char c : name) {
    if (nameNeedsEscape(c)) {
      out.push_back('#');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void writeLiteralString(std::string& out, std::string_view bytes) {
  out.push_back('(');
  for (unsigned char c : bytes) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '(':
      case ')':
      case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('\\');
          out.push_back(static_cast<char>('0' + (c >> 6)));
          out.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
          out.push_back(static_cast<char>('0' + (c & 7)));
        }
    }
  }
  out.push_back(')');
}

base::Error Serializer::write(const Object& o) {
  const auto& v = o.value();
  switch (v.index()) {
    case 0: buf += "null"; break;
    case 1: buf += *o.GetBool() ? "true" : "false"; break;
    case 2: writeInt(buf, *o.GetInt()); break;
    case 3: buf += formatReal(*o.GetReal()); break;
    case 4: writeName(buf, o.GetName()->V); break;
    case 5: {
      const String& s = *o.GetString();
      if (s.Hex) {
        buf.push_back('<');
        for (unsigned char c : s.B) {
          buf.push_back(kHexUpper[c >> 4]);
          buf.push_back(kHexUpper[c & 15]);
        }
        buf.push_back('>');
      } else {
        writeLiteralString(buf, s.B);
      }
      break;
    }
    case 6: {
      buf.push_back('[');
      bool first = true;
      for (const Object& e : *o.GetArray()) {
        if (!first) buf.push_back(' ');
        first = false;
        if (auto err = write(e)) return err;
      }
      buf.push_back(']');
      break;
    }
    case 7: {
      buf += "<<";
      for (const auto& [k, val] : o.GetDict().Entries()) {
        writeName(buf, k);
        buf.push_back(' ');
        if (auto err = write(val)) return err;
        buf.push_back(' ');
      }
      buf += ">>";
      break;
    }
    case 8: {
      const Ref& r = *o.GetRef();
      writeInt(buf, r.Num);
      buf.push_back(' ');
      writeInt(buf, r.Gen);
      buf += " R";
      break;
    }
    case 9: {
      const Stream& s = std::get<Stream>(v);
      Dict d = s ? s->Dict.Copy() : NewDict();
      std::string_view data = s ? s->Data : std::string_view();
      d.Set("Length", Object(static_cast<std::int64_t>(data.size())));
      if (auto err = write(Object(d))) return err;
      buf += "\nstream\n";
      buf.append(data);
      buf += "\nendstream";
      break;
    }
    case 11:
      byteRangePos = pos();
      byteRangeLen = 36;
      buf += "[0 0000000000 0000000000 0000000000]";
      break;
    case 12: {
      auto size = std::get<ContentsPlaceholder>(v).size;
      contentsStart = pos();
      buf.push_back('<');
      if (size > 0) buf.append(static_cast<std::size_t>(size) * 2, '0');
      buf.push_back('>');
      contentsEnd = pos();
      break;
    }
    default: {
      auto err = base::Errorf("pdf: không ghi được kiểu %s", o.TypeName());
      if (!err_) err_ = err;
      return err;
    }
  }
  return nullptr;
}

}  // namespace pdf

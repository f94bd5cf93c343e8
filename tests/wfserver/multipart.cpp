/*
 * Splits a multipart/form-data body into parts while the bytes are still arriving, so a large
 * upload need not be held in memory. Feed gathers input in pending_ and moves through Preamble,
 * Headers, Body and End; parseHeaders opens a part, emit passes its bytes to the digest, the kept
 * text and the file, and finishPart closes it. A malformed body sets broken_, after which Feed
 * ignores further input and Complete stays false. A part's digest is set when the delimiter after
 * it is found, so callers feed the whole body before reading the parts.
 */
#include "tests/wfserver/multipart.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace wfserver {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
std::string Sha256::HexFinal() {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  // Starting the context again lets the same object hash a new message after this one.
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return s;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The value of parameter `name` in a header value such as `form-data; name="meta"`.
std::string param(std::string_view value, std::string_view name) {
  // Whatever stands before the first semicolon is the main value and is skipped. The name in the
  // header is lowered before the comparison, so `name` must be passed in lower case.
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    if (semi == std::string_view::npos) return "";
    pos = semi + 1;
    while (pos < value.size() && value[pos] == ' ') ++pos;
    std::size_t eq = value.find('=', pos);
    if (eq == std::string_view::npos) return "";
    if (lower(trim(value.substr(pos, eq - pos))) != name) continue;
    std::size_t v = eq + 1;
    if (v < value.size() && value[v] == '"') {
      std::string out;
      for (std::size_t i = v + 1; i < value.size() && value[i] != '"'; ++i) {
        // A backslash makes the next character literal, so "a\"b" gives a"b and the inner quote
        // does not end the value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out.push_back(value[i]);
      }
      return out;
    }
    std::size_t end = value.find(';', v);
    return trim(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
  }
  return "";
}

}  // namespace

// The type is compared without regard to case, but the parameter is taken from the original text
// because a boundary is case-sensitive.
std::string BoundaryOf(std::string_view contentType) {
  if (lower(contentType).rfind("multipart/form-data", 0) != 0) return "";
  return param(contentType, "boundary");
}

MultipartReader::MultipartReader(std::string boundary, std::string storeDir)
    : delimiter_("\r\n--" + boundary), storeDir_(std::move(storeDir)) {
  // The first boundary may stand at the very start, without the line break before it.
  pending_ = "\r\n";
}

// Closes the file of a part whose body was cut off before finishPart could run.
MultipartReader::~MultipartReader() {
  if (out_) std::fclose(out_);
}

void MultipartReader::emit(std::string_view data) {
  if (data.empty() || parts_.empty()) return;
  Part& p = parts_.back();
  p.size += static_cast<std::int64_t>(data.size());
  hash_->Update(data);
  // The text stops at 64 KiB, while size and digest go on counting the whole field.
  if (p.filename.empty() && p.text.size() < 65536) p.text.append(data.substr(0, 65536 - p.text.size()));
  if (out_ && std::fwrite(data.data(), 1, data.size(), out_) != data.size()) broken_ = true;
}

void MultipartReader::finishPart() {
  if (parts_.empty()) return;
  parts_.back().sha256 = hash_->HexFinal();
  if (out_) {
    // fclose flushes buffered bytes, so a write error may first show here and must count as a
    // broken body.
    if (std::fclose(out_) != 0) broken_ = true;
    out_ = nullptr;
  }
}

// Reads the header lines between a boundary and the blank line. A line without a colon, a
// disposition other than form-data, a missing field name or a file that cannot be opened makes it
// return false, and Feed then marks the body broken.
bool MultipartReader::parseHeaders(std::string_view block) {
  Part p;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
      if (lower(value).rfind("form-data", 0) != 0) return false;
      p.name = param(value, "name");
      p.filename = param(value, "filename");
    } else if (name == "content-type") {
      p.contentType = value;
    }
  }
  if (p.name.empty()) return false;
  if (!storeDir_.empty() && !p.filename.empty()) {
    // The counter is shared by every reader in the process, so connections on different threads
    // get different file names. The name sent by the client plays no part in the path.
    static std::atomic<std::uint64_t> stored{0};
    p.storedAt = storeDir_ + "/part-" + std::to_string(++stored);
    out_ = std::fopen(p.storedAt.c_str(), "wb");
    if (!out_) return false;
  }
  parts_.push_back(std::move(p));
  hash_ = std::make_unique<Sha256>();
  return true;
}

void MultipartReader::Feed(std::string_view data) {
  if (broken_) return;
  pending_.append(data);
  for (;;) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        std::size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of a delimiter.
          std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          if (state_ == State::Body) emit(std::string_view(pending_).substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
          return;
        }
        // Nothing is consumed before this return, so the next Feed finds the same delimiter again
        // and no body byte is emitted twice.
        if (pending_.size() < at + delimiter_.size() + 2) return;  // need the two bytes after it
        if (state_ == State::Body) {
          emit(std::string_view(pending_).substr(0, at));
          finishPart();
        }
        // The two bytes after the delimiter decide: "--" closes the whole body, a line break
        // starts another part.
        std::string_view after = std::string_view(pending_).substr(at + delimiter_.size(), 2);
        if (after == "--") {
          state_ = State::End;
          pending_.clear();
          return;
        }
        if (after != "\r\n") {
          broken_ = true;
          return;
        }
        pending_.erase(0, at + delimiter_.size() + 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Limits what an unfinished header block can make pending_ hold.
          if (pending_.size() > 65536) broken_ = true;
          return;
        }
        if (!parseHeaders(std::string_view(pending_).substr(0, end))) {
          broken_ = true;
          return;
        }
        pending_.erase(0, end + 4);  // the part's body starts here
        state_ = State::Body;
        break;
      }
      case State::End: return;
    }
  }
}

}  // namespace wfserver

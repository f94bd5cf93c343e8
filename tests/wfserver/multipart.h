// A streaming reader of multipart/form-data bodies (RFC 7578): bytes go in as they arrive, parts
// come out with their headers, size and SHA-256; a file part can be written to disk on the way.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wfserver {

// SHA-256 over OpenSSL, in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexFinal();  // lower case

 private:
  EVP_MD_CTX* ctx_;
};

struct Part {
  std::string name;         // the form field's name
  std::string filename;     // empty for a plain field
  std::string contentType;  // as sent, or ""
  std::int64_t size = 0;
  std::string sha256;    // hexadecimal, once the part is complete
  std::string text;      // the bytes of a plain field (first 64 KiB)
  std::string storedAt;  // where a file part was written, or ""
};

// The boundary parameter of a multipart Content-Type, or "" when there is none.
std::string BoundaryOf(std::string_view contentType);

class MultipartReader {
 public:
  // storeDir: when not empty, file parts are written there (one file per part).
  MultipartReader(std::string boundary, std::string storeDir);
  ~MultipartReader();
  void Feed(std::string_view data);
  // Whether the closing boundary was seen and the body was well formed.
  bool Complete() const { return state_ == State::End && !broken_; }
  std::vector<Part>& Parts() { return parts_; }

 private:
  enum class State { Preamble, Headers, Body, End };
  void emit(std::string_view data);
  void finishPart();
  bool parseHeaders(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string storeDir_;
  std::string pending_;
  State state_ = State::Preamble;
  bool broken_ = false;
  std::vector<Part> parts_;
  std::unique_ptr<Sha256> hash_;
  std::FILE* out_ = nullptr;
};

}  // namespace wfserver

// Message digests over libgcrypt (hardware-accelerated SHA where the processor has it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace sys {

// SHAKE256 is the extendable-output function read to 64 bytes, as CMS uses it with Ed448.
enum class HashAlg { SHA1, SHA256, SHA384, SHA512, MD5, SHAKE256 };

std::size_t DigestSize(HashAlg alg);

// Streaming digest.
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // The digest (raw bytes); the hasher is reset afterwards.
  std::string Final();
  // A hasher that has taken the same bytes so far and goes on independently: inputs that share a
  // prefix hash it once.
  Hasher Clone() const;
  HashAlg alg() const { return alg_; }

 private:
  struct Impl;
  Hasher(HashAlg alg, std::unique_ptr<Impl> impl);
  HashAlg alg_;
  std::unique_ptr<Impl> impl_;
};

// One-shot digests (raw bytes).
std::string Hash(HashAlg alg, std::string_view data);
inline std::string SHA1(std::string_view d) { return Hash(HashAlg::SHA1, d); }
inline std::string SHA256(std::string_view d) { return Hash(HashAlg::SHA256, d); }
inline std::string SHA384(std::string_view d) { return Hash(HashAlg::SHA384, d); }
inline std::string SHA512(std::string_view d) { return Hash(HashAlg::SHA512, d); }
inline std::string MD5(std::string_view d) { return Hash(HashAlg::MD5, d); }

// Bytes given to all digests of this process so far (benchmarks count full passes over a file).
std::int64_t BytesHashed();

// Tests only: called on the hashing thread after each piece of a large input (1 MiB or more) is
// hashed, so that a test can change a file under its mapping in the middle of a hash. An empty
// function removes the hook.
void SetHashHookForTests(std::function<void()> hook);

}  // namespace sys

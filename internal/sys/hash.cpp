#include "internal/sys/hash.h"

#include <gcrypt.h>

#include <cstdlib>

#include "internal/sys/gcrypt_init.h"

namespace sys {

namespace {

int gcryAlgo(HashAlg alg) {
  switch (alg) {
    case HashAlg::SHA1: return GCRY_MD_SHA1;
    case HashAlg::SHA256: return GCRY_MD_SHA256;
    case HashAlg::SHA384: return GCRY_MD_SHA384;
    case HashAlg::SHA512: return GCRY_MD_SHA512;
    case HashAlg::MD5: return GCRY_MD_MD5;
  }
  return GCRY_MD_SHA256;
}

}  // namespace

struct Hasher::Impl {
  gcry_md_hd_t hd = nullptr;
  ~Impl() {
    if (hd) gcry_md_close(hd);
  }
};

std::size_t DigestSize(HashAlg alg) { return gcry_md_get_algo_dlen(gcryAlgo(alg)); }

Hasher::Hasher(HashAlg alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  EnsureGcrypt();
  if (gcry_md_open(&impl_->hd, gcryAlgo(alg), 0) != 0) std::abort();  // only fails on a broken library
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* data, std::size_t size) {
  if (size) gcry_md_write(impl_->hd, data, size);
}

std::string Hasher::Final() {
  int algo = gcryAlgo(alg_);
  const unsigned char* d = gcry_md_read(impl_->hd, algo);
  std::string out(reinterpret_cast<const char*>(d), gcry_md_get_algo_dlen(algo));
  gcry_md_reset(impl_->hd);
  return out;
}

std::string Hash(HashAlg alg, std::string_view data) {
  EnsureGcrypt();
  int algo = gcryAlgo(alg);
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

}  // namespace sys

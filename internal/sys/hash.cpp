#include "internal/sys/hash.h"

#include <gcrypt.h>

#include <atomic>
#include <cstdlib>

#include "internal/sys/file_internal.h"
#include "internal/sys/gcrypt_init.h"

namespace sys {

namespace {

std::atomic<std::int64_t> hashed{0};

std::function<void()> hashHook;
std::atomic<bool> hashHookSet{false};

void afterPiece() {
  if (hashHookSet.load(std::memory_order_acquire)) hashHook();
}

int gcryAlgo(HashAlg alg) {
  switch (alg) {
    case HashAlg::SHA1: return GCRY_MD_SHA1;
    case HashAlg::SHA256: return GCRY_MD_SHA256;
    case HashAlg::SHA384: return GCRY_MD_SHA384;
    case HashAlg::SHA512: return GCRY_MD_SHA512;
    case HashAlg::MD5: return GCRY_MD_MD5;
    case HashAlg::SHAKE256: return GCRY_MD_SHAKE256;
  }
  return GCRY_MD_SHA256;
}

// An extendable-output function has no length of its own: libgcrypt reports 0 for it.
constexpr std::size_t kShakeLen = 64;

// Large inputs (often a mapped file) are fed in 32 KiB pieces. Before each piece, one byte 64 KiB
// ahead is read, so that the page fault of a fresh mapping (which maps a window of pages at once)
// happens before the hash gets there, and the next piece is prefetched: the processor's own
// prefetcher stops at every 4 KiB page, and the SHA extensions would wait for memory. On a 1 GiB
// mapped file this is about a seventh faster than one long write.
void writeLarge(gcry_md_hd_t hd, const unsigned char* p, std::size_t size) {
  constexpr std::size_t kPiece = 32u << 10, kTouchAhead = 64u << 10;
  if (size < 2 * kPiece) {
    gcry_md_write(hd, p, size);
    return;
  }
  const volatile unsigned char* touch = p;
  unsigned char sink = 0;
  for (std::size_t at = 0; at < size; at += kPiece) {
    std::size_t len = size - at < kPiece ? size - at : kPiece;
    if (at + kTouchAhead < size) sink = static_cast<unsigned char>(sink + touch[at + kTouchAhead]);
    std::size_t next = at + kPiece, end = next + kPiece < size ? next + kPiece : size;
    for (std::size_t q = next; q < end; q += 64) __builtin_prefetch(p + q);
    gcry_md_write(hd, p + at, len);
  }
  (void)sink;
}

}  // namespace

struct Hasher::Impl {
  gcry_md_hd_t hd = nullptr;
  ~Impl() {
    if (hd) gcry_md_close(hd);
  }
};

std::size_t DigestSize(HashAlg alg) {
  return alg == HashAlg::SHAKE256 ? kShakeLen : gcry_md_get_algo_dlen(gcryAlgo(alg));
}

Hasher::Hasher(HashAlg alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  EnsureGcrypt();
  if (gcry_md_open(&impl_->hd, gcryAlgo(alg), 0) != 0) std::abort();  // only fails on a broken library
}

Hasher::Hasher(HashAlg alg, std::unique_ptr<Impl> impl) : alg_(alg), impl_(std::move(impl)) {}

Hasher Hasher::Clone() const {
  auto copy = std::make_unique<Impl>();
  if (gcry_md_copy(&copy->hd, impl_->hd) != 0) std::abort();  // only fails on a broken library
  return Hasher(alg_, std::move(copy));
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(const void* data, std::size_t size) {
  hashed.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  if (size == 0) return;
  // Bytes of a mapped file have their pages mapped ahead of the hash rather than faulted in.
  if (size >= (1u << 20) && fileimpl::FeedMapped(data, size, [&](const void* p, std::size_t n) {
        writeLarge(impl_->hd, static_cast<const unsigned char*>(p), n);
        afterPiece();
      })) {
    return;
  }
  writeLarge(impl_->hd, static_cast<const unsigned char*>(data), size);
  if (size >= (1u << 20)) afterPiece();
}

std::string Hasher::Final() {
  int algo = gcryAlgo(alg_);
  std::string out;
  if (alg_ == HashAlg::SHAKE256) {
    out.assign(kShakeLen, '\0');
    if (gcry_md_extract(impl_->hd, algo, out.data(), out.size()) != 0) std::abort();  // only on a broken library
  } else {
    const unsigned char* d = gcry_md_read(impl_->hd, algo);
    out.assign(reinterpret_cast<const char*>(d), gcry_md_get_algo_dlen(algo));
  }
  gcry_md_reset(impl_->hd);
  return out;
}

std::string Hash(HashAlg alg, std::string_view data) {
  EnsureGcrypt();
  if (data.size() >= (1u << 20) || alg == HashAlg::SHAKE256) {
    Hasher h(alg);
    h.Update(data);
    return h.Final();
  }
  hashed.fetch_add(static_cast<std::int64_t>(data.size()), std::memory_order_relaxed);
  int algo = gcryAlgo(alg);
  std::string out(gcry_md_get_algo_dlen(algo), '\0');
  gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
  return out;
}

std::int64_t BytesHashed() { return hashed.load(std::memory_order_relaxed); }

void SetHashHookForTests(std::function<void()> hook) {
  hashHookSet.store(false, std::memory_order_release);
  hashHook = std::move(hook);
  hashHookSet.store(static_cast<bool>(hashHook), std::memory_order_release);
}

}  // namespace sys

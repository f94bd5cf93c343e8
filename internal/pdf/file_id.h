// File identifiers (the trailer's /ID): the MD5 of 16 bytes from the secure random source.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace pdf {

// 16 bytes: MD5 of 16 random bytes.
std::string newID();

// Where newID takes its 16 random bytes from: the secure random source unless a test fixed it.
using RandomSource = std::function<void(void* out, std::size_t n)>;

// Replaces the random source for the lifetime of the object (tests only: golden files need
// fixed identifiers). Not for concurrent use with other signing on other threads.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

// A deterministic source for tests: bytes of a counter-seeded sequence, the same on every run.
RandomSource CountingRandomSource(unsigned seed);

}  // namespace pdf

/*
 * Turns 16 seed bytes into an identifier, drawing them from a replaceable process-wide function
 * or, while that is empty, from the system's random bytes. ScopedRandomSource swaps the function
 * in and puts the previous one back, so nested scopes must end in reverse order.
 */
#include "internal/pdf/file_id.h"

#include <memory>
#include <mutex>
#include <utility>

#include "internal/sys/hash.h"
#include "internal/sys/random.h"

namespace pdf {
namespace {

std::mutex& sourceMu() {
  static std::mutex mu;
  return mu;
}

RandomSource& currentSource() {
  static RandomSource source;  // empty: the secure random source
  return source;
}

}  // namespace

std::string newID() {
  std::string seed(16, '\0');
  RandomSource source;
  {
    std::lock_guard<std::mutex> lock(sourceMu());
    // Copied so that the source runs after the mutex is released and may itself take it.
    source = currentSource();
  }
  if (source) {
    source(seed.data(), seed.size());
  } else {
    sys::RandomBytes(seed.data(), seed.size());
  }
  return sys::MD5(seed);
}

ScopedRandomSource::ScopedRandomSource(RandomSource source) {
  std::lock_guard<std::mutex> lock(sourceMu());
  previous_ = std::exchange(currentSource(), std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard<std::mutex> lock(sourceMu());
  currentSource() = std::move(previous_);
}

RandomSource CountingRandomSource(unsigned seed) {
  // Copies of the returned function share this state. newID copies its source on each call, and
  // would otherwise restart from the seed.
  auto state = std::make_shared<unsigned>(seed);
  return [state](void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) {
      // A small linear congruential sequence: fixed, not random.
      *state = *state * 1103515245u + 12345u;
      p[i] = static_cast<unsigned char>(*state >> 16);
    }
  };
}

}  // namespace pdf

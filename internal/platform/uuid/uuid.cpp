/*
 * Builds random UUID strings from a per-thread block of random bytes. NewUUID takes 16 bytes from
 * its thread's pool, sets the version and variant bits and writes the hex digits. The pool refills
 * from getrandom, then /dev/urandom, then std::random_device, each source carrying on at the
 * offset the one before reached. The pool is thread_local, so no lock is needed.
 */
#include "internal/platform/uuid/uuid.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <functional>
#include <thread>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>

namespace orvane {

namespace {

// Random bytes are fetched from the kernel in blocks so that one UUID costs one copy, not a
// system call.
class RandomPool {
 public:
  void Take(std::uint8_t* out, std::size_t n) {
    // Leftover bytes too few for the request are dropped. n must not exceed kSize, as one refill
    // supplies no more; at 16 bytes a call, 4096 bytes serve 256 UUIDs.
    if (pos_ + n > buf_.size()) Refill();
    for (std::size_t i = 0; i < n; ++i) out[i] = buf_[pos_ + i];
    pos_ += n;
  }

 private:
  static constexpr std::size_t kSize = 4096;

  void Refill() {
    std::size_t filled = FillFromGetrandom(0);
    if (filled < kSize) filled = FillFromDevice(filled);
    if (filled < kSize) FillFromRandomDevice(filled);
    pos_ = 0;
  }

  std::size_t FillFromGetrandom(std::size_t filled) {
    while (filled < kSize) {
      const ssize_t got = ::getrandom(buf_.data() + filled, kSize - filled, 0);
      if (got < 0) {
        // An interrupted call is repeated at the same offset; other errors keep what was read and
        // leave the rest to the next source.
        if (errno == EINTR) continue;
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

  std::size_t FillFromDevice(std::size_t filled) {
    std::FILE* f = std::fopen("/dev/urandom", "rbe");
    if (f == nullptr) return filled;
    filled += std::fread(buf_.data() + filled, 1, kSize - filled, f);
    std::fclose(f);
    return filled;
  }

  void FillFromRandomDevice(std::size_t filled) {
    try {
      std::random_device rd;
      for (; filled < kSize; ++filled) buf_[filled] = static_cast<std::uint8_t>(rd());
    } catch (...) {
      // No random source at all: an engine seeded from the clock and this thread still yields
      // distinct identifiers.
      const auto seed = static_cast<std::uint64_t>(
                            std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                        reinterpret_cast<std::uintptr_t>(this);
      std::mt19937_64 engine(seed);
      for (; filled < kSize; ++filled) buf_[filled] = static_cast<std::uint8_t>(engine());
    }
  }

  std::array<std::uint8_t, kSize> buf_{};
  // Starts as used up, so the first Take refills: 4096 + 16 > 4096.
  std::size_t pos_ = kSize;
};

}  // namespace

std::string NewUUID() {
  thread_local RandomPool pool;
  std::uint8_t b[16];
  pool.Take(b, sizeof b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // At i == 4, pos is 8, so the digits go on at 9.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // leave the hyphen
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace orvane

/*
 * Sends text and numbers straight to a file descriptor: the number writers build their digits in a
 * stack array and pass them to the counted put, which does the writing.
 */
#pragma once
// Writing from a signal handler: plain write(2) and hand-made number formatting, nothing that
// allocates or locks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zorvi::diag::signal_safe {

inline void put(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    // A short write is resumed from the first unsent byte.
    ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}
inline void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

inline void put_number(int fd, std::uint64_t value) {
  char digits[24];
  std::size_t n = 0;
  do {
    // Digits come lowest first, so they fill the array from its end: 507 puts 7, 0 and 5 at
    // indexes 23, 22 and 21.
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  put(fd, digits + sizeof digits - n, n);
}

inline void put_hex(int fd, std::uintptr_t value) {
  // Two hex digits per byte hold the largest value exactly.
  char digits[2 * sizeof value];
  std::size_t n = 0;
  do {
    digits[sizeof digits - 1 - n++] = "0123456789abcdef"[value % 16];
    value /= 16;
  } while (value > 0);
  put(fd, digits + sizeof digits - n, n);
}

}  // namespace zorvi::diag::signal_safe

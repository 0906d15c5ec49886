#pragma once
// The executable's names for its own frames. It exports only what the desktop module binds to,
// so the dynamic linker cannot name most of its functions; the names come from its symbol table
// (.symtab), which is never loaded: it is mapped from the file only while a stack is named.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorvi::diag {

// Where the executable lies in memory and where its symbol table lies in its file.
struct ProgramImage {
  std::uintptr_t load_bias = 0;  // run-time address minus the file's (0 unless position-independent)
  std::uintptr_t begin = 0, end = 0;  // run-time range of its loaded segments
  std::uint64_t symbols_offset = 0, symbols_size = 0;  // .symtab in the file
  std::uint64_t names_offset = 0, names_size = 0;      // its string table

  bool contains(std::uintptr_t address) const { return address >= begin && address < end; }
};

// Found on the first call, from the loader's list and /proc/self/exe; not async-signal-safe.
const ProgramImage& program_image();

// The symbol table, mapped read-only from /proc/self/exe for as long as this lives. Nothing
// here allocates or locks: it runs in the crash handler.
class ProgramSymbols {
 public:
  explicit ProgramSymbols(const ProgramImage& image) noexcept;
  ~ProgramSymbols();
  ProgramSymbols(const ProgramSymbols&) = delete;
  ProgramSymbols& operator=(const ProgramSymbols&) = delete;

  struct Symbol {
    const char* name = nullptr;  // mangled, in the mapping; null when no symbol holds the address
    std::uintptr_t address = 0;  // where it starts, at run time
  };
  // For each address, the symbol dladdr would name if the executable exported all of its
  // symbols: the last-starting exported symbol whose extent holds it. `found` is as long as
  // `addresses`.
  void find(std::span<const std::uintptr_t> addresses, std::span<Symbol> found) const noexcept;

  bool mapped() const { return symbols_ != nullptr; }

 private:
  const ProgramImage& image_;
  void* symbols_map_ = nullptr;
  std::size_t symbols_map_size_ = 0;
  void* names_map_ = nullptr;
  std::size_t names_map_size_ = 0;
  const void* symbols_ = nullptr;
  const char* names_ = nullptr;
};

// Writes the lines backtrace_symbols_fd writes for `frames` ("/path/file(symbol+0x12)[0xaddr]"),
// naming the executable's frames from its symbol table. Prepared in normal context; write() is
// async-signal-safe.
class FrameLineWriter {
 public:
  FrameLineWriter();
  void write(int fd, void* const* frames, int count) const noexcept;

 private:
  const ProgramImage& image_;
  char program_name_[PATH_MAX] = {};  // as the loader names the executable (its argv[0])
};

}  // namespace zorvi::diag

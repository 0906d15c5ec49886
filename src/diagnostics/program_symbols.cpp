#include "diagnostics/program_symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "diagnostics/signal_safe_write.h"

namespace zorvi::diag {

namespace {

constexpr const char* kProgramFile = "/proc/self/exe";
// Addresses named in one pass over the table; a crash record holds at most this many frames.
constexpr std::size_t kFramesPerPass = 128;

bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The symbol and string tables' places in the executable's file; both stay 0 when it has none
// (a stripped file) or it cannot be read.
void find_tables(ProgramImage& image) {
  int fd = ::open(kProgramFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat file {};
  Elf64_Ehdr header{};
  if (::fstat(fd, &file) != 0 || !read_at(fd, &header, sizeof header, 0) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff == 0) {
    ::close(fd);
    return;
  }
  const auto file_size = static_cast<std::uint64_t>(file.st_size);
  std::uint64_t count = header.e_shnum;
  Elf64_Shdr first{};
  // Past SHN_LORESERVE sections the count is kept in the first section's header.
  if (count == 0 && read_at(fd, &first, sizeof first, header.e_shoff)) count = first.sh_size;
  if (count == 0 || header.e_shoff > file_size || count > (file_size - header.e_shoff) / sizeof(Elf64_Shdr)) {
    ::close(fd);
    return;
  }
  std::vector<Elf64_Shdr> sections(count);
  if (!read_at(fd, sections.data(), count * sizeof(Elf64_Shdr), header.e_shoff)) {
    ::close(fd);
    return;
  }
  ::close(fd);
  auto inside = [&](const Elf64_Shdr& s) { return s.sh_offset <= file_size && s.sh_size <= file_size - s.sh_offset; };
  for (const auto& symbols : sections) {
    if (symbols.sh_type != SHT_SYMTAB || symbols.sh_entsize != sizeof(Elf64_Sym) || symbols.sh_link >= count) continue;
    const auto& names = sections[symbols.sh_link];
    if (names.sh_type != SHT_STRTAB || names.sh_size == 0 || !inside(symbols) || !inside(names)) continue;
    image.symbols_offset = symbols.sh_offset;
    image.symbols_size = symbols.sh_size - symbols.sh_size % sizeof(Elf64_Sym);
    image.names_offset = names.sh_offset;
    image.names_size = names.sh_size;
    return;
  }
}

ProgramImage find_image() {
  ProgramImage image;
  // The loader lists the executable first.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& found = *static_cast<ProgramImage*>(data);
        found.load_bias = info->dlpi_addr;
        std::uintptr_t low = UINTPTR_MAX, high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          low = std::min<std::uintptr_t>(low, segment.p_vaddr);
          high = std::max<std::uintptr_t>(high, segment.p_vaddr + segment.p_memsz);
        }
        if (low < high) {
          found.begin = info->dlpi_addr + low;
          found.end = info->dlpi_addr + high;
        }
        return 1;
      },
      &image);
  find_tables(image);
  return image;
}

// The mapping of [offset, offset + size) of the file, from the page that holds its start.
void* map_range(int fd, std::uint64_t offset, std::size_t size, std::size_t& mapped_size, const void*& start) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  std::uint64_t from = offset - offset % page;
  mapped_size = static_cast<std::size_t>(offset - from) + size;
  void* map = ::mmap(nullptr, mapped_size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(from));
  if (map == MAP_FAILED) return nullptr;
  start = static_cast<const char*>(map) + (offset - from);
  return map;
}

// The symbols the executable would export: dladdr looks at no others.
bool exportable(const Elf64_Sym& symbol, std::size_t names_size) {
  unsigned binding = ELF64_ST_BIND(symbol.st_info);
  unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
  return (binding == STB_GLOBAL || binding == STB_WEAK || binding == STB_GNU_UNIQUE) &&
         (visibility == STV_DEFAULT || visibility == STV_PROTECTED) && symbol.st_shndx != SHN_UNDEF &&
         symbol.st_shndx != SHN_ABS && ELF64_ST_TYPE(symbol.st_info) != STT_TLS && symbol.st_name != 0 &&
         symbol.st_name < names_size;
}

using signal_safe::put;
using signal_safe::put_hex;

}  // namespace

const ProgramImage& program_image() {
  static const ProgramImage image = find_image();
  return image;
}

ProgramSymbols::ProgramSymbols(const ProgramImage& image) noexcept : image_(image) {
  if (image.symbols_size == 0 || image.names_size == 0) return;
  int fd = ::open(kProgramFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const void* symbols = nullptr;
  const void* names = nullptr;
  symbols_map_ = map_range(fd, image.symbols_offset, image.symbols_size, symbols_map_size_, symbols);
  names_map_ = map_range(fd, image.names_offset, image.names_size, names_map_size_, names);
  ::close(fd);
  // Every name ends inside the table only when the table itself ends with a terminator.
  if (symbols_map_ && names_map_ && static_cast<const char*>(names)[image.names_size - 1] == '\0') {
    symbols_ = symbols;
    names_ = static_cast<const char*>(names);
  }
}

ProgramSymbols::~ProgramSymbols() {
  if (symbols_map_) ::munmap(symbols_map_, symbols_map_size_);
  if (names_map_) ::munmap(names_map_, names_map_size_);
}

void ProgramSymbols::find(std::span<const std::uintptr_t> addresses, std::span<Symbol> found) const noexcept {
  for (auto& f : found) f = Symbol{};
  if (!symbols_) return;
  const auto* table = static_cast<const Elf64_Sym*>(symbols_);
  const std::size_t table_size = image_.symbols_size / sizeof(Elf64_Sym);
  for (std::size_t pass = 0; pass < addresses.size(); pass += kFramesPerPass) {
    // This pass's addresses in the file's terms, in order, each with its place in `found`.
    struct Wanted {
      std::uintptr_t address;
      std::size_t at;
      std::uint64_t start;  // of the best symbol so far
    } wanted[kFramesPerPass];
    std::size_t n = 0;
    for (std::size_t i = pass; i < std::min(pass + kFramesPerPass, addresses.size()); ++i)
      if (image_.contains(addresses[i])) wanted[n++] = {addresses[i] - image_.load_bias, i, 0};
    std::sort(wanted, wanted + n, [](const Wanted& a, const Wanted& b) { return a.address < b.address; });
    for (std::size_t s = 0; s < table_size; ++s) {
      const Elf64_Sym& symbol = table[s];
      if (!exportable(symbol, image_.names_size)) continue;
      auto* w = std::lower_bound(wanted, wanted + n, symbol.st_value,
                                 [](const Wanted& a, std::uint64_t v) { return a.address < v; });
      for (; w != wanted + n; ++w) {
        // dladdr's rule: inside the symbol's extent, or exactly at a symbol without one.
        bool holds = symbol.st_size == 0 ? w->address == symbol.st_value : w->address - symbol.st_value < symbol.st_size;
        if (!holds) break;
        Symbol& best = found[w->at];
        if (best.name && w->start >= symbol.st_value) continue;
        best = {names_ + symbol.st_name, static_cast<std::uintptr_t>(symbol.st_value + image_.load_bias)};
        w->start = symbol.st_value;
      }
    }
  }
}

FrameLineWriter::FrameLineWriter() : image_(program_image()) {
  // For the executable the loader gives its argv[0], which backtrace_symbols_fd writes.
  Dl_info info{};
  if (image_.begin != 0 && ::dladdr(reinterpret_cast<void*>(image_.begin), &info) != 0 && info.dli_fname)
    std::strncpy(program_name_, info.dli_fname, sizeof program_name_ - 1);
}

void FrameLineWriter::write(int fd, void* const* frames, int count) const noexcept {
  if (count <= 0) return;
  bool any_own = false;
  for (int i = 0; i < count && !any_own; ++i) any_own = image_.contains(reinterpret_cast<std::uintptr_t>(frames[i]));
  // Mapped only when the stack holds one of the executable's frames.
  std::optional<ProgramSymbols> symbols;
  if (any_own) symbols.emplace(image_);
  for (int start = 0; start < count; start += static_cast<int>(kFramesPerPass)) {
    std::size_t n = std::min<std::size_t>(kFramesPerPass, static_cast<std::size_t>(count - start));
    std::uintptr_t addresses[kFramesPerPass];
    ProgramSymbols::Symbol found[kFramesPerPass];
    for (std::size_t i = 0; i < n; ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(frames[start + i]);
    if (symbols) symbols->find({addresses, n}, {found, n});
    for (std::size_t i = 0; i < n; ++i) {
      std::uintptr_t address = addresses[i];
      if (!image_.contains(address)) {
        ::backtrace_symbols_fd(&frames[start + i], 1, fd);
        continue;
      }
      // As backtrace_symbols_fd words it: without a symbol, the offset from the load bias.
      if (program_name_[0] != '\0') {
        put(fd, program_name_);
        if (found[i].name || image_.load_bias != 0) {
          put(fd, "(");
          std::uintptr_t from = image_.load_bias;
          if (found[i].name) {
            put(fd, found[i].name);
            from = found[i].address;
          }
          put(fd, address >= from ? "+0x" : "-0x");
          put_hex(fd, address >= from ? address - from : from - address);
          put(fd, ")");
        }
      }
      put(fd, "[0x");
      put_hex(fd, address);
      put(fd, "]\n");
    }
  }
}

}  // namespace zorvi::diag

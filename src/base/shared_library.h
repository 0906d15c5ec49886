#pragma once
// A system library opened on first use instead of at exec, for libraries the process may never
// need (the HTTP stack, the cryptography library). Opened once, never closed.
#include <string>

namespace zorvi::base {

class SharedLibrary {
 public:
  explicit SharedLibrary(const char* soname);

  bool ok() const { return handle_ != nullptr && error_.empty(); }
  // Why it could not be opened, or the first function it lacked; empty when ok.
  const std::string& error() const { return error_; }

  // Points `slot` at the library's function `name`; a missing one makes the library not ok.
  template <typename F>
  void bind(const char* name, F& slot) {
    slot = reinterpret_cast<F>(symbol(name));
  }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  std::string error_;
};

// A table of a library's functions, declared from a list macro `LIST(X)` that names each
// function once: `struct Table { LIST(ZORVI_LIBRARY_SLOT) };` and, with a SharedLibrary `library`
// and a Table `functions` in scope, `LIST(ZORVI_LIBRARY_BIND)`. Names that a header turns into
// versioned ones by macro (PCRE2, ICU) are looked up as the header spells them.
#define ZORVI_LIBRARY_NAME_(name) #name
#define ZORVI_LIBRARY_NAME(name) ZORVI_LIBRARY_NAME_(name)
#define ZORVI_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define ZORVI_LIBRARY_BIND(name) library.bind(ZORVI_LIBRARY_NAME(name), functions.name);

// A library and its table, loaded once on first use and kept for the whole process; `bind`
// fills the table (usually `LIST(ZORVI_LIBRARY_BIND)`).
template <typename Table>
struct LoadedLibrary {
  SharedLibrary library;
  Table functions{};
  LoadedLibrary(const char* soname, void (*bind)(SharedLibrary& library, Table& functions)) : library(soname) {
    bind(library, functions);
  }
};

// The table, or null (with the reason in `library.error()`) when the library is missing.
template <typename Table>
const Table* table_of(const LoadedLibrary<Table>& loaded) {
  return loaded.library.ok() ? &loaded.functions : nullptr;
}

// The table of a library the process cannot go on without: a missing one stops it, as it would
// have stopped at exec had it been linked.
[[noreturn]] void missing_library(const std::string& error);
template <typename Table>
const Table& required(const LoadedLibrary<Table>& loaded) {
  if (!loaded.library.ok()) missing_library(loaded.library.error());
  return loaded.functions;
}

}  // namespace zorvi::base

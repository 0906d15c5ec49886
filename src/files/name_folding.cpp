#include "files/name_folding.h"

#include <unicode/ucasemap.h>

#include <memory>
#include <string>

#include "base/shared_library.h"
#include "base/utf8.h"

namespace zorvi::files {

namespace {

// ICU is loaded when the first name outside ASCII is folded: most sessions never fold one, and
// loading it at exec costs every start-up.
struct CaseMapping {
  // Never closed: the map lives for the whole process.
  base::SharedLibrary icu{("libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM)).c_str()};
  decltype(&::ucasemap_utf8ToLower) to_lower = nullptr;
  const UCaseMap* root = nullptr;

  CaseMapping() {
    decltype(&::ucasemap_open) open = nullptr;
    icu.bind(ZORVI_LIBRARY_NAME(ucasemap_open), open);  // with ICU's version suffix
    icu.bind(ZORVI_LIBRARY_NAME(ucasemap_utf8ToLower), to_lower);
    if (!icu.ok()) return;
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = open("", 0, &status);
    if (!U_FAILURE(status)) root = m;
  }
};

const CaseMapping& case_mapping() {
  static const CaseMapping* mapping = new CaseMapping();
  return *mapping;
}

// False, with `out` undefined, when the text is not all ASCII.
bool fold_ascii_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  return fold_ascii(text, out.data());
}

void fold_unicode_into(std::string_view text, std::string& out) {
  out.clear();
  const CaseMapping& mapping = case_mapping();
  if (mapping.root == nullptr) {
    out.assign(text);  // no case map: compare as written rather than fail
    return;
  }
  out.resize(text.size() + text.size() / 2 + 8);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = mapping.to_lower(mapping.root, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                 static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return;
  }
  out.assign(text);  // ICU could not fold it: compare as written rather than fail
}

}  // namespace

void fold_into(std::string_view text, std::string& out) {
  // Texts may be long: the vector scan finds a late non-ASCII byte sooner than the folding loop.
  if (base::is_ascii(text)) {
    fold_ascii_into(text, out);
    return;
  }
  fold_unicode_into(text, out);
}

std::string fold_text(std::string_view text) {
  std::string out;
  fold_into(text, out);
  return out;
}

void fold_into_name(std::string_view raw_name, std::string& out) {
  // Most names are ASCII: folded in one pass, with no validity pass first.
  if (fold_ascii_into(raw_name, out)) return;
  if (base::is_valid_utf8(raw_name)) return fold_unicode_into(raw_name, out);
  fold_unicode_into(base::utf8_lossy(raw_name), out);
}

std::string fold_name(std::string_view raw_name) {
  if (base::is_valid_utf8(raw_name)) return fold_text(raw_name);
  return fold_text(base::utf8_lossy(raw_name));
}

}  // namespace zorvi::files

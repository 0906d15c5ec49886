/*
 * Finds embedded files by path and unpacks them. find_asset() takes the one row the index proposes
 * and confirms its path, and read_asset() passes that row's body to decompress_brotli(), which
 * calls the decoder through a library loaded on first use. The table itself is never written here,
 * and each decompression has its own decoder and output. Script hashes are looked up separately,
 * by page.
 */
#include "context/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "base/shared_library.h"

namespace zorvi::context {
namespace {

constexpr std::size_t kBrotliBufferSize = 4096;

// Loaded with the first asset read: a headless start-up serves none before it answers.
#define ZORVI_BROTLI_FUNCTIONS(X) \
  X(BrotliDecoderCreateInstance) X(BrotliDecoderDecompressStream) X(BrotliDecoderDestroyInstance)

struct Brotli {
  ZORVI_BROTLI_FUNCTIONS(ZORVI_LIBRARY_SLOT)
};

// The front end cannot be served without it, so a missing library stops the process.
const Brotli& brotli() {
  // The static is initialised once even when several threads arrive together. It is never deleted,
  // so the function pointers stay usable until the process ends.
  static const auto* loaded =
      new base::LoadedLibrary<Brotli>("libbrotlidec.so.1", [](base::SharedLibrary& library, Brotli& functions) {
        ZORVI_BROTLI_FUNCTIONS(ZORVI_LIBRARY_BIND)
      });
  return base::required(*loaded);
}

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { brotli().BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> body) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      brotli().BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(body.size());
  std::uint8_t out_buffer[kBrotliBufferSize];
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = body.data();

  while (true) {
    // Input is refilled only when the decoder has used up the last piece; consumed counts bytes
    // handed over, not bytes decoded. A body of 10,000 bytes goes in as 4,096, 4,096 and 1,808.
    if (avail_in == 0 && consumed < body.size()) {
      next_in = body.data() + consumed;
      avail_in = std::min(kBrotliBufferSize, body.size() - consumed);
      consumed += avail_in;
    }
    std::size_t avail_out = sizeof out_buffer;
    std::uint8_t* next_out = out_buffer;
    BrotliDecoderResult r = brotli().BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output is kept before the result is examined, because the call that reports success can also
    // deliver the last bytes.
    out.insert(out.end(), out_buffer, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The stream ends before its last block: a truncated body.
        if (avail_in == 0 && consumed >= body.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::span<const std::uint8_t>> AssetTable::find_asset(std::string_view path) const noexcept {
  std::optional<std::size_t> row = candidate_row(index_, path);
  // The index and the entries are separate arrays, so the row is checked against the entries
  // before it is used.
  if (!row || *row >= entries_.size()) return std::nullopt;
  const AssetEntry& entry = entries_[*row];
  if (entry.path != path) return std::nullopt;
  return entry.body;
}

std::optional<std::vector<std::uint8_t>> AssetTable::read_asset(std::string_view path) const {
  auto body = find_asset(path);
  if (!body) return std::nullopt;
  return decompress_brotli(*body);
}

ScriptHashRange AssetTable::script_hashes_for(std::string_view path) const noexcept {
  // The first entry for the page wins; a page without one gets the global hashes alone.
  for (const PageScriptHashes& page : page_hashes_)
    if (page.page == path) return ScriptHashRange(page.hashes, global_hashes_);
  return ScriptHashRange({}, global_hashes_);
}

bool AssetTable::operator==(const AssetTable& other) const noexcept {
  // Compares addresses and lengths, not contents: equal data in two different arrays counts as
  // different.
  auto same = [](auto a, auto b) { return a.data() == b.data() && a.size() == b.size(); };
  return same(entries_, other.entries_) && index_.key == other.index_.key &&
         same(index_.displacements, other.index_.displacements) && same(index_.slots, other.index_.slots) &&
         same(global_hashes_, other.global_hashes_) && same(page_hashes_, other.page_hashes_);
}

}  // namespace zorvi::context

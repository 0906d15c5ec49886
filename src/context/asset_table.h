#pragma once
// The embedded front end: Brotli bodies under absolute paths, fixed at build time. The table is
// a handful of views over compiled-in arrays, so copying or moving it copies no asset data.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/asset_index.h"

namespace zorvi::context {

struct AssetEntry {
  std::string_view path;               // absolute, "/"-separated, unique, compared byte for byte
  std::span<const std::uint8_t> body;  // one complete Brotli stream
};

enum class ScriptHashKind { Script };

struct ScriptHash {
  ScriptHashKind kind = ScriptHashKind::Script;
  std::string_view text;  // "'sha256-" + 44 characters of padded base64 + "'"
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const ScriptHash> hashes;
};

// Per-page hashes of one path followed by the global ones, without copying either.
class ScriptHashRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ScriptHash;
    using difference_type = std::ptrdiff_t;
    using pointer = const ScriptHash*;
    using reference = const ScriptHash&;

    iterator() = default;
    iterator(std::span<const ScriptHash> first, std::span<const ScriptHash> second, std::size_t pos)
        : first_(first), second_(second), pos_(pos) {}
    reference operator*() const { return pos_ < first_.size() ? first_[pos_] : second_[pos_ - first_.size()]; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++pos_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++pos_;
      return old;
    }
    bool operator==(const iterator& other) const { return pos_ == other.pos_; }

   private:
    std::span<const ScriptHash> first_, second_;
    std::size_t pos_ = 0;
  };

  ScriptHashRange(std::span<const ScriptHash> page, std::span<const ScriptHash> global)
      : page_(page), global_(global) {}
  iterator begin() const { return iterator(page_, global_, 0); }
  iterator end() const { return iterator(page_, global_, size()); }
  std::size_t size() const { return page_.size() + global_.size(); }

 private:
  std::span<const ScriptHash> page_, global_;
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(std::span<const AssetEntry> entries, AssetIndex index, std::span<const ScriptHash> global_hashes,
                       std::span<const PageScriptHashes> page_hashes = {})
      : entries_(entries), index_(index), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The framework's set-up step when it builds the application; the table needs none.
  void set_up() const noexcept {}

  // The compressed body of the row whose path is exactly `path`. One hash, one comparison,
  // no allocation.
  std::optional<std::span<const std::uint8_t>> find_asset(std::string_view path) const noexcept;

  // The decompressed bytes, or nothing when the path is absent or its body does not decode
  // completely. Decompresses on every call; the caller owns the buffer.
  std::optional<std::vector<std::uint8_t>> read_asset(std::string_view path) const;

  // Every row in table order.
  std::span<const AssetEntry> list_assets() const noexcept { return entries_; }

  ScriptHashRange script_hashes_for(std::string_view path) const noexcept;

  // Same table: the same compiled-in arrays.
  bool operator==(const AssetTable& other) const noexcept;

 private:
  std::span<const AssetEntry> entries_;
  AssetIndex index_;
  std::span<const ScriptHash> global_hashes_;
  std::span<const PageScriptHashes> page_hashes_;
};

// Brotli-decodes a whole body through 4,096-byte input and output buffers; nothing on any decoding
// error, a stream that ends early included.
std::optional<std::vector<std::uint8_t>> decompress_brotli(std::span<const std::uint8_t> body);

}  // namespace zorvi::context

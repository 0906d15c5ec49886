#pragma once
// The perfect-hash index over the asset paths: hash and displace, with one keyed 64-bit hash per
// lookup and one comparison. The generator builds it; the table only reads it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvi::context {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// A view over compiled-in (or caller-owned) index arrays.
struct AssetIndex {
  std::uint64_t key = 0;
  std::span<const Displacement> displacements;  // one pair per bucket
  std::span<const std::uint32_t> slots;         // slot -> row, one slot per row
};

// The three values a lookup derives from the path's one hash.
struct PathHash {
  std::uint32_t g = 0;   // picks the bucket
  std::uint32_t f1 = 0;  // scaled by the bucket's d1
  std::uint32_t f2 = 0;  // offset
};

PathHash hash_asset_path(std::uint64_t key, std::string_view path) noexcept;

// The only row the path can be at; the caller compares that row's path. Nothing for an empty index.
std::optional<std::size_t> candidate_row(const AssetIndex& index, std::string_view path) noexcept;

// An index that owns its arrays; view() lends them out.
struct BuiltAssetIndex {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> slots;

  AssetIndex view() const { return AssetIndex{key, displacements, slots}; }
};

// Rows per bucket on average; 1,089 rows give 218 buckets.
inline constexpr std::size_t kRowsPerBucket = 5;

// Deterministic: the same paths always give the same index. Fails only on duplicate paths.
std::expected<BuiltAssetIndex, std::string> build_asset_index(std::span<const std::string_view> paths);

}  // namespace zorvi::context

/*
 * Gives each path of a fixed list a slot of its own, so that a lookup takes one hash and no
 * probing. build_asset_index() groups the paths into buckets and searches, bucket by bucket, for a
 * displacement pair that sends all its paths to free slots; candidate_row() repeats the same
 * arithmetic to reach the slot. Both sides share hash_asset_path(), bucket_of() and slot_of(), so
 * changing any of these invalidates index arrays generated earlier. With a non-empty index, a path
 * outside the list lands on some row too.
 */
#include "context/asset_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "base/strcat.h"

namespace zorvi::context {
namespace {

constexpr std::uint64_t byteswap64(std::uint64_t x) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) r = (r << 8) | ((x >> (8 * i)) & 0xff);
  return r;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// SipHash-1-3 with the 64-bit key in both halves of the 128-bit key (the second inverted).
std::uint64_t siphash13(std::uint64_t key, std::string_view data) noexcept {
  const std::uint64_t k0 = key, k1 = ~key;
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, p + i, 8);
    // Words are taken as little-endian on every machine, so a table generated on one also works on
    // another of the opposite byte order.
    if constexpr (std::endian::native == std::endian::big) m = byteswap64(m);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes from
  // the bottom up. For "/index.html", 11 bytes, whole is 8 and "tml" fills the low three bytes
  // under a top byte of 11.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Fixed so that generated tables are reproducible; the next key is tried only if a bucket
// cannot be placed.
constexpr std::uint64_t kFirstKey = 0x5a6f727669417373ull;

// 32-bit arithmetic throughout: a 64-bit division costs several times a 32-bit one. The bucket
// uses multiply-shift; the slot needs a true remainder so that each step of d2 moves it by one.
std::size_t bucket_of(const PathHash& h, std::size_t buckets) {
  // g is below 2^32, so the result is below buckets: g = 0x80000000 with 218 buckets gives 109.
  return static_cast<std::size_t>((std::uint64_t{h.g} * static_cast<std::uint32_t>(buckets)) >> 32);
}
std::size_t slot_of(const PathHash& h, std::uint32_t d1, std::uint32_t d2, std::size_t slots) {
  std::uint32_t x = h.f2 + h.f1 * d1 + d2;  // wraps
  return x % static_cast<std::uint32_t>(slots);
}

}  // namespace

PathHash hash_asset_path(std::uint64_t key, std::string_view path) noexcept {
  std::uint64_t h = siphash13(key, path);
  // Mixing h again yields bits for f2 without a second pass over the path; g and f1 are the two
  // halves of h itself.
  std::uint64_t h2 = mix64(h);
  return PathHash{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
                  static_cast<std::uint32_t>(h2 >> 32)};
}

std::optional<std::size_t> candidate_row(const AssetIndex& index, std::string_view path) noexcept {
  // An empty index would mean a remainder by zero in slot_of() and a read outside the
  // displacements.
  if (index.slots.empty() || index.displacements.empty()) return std::nullopt;
  PathHash h = hash_asset_path(index.key, path);
  const Displacement& d = index.displacements[bucket_of(h, index.displacements.size())];
  return index.slots[slot_of(h, d.d1, d.d2, index.slots.size())];
}

std::expected<BuiltAssetIndex, std::string> build_asset_index(std::span<const std::string_view> paths) {
  const std::size_t n = paths.size();
  if (n > UINT32_MAX) return std::unexpected(std::string("too many assets for the index"));
  {
    // A copy is sorted because the caller's order defines the row numbers. Equal paths hash alike
    // under every key, so without this check no attempt could succeed and the loop below would not
    // end.
    std::vector<std::string_view> sorted(paths.begin(), paths.end());
    std::sort(sorted.begin(), sorted.end());
    if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end())
      return std::unexpected(base::cat("duplicate asset path ", *dup));
  }
  BuiltAssetIndex out;
  if (n == 0) return out;
  // Rounded up, so a single path still gets a bucket and 6 paths get 2.
  const std::size_t buckets = (n + kRowsPerBucket - 1) / kRowsPerBucket;

  for (std::uint64_t attempt = 0;; ++attempt) {
    const std::uint64_t key = kFirstKey + attempt;
    std::vector<PathHash> hashes(n);
    for (std::size_t i = 0; i < n; ++i) hashes[i] = hash_asset_path(key, paths[i]);

    std::vector<std::vector<std::uint32_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) members[bucket_of(hashes[i], buckets)].push_back(static_cast<std::uint32_t>(i));
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Largest buckets first, ties by bucket number so the result is deterministic.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

    std::vector<Displacement> disps(buckets);
    std::vector<std::uint32_t> slots(n, 0);
    std::vector<bool> taken(n, false);
    std::vector<std::size_t> tried;
    bool placed_all = true;
    for (std::size_t b : order) {
      const auto& rows = members[b];
      if (rows.empty()) continue;
      bool placed = false;
      // d1 separates rows that d2 only shifts together. With n = 10, f2 = 4 for two rows and f1 =
      // 3 and 5, d1 = 0 puts both in one slot for every d2, while d1 = 1 and d2 = 0 give slots 7
      // and 9.
      for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          tried.clear();
          bool ok = true;
          for (std::uint32_t row : rows) {
            std::size_t slot = slot_of(hashes[row], d1, d2, n);
            // tried holds the slots of this bucket's earlier rows. They are marked taken only once
            // the whole bucket fits, so a failed pair leaves nothing to undo.
            if (taken[slot] || std::find(tried.begin(), tried.end(), slot) != tried.end()) {
              ok = false;
              break;
            }
            tried.push_back(slot);
          }
          if (!ok) continue;
          for (std::size_t k = 0; k < rows.size(); ++k) {
            taken[tried[k]] = true;
            slots[tried[k]] = rows[k];
          }
          disps[b] = Displacement{d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) {
      out.key = key;
      out.displacements = std::move(disps);
      out.slots = std::move(slots);
      return out;
    }
  }
}

}  // namespace zorvi::context

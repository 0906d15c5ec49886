#pragma once
// The strict JSON reading shared by the catalog and the access answer: one document, nothing but
// white space after it, and no listed key twice in one object. Unlisted keys are skipped whatever
// they hold, repeated or not.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvi::releases {

// Whether `key` is one the record at `parents` (the keys leading to its object, "[]" for an array
// element) reads.
using ListedKey = std::function<bool(std::span<const std::string> parents, std::string_view key)>;

std::expected<base::Json, std::string> parse_release_json(std::string_view text, const ListedKey& listed);

// Field lookups on a parsed object; nullptr when the key is missing.
const base::Json* field(const base::Json& object, std::string_view key);

}  // namespace zorvi::releases

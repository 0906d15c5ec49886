/*
 * Builds, checks and stores the record of a signed-in session. Token replies enter through
 * session_from_token_response or session_from_custom_token_response, which differ in where the
 * user id comes from and meet in build_native_session. Serialization leaves out the ID token and
 * keeps its fingerprint, so a stored record comes back without the token. Parsing checks shape and
 * types only; validate_native_session holds the rules for a usable session, and a caller of
 * parse_native_session has to apply it separately.
 */
#include "accounts/native_session.h"

#include <array>
#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json_keys.h"

namespace zorvi::accounts {

namespace {

using base::Json;

// The order is part of the format: it is the position of each value in the array form, and
// `assign` switches on the same indexes, from 0 for version to 6 for uid. Changing it means
// changing both together.
constexpr std::array<std::string_view, 7> kFieldNames = {
    "version", "refresh_token", "id_token", "id_token_fingerprint", "expires_at", "firebase_api_key", "uid"};

// 255 is accepted; 256, 1.0 and "1" are refused. The signed branch lets through a zero held as a
// signed integer, while negative numbers fail. Whether the version is a supported one is left to
// validate_native_session.
std::expected<std::uint8_t, std::string> read_version(const base::OrderedJson& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) return 0;
  return std::unexpected("version must be an integer from 0 to 255");
}

// The limit is tested before the cast: 9223372036854775807 passes, and one more is refused instead
// of turning negative. Negative values pass here and fail later in validate_native_session.
std::expected<std::int64_t, std::string> read_expires_at(const base::OrderedJson& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("expires_at is out of range");
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected("expires_at must be an integer");
}

std::expected<std::string, std::string> read_text(const base::OrderedJson& v, std::string_view name) {
  if (!v.is_string()) return std::unexpected(std::string(name) + " must be a string");
  return v.get<std::string>();
}

// Stores the value of field `index` into the session.
std::expected<void, std::string> assign(NativeSession& s, std::size_t index, const base::OrderedJson& v) {
  // Writes the target only after the type check, and names the field in the error by its index.
  auto text = [&](std::string& into) -> std::expected<void, std::string> {
    auto t = read_text(v, kFieldNames[index]);
    if (!t) return std::unexpected(t.error());
    into = std::move(*t);
    return {};
  };
  switch (index) {
    case 0: {
      auto version = read_version(v);
      if (!version) return std::unexpected(version.error());
      s.version = *version;
      return {};
    }
    case 1: return text(s.refresh_token);
    case 2: return text(s.id_token);
    case 3: return text(s.id_token_fingerprint);
    case 4: {
      auto at = read_expires_at(v);
      if (!at) return std::unexpected(at.error());
      s.expires_at = *at;
      return {};
    }
    case 5: return text(s.firebase_api_key);
    // Index 6, the uid. Callers keep the index below the number of field names.
    default: return text(s.uid);
  }
}

// "member A, else B": A decides whenever it is present, whatever its value.
const Json* member(const Json& reply, std::string_view a, std::string_view b) {
  // The result points into `reply` and is valid only as long as it is. With {"idToken": null,
  // "id_token": "x"} it is the null value, so the caller finds no token and does not fall back to
  // "x".
  if (!reply.is_object()) return nullptr;
  if (auto it = reply.find(a); it != reply.end()) return &*it;
  if (auto it = reply.find(b); it != reply.end()) return &*it;
  return nullptr;
}

// Absent, of another type and empty all count as missing, so callers need a single test.
std::optional<std::string> non_empty_string(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A JSON integer, or a string of an optional sign and digits, within 1 to one day.
std::optional<std::int64_t> read_lifetime(const Json* v) {
  if (!v) return std::nullopt;
  std::int64_t seconds = 0;
  if (v->is_number_unsigned()) {
    // Compared while still unsigned, so a huge value cannot turn negative in the cast.
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSessionLifetime)) return std::nullopt;
    seconds = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    seconds = v->get<std::int64_t>();
  } else if (v->is_string()) {
    std::string_view text = v->get_ref<const std::string&>();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Needed because from_chars accepts a minus sign itself: without this check "+-5" would get
    // through. Spaces and decimals are refused here too.
    for (char c : text)
      if (c < '0' || c > '9') return std::nullopt;
    std::int64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // Catches digit strings too long for 64 bits. The magnitude is never negative here, so
    // negating it below cannot overflow.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    seconds = negative ? -magnitude : magnitude;
  } else {
    return std::nullopt;
  }
  // The one range check for all three forms: "+3600" gives 3600, while 0 and "-3600" give nothing.
  if (seconds < 1 || seconds > kMaxSessionLifetime) return std::nullopt;
  return seconds;
}

}  // namespace

// The ID token is deliberately absent from the output. A session that has a token but no
// fingerprint would therefore fail validation after being stored and read back.
std::string serialize_native_session(const NativeSession& session) {
  base::OrderedJson out;
  out["version"] = session.version;
  out["refresh_token"] = session.refresh_token;
  out["id_token_fingerprint"] = session.id_token_fingerprint;
  out["expires_at"] = session.expires_at;
  out["firebase_api_key"] = session.firebase_api_key;
  out["uid"] = session.uid;
  return base::to_compact(out);
}

// Accepts an object, or an array of exactly seven values in field order. The array form has no
// optional places, so the ID token and fingerprint must be present there, if only as empty
// strings.
std::expected<NativeSession, std::string> parse_native_session(std::string_view text) {
  // Keys of other members may repeat; the record's own may not.
  auto repeated = base::repeats_top_level_key(text, kFieldNames);
  // Two separate failures: the outer result says whether the text could be read, the inner value
  // whether a key repeats. This works on the text because a parsed object no longer shows the
  // repeat.
  if (!repeated) return std::unexpected("the session text is not one JSON value");
  if (*repeated) return std::unexpected("a session member appears twice");
  auto value = base::parse_strict(text, false);
  if (!value) return std::unexpected(value.error());

  NativeSession session;
  if (value->is_array()) {
    if (value->size() != kFieldNames.size()) return std::unexpected("the session array must hold seven values");
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
      if (auto ok = assign(session, i, (*value)[i]); !ok) return std::unexpected(ok.error());
    return session;
  }
  if (!value->is_object()) return std::unexpected("the session text must be an object or an array");
  // Goes through the known names rather than the object's members, so unknown members are ignored.
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    auto it = value->find(kFieldNames[i]);
    if (it == value->end()) {
      // Either may be missing and stays empty. A record without both parses, but
      // validate_native_session refuses it.
      if (kFieldNames[i] == "id_token" || kFieldNames[i] == "id_token_fingerprint") continue;
      return std::unexpected("missing member " + std::string(kFieldNames[i]));
    }
    if (auto ok = assign(session, i, *it); !ok) return std::unexpected(ok.error());
  }
  return session;
}

// The ID token and fingerprint are alternatives: one is enough, as for a record read back from
// storage. Expiry only has to be positive; it is not compared with the current time.
std::expected<NativeSession, std::string> validate_native_session(NativeSession session) {
  bool valid = session.version == 1 && !session.refresh_token.empty() &&
               (!session.id_token.empty() || !session.id_token_fingerprint.empty()) &&
               !session.firebase_api_key.empty() && !session.uid.empty() && session.expires_at > 0;
  if (!valid) return std::unexpected(std::string(kInvalidSession));
  return session;
}

std::string id_token_fingerprint(std::string_view id_token) {
  auto digest = base::sha256(id_token);
  return base::base64url_encode(std::span<const std::uint8_t>(digest));
}

// Expects exactly three parts separated by two dots and decodes only the middle one, so "a.b" and
// "a.b.c.d" give nothing. A claim that is empty or longer than 128 bytes counts as absent.
std::optional<std::string> jwt_string_claim(std::string_view token, std::string_view name) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = base::base64url_decode(token.substr(first + 1, second - first - 1), base::Base64Padding::Forbidden);
  if (!payload) return std::nullopt;
  Json claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 128) return std::nullopt;
  return text;
}

// Missing parts are reported in a fixed order: ID token, refresh token, lifetime. `now` must be in
// seconds like the lifetime: 1700000000 with "3600" expires at 1700003600.
std::expected<NativeSession, std::string> build_native_session(const Json& reply, std::string_view firebase_api_key,
                                                               std::string_view uid, std::int64_t now) {
  auto id_token = non_empty_string(member(reply, "idToken", "id_token"));
  if (!id_token) return std::unexpected(std::string(kNoIdToken));
  auto refresh_token = non_empty_string(member(reply, "refreshToken", "refresh_token"));
  if (!refresh_token) return std::unexpected(std::string(kNoRefreshToken));
  auto lifetime = read_lifetime(member(reply, "expiresIn", "expires_in"));
  if (!lifetime) return std::unexpected(std::string(kInvalidLifetime));

  NativeSession session;
  session.version = 1;
  session.refresh_token = std::move(*refresh_token);
  // Must come before the next line, which moves the token away.
  session.id_token_fingerprint = id_token_fingerprint(*id_token);
  session.id_token = std::move(*id_token);
  session.expires_at = now + *lifetime;
  session.firebase_api_key = std::string(firebase_api_key);
  session.uid = std::string(uid);
  // Covers what was not checked above, such as an empty API key or uid passed in by the caller.
  return validate_native_session(std::move(session));
}

std::expected<NativeSession, std::string> session_from_token_response(const Json& reply, std::string_view firebase_api_key,
                                                                      std::int64_t now) {
  auto uid = non_empty_string(member(reply, "localId", "user_id"));
  if (!uid) return std::unexpected(std::string(kNoUserId));
  return build_native_session(reply, firebase_api_key, *uid, now);
}

// Takes the user id from the ID token's "sub" claim and ignores any id member in the reply. The
// token is checked here first, so a missing one is reported as such and not as a missing user id.
std::expected<NativeSession, std::string> session_from_custom_token_response(const Json& reply,
                                                                             std::string_view firebase_api_key,
                                                                             std::int64_t now) {
  auto id_token = non_empty_string(member(reply, "idToken", "id_token"));
  if (!id_token) return std::unexpected(std::string(kNoIdToken));
  auto uid = jwt_string_claim(*id_token, "sub");
  if (!uid) return std::unexpected(std::string(kNoUserId));
  return build_native_session(reply, firebase_api_key, *uid, now);
}

}  // namespace zorvi::accounts

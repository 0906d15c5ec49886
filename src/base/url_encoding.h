#pragma once
// Percent-encoding and the application/x-www-form-urlencoded format.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvi::base {

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex): a space is %20,
// "/" is %2F. For one query value or one path segment.
std::string percent_encode_component(std::string_view bytes);

// As percent_encode_component but "/" stays, for a whole path of segments.
std::string percent_encode_path(std::string_view bytes);

// "%" and two hex digits (either case) become that byte; everything else, "+" and a "%" without
// two hex digits included, stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// percent_decode, then invalid UTF-8 replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "&" separates pairs, empty pieces are skipped, the first "=" splits name from value (a piece
// without "=" is a name with an empty value), "+" is a blank, percent escapes are decoded, and
// invalid UTF-8 is replaced by U+FFFD.
FormPairs parse_form_urlencoded(std::string_view text);

// Bytes A-Z a-z 0-9 * - . _ stay, a blank becomes "+", every other byte %XX; pairs joined by "&".
std::string serialize_form_urlencoded(const FormPairs& pairs);
std::string form_urlencode_byte_string(std::string_view bytes);  // one name or value

}  // namespace zorvi::base

/*
 * Escapes bytes for URLs and form data, and reverses both. Encoding works one byte at a time, so a
 * multi-byte UTF-8 character becomes one escape per byte; the component and path encoders differ
 * only in the predicate they hand to encode_with. Decoding goes through decode_bytes. Form parsing
 * cuts the raw text into pairs first, then decodes each side, and repairs invalid UTF-8 last.
 */
#include "base/url_encoding.h"

#include "base/utf8.h"

namespace zorvi::base {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Keep>
std::string encode_with(std::string_view bytes, Keep keep) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

// Decodes percent escapes and, when asked, "+" as a blank.
std::string decode_bytes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text. If they don't, or one is not hex, only the "%" is
    // copied and scanning resumes right after it: "%4%41" gives "%4A".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own ++i takes the third character. Decoded bytes are not scanned again, so
        // "%252F" gives "%2F".
        i += 2;
        continue;
      }
    }
    // Tests the raw character, so an escaped "%2B" stays a plus sign even in form data.
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string percent_encode_component(std::string_view bytes) { return encode_with(bytes, is_unreserved); }

std::string percent_encode_path(std::string_view bytes) {
  return encode_with(bytes, [](unsigned char c) { return is_unreserved(c) || c == '/'; });
}

std::string percent_decode(std::string_view text) { return decode_bytes(text, false); }

std::string percent_decode_lossy(std::string_view text) { return utf8_lossy(decode_bytes(text, false)); }

FormPairs parse_form_urlencoded(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // The split is already done, so escaped separators are data: "a=1%262" yields the single
      // pair "a", "1&2".
      pairs.emplace_back(utf8_lossy(decode_bytes(name, true)), utf8_lossy(decode_bytes(value, true)));
    }
    start = end + 1;
  }
  return pairs;
}

std::string form_urlencode_byte_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_') {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [name, value] = pairs[i];
    if (i > 0) out.push_back('&');
    // Both sides are escaped, which leaves the "&" and "=" written by this loop as the only raw
    // separators.
    out += form_urlencode_byte_string(name);
    out.push_back('=');
    out += form_urlencode_byte_string(value);
  }
  return out;
}

}  // namespace zorvi::base

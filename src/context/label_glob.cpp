/*
 * Turns a label pattern into a list of tokens once, then matches labels against that list. Pattern
 * and label both go through next_scalar, so "?" and sets count whole characters instead of bytes.
 * compile reports a malformed set as an error and returns no glob; the token list of a compiled
 * glob is read-only, so copies can share it.
 */
#include "context/label_glob.h"

#include <cstdint>

#include "base/strcat.h"

namespace zorvi::context {
namespace {

// Decodes one scalar value; an ill-formed byte stands for itself as U+FFFD so that it matches
// only "?" or "*".
char32_t next_scalar(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = b(i);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte gives 0 and, like a sequence cut off by the end, uses up one byte, so decoding keeps
  // moving forward.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3, then gives 3 * 64 + 41 = 233, which
    // is U+00E9.
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  i += len;
  return c;
}

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_scalar(s, i));
  return out;
}

}  // namespace

bool LabelGlob::Token::matches(char32_t c) const {
  switch (kind) {
    case Kind::Literal: return c == literal;
    case Kind::AnyOne: return true;
    case Kind::AnyRun: return true;
    case Kind::Set: {
      bool in = false;
      for (const Range& r : set)
        if (c >= r.first && c <= r.last) in = true;
      return in != negated;
    }
  }
  return false;
}

std::expected<LabelGlob, std::string> LabelGlob::compile(std::string_view pattern) {
  LabelGlob glob;
  glob.pattern_ = std::string(pattern);
  std::vector<Token> tokens;
  std::vector<char32_t> p = scalars(pattern);
  for (std::size_t i = 0; i < p.size(); ++i) {
    Token t{};
    if (p[i] == U'*') {
      // Runs of "*" are one "*".
      if (!tokens.empty() && tokens.back().kind == Token::Kind::AnyRun) continue;
      t.kind = Token::Kind::AnyRun;
    } else if (p[i] == U'?') {
      t.kind = Token::Kind::AnyOne;
    } else if (p[i] == U'[') {
      t.kind = Token::Kind::Set;
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == U'!' || p[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      // A "]" right after the opening bracket is a member, not the end.
      bool first = true;
      for (; j < p.size() && (first || p[j] != U']'); ++j, first = false) {
        // A "-" forms a range only with a member on both sides; in "[a-]" it is a plain member.
        if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
          if (p[j + 2] < p[j])
            return std::unexpected(base::cat("invalid range in label glob \"", pattern, "\""));
          t.set.push_back({p[j], p[j + 2]});
          j += 2;
        } else {
          t.set.push_back({p[j], p[j]});
        }
      }
      if (j >= p.size()) return std::unexpected(base::cat("unclosed \"[\" in label glob \"", pattern, "\""));
      // Leaves i on the "]", which the loop's increment then steps over.
      i = j;
    } else {
      t.kind = Token::Kind::Literal;
      t.literal = p[i];
    }
    tokens.push_back(std::move(t));
  }
  glob.tokens_ = std::make_shared<const std::vector<Token>>(std::move(tokens));
  return glob;
}

bool LabelGlob::matches(std::string_view label) const {
  // A default-constructed glob has no tokens and matches only the empty label.
  if (!tokens_) return label.empty();
  const std::vector<Token>& tokens = *tokens_;
  // Greedy, with one backtrack point at the last "*"; positions are byte offsets into the label.
  std::size_t ti = 0, si = 0;
  std::size_t star_t = SIZE_MAX, star_s = 0;
  while (si < label.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Kind::AnyRun) {
      star_t = ti++;
      star_s = si;
      continue;
    }
    std::size_t next = si;
    char32_t c = next_scalar(label, next);
    if (ti < tokens.size() && tokens[ti].matches(c)) {
      ++ti;
      si = next;
    } else if (star_t != SIZE_MAX) {
      // Retry from just after the last "*". For "a*b" on "axbyb" the first "b" matches too early;
      // the "*" then grows to "xby" and the final "b" completes the match.
      ti = star_t + 1;
      next_scalar(label, star_s);  // the "*" takes one more character
      si = star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Kind::AnyRun) ++ti;
  return ti == tokens.size();
}

}  // namespace zorvi::context

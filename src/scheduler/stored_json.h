#pragma once
// The JSON the scheduler stores, read and written without building a general JSON tree: the
// task file is read into a flat document whose strings point into the file's text, and records
// are written straight to text. Objects keep every member in text order, a repeated key included,
// so the record readers can refuse a key given twice where the format says so.
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace zorvi::scheduler {

class StoredDocument;

// One value of a StoredDocument; cheap to copy, valid while the document lives.
class StoredValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t negative_value() const;
  double float_value() const;
  std::string_view string() const;
  std::string_view key() const;  // the member's key, inside an object

  // Elements of an array or members of an object, in text order.
  std::size_t size() const;
  StoredValue first() const;
  StoredValue next() const;
  bool valid() const { return index_ != kNone; }
  StoredValue operator[](std::size_t i) const;  // linear; arrays are short here

  // "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

 private:
  friend class StoredDocument;
  StoredValue(const StoredDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const StoredDocument* doc_;
  std::uint32_t index_;
};

class StoredDocument {
 public:
  // Exactly one JSON value with only space, tab, line feed and carriage return around it; a
  // byte-order mark is not white space, and the text must be UTF-8. "-0" reads as the
  // floating-point -0.0, so no counter takes it for a non-negative integer. Nesting deeper than
  // base::kMaxJsonDepth fails. The text must outlive the document.
  static std::expected<StoredDocument, std::string> parse(std::string_view text);

  // A value already parsed (a command argument): its strings are copied.
  static StoredDocument from_json(const platform::OrderedJson& value);

  StoredValue root() const { return StoredValue(this, 0); }

  StoredDocument(StoredDocument&&) noexcept = default;
  StoredDocument& operator=(StoredDocument&&) noexcept = default;

 private:
  friend class StoredValue;
  friend class StoredParser;
  StoredDocument() = default;
  std::uint32_t add_json(const platform::OrderedJson& value, std::string_view key);

  struct Node {
    StoredValue::Kind kind = StoredValue::Kind::Null;
    bool boolean = false;
    std::uint32_t first = StoredValue::kNone;
    std::uint32_t next = StoredValue::kNone;
    std::uint32_t count = 0;
    union {
      std::uint64_t u;
      std::int64_t i;
      double f;
    } number{0};
    std::string_view text;  // a string's content
    std::string_view key;
  };
  std::vector<Node> nodes_;
  std::deque<std::string> owned_;  // strings that are not slices of the source text
};

inline StoredValue::Kind StoredValue::kind() const { return doc_->nodes_[index_].kind; }
inline bool StoredValue::boolean() const { return doc_->nodes_[index_].boolean; }
inline std::uint64_t StoredValue::unsigned_value() const { return doc_->nodes_[index_].number.u; }
inline std::int64_t StoredValue::negative_value() const { return doc_->nodes_[index_].number.i; }
inline double StoredValue::float_value() const { return doc_->nodes_[index_].number.f; }
inline std::string_view StoredValue::string() const { return doc_->nodes_[index_].text; }
inline std::string_view StoredValue::key() const { return doc_->nodes_[index_].key; }
inline std::size_t StoredValue::size() const { return doc_->nodes_[index_].count; }
inline StoredValue StoredValue::first() const { return StoredValue(doc_, doc_->nodes_[index_].first); }
inline StoredValue StoredValue::next() const { return StoredValue(doc_, doc_->nodes_[index_].next); }

// Writes JSON text in the stored layout: with `pretty`, two-space indentation, one member or
// element per line, "[]" and "{}" when empty; otherwise no white space at all. Strings are
// escaped as the JSON standard asks (quotation mark, backslash, control characters) and
// otherwise written as UTF-8; bytes that are not UTF-8 become U+FFFD.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(bool pretty) : pretty_(pretty) {}
  // Writes into `buffer`, emptied first: its capacity is kept, so a writer that runs often can
  // hand back what take() gave it and allocate nothing.
  JsonTextWriter(bool pretty, std::string buffer);

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();

  // Goes on as inside `depth` open arrays that each hold an element already: the next value is
  // led by its comma, line break and indent, as a later element of a list is. Call first.
  void resume_after_element(std::size_t depth) { empty_.assign(depth, false); }

  void reserve(std::size_t bytes) { room(bytes); }
  std::string take() {
    out_.resize(size_);
    size_ = 0;
    return std::move(out_);
  }

 private:
  // Where `bytes` more bytes go; the text is written through it and size_ moved on.
  char* room(std::size_t bytes) {
    if (out_.size() - size_ < bytes) grow(bytes);
    return out_.data() + size_;
  }
  void grow(std::size_t bytes);
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
  }
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline_indent(std::size_t depth);
  void escaped(std::string_view text);

  bool pretty_;
  std::string out_;       // the text is its first size_ bytes; the rest is room, never read
  std::size_t size_ = 0;
  std::vector<char> empty_;  // per open container: nothing written in it yet (bytes, not bits: checked on every value)
  bool after_key_ = false;
};

}  // namespace zorvi::scheduler

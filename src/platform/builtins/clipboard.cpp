// The clipboard service: text only.
#include "platform/builtins/builtin_call.h"
#include "platform/record_reader.h"

namespace zorvi::platform {

namespace {

constexpr std::string_view kNoClipboard = "the clipboard is not available";

// The wrapped form {data: {plainText: {text}}}.
struct PlainText {
  std::string text;
  // The reader is static, so it is built on the first call and reused by later ones.
  static ReadResult<PlainText> read_json(const OrderedJson& value) {
    static const auto reader = RecordReader<PlainText>("PlainText").field("text", &PlainText::text);
    return reader.read(value);
  }
};
struct ClipboardData {
  PlainText plain_text;
  static ReadResult<ClipboardData> read_json(const OrderedJson& value) {
    static const auto reader =
        RecordReader<ClipboardData>("ClipboardData").field("plainText", &ClipboardData::plain_text);
    return reader.read(value);
  }
};

// Accepts the wrapped form or a flat {text}: {data: {plainText: {text: "hi"}}} and {text: "hi"}
// both write "hi". When data is present, text is not read at all.
void write_text(BuiltinCall& call) {
  auto* clipboard = call.app.services().clipboard;
  // Checked before the arguments, so without a clipboard even a badly formed call gets this
  // message.
  if (!clipboard) return call.reply().reject(kNoClipboard);
  ZORVI_BUILTIN_OPTIONAL_ARG(call, data, ClipboardData, "data");
  if (data) return answer_status(call.reply(), clipboard->write_text(data->plain_text.text));
  // Required only on this path, so a call with neither data nor text fails with the reader's
  // message for "text".
  ZORVI_BUILTIN_ARG(call, text, std::string, "text");
  answer_status(call.reply(), clipboard->write_text(text));
}

constexpr BuiltinEntry kCommands[] = {
    {"write_text", write_text},
};

}  // namespace

BuiltinService clipboard_service() { return {"clipboard-manager", kCommands}; }

}  // namespace zorvi::platform

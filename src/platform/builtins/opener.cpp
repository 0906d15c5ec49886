// The opener service: URLs and paths inside its scopes go to the desktop's default handler.
#include "base/strcat.h"
#include "platform/builtins/builtin_call.h"
#include "platform/builtins/scoped_paths.h"
#include "platform/quoted_text.h"

namespace zorvi::platform {

namespace {

constexpr std::string_view kNoOpener = "the opener is not available";
constexpr std::string_view kNotAllowedUrl = "Not allowed to open url {}";
constexpr std::string_view kNotAllowedOpenPath = "Not allowed to open path {}";

OpenerService* opener(BuiltinCall& call) {
  auto* op = call.app.services().opener;
  if (!op) call.reply().reject(kNoOpener);
  return op;
}

void open_url(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, url, std::string, "url");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, with, std::string, "with");
  auto* op = opener(call);
  if (!op) return;
  if (!context::url_allowed(call_scopes(call), url, with))
    return call.reply().reject(base::fmt(kNotAllowedUrl, quoted_excerpt(url)));
  answer_status(call.reply(), op->open_url(url, with));
}

// Where a link leads counts, as for the file-system service: a link in the home folder to a
// system folder opens nothing below that folder.
void open_path(BuiltinCall& call) {
  ZORVI_BUILTIN_ARG(call, path, std::string, "path");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, with, std::string, "with");
  auto* op = opener(call);
  if (!op) return;
  auto scopes = call_scopes(call);
  bool allowed = allowed_where_it_leads(path, scope_variables(call.app),
                                        [&](std::string_view p, const context::ScopeVariables& vars) {
                                          return context::opener_path_allowed(scopes, p, vars, with);
                                        });
  if (!allowed) return call.reply().reject(base::fmt(kNotAllowedOpenPath, quoted_excerpt(path)));
  answer_status(call.reply(), op->open_path(path, with));
}

// Reads no scope: a window that holds it may show any path in its folder.
void reveal_item_in_dir(BuiltinCall& call) {
  ZORVI_BUILTIN_OPTIONAL_ARG(call, many, std::vector<std::string>, "paths");
  ZORVI_BUILTIN_OPTIONAL_ARG(call, one, std::string, "path");
  if (!many && !one) {
    auto missing = read_argument<std::vector<std::string>>(call.request, call.command(), "paths");
    return call.reply().reject(missing.error());
  }
  auto* op = opener(call);
  if (!op) return;
  std::vector<std::string> paths = many.value_or(std::vector<std::string>{});
  if (one) paths.push_back(*one);
  answer_status(call.reply(), op->reveal_item_in_dir(paths));
}

constexpr BuiltinEntry kCommands[] = {
    {"open_path", open_path},
    {"open_url", open_url},
    {"reveal_item_in_dir", reveal_item_in_dir},
};

}  // namespace

BuiltinService opener_service() { return {"opener", kCommands}; }

}  // namespace zorvi::platform

/*
 * Builds the one-time-code request body and interprets the service's replies for code and link
 * sign-in. Nothing here does any I/O: callers pass in a status and a parsed reply and get back a
 * token, an address or a sentence for the user. The failure functions pick a sentence for their
 * own case and pass it through status_error_message, which replaces it for 429 and 5xx.
 */
#include "accounts/code_sign_in.h"

#include "accounts/auth_service.h"
#include "accounts/sign_in_completion.h"

namespace zorvi::accounts {

bool is_whatsapp_form(const std::optional<std::string>& whatsapp) { return whatsapp && !whatsapp->empty(); }

base::Json otp_request_body(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp) {
  base::Json body = base::Json::object();
  if (is_whatsapp_form(whatsapp)) {
    body["type"] = "whatsapp";
    body["whatsapp"] = *whatsapp;
  } else {
    body["email"] = email.value_or("");
    body["type"] = "email";
  }
  return body;
}

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Returns a pointer into `object`, valid only while that value lives unchanged. Null covers a
// non-object, a missing member and a member of another type, so callers need no checks of their
// own.
const std::string* string_member(const base::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

// A 403 counts as a single sign-on demand if its code says so or its message contains SSO as a
// whole word. The match is case-sensitive.
bool is_sso_required(int status, const base::Json& reply) {
  if (status != 403) return false;
  if (const std::string* code = string_member(reply, "code"); code && *code == "SSO_REQUIRED") return true;
  const std::string* message = string_member(reply, "message");
  if (!message) return false;
  // Every byte outside ASCII letters and digits separates words, so any non-ASCII character does.
  std::size_t i = 0;
  // Walks the message word by word. "Use SSO-login" splits into "Use", "SSO" and "login" and
  // matches at the second, while "SSOs" is one longer word and does not. Trailing separators leave
  // an empty last word, which matches nothing.
  while (i < message->size()) {
    while (i < message->size() && !is_ascii_alnum((*message)[i])) ++i;
    std::size_t start = i;
    while (i < message->size() && is_ascii_alnum((*message)[i])) ++i;
    if (std::string_view(*message).substr(start, i - start) == "SSO") return true;
  }
  return false;
}

std::string_view whatsapp_send_error_message(int status, std::string_view message) {
  // For WhatsApp a 403 alone is enough; unlike the e-mail path, the message is not consulted.
  if (status == 403) return kSsoRequired;
  if (status == 400) {
    // No character outside ASCII lower-cases to one of the letters of "region" on its own, so
    // ASCII lower-casing finds exactly what full Unicode lower-casing would.
    std::string lowered(message);
    for (char& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered.find("region") != std::string::npos) return kWhatsAppRegion;
  }
  return kCodeNotSentNumber;
}

std::optional<std::string> find_sign_in_token(const base::Json& reply) {
  // The first member that is a string wins, even an empty one; a member of another type is passed
  // over and the next place is tried.
  if (const std::string* token = string_member(reply, "signInToken")) return *token;
  if (const std::string* token = string_member(reply, "token")) return *token;
  if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end())
      if (const std::string* token = string_member(*data, "signInToken")) return *token;
  }
  return std::nullopt;
}

std::optional<std::string> magic_link_email(const base::Json& reply) {
  // RFC 6901: "0" is the first element of an array and the member named "0" of an object alike.
  static const base::Json::json_pointer kAddress("/emailAddresses/0/address");
  // This check has to come first, because at() throws when the path does not exist.
  if (!reply.contains(kAddress)) return std::nullopt;
  const base::Json& address = reply.at(kAddress);
  if (!address.is_string()) return std::nullopt;
  return address.get<std::string>();
}

std::string otp_send_failure(int status, bool whatsapp, const base::Json& reply) {
  if (whatsapp) {
    std::string message;
    // The message matters only for a 400, where it can name the region problem; otherwise it stays
    // empty.
    if (status == 400)
      if (const std::string* m = string_member(reply, "message")) message = *m;
    return status_error_message(status, whatsapp_send_error_message(status, message));
  }
  if (status == 403 && is_sso_required(403, reply)) return std::string(kSsoRequired);
  return status_error_message(status, kCodeNotSentEmail);
}

std::string magic_link_request_failure(int status, const base::Json& reply) {
  if (status == 403 && is_sso_required(403, reply)) return std::string(kSsoRequired);
  return status_error_message(status, kLinkNotSent);
}

std::string otp_verify_failure(int status) {
  // A 400 or 401 blames the code; other statuses get the general failure, so 404 gives
  // kSignInFailed. The shared 429 and 5xx sentences still take precedence.
  return status_error_message(status, status == 400 || status == 401 ? kCodeDidNotWork : kSignInFailed);
}

std::string magic_link_verify_failure(int status) {
  // For links, 410 takes the place that 401 has for codes: 400 and 410 mean the link itself is
  // unusable.
  return status_error_message(status, status == 400 || status == 410 ? kLinkInvalid : kSignInFailed);
}

}  // namespace zorvi::accounts

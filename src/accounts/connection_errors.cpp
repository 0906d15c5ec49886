/*
 * Turns the error code of a redirect into a sentence for the user and decides whether it means the
 * user declined. Matching and display both start from the sanitised code, and matching also
 * lowercases it. Policy codes are tested before the declined ones, so a code that holds both
 * counts as a policy refusal.
 */
#include "accounts/connection_errors.h"

namespace zorvi::accounts {

namespace {
bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

std::string matching_form(std::string_view code) {
  std::string m = sanitise_error_code(code);
  for (char& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return m;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
}  // namespace

std::string sanitise_error_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    // The limit counts kept characters, so dropped ones don't use it up.
    if (out.size() == kErrorCodeKeptCharacters) break;
    if (kept(c)) out += c;
  }
  return out;
}

bool is_user_declined(std::string_view code) {
  std::string m = matching_form(code);
  if (contains(m, "admin_policy_enforced") || contains(m, "app_not_configured_for_user") || contains(m, "org_internal"))
    return false;
  // A code with nothing left after sanitising counts as declined: "%%" becomes "" and returns
  // true, as does "Access_Denied!", which becomes "access_denied".
  return m.empty() || contains(m, "access_denied");
}

std::string integration_error_message(std::string_view code) {
  std::string m = matching_form(code);
  if (contains(m, "app_not_configured_for_user") || contains(m, "org_internal"))
    return std::string(kToolNotAvailableForAccount);
  if (contains(m, "admin_policy_enforced")) return std::string(kToolNotAllowedByAdmin);
  if (is_user_declined(code)) return std::string(kToolDidNotFinish);
  return "Couldn't connect the tool (" + sanitise_error_code(code) + "). Please try again.";
}

}  // namespace zorvi::accounts

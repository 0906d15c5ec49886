#pragma once
// Sign-in with a one-time code (e-mail or WhatsApp) or an e-mailed sign-in link: the request
// bodies, how the service's refusals read, and where its reply carries the sign-in token.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvi::accounts {

inline constexpr std::string_view kSsoRequired = "Your organization requires single sign-on. Sign in with SSO instead.";
inline constexpr std::string_view kCodeNotSentEmail = "We couldn't send the code. Double-check your email and try again.";
inline constexpr std::string_view kCodeNotSentNumber =
    "We couldn't send the code. Double-check your number and try again.";
inline constexpr std::string_view kWhatsAppRegion =
    "WhatsApp codes aren't available for this number's country yet. Sign in with email instead.";
inline constexpr std::string_view kLinkNotSent =
    "We couldn't send the sign-in link. Double-check your email and try again.";
inline constexpr std::string_view kCodeDidNotWork = "That code didn't work. Check it or request a new one.";
inline constexpr std::string_view kLinkInvalid = "That sign-in link is invalid or has expired. Request a new one.";
inline constexpr std::string_view kUnexpectedZorviResponse = "Sign-in failed \u2014 unexpected response from Zorvi.";
inline constexpr std::string_view kNoSignInToken = "Sign-in failed \u2014 Zorvi didn't return a token.";

// The WhatsApp form when a non-empty number is given, else the e-mail form ("" when absent).
base::Json otp_request_body(const std::optional<std::string>& email, const std::optional<std::string>& whatsapp);
bool is_whatsapp_form(const std::optional<std::string>& whatsapp);

bool is_sso_required(int status, const base::Json& reply);
std::string_view whatsapp_send_error_message(int status, std::string_view message);

// The first string among "signInToken", "token" and "/data/signInToken".
std::optional<std::string> find_sign_in_token(const base::Json& reply);
// "/emailAddresses/0/address" when it is a string.
std::optional<std::string> magic_link_email(const base::Json& reply);

// The failure sentences of each command for a non-2xx status; `reply` is the parsed body (null
// when unreadable), looked at only where the status calls for it.
std::string otp_send_failure(int status, bool whatsapp, const base::Json& reply);
std::string magic_link_request_failure(int status, const base::Json& reply);
std::string otp_verify_failure(int status);
std::string magic_link_verify_failure(int status);

}  // namespace zorvi::accounts

#pragma once
// The sign-ins that go through the user's browser: Google and Microsoft (authorization code with
// PKCE, redirected to the loopback listener), Apple (finished by the authentication service and
// brought back by deep link) and company single sign-on (a handoff code from the administration
// site), with the single-sign-on lookup of an address's domain.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/browser_sign_in.h"
#include "accounts/sign_in_completion.h"
#include "base/awaitable.h"

namespace zorvi::accounts {

inline constexpr std::string_view kGoogleNotConfigured =
    "Google sign-in isn't configured yet. Add the Google client ID and Firebase key.";
// This build was made without the Google client secret.
inline constexpr std::string_view kGoogleNotInThisBuild = "Google sign-in isn't available in this build.";
inline constexpr std::string_view kGoogleUnreachable = "Couldn't reach Google ({}). Check your connection and try again.";
inline constexpr std::string_view kGoogleExchangeFailed = "Google token exchange failed: ";
inline constexpr std::string_view kUnexpectedGoogleResponse = "Unexpected response from Google.";
inline constexpr std::string_view kGoogleNoIdToken = "Google didn't return an ID token.";
inline constexpr std::string_view kFirebaseUnreachable = "Couldn't reach Firebase. Check your connection and try again.";
inline constexpr std::string_view kFirebaseSignInFailed = "Firebase sign-in failed: ";
inline constexpr std::string_view kGoogleTransportLine = "[auth] google token exchange transport error: ";
inline constexpr std::string_view kGoogleTransportReport = "google token exchange transport error: ";

inline constexpr std::string_view kMicrosoftNotConfigured =
    "Microsoft sign-in isn't configured yet. Add the Microsoft client ID and Firebase key.";
inline constexpr std::string_view kMicrosoftUnreachable =
    "Couldn't reach Microsoft. Check your connection and try again.";
inline constexpr std::string_view kMicrosoftExchangeFailed = "Microsoft token exchange failed: ";
inline constexpr std::string_view kUnexpectedMicrosoftResponse = "Unexpected response from Microsoft.";
inline constexpr std::string_view kMicrosoftNoIdToken = "Microsoft didn't return an ID token.";
inline constexpr std::string_view kMicrosoftSignInFailed = "Microsoft sign-in failed. Try again.";

inline constexpr std::string_view kAppleNotConfigured = "Apple sign-in isn't configured yet. Add the Apple Services ID.";
inline constexpr std::string_view kAppleCouldNotStart = "Apple sign-in couldn't start. Try again.";
inline constexpr std::string_view kNoAppleState = "Sign-in failed \u2014 Zorvi didn't return a state.";

inline constexpr std::string_view kSsoNeedsWorkEmail = "Enter your work email to continue with SSO.";
inline constexpr std::string_view kSsoHandoffExpired =
    "Your company sign-in expired before it reached the app. Try again.";

// "openid email profile", as Google and Microsoft are asked for it.
inline constexpr std::string_view kOpenIdScope = "openid email profile";

using SignInOutcome = std::expected<NativeSignInResult, std::string>;

// The last steps of Microsoft and single sign-on once Zorvi has traded the provider's answer for
// a sign-in token: the session for that token, the common completion, then the main window to
// the front.
base::Awaitable<SignInOutcome> complete_with_sign_in_token(const SignInEnvironment& env,
                                                           const base::HttpClient& client,
                                                           std::string firebase_api_key, std::string sign_in_token,
                                                           std::string auth_base);

// The secret of the desktop client at Google, a build setting; empty when the build has none.
std::string_view google_client_secret();

std::string google_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                     std::string_view challenge);
std::string microsoft_authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                        std::string_view challenge);
std::string apple_authorization_url(std::string_view services_id, std::string_view redirect_uri,
                                    std::string_view state);

base::Awaitable<SignInOutcome> google_oauth_sign_in(const SignInEnvironment& env, GoogleConfig config, bool dev,
                                                    std::optional<std::string> attempt_id,
                                                    std::string client_secret);
base::Awaitable<SignInOutcome> microsoft_oauth_sign_in(const SignInEnvironment& env, MicrosoftConfig config, bool dev,
                                                       std::optional<std::string> attempt_id);
// Nothing once the page is open; the rest happens outside the application.
base::Awaitable<std::expected<void, std::string>> apple_oauth_sign_in(const SignInEnvironment& env,
                                                                     AppleConfig config, bool dev);
base::Awaitable<SignInOutcome> sso_sign_in(const SignInEnvironment& env, std::string email,
                                           std::string firebase_api_key, bool dev,
                                           std::optional<std::string> attempt_id);
// False for an address without a usable domain (nothing is sent) and for every answer but
// {"sso": true}; fails only when the service cannot be reached.
base::Awaitable<std::expected<bool, std::string>> sso_discover(std::string email, bool dev);

}  // namespace zorvi::accounts

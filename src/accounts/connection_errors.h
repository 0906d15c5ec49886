#pragma once
// How a tool connection reads the OAuth error code its redirect carried: the text that may be
// shown, whether the user merely declined, and the sentence for the front end.
#include <string>
#include <string_view>

namespace zorvi::accounts {

inline constexpr std::size_t kErrorCodeKeptCharacters = 80;

inline constexpr std::string_view kToolNotAvailableForAccount =
    "This tool isn't available for your account yet. We're looking into it, and nothing on your side needs to change.";
inline constexpr std::string_view kToolNotAllowedByAdmin =
    "Your workspace admin hasn't allowed Zorvi to use this tool yet. Ask them to approve access, or connect a "
    "different account.";
inline constexpr std::string_view kToolDidNotFinish = "The tool didn't finish connecting. Please try again.";

// Only ASCII letters, digits, the space and "-", ".", ":", "_" are kept, at most 80 of them: the
// code comes from the address bar and goes into a sentence and a page.
std::string sanitise_error_code(std::string_view code);

// Policy refusals are never "declined": they need someone's action, and the service hears of them.
bool is_user_declined(std::string_view code);

std::string integration_error_message(std::string_view code);

}  // namespace zorvi::accounts

#pragma once
// The pages a loopback listener shows the browser tab at the end of a redirect: one success and
// one failure template, filled with a listener's own title, subtitle and error text, and framed
// as the HTTP answer that the listener writes.
#include <string>
#include <string_view>

namespace zorvi::accounts {

// Sign-in texts.
inline constexpr std::string_view kSignedInTitle = "Signed in";
inline constexpr std::string_view kSignedInSubtitle = "You're all set.";
inline constexpr std::string_view kSignInFailedTitle = "Sign-in failed";
inline constexpr std::string_view kSignInFailedSubtitle = "Something went wrong during authorization.";

// "&", then "<", ">", the double quote and the apostrophe, each replaced by its entity.
std::string escape_html(std::string_view text);

// The success or failure template with every slot filled. Title and subtitle go in as they are;
// the error text (failure page only) is escaped and filled last, so slots inside it stay text.
std::string fill_result_page(bool success, std::string_view title, std::string_view subtitle,
                             std::string_view error);

// The 200 answer carrying `page`, with its length in bytes.
std::string result_page_response(std::string_view page);

// The sign-in listener's pages.
std::string render_auth_result_page(bool success, std::string_view error);
inline std::string auth_result_page_response(bool success, std::string_view error) {
  return result_page_response(render_auth_result_page(success, error));
}

}  // namespace zorvi::accounts

/*
 * Builds the HTML page a browser shows when a sign-in ends, and wraps a page in an HTTP reply. Two
 * constant templates, one for success and one for failure, are joined at compile time from shared
 * text macros and carry named slots in double braces. render_auth_result_page picks the wording
 * for the outcome; fill_result_page copies the matching template and fills its slots, escaping the
 * error text on the way. Putting the status line and headers in front is a separate step,
 * result_page_response. No state is kept between calls.
 */
#include "accounts/result_pages.h"

#include "base/strcat.h"

namespace zorvi::accounts {

namespace {

// The pages are self-contained: the listener serves nothing else, and a font fetched from a
// third party would tell it that a sign-in just happened. No font file ships with this build, so
// the block names the face without embedding one and the pages use the system stack.
constexpr std::string_view kPageFontCss =
    "/* Onest Variable is not embedded in this build: the pages use the system font stack. */\n";

// Shared by both templates up to the page's own rules.
#define ZORVI_PAGE_HEAD                                                                   \
  "<!DOCTYPE html>\n"                                                                     \
  "<html lang=\"en\">\n"                                                                  \
  "<head>\n"                                                                              \
  "<meta charset=\"utf-8\">\n"                                                            \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"            \
  "<meta name=\"color-scheme\" content=\"dark\">\n"                                       \
  "<title>{{TITLE}} \u2014 Zorvi</title>\n"                                               \
  "<style>{{FONT}}\n"                                                                     \
  "* { margin: 0; padding: 0; box-sizing: border-box; }\n"                                \
  ":root {\n"                                                                             \
  "  --ground: #0C0E11;\n"                                                                \
  "  --fg: rgba(255, 255, 255, 0.95);\n"                                                  \
  "  --caption: rgba(255, 255, 255, 0.25);\n"                                             \
  "  --fine: rgba(255, 255, 255, 0.18);\n"                                                \
  "  --btn-bg: #ffffff;\n"                                                                \
  "  --btn-fg: #000000;\n"                                                                \
  "}\n"                                                                                   \
  "html, body { height: 100%; }\n"                                                        \
  "body {\n"                                                                              \
  "  font-family: 'Onest Variable', system-ui, -apple-system, BlinkMacSystemFont, "       \
  "'Segoe UI', sans-serif;\n"                                                             \
  "  background: var(--ground);\n"                                                        \
  "  color: var(--fg);\n"                                                                 \
  "  -webkit-font-smoothing: antialiased;\n"                                              \
  "  display: flex;\n"                                                                    \
  "  flex-direction: column;\n"                                                           \
  "}\n"                                                                                   \
  "@keyframes rise {\n"                                                                   \
  "  from { opacity: 0; transform: translateY(8px); filter: blur(6px); }\n"               \
  "  to { opacity: 1; transform: translateY(0); filter: blur(0); }\n"                     \
  "}\n"                                                                                   \
  "@keyframes blur-in {\n"                                                                \
  "  from { opacity: 0; filter: blur(10px); }\n"                                          \
  "  to { opacity: 1; filter: blur(0); }\n"                                               \
  "}\n"                                                                                   \
  ".rise { opacity: 0; animation: rise 0.35s cubic-bezier(0.22, 1, 0.36, 1) both; }\n"    \
  ".blur-in { opacity: 0; animation: blur-in 0.3s ease-out both; }\n"                     \
  "header { display: flex; align-items: center; gap: 9px; padding: 20px 24px; }\n"        \
  ".mark { width: 24px; height: 24px; display: block; }\n"                                \
  ".mark path { fill: currentColor; }\n"                                                  \
  ".wordmark { font-size: 17px; font-weight: 600; letter-spacing: -0.01em; }\n"           \
  "main { flex: 1; display: flex; justify-content: center; padding: 12vh 1rem 4rem; }\n"  \
  "@media (min-width: 640px) {\n"                                                         \
  "  header { padding: 20px 40px; }\n"                                                    \
  "  main { padding: 24vh 2rem 6rem; }\n"                                                 \
  "}\n"                                                                                   \
  ".panel { width: 100%; max-width: 620px; }\n"                                           \
  "h1 { font-size: 25px; font-weight: 400; line-height: 1.625; letter-spacing: -0.01em; " \
  "text-wrap: balance; }\n"                                                               \
  ".caption { font-size: 25px; font-weight: 400; line-height: 1.625; color: "             \
  "var(--caption); text-wrap: pretty; }\n"                                                \
  ".btn {\n"                                                                              \
  "  display: inline-flex;\n"                                                             \
  "  align-items: center;\n"                                                              \
  "  justify-content: center;\n"                                                          \
  "  height: 52px;\n"                                                                     \
  "  width: 208px;\n"                                                                     \
  "  margin-top: 3.5rem;\n"                                                               \
  "  border-radius: 9999px;\n"                                                            \
  "  background: var(--btn-bg);\n"                                                        \
  "  color: var(--btn-fg);\n"                                                             \
  "  font-family: inherit;\n"                                                             \
  "  font-size: 17px;\n"                                                                  \
  "  font-weight: 500;\n"                                                                 \
  "  text-decoration: none;\n"                                                            \
  "  transition: opacity 120ms ease;\n"                                                   \
  "}\n"                                                                                   \
  ".btn:hover { opacity: 0.9; }\n"                                                        \
  ".btn:focus-visible { outline: 2px solid rgba(255,255,255,0.5); outline-offset: 3px; }\n" \
  ".fine { margin-top: 1.75rem; font-size: 13px; line-height: 1.6; color: var(--fine); }\n"

// A placeholder of the product mark, drawn in the text colour.
#define ZORVI_PAGE_BODY_START                                                                      \
  "</style>\n"                                                                                     \
  "</head>\n"                                                                                      \
  "<body>\n"                                                                                       \
  "<header class=\"rise\" style=\"animation-delay: 0.05s\">\n"                                     \
  "<svg class=\"mark\" viewBox=\"0 0 840 840\" role=\"img\" aria-label=\"Zorvi\" "                 \
  "xmlns=\"http://www.w3.org/2000/svg\">"                                                          \
  "<path d=\"M180 160h480v130L370 560h290v120H180V550l290-270H180z\"/>"                            \
  "</svg>\n"                                                                                       \
  "<span class=\"wordmark\">Zorvi</span>\n"                                                        \
  "</header>\n"                                                                                    \
  "<main>\n"                                                                                       \
  "<div class=\"panel\">\n"

// Closes, in reverse order, the panel, main, body and html elements that the two macros above
// leave open, so a template must use all three in order. They are macros because the compiler
// joins only adjacent string literals; string_view constants could not be combined this way.
#define ZORVI_PAGE_END \
  "</div>\n"           \
  "</main>\n"          \
  "</body>\n"          \
  "</html>\n"

// A link with the application's own URL scheme: following it asks the system to open whatever
// program is registered for zorvi.
#define ZORVI_OPEN_BUTTON "<a class=\"btn\" href=\"zorvi://open\">Open Zorvi Desktop</a>"

// The title's letters are transparent and show two backgrounds clipped to their shape: a coloured
// band and the plain text colour. The band is 34% of the width, and a percentage position applies
// to the remaining 66%, so -60% starts it 39.6% left of the text and 160% ends it at 105.6%, past
// the right edge. Meanwhile the plain layer grows from 0% to 100% and stays, as the animation
// keeps its last frame. With reduced motion the animation is off, so the final sizes and opacity
// must be set outright or the text would stay invisible.
constexpr std::string_view kSuccessPageTemplate =
    ZORVI_PAGE_HEAD
    ".sweep {\n"
    "  display: inline-block;\n"
    "  max-width: 100%;\n"
    "  color: transparent;\n"
    "  -webkit-background-clip: text;\n"
    "  background-clip: text;\n"
    "  background-repeat: no-repeat;\n"
    "  background-image: linear-gradient(90deg, #c679c4, #fa3d1d, #ffb005, #e1e1fe, #0358f7),\n"
    "    linear-gradient(90deg, var(--fg), var(--fg));\n"
    "  background-position: -60% 0, left;\n"
    "  background-size: 34% 100%, 0% 100%;\n"
    "  animation: sweep 1.4s cubic-bezier(0.65, 0, 0.35, 1) 0.15s both;\n"
    "}\n"
    "@keyframes sweep {\n"
    "  from { background-position: -60% 0, left; background-size: 34% 100%, 0% 100%; }\n"
    "  to { background-position: 160% 0, left; background-size: 34% 100%, 100% 100%; }\n"
    "}\n"
    "@media (prefers-reduced-motion: reduce) {\n"
    "  .rise, .blur-in { animation: none; opacity: 1; filter: none; transform: none; }\n"
    "  .sweep { animation: none; background-size: 0 0, 100% 100%; }\n"
    "}\n"
    ZORVI_PAGE_BODY_START
    "<h1><span class=\"sweep\">{{TITLE}}</span></h1>\n"
    "<p class=\"caption blur-in\" style=\"animation-delay: 0.95s\">{{SUBTITLE}}</p>\n"
    "<div class=\"rise\" style=\"animation-delay: 1.25s\">" ZORVI_OPEN_BUTTON "</div>\n"
    "<p class=\"fine rise\" style=\"animation-delay: 1.5s\">Zorvi Desktop should already be back in front "
    "\u2014 you can close this tab.</p>\n"
    ZORVI_PAGE_END;

// Differs from the success page in its extra box for the error and in a title that fades in
// without the colour sweep. The box shrinks to fit short messages, and word-break lets a long
// unbroken one wrap inside the panel. The reduced-motion rules must come after the shared ones:
// both have the same specificity, so the later opacity of 1 wins over the 0 that the animations
// start from.
constexpr std::string_view kFailurePageTemplate =
    ZORVI_PAGE_HEAD
    ".detail {\n"
    "  margin-top: 1.75rem;\n"
    "  padding: 13px 16px;\n"
    "  border-radius: 14px;\n"
    "  width: fit-content;\n"
    "  max-width: 100%;\n"
    "  background: rgba(255, 255, 255, 0.03);\n"
    "  box-shadow: inset 0 0 0 1px rgba(248, 113, 113, 0.18);\n"
    "  font-family: 'SF Mono', SFMono-Regular, Menlo, Monaco, Consolas, monospace;\n"
    "  font-size: 13px;\n"
    "  line-height: 1.6;\n"
    "  color: rgba(248, 113, 113, 0.85);\n"
    "  word-break: break-word;\n"
    "}\n"
    "@media (prefers-reduced-motion: reduce) {\n"
    "  .rise, .blur-in { animation: none; opacity: 1; filter: none; transform: none; }\n"
    "}\n"
    ZORVI_PAGE_BODY_START
    "<h1 class=\"blur-in\" style=\"animation-delay: 0.15s\">{{TITLE}}</h1>\n"
    "<p class=\"caption blur-in\" style=\"animation-delay: 0.55s\">{{SUBTITLE}}</p>\n"
    "<p class=\"detail rise\" style=\"animation-delay: 0.85s\">{{ERROR}}</p>\n"
    "<div class=\"rise\" style=\"animation-delay: 1.05s\">" ZORVI_OPEN_BUTTON "</div>\n"
    "<p class=\"fine rise\" style=\"animation-delay: 1.3s\">Close this tab and try again from Zorvi Desktop.</p>\n"
    ZORVI_PAGE_END;

#undef ZORVI_PAGE_HEAD
#undef ZORVI_PAGE_BODY_START
#undef ZORVI_PAGE_END
#undef ZORVI_OPEN_BUTTON

// Replaces every occurrence of slot in place, scanning left to right; a slot that does not occur
// leaves the text unchanged. The slot must not be empty, since an empty string is found at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view slot, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(slot, at)) != std::string::npos) {
    text.replace(at, slot.size(), value);
    // Continues after the inserted value, so a value that contains the slot is not expanded again
    // and cannot loop forever. For a 9-byte slot at offset 4 and a 2-byte value, the next search
    // starts at 6.
    at += value.size();
  }
}

}  // namespace

// Works in a single pass over the input, so the ampersands of entities it writes are not escaped a
// second time: R&D "x" becomes R&amp;D &quot;x&quot;. Both kinds of quote are covered, which also
// suits the result to quoted attribute values. Bytes of multi-byte UTF-8 characters match none of
// the cases and pass through unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  // A lower bound only: each escaped character makes the output longer than the input.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The numeric form, because HTML 4 does not define a named entity for the apostrophe.
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Title and subtitle go into the page as they are, so callers must pass text that is already valid
// HTML; only the error is escaped here. The error is ignored on success, as that template has no
// slot for it.
std::string fill_result_page(bool success, std::string_view title, std::string_view subtitle,
                             std::string_view error) {
  std::string page(success ? kSuccessPageTemplate : kFailurePageTemplate);
  // Fills two places, the document title in the head and the visible heading. Slots are filled one
  // after another, so a title that held the subtitle's marker would have it replaced by the next
  // step.
  replace_all(page, "{{TITLE}}", title);
  replace_all(page, "{{SUBTITLE}}", subtitle);
  replace_all(page, "{{FONT}}", kPageFontCss);
  // Comes last because escaping leaves braces alone: an error text that happens to contain
  // {{TITLE}} is shown literally, since the title step has already run. An empty error leaves the
  // box in place with nothing in it.
  if (!success) replace_all(page, "{{ERROR}}", escape_html(error));
  return page;
}

// The length counts bytes, not characters, as HTTP requires: the dash in the page title is one
// character but three bytes in UTF-8. A page of 5 bytes gives Content-Length: 5. The status is 200
// for the failure page too, because it reports on the sign-in and not on the request. The empty
// line after the last header marks where the page begins.
std::string result_page_response(std::string_view page) {
  return base::cat("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", page.size(),
                   "\r\nConnection: close\r\n\r\n", page);
}

// Chooses between the two fixed pairs of title and subtitle; the error reaches the page only when
// success is false.
std::string render_auth_result_page(bool success, std::string_view error) {
  return success ? fill_result_page(true, kSignedInTitle, kSignedInSubtitle, {})
                 : fill_result_page(false, kSignInFailedTitle, kSignInFailedSubtitle, error);
}

}  // namespace zorvi::accounts

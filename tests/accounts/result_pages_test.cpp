// The result pages: slot filling, escaping, and the HTTP framing of the answer.
#include "accounts/result_pages.h"

#include <gtest/gtest.h>

namespace zorvi::accounts {
namespace {

// Counts matches that don't overlap, since each search starts after the previous match. The part
// must not be empty: the position would then never move on and the loop would not end.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ResultPages, EscapesEachCharacterOnce) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // An ampersand made by the escaping must not be escaped again: "<" gives "&lt;", not "&amp;lt;".
  // One that is already in the input is always escaped, so "&amp;" becomes "&amp;amp;" and shows
  // up in the browser exactly as it was given.
  const Case cases[] = {
      {"a & b", "a &amp; b"},
      {"<script>", "&lt;script&gt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"plain \u2014 text", "plain \u2014 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(escape_html(c.text), c.escaped);
  }
}

TEST(ResultPages, FilledPagesHoldTheirTextsAndNoSlot) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    std::string page = fill_result_page(success, "Title here", "Sub here", "detail");
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
    // No opening or closing braces may be left, which shows that every slot was filled.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_EQ(page.find("}}"), std::string::npos);
    // The title is used twice, once in the title element and once in the body.
    EXPECT_EQ(count(page, "Title here"), 2u);
    EXPECT_NE(page.find("<title>Title here \u2014 Zorvi</title>"), std::string::npos);
    EXPECT_EQ(count(page, "Sub here"), 1u);
    // The detail text belongs to the failure page alone. The two patterns allow it to end at a
    // line break or to stand directly between tags.
    EXPECT_EQ(count(page, "detail\n") + count(page, ">detail<"), success ? 0u : 1u);
    EXPECT_NE(page.find("href=\"zorvi://open\">Open Zorvi Desktop</a>"), std::string::npos);
    EXPECT_NE(page.find("viewBox=\"0 0 840 840\" role=\"img\" aria-label=\"Zorvi\""), std::string::npos);
    // Nothing is fetched from anywhere.
    EXPECT_EQ(page.find("url("), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(ResultPages, ErrorTextIsShownAsWritten) {
  // The detail looks like a slot itself. It must come out as plain text, so filled-in values may
  // not be searched for slots again.
  std::string page = fill_result_page(false, "T", "S", "{{TITLE}} & <b>\"x\"'y'</b>");
  EXPECT_NE(page.find(">{{TITLE}} &amp; &lt;b&gt;&quot;x&quot;&#39;y&#39;&lt;/b&gt;</p>"), std::string::npos);
  EXPECT_EQ(count(page, ">T<") + count(page, ">T \u2014"), 2u);
}

TEST(ResultPages, SignInTexts) {
  // On success the message is dropped, so a text passed by mistake doesn't reach the page.
  std::string ok = render_auth_result_page(true, "ignored");
  EXPECT_NE(ok.find("<title>Signed in \u2014 Zorvi</title>"), std::string::npos);
  EXPECT_NE(ok.find(">You're all set.<"), std::string::npos);
  EXPECT_NE(ok.find("Zorvi Desktop should already be back in front \u2014 you can close this tab."), std::string::npos);
  EXPECT_EQ(ok.find("ignored"), std::string::npos);

  std::string failed = render_auth_result_page(false, "access_denied");
  EXPECT_NE(failed.find("<title>Sign-in failed \u2014 Zorvi</title>"), std::string::npos);
  EXPECT_NE(failed.find(">Something went wrong during authorization.<"), std::string::npos);
  EXPECT_NE(failed.find(">access_denied</p>"), std::string::npos);
  EXPECT_NE(failed.find("Close this tab and try again from Zorvi Desktop."), std::string::npos);
}

TEST(ResultPages, ContentLengthCountsBytes) {
  std::string page = render_auth_result_page(true, "");
  std::string answer = result_page_response(page);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
  // This has to be an ASSERT, because the substr below cuts the answer at the length of the head
  // and means nothing if the head differs.
  ASSERT_TRUE(answer.starts_with(head));
  EXPECT_EQ(answer.substr(head.size()), page);
  // Multi-byte characters count in bytes: the page has more bytes than code points.
  std::size_t code_points = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points. The dash in the title is one code point but three bytes; a Content-Length counted in
  // characters would make the browser cut off the end of the page.
  for (unsigned char c : page) code_points += (c & 0xC0) != 0x80;
  EXPECT_LT(code_points, page.size());
}

}  // namespace
}  // namespace zorvi::accounts

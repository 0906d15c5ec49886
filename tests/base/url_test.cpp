#include "base/url.h"

#include <gtest/gtest.h>

namespace zorvi::base {
namespace {

struct UrlCase {
  const char* name;
  std::string input;
  std::string base;      // empty: none
  std::string expected;  // href, or "!" followed by the failure text
};

std::expected<Url, std::string> parse_case(const UrlCase& c) {
  if (c.base.empty()) return Url::parse(c.input);
  auto base = Url::parse(c.base);
  if (!base) return std::unexpected("bad base: " + base.error());
  return Url::parse(c.input, *base);
}

class UrlParseTest : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParseTest, Href) {
  const auto& c = GetParam();
  auto url = parse_case(c);
  if (c.expected.starts_with("!")) {
    ASSERT_FALSE(url.has_value()) << "parsed as " << url->href();
    EXPECT_EQ(url.error(), c.expected.substr(1));
    return;
  }
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->href(), c.expected);
  // Serialising is idempotent: the output parses back to itself.
  auto again = Url::parse(url->href());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->href(), c.expected);
}

// Cases derived from the standard's rules, grouped by the rule they exercise.
INSTANTIATE_TEST_SUITE_P(
    Basics, UrlParseTest,
    testing::Values(
        UrlCase{"empty_path_becomes_slash", "http://example.com", "", "http://example.com/"},
        UrlCase{"scheme_and_host_lower_cased", "HTTP://EXAMPLE.COM/A", "", "http://example.com/A"},
        UrlCase{"default_port_dropped", "http://example.com:80/a", "", "http://example.com/a"},
        UrlCase{"https_default_port_dropped", "https://example.com:443", "", "https://example.com/"},
        UrlCase{"ws_default_port", "ws://example.com:80/", "", "ws://example.com/"},
        UrlCase{"wss_default_port", "wss://example.com:443/", "", "wss://example.com/"},
        UrlCase{"ftp_default_port", "ftp://example.com:21/", "", "ftp://example.com/"},
        UrlCase{"other_port_kept", "https://example.com:8443/x", "", "https://example.com:8443/x"},
        UrlCase{"leading_zero_port", "http://example.com:0080/", "", "http://example.com/"},
        UrlCase{"empty_port", "http://example.com:/", "", "http://example.com/"},
        UrlCase{"controls_and_spaces_trimmed", " \t\x01http://example.com/a \x1f", "", "http://example.com/a"},
        UrlCase{"tab_and_newline_removed", "ht\ttp://exa\nmple.com/a\rb", "", "http://example.com/ab"},
        UrlCase{"backslashes_are_slashes", "http:\\\\example.com\\a\\b", "", "http://example.com/a/b"},
        UrlCase{"missing_slashes_special", "http:example.com/", "", "http://example.com/"},
        UrlCase{"extra_slashes_special", "http:////example.com/", "", "http://example.com/"},
        UrlCase{"empty_query_kept", "http://example.com/p?", "", "http://example.com/p?"},
        UrlCase{"empty_fragment_kept", "http://example.com/p#", "", "http://example.com/p#"},
        UrlCase{"trailing_dot_host", "http://example.com./", "", "http://example.com./"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Paths, UrlParseTest,
    testing::Values(
        UrlCase{"dot_segments", "http://h/a/./b/../c", "", "http://h/a/c"},
        UrlCase{"encoded_dot_segments", "http://h/a/b/%2e%2E/.%2e/c", "", "http://h/c"},
        UrlCase{"trailing_double_dot", "http://h/a/b/..", "", "http://h/a/"},
        UrlCase{"trailing_single_dot", "http://h/a/b/.", "", "http://h/a/b/"},
        UrlCase{"above_root", "http://h/../../x", "", "http://h/x"},
        UrlCase{"path_encode_set", "http://h/a b\"<>`{}^|", "", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|"},
        UrlCase{"percent_kept", "http://h/%41%zz", "", "http://h/%41%zz"},
        UrlCase{"non_ascii_encoded", "http://h/\xC3\xA9", "", "http://h/%C3%A9"},
        UrlCase{"invalid_utf8_replaced", "http://h/\xFF", "", "http://h/%EF%BF%BD"},
        UrlCase{"c0_and_delete_encoded", "http://h/a\x01\x7F", "", "http://h/a%01%7F"},
        UrlCase{"query_special_set", "http://h/?q=a b\"'<>`", "", "http://h/?q=a%20b%22%27%3C%3E`"},
        UrlCase{"query_other_set", "foo://h/?q=a b'", "", "foo://h/?q=a%20b'"},
        UrlCase{"fragment_set", "http://h/#f g\"<>`'#", "", "http://h/#f%20g%22%3C%3E%60'#"},
        UrlCase{"query_question_marks", "http://h/p??a=1?", "", "http://h/p??a=1?"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Authority, UrlParseTest,
    testing::Values(
        UrlCase{"credentials", "http://user:pa ss@h/", "", "http://user:pa%20ss@h/"},
        UrlCase{"several_at_signs", "http://us@er:p@ss:w@h/", "", "http://us%40er:p%40ss%3Aw@h/"},
        UrlCase{"empty_credentials_dropped", "http://:@h/", "", "http://h/"},
        UrlCase{"empty_user_dropped", "http://@h/", "", "http://h/"},
        UrlCase{"password_only", "http://:secret@h/", "", "http://:secret@h/"},
        UrlCase{"at_without_host", "http://user@/x", "", "!empty host"},
        UrlCase{"no_host", "http://", "", "!empty host"},
        UrlCase{"port_without_host", "http://:80/", "", "!empty host"},
        UrlCase{"port_too_large", "http://h:65536/", "", "!invalid port number"},
        UrlCase{"port_not_digits", "http://h:8a/", "", "!invalid port number"},
        UrlCase{"max_port", "http://h:65535/", "", "http://h:65535/"},
        UrlCase{"long_zero_port", "http://h:000000000000000000080/", "", "http://h/"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Hosts, UrlParseTest,
    testing::Values(
        UrlCase{"percent_decoded_and_lowered", "http://EXA%41mple.com/", "", "http://exaample.com/"},
        UrlCase{"blank_refused", "http://ex ample.com/", "", "!invalid domain character"},
        UrlCase{"encoded_blank_refused", "http://ex%20ample.com/", "", "!invalid domain character"},
        UrlCase{"angle_refused", "http://a<b/", "", "!invalid domain character"},
        UrlCase{"stray_percent_refused", "http://a%zz/", "", "!invalid domain character"},
        UrlCase{"caret_refused", "http://a^b/", "", "!invalid domain character"},
        UrlCase{"non_ascii_refused", "http://b\xC3\xBC" "cher.de/", "", "!invalid international domain name"},
        UrlCase{"encoded_non_ascii_refused", "http://b%C3%BCcher.de/", "", "!invalid international domain name"},
        UrlCase{"ipv4_plain", "http://192.168.0.1:8080/", "", "http://192.168.0.1:8080/"},
        UrlCase{"ipv4_hex_and_short", "http://0x7f.1/", "", "http://127.0.0.1/"},
        UrlCase{"ipv4_single_number", "http://2130706433/", "", "http://127.0.0.1/"},
        UrlCase{"ipv4_octal", "http://0177.0.0.01/", "", "http://127.0.0.1/"},
        UrlCase{"ipv4_trailing_dot", "http://1.2.3.4./", "", "http://1.2.3.4/"},
        UrlCase{"ipv4_part_too_big", "http://1.2.3.256/", "", "!invalid IPv4 address"},
        UrlCase{"ipv4_first_too_big", "http://256.0.0.1/", "", "!invalid IPv4 address"},
        UrlCase{"ipv4_five_parts", "http://1.2.3.4.5/", "", "!invalid IPv4 address"},
        UrlCase{"ipv4_bad_octal", "http://09.1/", "", "!invalid IPv4 address"},
        UrlCase{"name_ending_in_number", "http://foo.09/", "", "!invalid IPv4 address"},
        UrlCase{"name_ending_in_hex", "http://foo.0x/", "", "!invalid IPv4 address"},
        UrlCase{"name_with_digit_label", "http://example.1a/", "", "http://example.1a/"},
        UrlCase{"ipv6_loopback", "http://[0:0:0:0:0:0:0:1]:8080/", "", "http://[::1]:8080/"},
        UrlCase{"ipv6_longest_run", "http://[1:0:0:2:0:0:0:3]/", "", "http://[1:0:0:2::3]/"},
        UrlCase{"ipv6_first_of_equal_runs", "http://[1:0:0:2:0:0:3:4]/", "", "http://[1::2:0:0:3:4]/"},
        UrlCase{"ipv6_single_zero_not_compressed", "http://[1:0:2:3:4:5:6:7]/", "", "http://[1:0:2:3:4:5:6:7]/"},
        UrlCase{"ipv6_with_ipv4", "http://[::ffff:192.168.0.1]/", "", "http://[::ffff:c0a8:1]/"},
        UrlCase{"ipv6_upper_hex", "http://[FFFF::]/", "", "http://[ffff::]/"},
        UrlCase{"ipv6_all_zero", "http://[0::0]/", "", "http://[::]/"},
        UrlCase{"ipv6_two_compressions", "http://[1::2::3]/", "", "!invalid IPv6 address"},
        UrlCase{"ipv6_nine_pieces", "http://[1:2:3:4:5:6:7:8:9]/", "", "!invalid IPv6 address"},
        UrlCase{"ipv6_unclosed", "http://[::1/", "", "!invalid IPv6 address"},
        UrlCase{"ipv6_bad_ipv4", "http://[::1.2.3]/", "", "!invalid IPv6 address"},
        UrlCase{"ipv6_too_few", "http://[1:2]/", "", "!invalid IPv6 address"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NonSpecial, UrlParseTest,
    testing::Values(
        UrlCase{"app_link", "zorvi://app/x?y#z", "", "zorvi://app/x?y#z"},
        UrlCase{"scheme_lowered_host_kept", "ZORVI://APP/X", "", "zorvi://APP/X"},
        UrlCase{"auth_link_without_path", "zorvi://auth?token=a%2Bb+c", "", "zorvi://auth?token=a%2Bb+c"},
        UrlCase{"opaque_host_encoding", "foo://h%20\xC3\xA9t/", "", "foo://h%20%C3%A9t/"},
        UrlCase{"opaque_host_forbidden", "foo://h st/", "", "!invalid domain character"},
        UrlCase{"opaque_host_port", "foo://h:99/p", "", "foo://h:99/p"},
        UrlCase{"empty_host", "foo:///x", "", "foo:///x"},
        UrlCase{"no_authority_path", "foo:/a/../b", "", "foo:/b"},
        UrlCase{"path_starting_with_empty_segment", "foo:/.//x", "", "foo:/.//x"},
        UrlCase{"backslash_is_data", "foo://h/a\\b", "", "foo://h/a\\b"},
        UrlCase{"mailto_opaque", "mailto:a@b", "", "mailto:a@b"},
        UrlCase{"opaque_keeps_blanks", "mailto:A B?subject=x y", "", "mailto:A B?subject=x%20y"},
        UrlCase{"opaque_encodes_controls", "zorvi:x\x01\xC3\xA9", "", "zorvi:x%01%C3%A9"},
        UrlCase{"single_letter_scheme", "a:b", "", "a:b"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Files, UrlParseTest,
    testing::Values(
        UrlCase{"unix_path", "file:///home/u/a b", "", "file:///home/u/a%20b"},
        UrlCase{"localhost_dropped", "file://localhost/etc", "", "file:///etc"},
        UrlCase{"host_lowered", "file://HOST/share", "", "file://host/share"},
        UrlCase{"drive_letter", "file:///C:/x/../..", "", "file:///C:/"},
        UrlCase{"drive_without_slashes", "file:c:\\x", "", "file:///c:/x"},
        UrlCase{"drive_pipe_in_host_position", "file://C|/x", "", "file:///C:/x"},
        UrlCase{"just_file", "file:", "", "file:///"}),
    [](const auto& tc) { return tc.param.name; });

INSTANTIATE_TEST_SUITE_P(
    NoBase, UrlParseTest,
    testing::Values(UrlCase{"empty", "", "", "!relative URL without a base"},
                    UrlCase{"path_only", "/x", "", "!relative URL without a base"},
                    UrlCase{"scheme_relative", "//example.com/", "", "!relative URL without a base"},
                    UrlCase{"digit_first", "1http://x/", "", "!relative URL without a base"},
                    UrlCase{"only_blanks", "   ", "", "!relative URL without a base"}),
    [](const auto& tc) { return tc.param.name; });

const std::string kBase = "http://user:pw@example.com:8080/a/b/c?q#f";

INSTANTIATE_TEST_SUITE_P(
    Relative, UrlParseTest,
    testing::Values(
        UrlCase{"sibling", "d", kBase, "http://user:pw@example.com:8080/a/b/d"},
        UrlCase{"parent", "../d", kBase, "http://user:pw@example.com:8080/a/d"},
        UrlCase{"root", "/d", kBase, "http://user:pw@example.com:8080/d"},
        UrlCase{"backslash_root", "\\d", kBase, "http://user:pw@example.com:8080/d"},
        UrlCase{"scheme_relative", "//other.com/x", kBase, "http://other.com/x"},
        UrlCase{"query_only", "?z", kBase, "http://user:pw@example.com:8080/a/b/c?z"},
        UrlCase{"fragment_only", "#g", kBase, "http://user:pw@example.com:8080/a/b/c?q#g"},
        UrlCase{"empty_drops_fragment", "", kBase, "http://user:pw@example.com:8080/a/b/c?q"},
        UrlCase{"dot", ".", kBase, "http://user:pw@example.com:8080/a/b/"},
        UrlCase{"dot_dot", "..", kBase, "http://user:pw@example.com:8080/a/"},
        UrlCase{"above_root", "../../../../d", kBase, "http://user:pw@example.com:8080/d"},
        UrlCase{"same_scheme_no_slashes", "http:d", kBase, "http://user:pw@example.com:8080/a/b/d"},
        UrlCase{"other_scheme", "https://x.com", kBase, "https://x.com/"},
        UrlCase{"api_segments", "meetings/m1/audio/3", "https://api.example.com/",
                "https://api.example.com/meetings/m1/audio/3"},
        UrlCase{"non_special_base", "c", "foo://h/a/b", "foo://h/a/c"},
        UrlCase{"non_special_root", "/c", "foo://h/a/b", "foo://h/c"},
        UrlCase{"non_special_authority", "//g/c", "foo://h/a/b", "foo://g/c"},
        UrlCase{"opaque_base", "x", "mailto:a@b", "!relative URL with a cannot-be-a-base base"},
        UrlCase{"opaque_base_fragment", "#f", "mailto:a@b", "mailto:a@b#f"},
        UrlCase{"file_base_keeps_drive", "/x", "file:///C:/a/b", "file:///C:/x"},
        UrlCase{"file_base_sibling", "d", "file:///C:/a/b", "file:///C:/a/d"},
        UrlCase{"file_base_new_drive", "/D:/x", "file:///C:/a/b", "file:///D:/x"}),
    [](const auto& tc) { return tc.param.name; });

TEST(Url, ExposesItsParts) {
  auto u = Url::parse("https://User:P%40ss@Example.COM:8443/a/b%20c/?x=1&y=2#frag").value();
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_TRUE(u.is_special());
  EXPECT_EQ(u.username(), "User");
  EXPECT_EQ(u.password(), "P%40ss");
  EXPECT_EQ(u.host_kind(), Url::HostKind::Domain);
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a/b%20c/");
  EXPECT_EQ(u.path_segments(), (std::vector<std::string>{"a", "b%20c", ""}));
  EXPECT_EQ(u.query(), "x=1&y=2");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.origin(), "https://example.com:8443");

  auto plain = Url::parse("https://example.com").value();
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_default(), 443);
  EXPECT_EQ(plain.path(), "/");
  EXPECT_FALSE(plain.query().has_value());
  EXPECT_FALSE(plain.fragment().has_value());
  EXPECT_FALSE(plain.has_credentials());
  EXPECT_EQ(plain.origin(), "https://example.com");
}

TEST(Url, NonSpecialAndOpaqueParts) {
  auto link = Url::parse("zorvi://app/apps/x?y=1").value();
  EXPECT_FALSE(link.is_special());
  EXPECT_EQ(link.host_kind(), Url::HostKind::Opaque);
  EXPECT_EQ(link.host(), "app");
  EXPECT_EQ(link.path_segments(), (std::vector<std::string>{"apps", "x"}));
  EXPECT_EQ(link.origin(), "null");

  auto auth = Url::parse("zorvi://auth?token=t").value();
  EXPECT_EQ(auth.path(), "");
  EXPECT_TRUE(auth.path_segments().empty());
  EXPECT_EQ(auth.query(), "token=t");

  auto mail = Url::parse("mailto:a@b").value();
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.has_host());
  EXPECT_EQ(mail.host_kind(), Url::HostKind::None);
  EXPECT_EQ(mail.path(), "a@b");
  EXPECT_TRUE(mail.path_segments().empty());

  auto file = Url::parse("file:///tmp/x").value();
  EXPECT_EQ(file.host_kind(), Url::HostKind::Empty);
  EXPECT_EQ(file.origin(), "null");
  EXPECT_EQ(file.port_or_default(), std::nullopt);

  EXPECT_EQ(Url::parse("http://[::1]/").value().host_kind(), Url::HostKind::Ipv6);
  EXPECT_EQ(Url::parse("http://[::1]/").value().host(), "[::1]");
  EXPECT_EQ(Url::parse("http://127.1/").value().host_kind(), Url::HostKind::Ipv4);
}

TEST(Url, JoinResolvesAgainstItself) {
  auto base = Url::parse("https://api.example.com/v1/").value();
  EXPECT_EQ(base.join("items/3").value().href(), "https://api.example.com/v1/items/3");
  EXPECT_EQ(base.join("../x").value().href(), "https://api.example.com/x");
  EXPECT_EQ(base.join("http://[::1").error(), "invalid IPv6 address");
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(default_port_for_scheme("http"), 80);
  EXPECT_EQ(default_port_for_scheme("wss"), 443);
  EXPECT_EQ(default_port_for_scheme("ftp"), 21);
  EXPECT_EQ(default_port_for_scheme("file"), std::nullopt);
  EXPECT_EQ(default_port_for_scheme("zorvi"), std::nullopt);
}

}  // namespace
}  // namespace zorvi::base

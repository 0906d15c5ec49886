/*
 * Checks how a catalog document becomes a release to fetch: parse_catalog turns JSON text into
 * records or refuses it, select_release_reference picks the reference for a channel, and
 * validate_release_reference turns that reference into a checked manifest URL. The steps are
 * tested one at a time on literal data, without a server, mostly through tables of named cases. A
 * final test covers reading a channel name from a command argument. Failure texts are compared
 * exactly, so rewording one in the library breaks a case here.
 */
#include <gtest/gtest.h>

#include "releases/catalog.h"

namespace zorvi::releases {
namespace {

// A complete reference that leaves recovery out. It is spliced into larger documents, so it has to
// stay valid JSON by itself.
constexpr const char* kRef = R"({"releaseId":"1.4.0","version":"1.4.0","manifestUrl":"https://download.kandro.ai/zorvi-desktop/releases/1.4.0/latest.json"})";


// Parsing judges the form of a document, not whether its schema is supported: version 2 is
// accepted here and turned down later by the catalog fetch. One malformed part refuses the whole
// document, even an override meant for another platform.
TEST(ReleaseCatalog, AcceptsOnlyDocumentsThatFitTheRecords) {
  const std::string ref = kRef;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value; one more must be refused
  // rather than wrapped or rounded. Schema 256 is one past what eight bits hold, and 1.0 and 1e0
  // fail although they equal 1, because the field takes integers. A repeated key fails where the
  // records use that key and is ignored elsewhere. null stands for an absent channel but is
  // refused for channels, overrides and recovery.
  const Case cases[] = {
      {"minimal", R"({"schemaVersion":1,"revision":3,"channels":{}})", true},
      {"schema 2 still reads", R"({"schemaVersion":2,"revision":3,"channels":{}})", true},
      {"schema 2 without channels", R"({"schemaVersion":2,"revision":3})", false},
      {"schema 256", R"({"schemaVersion":256,"revision":3,"channels":{}})", false},
      {"schema -1", R"({"schemaVersion":-1,"revision":3,"channels":{}})", false},
      {"schema 1.0", R"({"schemaVersion":1.0,"revision":3,"channels":{}})", false},
      {"schema 1e0", R"({"schemaVersion":1e0,"revision":3,"channels":{}})", false},
      {"schema as text", R"({"schemaVersion":"1","revision":3,"channels":{}})", false},
      {"largest revision", R"({"schemaVersion":1,"revision":18446744073709551615,"channels":{}})", true},
      {"revision past u64", R"({"schemaVersion":1,"revision":18446744073709551616,"channels":{}})", false},
      {"revision twice", R"({"schemaVersion":1,"revision":3,"revision":4,"channels":{}})", false},
      {"unlisted key twice is ignored", R"({"schemaVersion":1,"revision":3,"x":1,"x":[2],"channels":{}})", true},
      {"channels null", R"({"schemaVersion":1,"revision":3,"channels":null})", false},
      {"overrides null", R"({"schemaVersion":1,"revision":3,"channels":{},"overrides":null})", false},
      {"alpha null", R"({"schemaVersion":1,"revision":3,"channels":{"alpha":null,"stable":)" + ref + "}}", true},
      {"recovery null", R"({"schemaVersion":1,"revision":3,"channels":{"stable":{"releaseId":"1","version":"1","manifestUrl":"u","recovery":null}}})", false},
      {"version twice in a reference", R"({"schemaVersion":1,"revision":3,"channels":{"stable":{"releaseId":"1","version":"1","version":"1","manifestUrl":"u"}}})", false},
      {"missing manifestUrl", R"({"schemaVersion":1,"revision":3,"channels":{"stable":{"releaseId":"1","version":"1"}}})", false},
      {"malformed darwin override fails the whole", R"({"schemaVersion":1,"revision":3,"channels":{},"overrides":{"alpha":{"darwin-aarch64":{"version":"1"}}}})", false},
      {"unlisted keys at every level", R"({"schemaVersion":1,"revision":3,"z":{"a":null},"channels":{"beta":7,"stable":{"releaseId":"1","version":"1","manifestUrl":"u","notes":[1,{}]}},"overrides":{"nightly":{}}})", true},
      {"keys are case-sensitive", R"({"SchemaVersion":1,"revision":3,"channels":{}})", false},
      {"trailing white space", "{\"schemaVersion\":1,\"revision\":3,\"channels\":{}} \t\r\n", true},
      {"trailing garbage", R"({"schemaVersion":1,"revision":3,"channels":{}} x)", false},
      {"empty body", "", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_catalog(c.text).has_value(), c.accepted);
  }
}

TEST(ReleaseCatalog, ReadsReferencesWithRecoveryFalseByDefault) {
  // The keys come in another order than in the table above, with schemaVersion last, so the parser
  // must not depend on their order.
  auto catalog = parse_catalog(
      R"({"revision":9,"channels":{"stable":{"releaseId":"2.0.0","version":"2.0.0","manifestUrl":"m","recovery":true},"alpha":)" +
      std::string(kRef) + R"(},"schemaVersion":1})");
  ASSERT_TRUE(catalog.has_value());
  EXPECT_EQ(catalog->revision, 9u);
  // Stops here if either channel is missing, as both are dereferenced below.
  ASSERT_TRUE(catalog->channels.stable && catalog->channels.alpha);
  EXPECT_TRUE(catalog->channels.stable->recovery);
  EXPECT_FALSE(catalog->channels.alpha->recovery);
  EXPECT_EQ(catalog->channels.alpha->version, "1.4.0");
  // A missing overrides key gives an empty optional, whereas an explicit null would have failed
  // the parse.
  EXPECT_FALSE(catalog->overrides.has_value());
}

TEST(ReleaseCatalog, SelectsThisPlatformsOverrideFirstAndWhole) {
  const std::string own = R"({"releaseId":"1.0.0","version":"1.0.0","manifestUrl":"own"})";
  const std::string over = R"({"releaseId":"9.0.0","version":"9.0.0","manifestUrl":"over"})";
  struct Case {
    const char* name;
    // Goes between the channels object and the closing brace of the document, so a text that is
    // not empty has to begin with a comma.
    std::string overrides;
    Channel channel;
    // nullopt means that no release may be selected for the channel.
    std::optional<std::string> manifest;
  };
  // The expectations take linux-x86_64 as the running platform. An override counts when both its
  // channel and its platform match; otherwise the channel's own reference stands, and alpha, which
  // is null here, then gives nothing.
  const Case cases[] = {
      {"no overrides", "", Channel::Stable, "own"},
      {"this platform's override", R"(,"overrides":{"stable":{"linux-x86_64":)" + over + "}}", Channel::Stable, "over"},
      {"another platform's override only", R"(,"overrides":{"stable":{"darwin-aarch64":)" + over + R"(,"windows-x86_64":)" + over + "}}",
       Channel::Stable, "own"},
      {"the other channel's override", R"(,"overrides":{"alpha":{"linux-x86_64":)" + over + "}}", Channel::Stable, "own"},
      {"alpha has no release of its own", "", Channel::Alpha, std::nullopt},
      {"alpha only through the override", R"(,"overrides":{"alpha":{"linux-x86_64":)" + over + "}}", Channel::Alpha, "over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = parse_catalog(R"({"schemaVersion":1,"revision":1,"channels":{"stable":)" + own + R"(,"alpha":null})" +
                                 c.overrides + "}");
    ASSERT_TRUE(catalog.has_value());
    auto selected = select_release_reference(*catalog, c.channel);
    EXPECT_EQ(selected ? std::optional<std::string>(selected->manifest_url) : std::nullopt, c.manifest);
    if (selected && *c.manifest == "over") {
      // The version has to come from the override as well, 9.0.0 and not 1.0.0. This shows that
      // the reference is replaced whole and not field by field.
      EXPECT_EQ(selected->version, "9.0.0");
    }
  }
}

TEST(ReleaseCatalog, ValidatesReferenceAndManifestAddress) {
  const std::string host = "download.kandro.ai";
  const std::string immutable = "Release manifest must be an immutable download.kandro.ai URL";
  struct Case {
    const char* name;
    std::string release_id, version, url;
    std::string outcome;  // the href, or the failure text
  };
  const std::string good = "https://download.kandro.ai/zorvi-desktop/releases/1.4.0/latest.json";
  // Accepted addresses are compared in normal form: lower-case scheme and host, x/.. resolved and
  // the default port 443 dropped all lead to the same href. A bare ? or # is refused even though
  // nothing follows it. The rows with a bad id or version use a good address, so their failure
  // comes from the reference, while the last three pass on the URL parser's own text.
  const Case cases[] = {
      {"plain", "1.4.0", "1.4.0", good, good},
      {"capitals in scheme and host", "1.4.0", "1.4.0", "HTTPS://DOWNLOAD.Kandro.AI/zorvi-desktop/releases/1.4.0/latest.json", good},
      {"dot segments resolved", "1.4.0", "1.4.0", "https://download.kandro.ai/zorvi-desktop/x/../releases/1.4.0/latest.json", good},
      {"default port dropped", "1.4.0", "1.4.0", "https://download.kandro.ai:443/zorvi-desktop/releases/1.4.0/latest.json", good},
      {"plus in version", "1.4.0+b", "1.4.0+b", good, "Invalid release reference"},
      {"empty", "", "", good, "Invalid release reference"},
      {"id differs", "1.4.0", "1.4.1", good, "Invalid release reference"},
      {"id differs in case", "1.4.0-RC", "1.4.0-rc", good, "Invalid release reference"},
      {"http", "1.4.0", "1.4.0", "http://download.kandro.ai/zorvi-desktop/releases/1.4.0/latest.json", immutable},
      {"bare ?", "1.4.0", "1.4.0", good + "?", immutable},
      {"bare #", "1.4.0", "1.4.0", good + "#", immutable},
      {"other version segment", "1.4.0", "1.4.0", "https://download.kandro.ai/zorvi-desktop/releases/1.4.1/latest.json", immutable},
      {"other host", "1.4.0", "1.4.0", "https://evil.example/zorvi-desktop/releases/1.4.0/latest.json", immutable},
      {"relative", "1.4.0", "1.4.0", "/zorvi-desktop/releases/1.4.0/latest.json", "relative URL without a base"},
      {"bad port", "1.4.0", "1.4.0", "https://download.kandro.ai:99999/x", "invalid port number"},
      {"empty host", "1.4.0", "1.4.0", "https:///", "empty host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing false is the recovery flag, which these cases leave off throughout.
    auto url = validate_release_reference(Reference{c.release_id, c.version, c.url, false}, host);
    EXPECT_EQ(url ? url->href() : url.error(), c.outcome);
  }
}

TEST(ReleaseCatalog, ChannelArgumentIsExactLowerCase) {
  using Reader = platform::ValueReader<Channel>;
  EXPECT_EQ(Reader::read(platform::OrderedJson("alpha")).value(), Channel::Alpha);
  EXPECT_EQ(Reader::read(platform::OrderedJson("stable")).value(), Channel::Stable);
  // The message quotes the value as given and lists the accepted names. The invoke error of the
  // headless client carries the same wording after the name of the argument, so a change here
  // shows there too.
  EXPECT_EQ(Reader::read(platform::OrderedJson("Stable")).error(), "unknown variant `Stable`, expected `stable` or `alpha`");
  // A JSON number must give an error, not be taken as an index into the channels.
  EXPECT_FALSE(Reader::read(platform::OrderedJson(1)).has_value());
}

}  // namespace
}  // namespace zorvi::releases

/*
 * Checks which server entries the XML catalog parser keeps and where it takes their fields from.
 * server() builds one complete entry whose parts can be replaced singly, doc() wraps entries in
 * the root element, and the tests parse the result in memory without files or network. An entry
 * that breaks a rule is dropped while the parse still succeeds; a document that isn't well-formed
 * fails as a whole.
 */
#include "companion/catalog/src/package_catalog.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvane_catalog;

// The defaults form an acceptable entry once an id is given, so a case can spoil one part and
// leave the rest valid. An empty id leaves the attribute out, while other empty arguments still
// produce their element without text. Values are inserted without XML escaping.
std::string server(const std::string& id, const std::string& inner = "", const std::string& version = "b1",
                   const std::string& url = "https://h.example/p.tar.gz", const std::string& size = "1024",
                   const std::string& sha = "ab") {
  return (id.empty() ? std::string("<server>") : "<server id=\"" + id + "\">") + "<variant>mainline</variant><tier>m1</tier><version>" +
         version + "</version><download><url>" + url + "</url><size-bytes>" + size + "</size-bytes><sha256>" + sha +
         "</sha256></download>" + inner + "</server>";
}

std::string doc(const std::string& body) { return "<?xml version=\"1.0\"?><orvane-inference-servers>" + body + "</orvane-inference-servers>"; }

TEST(InferenceServerCatalogXMLParser, AcceptRule) {
  struct Case {
    const char* name;
    std::string body;
    // Number of servers expected to survive the parse, 0 for a refused entry.
    std::size_t kept;
  };
  // The size must be plain digits above zero, so "1e3" is refused and not read as 1 or 1000. Plain
  // http passes for a loopback host but not for another one. Depth doesn't matter: a server inside
  // a group element is still found.
  const std::vector<Case> cases = {
      {"complete", server("mainline-m1"), 1},
      {"no id", server(""), 0},
      {"empty version", server("a", "", ""), 0},
      {"size 1e3", server("a", "", "b1", "https://h/p", "1e3"), 0},
      {"size 0", server("a", "", "b1", "https://h/p", "0"), 0},
      {"missing sha256", server("a", "", "b1", "https://h/p", "1", ""), 0},
      {"bad url", server("a", "", "b1", "not a url"), 0},
      {"plain http elsewhere", server("a", "", "b1", "http://h.example/p"), 0},
      {"file url", server("a", "", "b1", "file:///etc/passwd"), 0},
      {"loopback http", server("a", "", "b1", "http://127.0.0.1:9/p"), 1},
      {"unsafe id", server(".."), 0},
      {"id with slash", server("a/b"), 0},
      {"duplicate ids both kept", server("a") + server("a", "", "b2"), 2},
      {"nested deeper", "<group>" + server("a") + "</group>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = InferenceServerCatalogXMLParser::parse(doc(c.body));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->servers.size(), c.kept);
  }
  auto dup = InferenceServerCatalogXMLParser::parse(doc(server("a") + server("a", "", "b2")));
  // Duplicates keep document order, so a lookup that takes the first match gets b1.
  EXPECT_EQ(dup->servers[0].version, "b1");
}

TEST(InferenceServerCatalogXMLParser, Fields) {
  // The input mixes in traps: padded text that must be trimmed, a binary digest inside an unknown
  // element, and a second url outside download that must not replace the first.
  auto parsed = InferenceServerCatalogXMLParser::parse(doc(
      "<version>4</version><generated-at> 2026-01-01T00:00:00Z </generated-at>"
      "<server id=\"turboquant-rest\"><variant>turboquant</variant><tier>rest</tier><version>b7</version>"
      "<download><url>https://h/t.tar.gz</url><size-bytes>\n  1024 \n</size-bytes><sha256>ff</sha256></download>"
      "<x><binary-sha256>ee</binary-sha256></x><capabilities><mtp>true</mtp><turboquant>TRUE</turboquant></capabilities>"
      "<mtp>true</mtp><url>https://other/</url></server>"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version, 4);
  EXPECT_EQ(parsed->generatedAt, "2026-01-01T00:00:00Z");
  ASSERT_EQ(parsed->servers.size(), 1u);
  const auto& p = parsed->servers[0];
  EXPECT_EQ(p.id, "turboquant-rest");
  EXPECT_EQ(p.variant, "turboquant");
  EXPECT_EQ(p.tier, "rest");
  EXPECT_EQ(p.version, "b7");
  EXPECT_EQ(p.downloadURL, "https://h/t.tar.gz");
  EXPECT_EQ(p.downloadSizeBytes, 1024u);
  EXPECT_EQ(p.downloadSHA256, "ff");
  EXPECT_EQ(p.binarySHA256, "ee");
  EXPECT_TRUE(p.supportsMTP);
  // The text is compared exactly, so "TRUE" doesn't count as true, and the variant named
  // turboquant doesn't set the flag either.
  EXPECT_FALSE(p.supportsTurboQuant);
}

TEST(InferenceServerCatalogXMLParser, VersionPlacesAndEmptyDocuments) {
  auto parsed = InferenceServerCatalogXMLParser::parse(doc("<x><version>9</version></x>" + server("a", "", "b3")));
  ASSERT_TRUE(parsed);
  // A version inside another element isn't the document's own, so the number stays at its default
  // of 0. The server's version is read separately and remains text.
  EXPECT_EQ(parsed->version, 0);
  EXPECT_EQ(parsed->servers.at(0).version, "b3");

  auto empty = InferenceServerCatalogXMLParser::parse("<orvane-inference-servers/>");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 0);
  EXPECT_EQ(empty->generatedAt, "");
  EXPECT_TRUE(empty->servers.empty());

  EXPECT_FALSE(InferenceServerCatalogXMLParser::parse(""));
  EXPECT_FALSE(InferenceServerCatalogXMLParser::parse("not xml"));
  // A second element after the root breaks XML's single-root rule, so even the valid server before
  // it is lost.
  EXPECT_FALSE(InferenceServerCatalogXMLParser::parse(doc(server("a")) + "<trailing/>"));
}

TEST(InferenceServerVariant, Texts) {
  EXPECT_EQ(inference_server_variant("turboquant"), InferenceServerVariant::turboquant);
  EXPECT_EQ(inference_server_variant("mainline"), InferenceServerVariant::mainline);
  EXPECT_FALSE(inference_server_variant("Mainline"));
}

} // namespace

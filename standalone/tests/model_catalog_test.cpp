// The model catalog routes on the real binary (HOME at a temporary folder,
// remote sources at loopback fixtures), and the built-in catalog read with an
// XML parser the way the companion and the console read it.
#include <gtest/gtest.h>

#include <expat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db_fixture.hpp"
#include "standalone/src/console/providers/local_models.hpp"
#include "standalone/src/console/providers/model_catalog.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using orvane_test::Reply;
namespace mc = orvane_standalone::console::model_catalog;

namespace {

// Creates missing parent folders, so a test can place a cache file before the gateway has made its
// directory. Binary mode keeps the bytes exact, and old content is replaced.
void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is missing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Small but complete enough to be accepted: it has the opening and closing root tags and one model
// element.
const std::string kRemote =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orvane-models><version>1</version>"
    "<model id=\"remote-model\"><display-name>Remote</display-name></model></orvane-models>\n";

// Each test gets its own home folder, port and gateway process. The usual order is init_database,
// set_sources, then start(true) to exercise the start-up refresh, or start() first and set_sources
// afterwards to drive refreshes by hand.
class ModelCatalog : public ::testing::Test {
 protected:
  // The gateway derives this path from HOME, which options() points at the temporary folder. The
  // tests read, replace and delete the file behind the running process.
  void SetUp() override { cache_ = home_.path() + "/.local/share/orvane/models-catalog.xml"; }

  // Used for both "init" and "serve", so the two share one database. NO_COLOR keeps escape codes
  // out of the lines the tests search for, and the debug level for the catalog module is needed
  // for the "non-200" line.
  orvane_test::ProcessOptions options(std::vector<std::string> args) {
    orvane_test::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"ORVANE_DB_PATH", home_ / "o.db"},
             {"NO_COLOR", "1"},
             {"HOME", home_.path()},
             {"ORVANE_BIND", bind_},
             {"ORVANE_LOG", "info,orvane_standalone::console::model_catalog=debug"}};
    return o;
  }

  // Creates the database without a running gateway. It has to come before set_sources when the
  // gateway has not started yet, since that writes straight into the settings table.
  void init_database() {
    auto r = orvane_test::run_process(ORVANE_STANDALONE_BIN, options({"init"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // `sources_set`: the start-up refresh has sources to try (the test waits
  // for its outcome itself); otherwise it is waited for here, so sources set
  // later are not also fetched by it.
  void start(bool sources_set = false) {
    // The assertions in this helper end only the helper, not the calling test, so after a failed
    // start the test body still goes on.
    gw_ = std::make_unique<orvane_test::ChildProcess>(ORVANE_STANDALONE_BIN, options({"serve"}));
    ASSERT_TRUE(gw_->wait_for_output("orvane-standalone listening")) << gw_->out() << gw_->err();
    if (!sources_set) {
      ASSERT_TRUE(gw_->wait_for_output("model-catalog: all remote sources unavailable; keeping cache/bundled"));
    }
  }

  // Writes the setting directly into the database; a running gateway uses the new value at its
  // next refresh, without a restart. The JSON may be of another shape than a list, which
  // SourcesSetting relies on. It is pasted into the SQL unescaped, so the URLs must not contain a
  // single quote.
  void set_sources(const json& urls) {
    auto pool = orvane_test::open_pool(home_ / "o.db");
    ASSERT_EQ(orvane_test::exec(pool, "INSERT OR REPLACE INTO settings (key, value) VALUES "
                                      "('model_catalog.remote_sources', '" + urls.dump() + "')"),
              "");
  }

  // The limit is generous because a refresh request stays open while the gateway works through its
  // sources, including one that stalls.
  orvane_test::HttpResult api(const std::string& method, const std::string& path) {
    return orvane_test::http("http://" + bind_ + path, {.method = method, .timeout_ms = 60000});
  }

  // Returns whether a source was stored. A refresh that finds nothing is still a 200 with
  // "refreshed" false, so the status alone says nothing about the outcome. Parsing runs without
  // exceptions: a body that is not JSON gives a non-object and counts as false.
  bool refresh() {
    auto r = api("POST", "/api/model-catalog/refresh");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto v = json::parse(r.body, nullptr, false);
    return v.is_object() && v.value("refreshed", false);
  }

  // Lines of the gateway's output that contain `needle`.
  std::vector<std::string> logged(const std::string& needle) {
    // Looks only at what has arrived through the pipe so far. Before counting, wait for the last
    // expected line with wait_for_output, or the count may come out too low.
    std::vector<std::string> out;
    std::istringstream in(gw_->out());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  orvane_test::TempDir home_;
  std::string cache_;
  std::string bind_ = "127.0.0.1:" + std::to_string(orvane_test::free_port());
  // Declared last so that it is destroyed first: the process object goes before the temporary home
  // folder it works in.
  std::unique_ptr<orvane_test::ChildProcess> gw_;
};

} // namespace

TEST_F(ModelCatalog, ServesTheCacheOnlyWhenComplete) {
  start();
  const std::string bundled(mc::bundled_catalog_xml());
  struct Case {
    std::string name;
    std::optional<std::string> cache;  // none: no cache file
    bool served;                       // the cache, else the built-in copy
    std::optional<std::size_t> warned_bytes;
  };
  // The check looks for markers, not for well-formed XML. Reversed markers are therefore served,
  // while "<orvane-models></orvane-models>" (15 + 16 = 31 bytes) is refused because the root tag
  // does not count as a model tag. The text that is not UTF-8 also falls back to the built-in
  // copy, but without the "incomplete" warning.
  const Case cases[] = {
      {"no cache", std::nullopt, false, std::nullopt},
      {"14 bytes", "<model <orvane", false, 14},
      {"markers reversed", "</orvane-models><model id=\"x\"/><orvane-models>", true, std::nullopt},
      {"no model marker", "<orvane-models></orvane-models>", false, 31},
      {"not UTF-8", "<orvane-models><model id=\"\xff\"/></orvane-models>", false, std::nullopt},
      {"a model marker alone", "<model x>", false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first case passes here too. Each
    // case then starts without the previous cache.
    fs::remove(cache_);
    if (c.cache) write_file(cache_, *c.cache);
    // The log grows over all the cases, so only the difference from this count belongs to the
    // current one.
    const auto warnings_before = logged("cached copy is incomplete").size();
    auto r = api("GET", "/api/model-catalog");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_EQ(r.body, c.served ? *c.cache : bundled);
    if (c.warned_bytes) {
      // The byte counts 14, 31 and 9 differ, so this cannot be satisfied by a line from an earlier
      // case. Waiting also makes sure the line has arrived before it is counted.
      ASSERT_TRUE(gw_->wait_for_output("falling back to bundled bytes=" + std::to_string(*c.warned_bytes)));
    }
    EXPECT_EQ(logged("cached copy is incomplete").size(), warnings_before + (c.warned_bytes ? 1 : 0));
  }
  // Checks the full line once, with its level and module; the loop only looked at parts of it.
  EXPECT_NE(logged(" WARN orvane_standalone::console::model_catalog: model-catalog: cached copy is incomplete; "
                   "falling back to bundled bytes=14")
                .size(),
            0u);
}

// A catalog from a remote source is served as it came, but a browser that
// opens the address runs none of its script on the console's origin.
TEST_F(ModelCatalog, FetchedCatalogIsServedSandboxed) {
  // The script element is in the XHTML namespace, which is what makes a browser treat it as a real
  // script inside XML. The root tags and a model tag are there so that the gateway accepts the
  // text and stores it.
  const std::string scripted =
      "<?xml version=\"1.0\"?>\n<orvane-models><html:script xmlns:html=\"http://www.w3.org/1999/xhtml\">"
      "fetch('/api/keys',{method:'POST'})</html:script><model id=\"x\"/></orvane-models>\n";
  orvane_test::FakeUpstream up;
  up.on("GET", "/catalog.xml", Reply::text(200, scripted, "application/xml"));
  init_database();
  set_sources(json::array({up.url("/catalog.xml")}));
  // The sources are in the database before the start, so the start-up refresh itself fetches this
  // catalog.
  start(true);
  ASSERT_TRUE(gw_->wait_for_output("model catalog refreshed from remote")) << gw_->out();
  // The fetched copy has to come first: deleting the cache afterwards makes the gateway fall back
  // to the built-in text. The headers must be the same in both cases.
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "fetched copy" : "built-in copy");
    if (!cached) fs::remove(cache_);
    auto r = api("GET", "/api/model-catalog");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    // "sandbox" without further allowances disables scripts and gives the document an origin of
    // its own, and default-src 'none' blocks everything it might load. The nosniff header below
    // stops the browser from guessing another content type.
    EXPECT_EQ(r.header("content-security-policy"), "sandbox; default-src 'none'");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.body, cached ? scripted : std::string(mc::bundled_catalog_xml()));
  }
}

TEST_F(ModelCatalog, NoSourcesNothingFetched) {
  start();
  EXPECT_FALSE(refresh());
  // A refresh without a source must not create a cache file, not even an empty one.
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_EQ(api("GET", "/api/model-catalog").body, std::string(mc::bundled_catalog_xml()));
}

TEST_F(ModelCatalog, RefreshTriesSourcesInOrder) {
  orvane_test::FakeUpstream up;
  // The three answers cover a wrong status, a 200 that carries an error page, and a real catalog.
  // The error page shows that the body is checked and not just the status.
  up.on("GET", "/missing/catalog.xml", Reply::text(404, "no"));
  up.on("GET", "/html/catalog.xml", Reply::text(200, "<html><body>Service unavailable</body></html>", "text/html"));
  up.on("GET", "/good/catalog.xml", Reply::text(200, kRemote, "application/xml"));
  init_database();
  set_sources(json::array({up.url("/missing/catalog.xml"), up.url("/html/catalog.xml"), up.url("/good/catalog.xml")}));
  start(true);
  // The start-up refresh already stored the third source's text.
  ASSERT_TRUE(gw_->wait_for_output("model catalog refreshed from remote url=" + up.url("/good/catalog.xml")))
      << gw_->out();
  EXPECT_EQ(read_file(cache_), kRemote);
  EXPECT_EQ(api("GET", "/api/model-catalog").body, kRemote);

  // With the stored copy gone, the file can only reappear if the requested refresh fetches the
  // catalog again.
  fs::remove(cache_);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(read_file(cache_), kRemote);
  // The output covers the start-up refresh as well as the requested one, so these lines may come
  // from either. The 45 bytes are the length of the HTML error page.
  const auto out = gw_->out();
  EXPECT_NE(out.find("DEBUG orvane_standalone::console::model_catalog: model-catalog: non-200 url=" +
                     up.url("/missing/catalog.xml") + " status=404"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" WARN orvane_standalone::console::model_catalog: model-catalog: body incomplete (truncated or "
                     "not a catalog); trying next url=" + up.url("/html/catalog.xml") + " bytes=45"),
            std::string::npos)
      << out;
  // No temporary file is left beside the cache.
  std::size_t entries = 0;
  // Counts every name that begins with the cache's name, so a leftover such as the same name with
  // a suffix would make it 2.
  for (const auto& e : fs::directory_iterator(fs::path(cache_).parent_path())) {
    if (e.path().filename().string().starts_with("models-catalog.xml")) ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Only failing sources: the cache stays as it was.
  set_sources(json::array({up.url("/missing/catalog.xml"), up.url("/html/catalog.xml")}));
  // This text is no catalog at all, and still the failed refresh must leave it alone: the file is
  // replaced only by an accepted download.
  write_file(cache_, "previous");
  EXPECT_FALSE(refresh());
  EXPECT_EQ(read_file(cache_), "previous");
  // Both earlier refreshes succeeded, so this line can come only from the one that just failed.
  EXPECT_TRUE(gw_->wait_for_output("model-catalog: all remote sources unavailable; keeping cache/bundled"));
}

TEST_F(ModelCatalog, BodiesAreDecodedByCharsetAndByteOrderMark) {
  orvane_test::FakeUpstream up;
  // The same text in two encodings: é is the single byte E9 in ISO-8859-1 and the pair C3 A9 in
  // UTF-8. The cache is expected to hold the UTF-8 form whichever encoding was sent.
  const std::string latin1 = "<orvane-models><model id=\"caf\xe9\"/></orvane-models>";
  const std::string latin1_as_utf8 = "<orvane-models><model id=\"caf\xc3\xa9\"/></orvane-models>";
  up.on("GET", "/latin1", Reply::text(200, latin1, "application/xml; charset=ISO-8859-1"));
  // FF FE is the byte-order mark of little-endian UTF-16, where each ASCII character is followed
  // by a zero byte. The first loop runs up to and including "caf".
  std::string utf16 = "\xff\xfe";
  for (char c : latin1_as_utf8.substr(0, latin1_as_utf8.find("caf") + 3)) utf16 += std::string{c, '\0'};
  // The length is given because the literal contains a zero byte, at which a plain conversion
  // would stop.
  utf16 += std::string("\xe9\0", 2);
  // The offset 5 skips "caf" and the two UTF-8 bytes of é, which was just added as one UTF-16
  // unit.
  for (char c : latin1_as_utf8.substr(latin1_as_utf8.find("caf") + 5)) utf16 += std::string{c, '\0'};
  up.on("GET", "/utf16", Reply::text(200, utf16, "application/xml; charset=utf-8"));
  up.on("GET", "/invalid", Reply::text(200, "<orvane-models><model id=\"a\xff\"/></orvane-models>", "text/xml"));
  init_database();
  start();
  // The stray FF in the last body becomes U+FFFD, the bytes EF BF BD, and the catalog is accepted.
  // An undecodable byte is thus replaced on download, whereas a cache file that contains one is
  // not served.
  const std::pair<std::string, std::string> cases[] = {
      {"/latin1", latin1_as_utf8},
      {"/utf16", latin1_as_utf8},  // the byte-order mark overrides the charset
      {"/invalid", "<orvane-models><model id=\"a\xef\xbf\xbd\"/></orvane-models>"},
  };
  for (const auto& [path, want] : cases) {
    set_sources(json::array({up.url(path)}));
    // The first two cases expect the same file content, so for the second one only this result
    // shows that its body was accepted.
    EXPECT_TRUE(refresh()) << path;
    EXPECT_EQ(read_file(cache_), want) << path;
  }
}

TEST_F(ModelCatalog, SourcesSetting) {
  orvane_test::FakeUpstream up;
  up.on("GET", "/good", Reply::text(200, kRemote, "application/xml"));
  init_database();
  start();
  // Not https and not loopback: skipped without a request; beyond three: not tried.
  set_sources(json::array({"http://catalog.example.invalid/catalog.xml", "file:///etc/passwd", 5,
                           up.url("/missing1"), up.url("/missing2"), up.url("/missing3"), up.url("/good")}));
  // Fails although the last source is good. The first three entries, a plain http address
  // elsewhere, a file URL and a number, are skipped without using up a try. The three missing
  // paths then take all the tries, and "/good" is never requested.
  EXPECT_FALSE(refresh());
  EXPECT_EQ(up.requests().size(), 3u);
  ASSERT_TRUE(gw_->wait_for_output("remote source skipped: at most three are tried"));  // the last of them
  // The number 5 is reported with the same message as the two unsuitable URLs, which makes three
  // lines.
  EXPECT_EQ(logged("remote source skipped: not an https URL or a loopback http URL").size(), 3u);
  EXPECT_EQ(logged("remote source skipped: at most three are tried").size(), 1u);
  // The same source works once it is within the limit, so it was the position in the list that
  // kept it out before.
  set_sources(json::array({up.url("/good")}));
  EXPECT_TRUE(refresh());
  // A JSON string where a list is expected acts like having no sources: the request is still
  // answered, with "refreshed" false.
  set_sources("not a list");
  EXPECT_FALSE(refresh());
}

TEST_F(ModelCatalog, StalledSourceIsGivenUpAfterItsTimeLimit) {
  orvane_test::FakeUpstream up;
  up.on("GET", "/stall", Reply::stall_before_head());
  up.on("GET", "/good", Reply::text(200, kRemote, "application/xml"));
  init_database();
  start();
  set_sources(json::array({up.url("/stall"), up.url("/good")}));
  // True only if the gateway gives up on the stalled source and moves on to the next within the
  // client's own 60-second limit.
  EXPECT_TRUE(refresh());
  EXPECT_EQ(read_file(cache_), kRemote);
  // The reader thread may not have taken the line from the pipe yet.
  EXPECT_TRUE(gw_->wait_for_output("model-catalog: request failed url=" + up.url("/stall"))) << gw_->out();
}

// ---- the built-in catalog ------------------------------------------------------

namespace {

// The elements of a document as path-keyed texts and attributes.
struct Element {
  std::string path;  // "orvane-models/model/download/url"
  std::map<std::string, std::string> attrs;
  // Only the text directly inside this element; text in nested elements belongs to those. For a
  // container this includes the white space between its children.
  std::string text;
  // Held by pointer so that an element keeps its address when the vector grows; parent and the
  // parser's current element are plain pointers into this tree.
  std::vector<std::unique_ptr<Element>> children;
  // Not owned, and null for the root.
  Element* parent = nullptr;
};

// The state shared by the three Expat callbacks. root owns the whole tree, while current is the
// element whose end tag has not been seen yet; it is null before the root opens and again after it
// closes.
struct Parsed {
  std::unique_ptr<Element> root;
  Element* current = nullptr;
};

// Expat passes the attributes as one array of alternating names and values that ends with a null
// pointer, hence the step of two. The strings are copied, because they belong to the parser.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* p = static_cast<Parsed*>(data);
  auto e = std::make_unique<Element>();
  e->path = p->current ? p->current->path + "/" + name : std::string(name);
  for (int i = 0; attrs[i]; i += 2) e->attrs[attrs[i]] = attrs[i + 1];
  e->parent = p->current;
  // Taken before the move below, which leaves e empty.
  Element* raw = e.get();
  if (p->current) {
    p->current->children.push_back(std::move(e));
  } else {
    p->root = std::move(e);
  }
  p->current = raw;
}

// Climbs back to the parent, so the next sibling is attached at the right level. Expat reports an
// end only for an element it has opened, so current is set here.
void XMLCALL on_end(void* data, const XML_Char*) {
  auto* p = static_cast<Parsed*>(data);
  p->current = p->current->parent;
}

// Expat may deliver one run of text in several pieces, so each is appended. The piece is not
// null-terminated; only len says where it ends.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* p = static_cast<Parsed*>(data);
  if (p->current) p->current->text.append(s, static_cast<std::size_t>(len));
}

// Finds a direct child only, and the first one if several share the name; null if there is none.
const Element* child(const Element& e, const std::string& name) {
  for (const auto& c : e.children) {
    if (c->path == e.path + "/" + name) return c.get();
  }
  return nullptr;
}

// Follows a slash-separated path one child at a time. For "download/url" the first slash is at 8,
// so it steps into "download", goes on from 9, finds no further slash and stops at "url". A
// missing step gives "<absent>", which can be told apart from an element with empty text.
std::string text_of(const Element& e, const std::string& relative) {
  const Element* at = &e;
  std::size_t start = 0;
  while (at) {
    const auto slash = relative.find('/', start);
    at = child(*at, relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return at ? at->text : "<absent>";
}

} // namespace

TEST(BuiltInCatalog, IsACompleteCatalogOfNineModels) {
  const std::string xml(mc::bundled_catalog_xml());
  ASSERT_TRUE(mc::looks_complete(xml));
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

  Parsed parsed;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  XML_SetUserData(parser, &parsed);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  // The final 1 marks this as the last piece of input, so Expat also reports an element that is
  // still open at the end.
  const auto status = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1);
  ASSERT_EQ(status, XML_STATUS_OK) << XML_ErrorString(XML_GetErrorCode(parser)) << " line "
                                   << XML_GetCurrentLineNumber(parser);
  // Only after the check above, which asks the parser for the error and its line. The tree holds
  // its own copies and outlives the parser.
  XML_ParserFree(parser);
  const Element& root = *parsed.root;
  ASSERT_EQ(root.path, "orvane-models");
  EXPECT_EQ(text_of(root, "version"), "1");

  std::vector<std::string> sections;
  const Element* s = child(root, "sections");
  ASSERT_NE(s, nullptr);
  for (const auto& sec : s->children) {
    // at() throws when the attribute is missing, which fails the test, whereas operator[] does not
    // work on a const map and would add an empty entry on others.
    sections.push_back(sec->attrs.at("id"));
    EXPECT_FALSE(sec->attrs.at("title").empty());
    EXPECT_FALSE(sec->attrs.at("description").empty());
  }
  // The comparison includes the order of the sections, not just their names.
  EXPECT_EQ(sections, (std::vector<std::string>{"recommended", "coding", "reasoning", "mtp", "large"}));

  // In document order, each id with the section it is shown in.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"gemma-4-e2b-it-q4_k_s", "recommended"},
      {"lfm2.5-8b-a1b-q4_k_m", "recommended"},
      {"zovuda-1.0-9b-q4_k_m", "coding"},
      {"bonsai-27b-q1_0", "coding"},
      {"qwythos-9b-claude-mythos-5-1m-q4_k_m", "reasoning"},
      {"qwopus-3.5-4b-coder-mtp-q4_k_m", "mtp"},
      {"zovuda-1.0-35b-q4_k_m", "large"},
      {"qwopus-3.6-35b-a3b-v1-q4_k_s", "large"},
      {"gemma-4-26b-a4b-it-ud-iq2_m", "large"},
  };
  std::vector<std::pair<std::string, std::string>> models;
  const std::regex hex64("[0-9a-f]{64}");
  const std::regex date(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& m : root.children) {
    // The root also holds the version and the sections, which are not models.
    if (m->path != "orvane-models/model") continue;
    const std::string id = m->attrs.at("id");
    models.emplace_back(id, m->attrs.at("section"));
    SCOPED_TRACE(id);
    for (const char* member : {"display-name", "tagline", "vendor"}) EXPECT_FALSE(text_of(*m, member).empty()) << member;
    EXPECT_EQ(text_of(*m, "engine"), "llamacpp");
    // The address is built from the id, so renaming a model means changing its download URL as
    // well.
    EXPECT_EQ(text_of(*m, "download/url"), "https://models.orvane.invalid/" + id + "/model.gguf");
    const std::string sha = text_of(*m, "download/sha256");
    EXPECT_TRUE(std::regex_match(sha, hex64)) << sha;
    EXPECT_NE(sha, std::string(64, '0'));
    EXPECT_TRUE(std::regex_match(text_of(*m, "released-at"), date));
    // stoull throws on text that does not start with a number, so a missing or misspelled figure
    // fails the test here.
    const auto size = std::stoull(text_of(*m, "download/size-bytes"));
    const auto ram = std::stoull(text_of(*m, "runtime/loaded-ram-bytes"));
    const auto min_gb = std::stoull(text_of(*m, "runtime/min-ram-gb"));
    const auto rec_gb = std::stoull(text_of(*m, "runtime/recommended-ram-gb"));
    EXPECT_GT(size, 0u);
    EXPECT_GT(ram, 0u);
    EXPECT_GT(min_gb, 0u);
    EXPECT_GE(rec_gb, min_gb);
    EXPECT_GT(std::stoull(text_of(*m, "runtime/context-default")), 0u);
    EXPECT_GE(std::stoull(text_of(*m, "runtime/context-max")), std::stoull(text_of(*m, "runtime/context-default")));
    const Element* cases = child(*m, "use-cases");
    ASSERT_NE(cases, nullptr);
    EXPECT_FALSE(cases->children.empty());
    const Element* mtp = child(*m, "mtp");
    ASSERT_NE(mtp, nullptr);
    // Exactly one model of the list offers this; the attribute must still be present, with
    // "false", on the others.
    EXPECT_EQ(mtp->attrs.at("available"), id == "qwopus-3.5-4b-coder-mtp-q4_k_m" ? "true" : "false");
    // The figures of the known-model table where it has the model.
    if (const auto* known = orvane_standalone::console::local_models::known_model(id)) {
      EXPECT_EQ(size, known->file_bytes);
      EXPECT_EQ(ram, known->loaded_ram_bytes);
      EXPECT_EQ(min_gb, known->min_ram_gb);
      EXPECT_EQ(rec_gb, known->recommended_ram_gb);
    }
  }
  // Compared as a whole after the loop, so a missing, extra, reordered or wrongly filed model is
  // caught even if its own figures are fine.
  EXPECT_EQ(models, expected);
}

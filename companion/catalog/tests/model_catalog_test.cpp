/*
 * Feeds small XML documents to CatalogXMLParser and checks the models that come out, then sorts
 * hand-made models with CatalogFilter for machines of different memory, disk and processor. The
 * parser tests build each document from a model known to be accepted plus the one element under
 * test, so a change in the outcome comes from that element. They separate three results: a value
 * that falls back to a default, a model that is dropped while the others stay, and a document that
 * fails as a whole. The filter tests use exact borders, where one step more would give another
 * answer.
 */
#include "companion/catalog/src/model_catalog.hpp"
#include "companion/catalog/src/xml_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace orvane_catalog;
using orvane_companion::HardwareInfo;
using orvane_companion::MemoryPressureLevel;

// The head goes directly under the root and before the models, the one place where version and
// generated-at count.
std::string doc(const std::string& models, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<orvane-models>" + head + models + "</orvane-models>";
}

// A model that is accepted, with `inner` added inside it.
std::string model(const std::string& inner, const std::string& id = "m1") {
  // The inner text comes after the download block, so a later url or size-bytes would win if the
  // parser did not check where it stands.
  return "<model id=\"" + id + "\" section=\"s\"><download><url>https://h.example/m.gguf</url><size-bytes>10</size-bytes></download>" +
         inner + "</model>";
}

// For documents that hold exactly one accepted model. It returns a value, so the ASSERT macros
// cannot be used here; if no model was kept, a default one is returned and the caller's checks
// fail in its place.
CatalogModel only(const std::string& document) {
  auto parsed = CatalogXMLParser::parse(document);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().description());
  EXPECT_EQ(parsed->models.size(), 1u);
  return parsed->models.empty() ? CatalogModel{} : parsed->models[0];
}

TEST(CatalogXMLParser, DefaultsOfAPlainModel) {
  const auto m = only(doc(model("")));
  EXPECT_EQ(m.id, "m1");
  // Without a display-name the id is shown, so the name is never blank.
  EXPECT_EQ(m.displayName, "m1");
  EXPECT_EQ(m.engine, "llamacpp");
  EXPECT_EQ(m.minSchemaVersion, 1);
  EXPECT_EQ(m.downloadURL, "https://h.example/m.gguf");
  EXPECT_EQ(m.downloadSizeBytes, 10u);
  // The value for a missing element; an element that is present but empty or invalid reads as 0,
  // as the field cases show.
  EXPECT_EQ(m.nGPULayers, 99);
  EXPECT_FALSE(m.runtimePreset);
  EXPECT_FALSE(m.mtp);
  EXPECT_FALSE(m.licenseURL);
  EXPECT_TRUE(m.useCases.empty());
}

TEST(CatalogXMLParser, DocumentItemsOnlyDirectlyUnderTheRoot) {
  // The 7 inside the model must not replace the 3 of the document, and the spaces around 3 are
  // trimmed.
  auto c = CatalogXMLParser::parse(doc(model("<version>7</version>"), "<version> 3 </version><generated-at>2026-07-06T00:00:00Z</generated-at>"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->version, 3);
  EXPECT_EQ(c->generatedAt, "2026-07-06T00:00:00Z");
  c = CatalogXMLParser::parse(doc("<x><version>5</version></x>"));
  // A version one level too deep and one that is no number both leave 0; neither makes the parse
  // fail.
  EXPECT_EQ(c->version, 0);
  c = CatalogXMLParser::parse(doc("", "<version>x</version>"));
  EXPECT_EQ(c->version, 0);
  EXPECT_EQ(c->generatedAt, "");
}

TEST(CatalogXMLParser, FieldValues) {
  struct Case {
    const char* name;
    std::string inner;
    std::function<void(const CatalogModel&)> check;
  };
  // Each case adds its text to the accepted model and checks only what it may change. Bad values
  // do not drop the model: "abc" for the schema version gives the default 1, while a plain 0 is
  // kept as 0.
  const std::vector<Case> cases = {
      {"empty display name is the id", "<display-name>  </display-name>", [](auto& m) { EXPECT_EQ(m.displayName, "m1"); }},
      {"trimmed texts", "<display-name>\n  Gemma &amp; co\n</display-name><tagline> t </tagline><vendor>v</vendor>",
       [](auto& m) { EXPECT_EQ(m.displayName, "Gemma & co"); EXPECT_EQ(m.tagline, "t"); EXPECT_EQ(m.vendor, "v"); }},
      {"min-schema abc reads as 1", "<min-schema-version>abc</min-schema-version>", [](auto& m) { EXPECT_EQ(m.minSchemaVersion, 1); }},
      {"min-schema 0 kept", "<min-schema-version>0</min-schema-version>", [](auto& m) { EXPECT_EQ(m.minSchemaVersion, 0); }},
      {"n-gpu-layers -1", "<runtime><n-gpu-layers>-1</n-gpu-layers></runtime>", [](auto& m) { EXPECT_EQ(m.nGPULayers, -1); }},
      {"n-gpu-layers empty", "<n-gpu-layers></n-gpu-layers>", [](auto& m) { EXPECT_EQ(m.nGPULayers, 0); }},
      {"n-gpu-layers invalid", "<n-gpu-layers>lots</n-gpu-layers>", [](auto& m) { EXPECT_EQ(m.nGPULayers, 0); }},
      {"model fields inside runtime give no preset",
       "<runtime><loaded-ram-bytes>5</loaded-ram-bytes><min-ram-gb>8</min-ram-gb><recommended-ram-gb>+16</recommended-ram-gb>"
       "<context-default>4096</context-default><context-max>8192</context-max><n-gpu-layers>3</n-gpu-layers></runtime>",
       [](auto& m) {
         // These elements belong to the model even when written inside runtime, so they fill its
         // fields and do not bring a preset into being. A plus sign is accepted: "+16" reads as
         // 16.
         EXPECT_FALSE(m.runtimePreset);
         EXPECT_EQ(m.loadedRAMBytes, 5u);
         EXPECT_EQ(m.minRamGB, 8u);
         EXPECT_EQ(m.recommendedRamGB, 16u);
         EXPECT_EQ(m.contextDefault, 4096u);
         EXPECT_EQ(m.contextMax, 8192u);
         EXPECT_EQ(m.nGPULayers, 3);
       }},
      {"sampling values alone make a preset of defaults",
       "<runtime><temperature>0.7</temperature><top-p>0.95</top-p><top-k>40</top-k></runtime>",
       [](auto& m) {
         // One recognised preset element is enough to create the preset. What the document leaves
         // out takes a default, or stays unset where the field is optional, as threads and minP do
         // here.
         ASSERT_TRUE(m.runtimePreset);
         const auto& p = *m.runtimePreset;
         EXPECT_EQ(p.serverVariant, "mainline");
         EXPECT_EQ(p.cacheTypeK, "q8_0");
         EXPECT_EQ(p.cacheTypeV, "q8_0");
         EXPECT_EQ(p.parallelSlots, 1u);
         // On by default, and only the exact text "false" turns it off; the next cases show that
         // "False" and "0" do not.
         EXPECT_TRUE(p.flashAttention);
         EXPECT_FALSE(p.threads);
         EXPECT_EQ(p.temperature, 0.7);
         EXPECT_EQ(p.topP, 0.95);
         EXPECT_EQ(p.topK, 40);
         EXPECT_FALSE(p.minP);
       }},
      {"flash-attention False stays on", "<runtime><flash-attention>False</flash-attention></runtime>",
       [](auto& m) { EXPECT_TRUE(m.runtimePreset->flashAttention); }},
      {"flash-attention 0 stays on", "<runtime><flash-attention>0</flash-attention></runtime>",
       [](auto& m) { EXPECT_TRUE(m.runtimePreset->flashAttention); }},
      {"flash-attention false turns off", "<runtime><flash-attention>false</flash-attention></runtime>",
       [](auto& m) { EXPECT_FALSE(m.runtimePreset->flashAttention); }},
      {"preset values", "<runtime><server-variant>turboquant</server-variant><cache-type-k>q4_0</cache-type-k><parallel-slots>x</parallel-slots>"
                        "<threads>6</threads><jinja>true</jinja><metrics>TRUE</metrics><min-p>1e-2</min-p><repeat-penalty>1.1x</repeat-penalty></runtime>",
       [](auto& m) {
         const auto& p = *m.runtimePreset;
         EXPECT_EQ(p.serverVariant, "turboquant");
         EXPECT_EQ(p.cacheTypeK, "q4_0");
         // "x" is no number, so the default of 1 slot remains.
         EXPECT_EQ(p.parallelSlots, 1u);
         EXPECT_EQ(p.threads, 6u);
         EXPECT_TRUE(p.jinja);
         // The match is exact here too: "true" sets jinja, but "TRUE" does not set metrics.
         EXPECT_FALSE(p.metrics);
         // Exponents are allowed for decimal values, so 1e-2 is 0.01. Trailing text is not: "1.1x"
         // leaves repeatPenalty unset instead of reading as 1.1.
         EXPECT_EQ(p.minP, 0.01);
         EXPECT_FALSE(p.repeatPenalty);
       }},
      {"server-variant outside runtime ignored", "<server-variant>turboquant</server-variant>", [](auto& m) { EXPECT_FALSE(m.runtimePreset); }},
      {"url and size outside download ignored", "<url>https://other/x</url><size-bytes>99</size-bytes>",
       [](auto& m) { EXPECT_EQ(m.downloadURL, "https://h.example/m.gguf"); EXPECT_EQ(m.downloadSizeBytes, 10u); }},
      {"sha256 anywhere in the model", "<x><sha256> abc </sha256></x>", [](auto& m) { EXPECT_EQ(m.downloadSHA256, "abc"); }},
      {"licence", "<license>MIT</license><license-url>https://l.example/x</license-url><license-acknowledgement-required>true</license-acknowledgement-required>",
       [](auto& m) { EXPECT_EQ(m.licenseName, "MIT"); EXPECT_EQ(m.licenseURL, "https://l.example/x"); EXPECT_TRUE(m.licenseAckRequired); }},
      {"unparsable licence URL", "<license-url>not a url</license-url>", [](auto& m) { EXPECT_FALSE(m.licenseURL); }},
      {"bare mtp available", "<mtp available=\"true\"/>",
       [](auto& m) {
         // The attribute available="true" is enough without any child element; "yes" is not, as a
         // later case shows.
         ASSERT_TRUE(m.mtp);
         EXPECT_FALSE(m.mtp->drafterURL);
         EXPECT_EQ(m.mtp->drafterSizeBytes, 0u);
         EXPECT_EQ(m.mtp->specType, "draft-mtp");
         EXPECT_EQ(m.mtp->specDraftNMax, 3);
         EXPECT_FALSE(m.mtp->defaultOn);
       }},
      {"mtp values", "<mtp available=\"true\" default-on=\"true\" draft-in-main-gguf=\"true\"><drafter-url>https://h/d.gguf</drafter-url>"
                     "<drafter-size-bytes>5</drafter-size-bytes><drafter-ram-bytes>6</drafter-ram-bytes><spec-type></spec-type>"
                     "<spec-draft-n-max></spec-draft-n-max></mtp>",
       [](auto& m) {
         ASSERT_TRUE(m.mtp);
         EXPECT_EQ(m.mtp->drafterURL, "https://h/d.gguf");
         EXPECT_EQ(m.mtp->drafterSizeBytes, 5u);
         EXPECT_EQ(m.mtp->drafterRAMBytes, 6u);
         // An empty spec-type keeps its default, but the empty spec-draft-n-max below reads as 0
         // and not as its default 3. The two must not be made alike by accident.
         EXPECT_EQ(m.mtp->specType, "draft-mtp");
         EXPECT_EQ(m.mtp->specDraftNMax, 0);
         EXPECT_TRUE(m.mtp->defaultOn);
         EXPECT_TRUE(m.mtp->draftInMainGGUF);
       }},
      {"mtp not available", "<mtp available=\"yes\"><spec-type>x</spec-type></mtp>", [](auto& m) { EXPECT_FALSE(m.mtp); }},
      {"drafter-url outside mtp ignored", "<mtp available=\"true\"/><drafter-url>https://h/d</drafter-url>",
       [](auto& m) { EXPECT_FALSE(m.mtp->drafterURL); }},
      {"use cases in order", "<use-cases><case>chat</case><case> code </case></use-cases>",
       [](auto& m) { EXPECT_EQ(m.useCases, (std::vector<std::string>{"chat", "code"})); }},
      {"real ids pass", "", [](auto& m) { EXPECT_EQ(m.id, "m1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain case name in the trace tells which row failed, since the checks are lambdas that do
    // not know it.
    c.check(only(doc(model(c.inner))));
  }
}

TEST(CatalogXMLParser, DropRules) {
  struct Case {
    const char* name;
    std::string models;
    std::size_t kept;
  };
  // A model is kept only with an id, a schema version of at most 1, a download URL that parses and
  // a size above 0. Sizes are plain digits, so "1e3" is refused and not read as 1000. An id or
  // engine containing a slash, or the id "..", is refused as well, while dots, dashes and
  // underscores within an id are fine.
  const std::vector<Case> cases = {
      {"no id", "<model><download><url>https://h/x</url><size-bytes>1</size-bytes></download></model>", 0},
      {"min-schema 2", model("<min-schema-version>2</min-schema-version>"), 0},
      {"no url", "<model id=\"a\"><download><size-bytes>1</size-bytes></download></model>", 0},
      {"bad url", "<model id=\"a\"><download><url>a b</url><size-bytes>1</size-bytes></download></model>", 0},
      {"size 0", "<model id=\"a\"><download><url>https://h/x</url><size-bytes>0</size-bytes></download></model>", 0},
      {"size 1e3", "<model id=\"a\"><download><url>https://h/x</url><size-bytes>1e3</size-bytes></download></model>", 0},
      {"id ..", model("", ".."), 0},
      {"id with slash", model("", "a/b"), 0},
      {"engine with slash", model("<engine>../x</engine>"), 0},
      {"real ids", model("", "gemma-4-e2b-it-q4_k_s") + model("", "lfm2.5-8b-a1b-q4_k_m"), 2},
      {"one bad among good", model("", "a") + model("<min-schema-version>3</min-schema-version>", "b") + model("", "c"), 2},
      // The inner model replaces the outer one; the outer end finds none open.
      {"nested model", "<model id=\"outer\"><download><url>https://h/o</url>" + model("", "inner") + "<size-bytes>1</size-bytes></download></model>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = CatalogXMLParser::parse(doc(c.models));
    // Dropping a model is not an error. In the row with ids a, b and c only b goes, and the two
    // others are kept.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->models.size(), c.kept);
  }
  // Reads the last row again, so the nested model has to stay at the end of the table. The inner
  // start tag replaces the open outer model, the inner end tag adds it, and the outer end tag then
  // has nothing to add: one model, with the id "inner".
  auto nested = CatalogXMLParser::parse(doc(cases.back().models));
  EXPECT_EQ(nested->models.at(0).id, "inner");
}

TEST(CatalogXMLParser, MalformedDocuments) {
  // Nothing at all, a root left open, tags that do not match and a second root element. Each makes
  // the whole parse fail, even the last one, whose first root holds a good model.
  for (std::string bad : {std::string(), std::string("<orvane-models>"), std::string("<a></b>"), doc(model("")) + "<x/>"}) {
    auto parsed = CatalogXMLParser::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    // Finding the prefix at position 0 means that the message starts with it; the rest is the
    // description from expat with its line.
    EXPECT_EQ(parsed.error().description().rfind("invalid catalog XML: ", 0), 0u);
    EXPECT_NE(parsed.error().description().find(" at line "), std::string::npos);
  }
  EXPECT_EQ(CatalogXMLParser::parse("").error().description(), "invalid catalog XML: no element found at line 1");
}

TEST(CatalogXMLParser, NoExternalEntities) {
  const std::string document =
      "<?xml version=\"1.0\"?><!DOCTYPE orvane-models [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<orvane-models>" + model("<tagline>&x;</tagline>") + "</orvane-models>";
  auto parsed = CatalogXMLParser::parse(document);
  // Either outcome is accepted: the parse may fail, or the model may come through with an empty
  // tagline. What must not happen is that the file's content turns up in the text.
  if (parsed) {
    ASSERT_EQ(parsed->models.size(), 1u);
    EXPECT_EQ(parsed->models[0].tagline, "");
  }
}

TEST(CatalogXMLParser, TextSplitAcrossPieces) {
  // Entities and CDATA make expat deliver the text in several pieces.
  const auto m = only(doc(model("<tagline>a &lt; b <![CDATA[& c]]></tagline>")));
  EXPECT_EQ(m.tagline, "a < b & c");
}

TEST(CatalogXMLParser, TheBuiltInCatalogParses) {
  // Opened in binary so that the parser gets the bytes unchanged. If the file cannot be opened,
  // the text stays empty and the parse below fails, so a wrong path does not pass unnoticed.
  std::ifstream in(ORVANE_BUILTIN_CATALOG, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = CatalogXMLParser::parse(text.str());
  ASSERT_TRUE(parsed) << parsed.error().description();
  EXPECT_FALSE(parsed->models.empty());
}

// The default of 0 for free disk stands for unknown, so tests that are only about memory need not
// give a size.
HardwareInfo machine(std::uint32_t gb, MemoryPressureLevel pressure, std::uint64_t free_disk = 0, std::string arch = "x86_64") {
  HardwareInfo h;
  h.totalRamGB = gb;
  h.memoryPressure = pressure;
  h.freeDiskBytes = free_disk;
  h.arch = std::move(arch);
  return h;
}

TEST(CatalogFilter, UsableMemory) {
  struct Case {
    std::uint32_t total;
    MemoryPressureLevel pressure;
    std::uint32_t usable;
  };
  // Warning leaves three quarters and critical one half, both rounded down: 15 GB under warning is
  // 11.25 and gives 11, and 9 GB under critical is 4.5 and gives 4. Normal and unknown pressure
  // leave the whole amount.
  for (const auto& c : std::vector<Case>{{16, MemoryPressureLevel::warning, 12},
                                         {8, MemoryPressureLevel::critical, 4},
                                         {24, MemoryPressureLevel::critical, 12},
                                         {9, MemoryPressureLevel::critical, 4},
                                         {10, MemoryPressureLevel::critical, 5},
                                         {15, MemoryPressureLevel::warning, 11},
                                         {16, MemoryPressureLevel::normal, 16},
                                         {16, MemoryPressureLevel::unknown, 16}}) {
    EXPECT_EQ(usable_memory_gb(machine(c.total, c.pressure)), c.usable) << c.total;
  }
}

TEST(CatalogFilter, Placement) {
  auto make = [](std::string id, std::uint32_t min, std::uint32_t rec, std::uint64_t size = 1000, std::string engine = "llamacpp") {
    CatalogModel m;
    m.id = std::move(id);
    m.minRamGB = min;
    m.recommendedRamGB = rec;
    m.downloadSizeBytes = size;
    m.engine = std::move(engine);
    return m;
  };
  Catalog c;
  // The machine below has 16 GB under warning, so 12 are usable. "fits" recommends 12 and is
  // primary, "tight" needs 8 but recommends 16, and "toobig" needs 16 and is hidden. The default
  // architecture is x86_64, which hides mlx.
  c.models = {make("fits", 8, 12), make("tight", 8, 16), make("toobig", 16, 16), make("mlx", 0, 0, 1000, "mlx"),
              make("disk-exact", 0, 0, 1000), make("disk-short", 0, 0, 1001)};
  // A download needs its size and a quarter more. For 1000 bytes that is 1250, exactly what is
  // free; 1001 bytes need more than that, so "disk-short" is hidden.
  const auto f = CatalogFilter::filter(c, machine(16, MemoryPressureLevel::warning, 1250));
  auto ids = [](const std::vector<CatalogModel>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  };
  // The lists are compared in order, so the filter has to keep the order of the catalog within
  // each group.
  EXPECT_EQ(ids(f.primary), (std::vector<std::string>{"fits", "disk-exact"}));
  EXPECT_EQ(ids(f.notRecommended), (std::vector<std::string>{"tight"}));
  EXPECT_EQ(ids(f.hidden), (std::vector<std::string>{"toobig", "mlx", "disk-short"}));

  // Free disk 0 is unknown and hides nothing; mlx shows on arm64; a size
  // whose quarter on top passes 2^64 does not overflow.
  c.models = {make("mlx", 0, 0, 1000, "mlx"), make("huge", 0, 0, UINT64_MAX)};
  const auto g = CatalogFilter::filter(c, machine(16, MemoryPressureLevel::normal, 0, "arm64"));
  EXPECT_EQ(ids(g.primary), (std::vector<std::string>{"mlx", "huge"}));
  // Now the free space is known and one byte short of the size alone. If the sum wrapped round,
  // the need would look like about 2^62 bytes and the model would wrongly seem to fit.
  const auto h = CatalogFilter::filter(c, machine(16, MemoryPressureLevel::normal, UINT64_MAX - 1, "arm64"));
  EXPECT_EQ(ids(h.hidden), (std::vector<std::string>{"huge"}));
  // An empty catalog is valid input and gives an empty result.
  EXPECT_TRUE(CatalogFilter::filter(Catalog{}, machine(16, MemoryPressureLevel::normal)).primary.empty());
}

} // namespace

// llama-server's command line as the companion builds it.
#include "companion/models/src/inference_args.hpp"
#include "companion/models/src/inference_zozire.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orvane_models {
namespace {

using orvane_companion::CPUTier;
using Args = std::vector<std::string>;

// The smallest config the tests build on: no optional flag is set, so it yields just the fixed
// arguments. The two cache types differ on purpose of the check: swapping K and V would change the
// result.
InferenceConfig minimal() {
  InferenceConfig config;
  config.modelId = "qwen3-4b";
  config.modelFile = "/data/models/llamacpp/qwen3-4b/model.gguf";
  config.bind = "127.0.0.1:8100";
  config.alias = "qwen3-4b";
  config.contextSize = 32768;
  config.nGPULayers = 99;
  config.parallelSlots = 2;
  config.cacheTypeK = "q8_0";
  config.cacheTypeV = "f16";
  return config;
}

const Args kMinimalArgs = {"-m", "/data/models/llamacpp/qwen3-4b/model.gguf", "--host", "127.0.0.1", "--port", "8100",
                           "--ctx-size", "32768", "--n-gpu-layers", "99", "--parallel", "2", "--alias", "qwen3-4b",
                           "-fa", "on", "--cache-type-k", "q8_0", "--cache-type-v", "f16"};

// The arguments between the fixed 16 and the closing 4 cache-type arguments.
Args middle(const Args& args) {
  // Cutting 16 from the front and 4 from the back needs at least 20 arguments. With exactly 20 the
  // result is empty, meaning no optional flag was added.
  EXPECT_GE(args.size(), 20u);
  return Args(args.begin() + 16, args.end() - 4);
}

TEST(DecimalText, ShortestFixedNotationWithAFraction) {
  // Whole numbers keep a fraction (40.0, not 40), and very large or small values stay out of
  // exponent form: 1e-7 becomes 0.0000001. The sum 0.1 + 0.2 needs 17 significant digits, since a
  // shorter text would read back as a different double.
  const std::pair<double, std::string> cases[] = {
      {0.7, "0.7"},        {1.0, "1.0"},           {0.0, "0.0"},   {-0.5, "-0.5"},
      {1.1, "1.1"},        {0.95, "0.95"},         {1e5, "100000.0"}, {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"}, {40.0, "40.0"}, {1.05, "1.05"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(decimal_text(value), text);
    // Exact equality is intended: the text must parse back to the very same double, not to a near
    // one.
    EXPECT_EQ(std::stod(decimal_text(value)), value) << text;
  }
}

TEST(SplitBind, HostFirstPieceAndPortLastPiece) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"127.0.0.1:8100", "127.0.0.1", "8100"},
      {"", "127.0.0.1", "11434"},
      {":", "127.0.0.1", "11434"},
      {"0.0.0.0::9000", "0.0.0.0", "9000"},
  };
  for (const auto& [bind, host, port] : cases) {
    auto parts = split_bind(bind);
    EXPECT_EQ(parts.host, host) << bind;
    EXPECT_EQ(parts.port, port) << bind;
  }
}

TEST(BuildArgs, MinimalConfigGivesSixteenThenTheFourCacheArguments) {
  EXPECT_EQ(InferenceZozire::buildArgs(minimal(), CPUTier::baseline), kMinimalArgs);

  auto config = minimal();
  // An empty bind must still give a full command line: indexes 3 and 5 are the values after --host
  // and --port, filled from the defaults.
  config.bind = "";
  auto args = InferenceZozire::buildArgs(config, CPUTier::baseline);
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(args[3], "127.0.0.1");
  EXPECT_EQ(args[5], "11434");
}

TEST(BuildArgs, EachOptionalFlagInItsPlace) {
  // Each case changes a fresh minimal config. A value that is set is passed on even when it is
  // zero, so minP = 0.0 gives "--min-p 0.0", while an unset one gives no flag.
  const std::pair<std::function<void(InferenceConfig&)>, Args> cases[] = {
      {[](InferenceConfig& c) { c.threads = 6; }, {"--threads", "6"}},
      {[](InferenceConfig& c) { c.jinja = true; }, {"--jinja"}},
      {[](InferenceConfig& c) { c.metrics = true; }, {"--metrics"}},
      {[](InferenceConfig& c) { c.temperature = 0.7; }, {"--temp", "0.7"}},
      {[](InferenceConfig& c) { c.temperature = 1.0; }, {"--temp", "1.0"}},
      {[](InferenceConfig& c) { c.topP = 0.95; }, {"--top-p", "0.95"}},
      {[](InferenceConfig& c) { c.topK = 40; }, {"--top-k", "40"}},
      {[](InferenceConfig& c) { c.minP = 0.0; }, {"--min-p", "0.0"}},
      {[](InferenceConfig& c) { c.repeatPenalty = 1.1; }, {"--repeat-penalty", "1.1"}},
      {[](InferenceConfig& c) {
         // With everything set at once, this case pins the order of the optional flags among
         // themselves, which the single-flag cases cannot show.
         c.threads = 8;
         c.jinja = true;
         c.metrics = true;
         c.temperature = 0.6;
         c.topP = 0.8;
         c.topK = 20;
         c.minP = 0.05;
         c.repeatPenalty = 1.0;
       },
       {"--threads", "8", "--jinja", "--metrics", "--temp", "0.6", "--top-p", "0.8", "--top-k", "20", "--min-p",
        "0.05", "--repeat-penalty", "1.0"}},
  };
  for (const auto& [change, expected] : cases) {
    auto config = minimal();
    change(config);
    auto args = InferenceZozire::buildArgs(config, CPUTier::baseline);
    // The list is compared in three parts, so an optional flag that lands before the fixed
    // arguments or after the cache types fails here.
    EXPECT_EQ(Args(args.begin(), args.begin() + 16), Args(kMinimalArgs.begin(), kMinimalArgs.begin() + 16));
    EXPECT_EQ(middle(args), expected);
    EXPECT_EQ(Args(args.end() - 4, args.end()), Args(kMinimalArgs.end() - 4, kMinimalArgs.end()));
  }
}

TEST(BuildArgs, SpeculativeBlockByTierDrafterAndChoice) {
  orvane_catalog::CatalogMTP mtp;
  mtp.specType = "draft-mtp";
  mtp.specDraftNMax = 3;
  const Args block = {"--spec-type", "draft-mtp", "--spec-draft-n-max", "3"};
  const Args drafter = {"--spec-draft-model", "/data/models/llamacpp/qwen3-4b/drafter.gguf"};
  // The drafter model comes before the speculative block, and this order is part of the expected
  // command line.
  Args with_drafter = drafter;
  with_drafter.insert(with_drafter.end(), block.begin(), block.end());

  // The block needs three things together: a tier other than baseline, the choice switched on, and
  // MTP data from the catalog. A drafter file alone adds nothing, as the last row shows, and the
  // unsupported tier still gets the block.
  struct Case {
    CPUTier tier;
    bool enabled;
    bool has_mtp;
    bool has_drafter;
    Args expected;
  } cases[] = {
      {CPUTier::baseline, true, true, true, {}},
      {CPUTier::baseline, true, true, false, {}},
      {CPUTier::mid, true, true, false, block},
      {CPUTier::mid, true, true, true, with_drafter},
      {CPUTier::sme, true, true, false, block},
      {CPUTier::sme, true, true, true, with_drafter},
      {CPUTier::unsupported, true, true, false, block},
      {CPUTier::mid, false, true, true, {}},
      {CPUTier::sme, true, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orvane_companion::cpu_tier_text(c.tier) + " enabled=" + std::to_string(c.enabled) +
                 " mtp=" + std::to_string(c.has_mtp) + " drafter=" + std::to_string(c.has_drafter));
    auto config = minimal();
    config.mtpEnabled = c.enabled;
    if (c.has_mtp) config.mtp = mtp;
    if (c.has_drafter) config.drafterFile = "/data/models/llamacpp/qwen3-4b/drafter.gguf";
    EXPECT_EQ(middle(InferenceZozire::buildArgs(config, c.tier)), c.expected);
  }

  // The speculative type goes through exactly as the catalog gives it.
  auto config = minimal();
  config.mtpEnabled = true;
  // The space, the capitals and the slash must survive inside one argument, with no lowercasing,
  // splitting or check against known types.
  mtp.specType = "Draft MTP/v2";
  mtp.specDraftNMax = 16;
  config.mtp = mtp;
  EXPECT_EQ(middle(InferenceZozire::buildArgs(config, CPUTier::mid)),
            (Args{"--spec-type", "Draft MTP/v2", "--spec-draft-n-max", "16"}));
}

TEST(InferenceZozireError, Descriptions) {
  EXPECT_STREQ(InferenceZozireError::noZozireBinary("/x/llama-server").what(),
               "InferenceZozire: binary or model missing at /x/llama-server");
  EXPECT_STREQ(InferenceZozireError::supervisorFailed("m", "spawnFailed(\"boom\")").what(),
               "InferenceZozire[m]: supervisor reported spawnFailed(\"boom\")");
  EXPECT_STREQ(InferenceZozireError::modelNotInstalled("m").what(),
               "InferenceZozire[m]: no supervisor registered (model not installed in this session)");
  EXPECT_STREQ(InferenceZozireError::insufficientRAM("m", 32, 16).what(),
               "InferenceZozire[m]: insufficient RAM — needs 32 GB, machine has 16 GB");
}

} // namespace
} // namespace orvane_models

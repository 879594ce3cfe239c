// The local-model routes on the real binary: HOME points at a temporary folder
// that each test fills with the companion's files (model folders, status
// files, server packages, config.json), and the database is a temporary file
// the test also writes to directly.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/src/auth/auth.hpp"
#include "db_fixture.hpp"
#include "standalone/src/console/providers/local_models.hpp"
#include "tests/fixtures/fake_upstream.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace lm = orvane_standalone::console::local_models;

namespace {

// Parent folders are made as needed and an existing file is replaced. The new file has no execute
// bit, so tests that need an executable call chmod afterwards.
void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The database gets only the SHA-256 hex of this key, while requests send the key itself in
// x-api-key.
constexpr const char* kApiKey = "sk-orvane-local-models-test";

// Each test seeds files under root_, calls start(), then adds rows and sends requests. Members are
// destroyed in reverse order: the pool first, then the server process, and the temporary home
// last, so the folder outlives both of its users.
class LocalModels : public ::testing::Test {
 protected:
  // Only bin_ is created. The data root stays absent until a test writes into it, so a test
  // without files sees the case of nothing installed.
  void SetUp() override {
    root_ = home_.path() + "/.local/share/orvane";
    bin_ = home_.path() + "/bin";
    fs::create_directories(bin_);
  }

  // bind_ is read at the time of the call, so it must be set before the options for serving are
  // built. bin_ comes first on PATH to let a test install a fake executable, and the health module
  // logs at debug because start() waits for one of its lines.
  orvane_test::ProcessOptions options(std::vector<std::string> args) {
    orvane_test::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"ORVANE_DB_PATH", home_ / "o.db"},
             {"NO_COLOR", "1"},
             {"HOME", home_.path()},
             {"ORVANE_BIND", bind_},
             {"PATH", bin_ + ":/usr/bin:/bin"},
             {"ORVANE_LOG", "info,orvane_standalone::health=debug"}};
    return o;
  }

  // Serves, and returns once the health monitor's first pass is over: it
  // probes the backends it finds and stores their health, so rows a test
  // adds afterwards keep theirs (the next pass is 30 s away). A backend on a
  // closed port, added before and removed after, marks the pass's end.
  void start() {
    // The port comes first because options() copies bind_ into the child's environment, and the
    // sentinel row must be in the database before the server starts its first pass.
    bind_ = "127.0.0.1:" + std::to_string(orvane_test::free_port());
    init_database();
    exec("INSERT INTO backends (id, name, type, base_url) VALUES ('sentinel', 'zz-sentinel', 'vllm', "
         "'http://127.0.0.1:9')");
    gw_ = std::make_unique<orvane_test::ChildProcess>(ORVANE_STANDALONE_BIN, options({"serve"}));
    ASSERT_TRUE(gw_->wait_for_output("orvane-standalone listening")) << gw_->out() << gw_->err();
    ASSERT_TRUE(gw_->wait_for_output("health check backend=zz-sentinel")) << gw_->out();
    exec("DELETE FROM backends WHERE id = 'sentinel'");
  }

  // Creates the database without serving, so a test can seed it first.
  void init_database() {
    // The init command creates the tables, so the pool is opened only after it has finished.
    auto r = orvane_test::run_process(ORVANE_STANDALONE_BIN, options({"init"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    pool_.emplace(orvane_test::open_pool(home_ / "o.db"));
  }

  // Requests carry no credentials. A body adds the JSON content type, and without one no header is
  // set.
  orvane_test::HttpResult api(const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt) {
    orvane_test::HttpOptions o{.method = method, .body = std::move(body)};
    // The test is on o.body, as the parameter has already been moved from.
    if (o.body) o.headers = {"Content-Type: application/json"};
    return orvane_test::http("http://" + bind_ + path, o);
  }

  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
  // caller's own checks fail instead of the test ending in a throw.
  json get_json(const std::string& path) {
    auto r = api("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  std::string sql(const std::string& q) { return orvane_test::scalar(*pool_, q); }
  // An empty string from the helper means the statement succeeded; otherwise it is the error text,
  // which the assertion prints.
  void exec(const std::string& q) { ASSERT_EQ(orvane_test::exec(*pool_, q), ""); }

  // The arguments are pasted into the SQL unescaped, so they must not contain a single quote. An
  // empty default_model is stored as NULL, and available is stored as given, which lets a test
  // plant a list that is not valid JSON. Call it after start() so that the healthy value survives
  // the first health pass.
  void add_backend(const std::string& id, const std::string& name, const std::string& type,
                   const std::string& default_model, const std::string& available, int healthy) {
    exec("INSERT INTO backends (id, name, type, base_url, default_model, available_models, is_healthy) VALUES ('" + id +
         "', '" + name + "', '" + type + "', 'http://127.0.0.1:9', " +
         (default_model.empty() ? std::string("NULL") : "'" + default_model + "'") + ", '" + available + "', " +
         std::to_string(healthy) + ")");
  }

  // A model file of `bytes` bytes under models/<engine>/<id>/model.gguf.
  void model(const std::string& engine, const std::string& id, std::size_t bytes) {
    // The content is the letter g repeated, so the file size is exactly `bytes` and a one-byte
    // model reads back as "g".
    write_file(root_ + "/models/" + engine + "/" + id + "/model.gguf", std::string(bytes, 'g'));
  }

  // Rows are found by id because the order of the ids after the known ones is not fixed. A missing
  // id is recorded as a failure and gives a null value.
  json status_row(const json& rows, const std::string& id) {
    for (const auto& r : rows) {
      if (r["id"] == id) return r;
    }
    ADD_FAILURE() << "no status row " << id;
    return json();
  }

  orvane_test::TempDir home_;
  std::string root_;
  std::string bin_;
  // Port 0 serves only for running init before start() has picked a real port.
  std::string bind_ = "127.0.0.1:0";
  std::unique_ptr<orvane_test::ChildProcess> gw_;
  // Optional because the pool can be opened only once init has created the database.
  std::optional<orvane_standalone::sqlite::Pool> pool_;
};

} // namespace

// ---- status and installed list -------------------------------------------------------

TEST_F(LocalModels, EmptyDataRootListsTheSevenKnownModelsAsMissing) {
  start();
  auto r = api("GET", "/api/local-models/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Members in their fixed order.
  EXPECT_TRUE(r.body.starts_with(
      R"([{"id":"qwopus-3.5-4b-coder-mtp-q4_k_m","displayName":"Qwopus 3.5 4B Coder","modelFilePresent":false,)"
      R"("modelFileBytes":null,"catalogDiskBytes":2783446560,"loadedRamBytes":3221225472,"minRamGb":8,)"
      R"("recommendedRamGb":16,"inferenceServerInstalled":false,"providerId":null,"providerName":null,)"
      R"("isReady":false,"runtimeState":"missing"},)"))
      << r.body;
  const json rows = json::parse(r.body);
  // The size must match before the loop, since each row is compared with the kKnownModels entry at
  // the same index. This also pins the order of the rows to that table.
  ASSERT_EQ(rows.size(), 7u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& known = lm::kKnownModels[i];
    EXPECT_EQ(rows[i]["id"], std::string(known.id));
    EXPECT_EQ(rows[i]["displayName"], std::string(known.display_name));
    EXPECT_EQ(rows[i]["catalogDiskBytes"], known.file_bytes);
    EXPECT_EQ(rows[i]["loadedRamBytes"], known.loaded_ram_bytes);
    EXPECT_EQ(rows[i]["minRamGb"], known.min_ram_gb);
    EXPECT_EQ(rows[i]["recommendedRamGb"], known.recommended_ram_gb);
    EXPECT_EQ(rows[i]["runtimeState"], "missing");
    EXPECT_TRUE(rows[i]["modelFileBytes"].is_null());
    EXPECT_TRUE(rows[i]["providerId"].is_null());
    EXPECT_EQ(rows[i]["isReady"], false);
  }
  // With nothing on disk the installed list is an empty array, though the status list still names
  // the seven known models.
  auto installed = api("GET", "/api/local-models/installed");
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.body, "[]");
}

TEST_F(LocalModels, StatusTable) {
  // The sizes differ from file to file, so a reported byte count tells which file was measured:
  // qwen3-8b has 10 bytes under llamacpp and 11 under mlx.
  model("llamacpp", "gemma-4-e2b-it-q4_k_s", 3);
  model("llamacpp", "lfm2.5-8b-a1b-q4_k_m", 4);
  model("llamacpp", "qwen3-8b", 10);
  model("mlx", "qwen3-8b", 11);
  model("mlx", "only-mlx", 5);
  // The byte FF is not valid UTF-8. The responses carry it as the replacement character, EF BF BD,
  // and under that id the status row finds no model file.
  model("llamacpp", "bad\xff", 2);
  // A folder named model.gguf: not present, but it has a size.
  fs::create_directories(root_ + "/models/llamacpp/zovuda-1.0-9b-q4_k_m/model.gguf");
  // A stray file beside the engine folders is no engine.
  write_file(root_ + "/models/README", "x");
  start();
  // The rows go in after start() so that their health flags stay as written. Those flags decide
  // the state of a chosen backend: b2 has 0 and gives "stopped", b3 has 1 and gives "running".
  add_backend("b1", "early-list", "ollama", "", R"(["gemma-4-e2b-it-q4_k_s"])", 1);
  add_backend("b2", "gemma-4-e2b-it-q4_k_s", "llamacpp", "", "[]", 0);
  add_backend("b3", "first-default", "vllm", "lfm2.5-8b-a1b-q4_k_m", "[]", 1);
  add_backend("b4", "second-default", "mlx", "lfm2.5-8b-a1b-q4_k_m", "[]", 0);
  add_backend("b5", "cloud", "openai", "qwen3-8b", R"(["qwen3-8b"])", 1);
  // A model list that does not parse must not fail the whole status request.
  add_backend("b6", "broken-list", "lmstudio", "", "not json", 1);

  const json rows = get_json("/api/local-models/status");
  // Ten is the seven known models plus three further ids. qwen3-8b sits under two engines but
  // counts once, and the gemma, lfm and zovuda folders belong to known rows.
  ASSERT_EQ(rows.size(), 10u) << rows.dump();
  // Extra ids after the seven, each once.
  std::vector<std::string> extra;
  for (std::size_t i = 7; i < rows.size(); ++i) extra.push_back(rows[i]["id"]);
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ(extra, (std::vector<std::string>{"bad\xEF\xBF\xBD", "only-mlx", "qwen3-8b"}));

  // The string "dir" in bytes is a marker for any number, because the size reported for a folder
  // depends on the file system.
  struct Case {
    std::string id;
    std::string state;
    json provider;  // name or null
    json bytes;
    bool present;
  };
  const Case cases[] = {
      // The backend named after the model beats an earlier one that only lists it.
      {"gemma-4-e2b-it-q4_k_s", "stopped", "gemma-4-e2b-it-q4_k_s", 3, true},
      // Two backends with the model as default: the first row wins.
      {"lfm2.5-8b-a1b-q4_k_m", "running", "first-default", 4, true},
      // Only a cloud backend refers to it: no backend chosen.
      {"qwen3-8b", "idle", nullptr, 10, true},
      // Only under models/mlx: listed, but missing (only the llamacpp path counts).
      {"only-mlx", "missing", nullptr, nullptr, false},
      {"zovuda-1.0-9b-q4_k_m", "missing", nullptr, "dir", false},
      {"bad\xEF\xBF\xBD", "missing", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json row = status_row(rows, c.id);
    EXPECT_EQ(row["runtimeState"], c.state);
    EXPECT_EQ(row["providerName"], c.provider);
    EXPECT_EQ(row["modelFilePresent"], c.present);
    // Comparing JSON with a plain string is false for numbers and null, so only the marked case
    // takes this branch.
    if (c.bytes == "dir") {
      EXPECT_TRUE(row["modelFileBytes"].is_number());
    } else {
      EXPECT_EQ(row["modelFileBytes"], c.bytes);
    }
    EXPECT_EQ(row["isReady"], false);  // no inference server installed
  }
  // An id outside the known table gets a name made from the id, the measured file size as its
  // catalog size (10, from the llamacpp file) and 0 for the memory figures.
  const json qwen = status_row(rows, "qwen3-8b");
  EXPECT_EQ(qwen["displayName"], "Qwen3 8b");
  EXPECT_EQ(qwen["catalogDiskBytes"], 10);
  EXPECT_EQ(qwen["loadedRamBytes"], 0);
  EXPECT_EQ(qwen["minRamGb"], 0);
  // The backend's id goes with its name: b2, chosen by name, and not b1, which was inserted
  // earlier and only lists the model.
  EXPECT_EQ(status_row(rows, "gemma-4-e2b-it-q4_k_s")["providerId"], "b2");

  // The installed list: sorted by id, the same id once per engine.
  const json installed = get_json("/api/local-models/installed");
  // Id and engine are joined into one key so that the two qwen3-8b entries can be told apart.
  std::vector<std::string> listed;
  for (const auto& m : installed) listed.push_back(m["id"].get<std::string>() + "@" + m["engine"].get<std::string>());
  // The six are three single llamacpp models, only-mlx, and qwen3-8b twice. The folder named
  // model.gguf and the stray README add nothing.
  ASSERT_EQ(listed.size(), 6u) << installed.dump();
  EXPECT_EQ(listed[0], "bad\xEF\xBF\xBD@llamacpp");
  EXPECT_EQ(listed[1], "gemma-4-e2b-it-q4_k_s@llamacpp");
  EXPECT_EQ(listed[2], "lfm2.5-8b-a1b-q4_k_m@llamacpp");
  EXPECT_EQ(listed[3], "only-mlx@mlx");
  // The sort is by id alone, so the two engines of one id may come in either order.
  EXPECT_TRUE((listed[4] == "qwen3-8b@llamacpp" && listed[5] == "qwen3-8b@mlx") ||
              (listed[4] == "qwen3-8b@mlx" && listed[5] == "qwen3-8b@llamacpp"));
  // The raw body is searched because parsing into nlohmann::json sorts the keys and loses the
  // order in which the members were sent.
  EXPECT_NE(api("GET", "/api/local-models/installed").body.find(R"({"id":"gemma-4-e2b-it-q4_k_s","engine":"llamacpp","bytes":3})"),
            std::string::npos);
}

TEST_F(LocalModels, InferenceServerTest) {
  model("llamacpp", "gemma-4-e2b-it-q4_k_s", 3);
  // Neither entry may count as a server: the first is a file without an execute bit, the second a
  // folder that merely has the right name.
  write_file(root_ + "/inference-servers/plain/llama-server", "not executable");
  fs::create_directories(root_ + "/inference-servers/folder/llama-server");
  start();
  add_backend("b1", "gemma-4-e2b-it-q4_k_s", "llamacpp", "", "[]", 1);
  // Gives the model's whole status row, freshly fetched. The tests change the disk between calls
  // on one running server, so a result kept from an earlier request would fail them.
  auto server_installed = [&] {
    const json rows = get_json("/api/local-models/status");
    return status_row(rows, "gemma-4-e2b-it-q4_k_s");
  };
  EXPECT_EQ(server_installed()["inferenceServerInstalled"], false);

  // A link to an executable file counts.
  write_file(home_ / "real-llama-server", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((home_ / "real-llama-server").c_str(), 0700), 0);
  fs::create_directories(root_ + "/inference-servers/linked");
  fs::create_symlink(home_ / "real-llama-server", root_ + "/inference-servers/linked/llama-server");
  // The model file and a healthy backend were there from the start, so the server was the one
  // thing still lacking for isReady.
  json row = server_installed();
  EXPECT_EQ(row["inferenceServerInstalled"], true);
  EXPECT_EQ(row["isReady"], true);
  EXPECT_EQ(row["runtimeState"], "running");

  // Without packages, an executable llama-server on PATH counts too.
  fs::remove_all(root_ + "/inference-servers");
  // This holds only if the machine has no llama-server in /usr/bin or /bin, since both are on the
  // child's PATH.
  EXPECT_EQ(server_installed()["inferenceServerInstalled"], false);
  write_file(bin_ + "/llama-server", "#!/bin/sh\n");
  // The execute bit is what makes the file count, and write_file does not set it.
  ASSERT_EQ(::chmod((bin_ + "/llama-server").c_str(), 0755), 0);
  EXPECT_EQ(server_installed()["inferenceServerInstalled"], true);
}

TEST(LocalModelNames, HumanizeModelId) {
  // The id is split at each hyphen, the first letter of each piece is raised and the pieces are
  // joined with spaces. Empty pieces stay, so "a--b" gives two spaces, and an underscore does not
  // split. The literal for ß is written in two parts because the e of "eta" would otherwise be
  // read as a hex digit of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"qwen3-8b", "Qwen3 8b"},
      {"my-model-q4_k_m", "My Model Q4_k_m"},
      {"a--b", "A  B"},
      {"-a-", " A "},
      {"\xC3\xA9t\xC3\xA9-x", "\xC3\x89t\xC3\xA9 X"},  // é -> É
      {"\xC3\x9F" "eta", "SSeta"},                     // ß -> SS (a full mapping)
      {"\xC7\x86-z", "\xC7\x84 Z"},                    // ǆ -> Ǆ
      {"1b-model", "1b Model"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(lm::humanize_model_id(id), want) << id;
}

// ---- download status ------------------------------------------------------------

TEST_F(LocalModels, DownloadStatus) {
  // Seconds since 1970 with a fraction, the form of updatedAt in the status files.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The name is written to disk as given, escapes included: "%2D" here is three characters of the
  // file name, not a hyphen.
  auto status_file = [&](const std::string& encoded, const json& body) {
    write_file(root_ + "/downloads/" + encoded + ".json", body.dump());
  };
  // Each variant below copies this valid record and changes only what its case is about. updatedAt
  // lies 100 seconds back so that the reported age has a known lower bound.
  const json base = {{"id", "m"},          {"phase", "downloading"}, {"receivedBytes", 5}, {"totalBytes", 10},
                     {"bytesPerSecond", 2.5}, {"attempt", 0},          {"maxAttempts", 8},  {"source", "h.invalid"},
                     {"updatedAt", now - 100}};
  // The Part's id: its status file name.
  status_file("qwopus%2D3%2E5%2D4b%2Dcoder%2Dmtp%2Dq4%5Fk%5Fm", base);
  // Seven bytes on disk against 5 in receivedBytes, so partialBytes must come from the partial
  // file and not from the status record.
  write_file(root_ + "/models/llamacpp/qwopus-3.5-4b-coder-mtp-q4_k_m/model.gguf.partial", std::string(7, 'p'));
  // Non-ASCII ids, one code point per escape.
  status_file("%E9", base);
  status_file("%4E2D", base);
  // Completed: the file and no status file.
  model("llamacpp", "done", 4);
  // A folder in the file's place: not present, yet its size is still reported.
  fs::create_directories(root_ + "/models/llamacpp/folder/model.gguf");
  // Progress variants.
  json no_error = base;  // an extra `id`, no lastError
  status_file("no%2Derror", no_error);
  json with_error = base;
  with_error["lastError"] = "reset";
  with_error["phase"] = "retrying";
  status_file("with%2Derror", with_error);
  json no_updated = base;
  no_updated.erase("updatedAt");
  status_file("no%2Dupdated", no_updated);
  json mistyped = base;
  // A string where a number belongs drops the whole progress object, not just this member.
  mistyped["attempt"] = "1";
  status_file("mistyped", mistyped);
  json fraction = base;
  // Byte counts must be whole numbers, so 5.5 makes the record unreadable.
  fraction["receivedBytes"] = 5.5;
  status_file("fraction", fraction);
  json future = base;
  // A time 1000 seconds ahead would give a negative age, which is reported as 0. The stored 77
  // must not come through either.
  future["updatedAt"] = now + 1000;
  future["ageSeconds"] = 77;
  status_file("future", future);
  // The first 20 characters of the record are cut-off JSON, like a file caught halfway through a
  // write.
  write_file(root_ + "/downloads/half.json", base.dump().substr(0, 20));
  // Files that a non-plain id must not reach.
  write_file(root_ + "/models/model.gguf", "xx");
  // Seen from models/llamacpp, the id `..` would lead to models/model.gguf and `a/b` to this file.
  // A null byte count further down shows that neither was opened.
  write_file(root_ + "/models/llamacpp/a/b/model.gguf", "yy");
  start();

  auto ds = [&](const std::string& id) { return get_json("/api/local-models/download-status/" + id); };

  json r = ds("never");
  // The parsed form prints its keys in alphabetical order, so the order actually sent is checked
  // on the raw body next.
  EXPECT_EQ(r.dump(), R"({"bytes":null,"id":"never","partialBytes":null,"present":false})");
  auto raw = api("GET", "/api/local-models/download-status/never");
  EXPECT_EQ(raw.body, R"({"id":"never","present":false,"bytes":null,"partialBytes":null})");

  raw = api("GET", "/api/local-models/download-status/qwopus-3.5-4b-coder-mtp-q4_k_m");
  // lastError is sent as null although the record lacks it, and the record's own id "m" does not
  // appear. The comparison stops at updatedAt, whose value changes with each run.
  EXPECT_TRUE(raw.body.starts_with(R"({"id":"qwopus-3.5-4b-coder-mtp-q4_k_m","present":false,"bytes":null,)"
                                   R"("partialBytes":7,"progress":{"phase":"downloading","receivedBytes":5,)"
                                   R"("totalBytes":10,"bytesPerSecond":2.5,"attempt":0,"maxAttempts":8,)"
                                   R"("source":"h.invalid","lastError":null,"updatedAt":)"))
      << raw.body;
  r = json::parse(raw.body);
  // The record was 100 seconds old when written. The lower bound leaves a second for rounding and
  // the upper one leaves room for a slow machine.
  EXPECT_GE(r["progress"]["ageSeconds"].get<double>(), 99.0);
  EXPECT_LT(r["progress"]["ageSeconds"].get<double>(), 400.0);

  r = ds("done");
  EXPECT_EQ(r["present"], true);
  EXPECT_EQ(r["bytes"], 4);
  EXPECT_TRUE(r["partialBytes"].is_null());
  EXPECT_FALSE(r.contains("progress"));

  r = ds("folder");
  EXPECT_EQ(r["present"], false);
  EXPECT_TRUE(r["bytes"].is_number());

  // The URL escapes UTF-8 bytes while the file name escapes code points: C3 A9 decodes to U+00E9
  // and finds %E9.json, and E4 B8 AD decodes to U+4E2D and finds %4E2D.json.
  EXPECT_TRUE(ds("%C3%A9").contains("progress"));      // é
  EXPECT_EQ(ds("%C3%A9")["id"], "\xC3\xA9");
  EXPECT_TRUE(ds("%E4%B8%AD").contains("progress"));  // U+4E2D

  struct Case {
    std::string id;
    bool has_progress;
  };
  // An unreadable record only removes progress from the answer; get_json still expects status 200
  // in every case.
  const Case cases[] = {{"no-error", true}, {"with-error", true}, {"no-updated", false}, {"mistyped", false},
                        {"fraction", false}, {"future", true},    {"half", false}};
  for (const auto& c : cases) {
    r = ds(c.id);
    EXPECT_EQ(r.contains("progress"), c.has_progress) << c.id << " " << r.dump();
  }
  EXPECT_TRUE(ds("no-error")["progress"]["lastError"].is_null());
  EXPECT_EQ(ds("with-error")["progress"]["lastError"], "reset");
  EXPECT_EQ(ds("with-error")["progress"]["phase"], "retrying");
  EXPECT_EQ(ds("future")["progress"]["ageSeconds"], 0.0);

  // Ids that are not one plain path component reach no model file.
  for (const std::string id : {"%2E%2E", "a%2Fb"}) {
    // Sent escaped, the dots and the slash stay inside one path segment and reach the handler as
    // `..` and `a/b`.
    r = ds(id);
    EXPECT_EQ(r["present"], false) << id;
    EXPECT_TRUE(r["bytes"].is_null()) << id;
    EXPECT_TRUE(r["partialBytes"].is_null()) << id;
  }
  // A path parameter that does not decode is the router's 400.
  EXPECT_EQ(api("GET", "/api/local-models/download-status/%FF").status, 400);
}

// The function is called in the test's own process rather than through the server, so HOME is
// changed here and must be put back at the end.
TEST(LocalModelDownloadStatus, AgeFromTheInjectedClock) {
  orvane_test::TempDir home;
  const char* old_home = std::getenv("HOME");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  write_file(home.path() + "/.local/share/orvane/downloads/m.json",
             R"({"phase":"verifying","receivedBytes":1,"totalBytes":2,"bytesPerSecond":0,"attempt":1,)"
             R"("maxAttempts":8,"source":"","updatedAt":1000.25,"ageSeconds":"ignored?"})");
  write_file(home.path() + "/.local/share/orvane/downloads/n.json",
             R"({"phase":"verifying","receivedBytes":1,"totalBytes":2,"bytesPerSecond":0,"attempt":1,)"
             R"("maxAttempts":8,"source":"","updatedAt":1000.25,"ageSeconds":5})");
  // Makes a clock that always gives the same time, `seconds` after 1970, so ages can be checked
  // exactly.
  auto at = [](double seconds) {
    return [seconds] {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    };
  };
  // A mistyped ageSeconds makes the file unreadable; a number is overwritten.
  EXPECT_FALSE(lm::download_status_json("m", at(1010.75)).contains("progress"));
  // 1010.75 - 1000.25 = 10.5, which replaces the stored 5. At 500 the difference is -500.25 and
  // the age becomes 0.
  auto r = lm::download_status_json("n", at(1010.75));
  EXPECT_DOUBLE_EQ(r["progress"]["ageSeconds"].get<double>(), 10.5);
  EXPECT_EQ(lm::download_status_json("n", at(500))["progress"]["ageSeconds"], 0.0);
  // A clock before 1970 counts as 0.
  EXPECT_EQ(lm::download_status_json("n", at(-5))["progress"]["ageSeconds"], 0.0);
  // The null test separates an unset HOME from an empty one, so that later tests find exactly what
  // was there before.
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// ---- removal ----------------------------------------------------------------------

TEST_F(LocalModels, RemovesAnInstalledModelEverywhere) {
  // A working upstream is needed so that chat succeeds before the removal; only then does its
  // later failure mean something.
  orvane_test::FakeUpstream up;
  up.on("GET", "/v1/models", orvane_test::Reply::json(200, R"({"data":[{"id":"inst-model"}]})"));
  up.on("GET", "/health", orvane_test::Reply::json(200, "{}"));
  up.on("POST", "/v1/chat/completions", orvane_test::Reply::json(200, R"({"id":"c","choices":[]})"));
  model("llamacpp", "inst-model", 6);
  write_file(home_ / "outside.txt", "keep me");
  // The link lies inside the folder to be deleted and points outside it. The deletion must take
  // the link and leave outside.txt alone.
  fs::create_symlink(home_ / "outside.txt", root_ + "/models/llamacpp/inst-model/link.txt");
  // The keys are out of order, and the id list holds a number that is no id. The rewritten file
  // must be sorted and still contain the 5.
  write_file(root_ + "/config.json", R"({
  "port": 9000,
  "acceptedLicenses": ["gemma"],
  "installedModelIds": ["inst-model", "other", 5],
  "mtpEnabledByModel": {"other": false, "inst-model": true},
  "modelPorts": {"b-model": 8101, "a-model": 8100}
})");
  start();
  exec(std::string("INSERT INTO api_keys (id, name, key_hash) VALUES ('0f0e0d0c-0b0a-4909-8807-0605040302aa', 'k', '") +
       orvane_core::auth::sha256_hex(kApiKey) + "')");
  // Created through the API instead of add_backend, since this backend needs the address of the
  // live upstream. The server picks its id, which the next request uses.
  auto created = api("POST", "/api/backends",
                     json{{"name", "inst-model"}, {"type", "llamacpp"}, {"base_url", up.url()}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];
  ASSERT_EQ(api("PUT", "/api/backends/" + id + "/models",
                R"({"disabled_models":[],"default_model":"inst-model"})").status, 200);
  // The values are JSON text, hence the inner quotes. Four keys go in: api_key and default_params
  // of the removed provider, one with a further dot after its name, and one of another provider.
  exec("INSERT INTO settings (key, value) VALUES ('providers.inst-model.api_key', '\"x\"'), "
       "('providers.inst-model.default_params', '{}'), ('providers.inst-model.sub.key', '1'), "
       "('providers.other.api_key', '\"y\"')");

  auto chat = [&] {
    return orvane_test::http("http://" + bind_ + "/v1/chat/completions",
                             {.method = "POST",
                              .headers = {"Content-Type: application/json", std::string("x-api-key: ") + kApiKey},
                              .body = R"({"model":"inst-model","messages":[{"role":"user","content":"hi"}]})"});
  };
  // This request makes the router use the backend. Without it, the failure expected after the
  // removal would say nothing about a cached route.
  ASSERT_EQ(chat().status, 200);

  auto r = api("DELETE", "/api/local-models/inst-model");
  ASSERT_EQ(r.status, 200) << r.body << gw_->out();
  EXPECT_EQ(r.body, R"({"modelId":"inst-model","removedProviders":["inst-model"],"removedPaths":[")" + root_ +
                        R"(/models/llamacpp/inst-model"],"updatedPreferences":true})");
  // The very next request no longer reaches it.
  EXPECT_NE(chat().status, 200);
  EXPECT_EQ(sql("SELECT count(*) FROM backends"), "0");
  // The inner query sorts the keys because group_concat alone promises no order. The key with the
  // extra dot stays, so the removal does not take everything that begins with the provider's name.
  EXPECT_EQ(sql("SELECT group_concat(key, ',') FROM (SELECT key FROM settings WHERE key LIKE 'providers.%' ORDER BY key)"),
            "providers.inst-model.sub.key,providers.other.api_key");
  EXPECT_FALSE(fs::exists(root_ + "/models/llamacpp/inst-model"));
  EXPECT_EQ(read_file(home_ / "outside.txt"), "keep me");
  // Every other member kept, keys sorted at every level.
  const json prefs = json::parse(read_file(root_ + "/config.json"));
  EXPECT_EQ(prefs, json::parse(R"({"acceptedLicenses":["gemma"],"installedModelIds":["other",5],)"
                               R"("modelPorts":{"a-model":8100,"b-model":8101},"mtpEnabledByModel":{"other":false},)"
                               R"("port":9000})"));
  // The parsed comparison above ignores layout, so this one pins the exact text: two-space indent,
  // keys in alphabetical order, no newline at the end.
  EXPECT_EQ(read_file(root_ + "/config.json"), prefs.dump(2));
  // No temporary file may be left beside the rewritten one.
  EXPECT_FALSE(fs::exists(root_ + "/config.json.tmp"));
  EXPECT_TRUE(gw_->wait_for_output("local model deleted from database, disk, preferences, and router cache "
                                   "model_id=inst-model providers=[\"inst-model\"]"))
      << gw_->out();

  // Once more: nothing left, and not a known id.
  EXPECT_EQ(api("DELETE", "/api/local-models/inst-model").status, 404);
}

TEST_F(LocalModels, RemovalTable) {
  write_file(root_ + "/config.json", R"({"installedModelIds":["only-in-config","x"],"port":8181})");
  model("vllm", "other-m", 1);
  model("mlx", "listed-id", 1);
  model("llamacpp", "kept", 1);
  // A link at a model folder's place goes as a link; its target stays.
  write_file(home_ / "elsewhere/keep.gguf", "k");
  fs::create_directories(root_ + "/models/ollama");
  fs::create_symlink(home_ / "elsewhere", root_ + "/models/ollama/listed-id");
  fs::create_directories(root_ + "/models/llamacpp/a/b");
  start();
  // This backend lists three ids. The removal of listed-id later takes the whole row, but must not
  // reach the folder of other-m.
  add_backend("o1", "ollama-box", "ollama", "", R"(["listed-id","other-m","org/model"])", 1);
  add_backend("c1", "cloud", "openai", "listed-id", "[]", 1);
  // In an SQL LIKE pattern an underscore matches any one character, so `qwen_3` used as a pattern
  // would also hit qwen-3 and qwenX3. These two backends and the three settings keys would show
  // that.
  add_backend("q1", "qwen_3", "llamacpp", "", "[]", 0);
  add_backend("q2", "qwen-3", "llamacpp", "", "[]", 0);
  exec("INSERT INTO settings (key, value) VALUES ('providers.qwen_3.api_key', '1'), "
       "('providers.qwen-3.api_key', '2'), ('providers.qwenX3.api_key', '3')");

  struct Case {
    std::string path;
    long status;
    std::string body;  // exact when not empty
  };
  // The cases run in order on one server and share its files and rows, so the checks after the
  // loop see their combined effect.
  const Case cases[] = {
      // A known id installed nowhere.
      {"gemma-4-e2b-it-q4_k_s", 200,
       R"({"modelId":"gemma-4-e2b-it-q4_k_s","removedProviders":[],"removedPaths":[],"updatedPreferences":false})"},
      {"unknown-id", 404, ""},
      // Only config.json names it: dropped from the file, still 404.
      {"only-in-config", 404, ""},
      // Unsafe ids touch no folder.
      {"%2E%2E", 404, ""},
      {"a%2Fb", 404, ""},
      // "_" matches only itself.
      {"qwen_3", 200,
       R"({"modelId":"qwen_3","removedProviders":["qwen_3"],"removedPaths":[],"updatedPreferences":false})"},
  };
  for (const auto& c : cases) {
    auto r = api("DELETE", "/api/local-models/" + c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // A 404 carries no body, including the one for an id that was dropped from config.json.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "") << c.path;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }
  // Of the two listed ids only the requested one is gone, and the port is kept.
  EXPECT_EQ(json::parse(read_file(root_ + "/config.json")), json::parse(R"({"installedModelIds":["x"],"port":8181})"));
  // The id `a/b` would have named this folder, which must still be there after its 404.
  EXPECT_TRUE(fs::exists(root_ + "/models/llamacpp/a/b"));
  EXPECT_TRUE(fs::exists(root_ + "/models/llamacpp/kept/model.gguf"));
  // Only qwen_3 has gone so far; qwen-3 and the other two backends remain.
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM (SELECT name FROM backends ORDER BY name)"), "cloud,ollama-box,qwen-3");
  EXPECT_EQ(sql("SELECT group_concat(key, ',') FROM (SELECT key FROM settings WHERE key LIKE 'providers.%' ORDER BY key)"),
            "providers.qwen-3.api_key,providers.qwenX3.api_key");

  // An ollama backend listing the id goes, with the id's folders only; the
  // cloud backend whose default is the id stays.
  auto r = api("DELETE", "/api/local-models/listed-id");
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = json::parse(r.body);
  EXPECT_EQ(body["removedProviders"], json::array({"ollama-box"}));
  // The order in which the engine folders are visited is not part of the contract, so the paths
  // are sorted before comparing.
  std::vector<std::string> paths = body["removedPaths"];
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/models/mlx/listed-id", root_ + "/models/ollama/listed-id"}));
  EXPECT_TRUE(fs::exists(root_ + "/models/vllm/other-m/model.gguf"));
  // symlink_status looks at the link itself, so a leftover link would be noticed whatever became
  // of its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/models/ollama/listed-id")));
  EXPECT_EQ(read_file(home_ / "elsewhere/keep.gguf"), "k");
  EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM (SELECT name FROM backends ORDER BY name)"), "cloud,qwen-3");

  // The two GET routes' paths are not model ids.
  for (const std::string p : {"status", "installed"}) {
    // These paths belong to routes that answer GET, so DELETE gets 405, not the 404 of an unknown
    // model.
    auto m = api("DELETE", "/api/local-models/" + p);
    EXPECT_EQ(m.status, 405) << p;
  }
}

// One model server's backend lists two models: removing one takes the
// backend, but the other model keeps its folder and its preference entries.
TEST_F(LocalModels, RemovingOneModelOfASharedServerKeepsTheOther) {
  model("llamacpp", "m-a", 1);
  model("llamacpp", "m-b", 1);
  write_file(root_ + "/config.json",
             R"({"installedModelIds":["m-a","m-b"],"mtpEnabledByModel":{"m-a":true,"m-b":false}})");
  start();
  // The row names m-a as its default and lists both models, so removing m-a takes the row that
  // also served m-b.
  add_backend("s1", "shared", "llamacpp", "m-a", R"(["m-a","m-b"])", 1);

  auto r = api("DELETE", "/api/local-models/m-a");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"modelId":"m-a","removedProviders":["shared"],"removedPaths":[")" + root_ +
                        R"(/models/llamacpp/m-a"],"updatedPreferences":true})");
  EXPECT_FALSE(fs::exists(root_ + "/models/llamacpp/m-a"));
  // One byte, as model() wrote it: the other model's file is untouched.
  EXPECT_EQ(read_file(root_ + "/models/llamacpp/m-b/model.gguf"), "g");
  // Both places that name models, the id list and the per-model map, lose m-a and keep m-b.
  EXPECT_EQ(json::parse(read_file(root_ + "/config.json")),
            json::parse(R"({"installedModelIds":["m-b"],"mtpEnabledByModel":{"m-b":false}})"));
  EXPECT_EQ(sql("SELECT count(*) FROM backends"), "0");
}

// Folders are deleted before config.json is read. The request therefore ends with 500 while the
// model folder is already gone, and nothing puts it back.
TEST_F(LocalModels, UnreadablePreferencesFailTheRemovalAfterTheFolders) {
  model("llamacpp", "gemma-4-e2b-it-q4_k_s", 1);
  write_file(root_ + "/config.json", "{not json");
  start();
  auto r = api("DELETE", "/api/local-models/gemma-4-e2b-it-q4_k_s");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(fs::exists(root_ + "/models/llamacpp/gemma-4-e2b-it-q4_k_s"));
  EXPECT_TRUE(gw_->wait_for_output("local model remove failed error="));
  // The log must name the model, while the wording of the error itself is left open.
  EXPECT_NE(gw_->out().find("model_id=gemma-4-e2b-it-q4_k_s"), std::string::npos);
}

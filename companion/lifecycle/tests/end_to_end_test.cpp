// A local model end to end: the companion's bootstrap starts the real
// gateway, the stand-in llama-server serves a model, the model is registered
// as a backend, and a client's chat completion through the gateway is
// answered by the model server, plain and streamed, with its usage recorded.
#include "companion/app/src/preferences.hpp"
#include "companion/lifecycle/src/backend_registry.hpp"
#include "gateway_fixture.hpp"
#include "tests/fixtures/fake_llama_server.hpp"

#include <nlohmann/json.hpp>

namespace orvane_lifecycle::testing {
namespace {

using nlohmann::json;
namespace fls = orvane_test::fake_llama_server;

TEST_F(GatewayTest, RegisteredModelServerAnswersChatThroughTheGateway) {
  orvane_companion::Preferences preferences;
  preferences.port = static_cast<std::uint16_t>(orvane_test::free_port());
  orvane_companion::PreferencesStore::save(preferences);
  const auto started = ZozireControl::start();
  ASSERT_TRUE(started);
  const std::string gateway = "http://127.0.0.1:" + std::to_string(started->port);
  auto http = orvane_platform::loopback_http_client();
  auto call = [&](const std::string& method, const std::string& path, const json& body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    orvane_platform::HttpRequest request;
    request.method = method;
    request.url = gateway + path;
    request.headers = std::move(headers);
    request.headers.emplace_back("Content-Type", "application/json");
    if (!body.is_null()) request.body = body.dump();
    request.timeout = std::chrono::seconds(30);
    auto response = http->send(request);
    EXPECT_TRUE(response) << response.error();
    return response.value_or(orvane_platform::HttpResponse{});
  };

  // The model server, as the companion starts it: bound to loopback on its
  // own port, the model id as alias.
  orvane_test::TempDir models;
  const std::string model = models / "qwen3-8b/model.gguf";
  write_file(model, "GGUF");
  const auto server_port = static_cast<std::uint16_t>(orvane_test::free_port());
  orvane_test::ProcessOptions options;
  options.args = {"-m", model, "--host", "127.0.0.1", "--port", std::to_string(server_port), "--ctx-size", "4096",
                  "--n-gpu-layers", "99", "--parallel", "1", "--alias", "qwen3-8b", "-fa", "on",
                  "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"};
  options.stdin_data = "{\"bind\":\"127.0.0.1:" + std::to_string(server_port) + "\"}\n";
  orvane_test::ChildProcess server(fls::program(), options);

  // Registered right after the spawn, without waiting for its health.
  const std::string id = OrvaneBackendRegistry::registerBackend(
      {"qwen3-8b", "llamacpp", "http://127.0.0.1:" + std::to_string(server_port), "qwen3-8b"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(server.wait_for_output("server is listening on")) << server.err();

  const auto key = json::parse(call("POST", "/api/keys", json{{"name", "lifecycle e2e"}}).body).at("key").get<std::string>();
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Bearer " + key}};
  const json messages = json::array({{{"role", "user"}, {"content", "Say hello"}}});

  auto plain = call("POST", "/v1/chat/completions", json{{"model", "qwen3-8b"}, {"messages", messages}}, auth);
  ASSERT_EQ(plain.status, 200) << plain.body;
  const auto answer = json::parse(plain.body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello from the local model.");
  EXPECT_EQ(answer["model"], "qwen3-8b");

  auto streamed = call("POST", "/v1/chat/completions",
                       json{{"model", "qwen3-8b"}, {"messages", messages}, {"stream", true},
                            {"stream_options", {{"include_usage", true}}}},
                       auth);
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  std::string content;
  bool usage_seen = false;
  std::size_t at = 0;
  while ((at = streamed.body.find("data: ", at)) != std::string::npos) {
    const auto end = streamed.body.find("\n\n", at);
    const std::string data = streamed.body.substr(at + 6, end - at - 6);
    at = end;
    if (data == "[DONE]") continue;
    const auto chunk = json::parse(data);
    if (chunk.contains("usage") && chunk["choices"].empty()) usage_seen = true;
    if (!chunk["choices"].empty() && chunk["choices"][0]["delta"].value("content", json()).is_string()) {
      content += chunk["choices"][0]["delta"]["content"].get<std::string>();
    }
  }
  EXPECT_EQ(content, "Hello from the local model.");
  EXPECT_TRUE(usage_seen) << streamed.body;
  EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);

  // Both requests are in the audit log with the model server's usage.
  json logs;
  for (int i = 0; i < 600; ++i) {  // 60 s at most
    logs = json::parse(call("GET", "/api/logs", json()).body);
    if (logs.size() >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(logs.size(), 2u) << logs;
  for (const auto& row : logs) {
    EXPECT_EQ(row["status_code"], 200) << row;
    EXPECT_EQ(row["server_id"], "qwen3-8b") << row;  // the backend, by name
    EXPECT_EQ(row["completion_tokens"], 5) << row;
    EXPECT_GT(row["prompt_tokens"].get<int>(), 0) << row;
    EXPECT_EQ(row["total_tokens"].get<int>(), row["prompt_tokens"].get<int>() + 5) << row;
  }
}

} // namespace
} // namespace orvane_lifecycle::testing

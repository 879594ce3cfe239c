/*
 * Registers a model server with the console API in up to three requests: look for a matching
 * backend, then either readdress it or create one and set its default model. One gateway value,
 * made at the start, carries the port and environment through them all. Transport errors and bad
 * statuses become BackendRegistrationError in the helpers. The caller sees that error only when
 * the port is unknown or the creation fails; the lookup, readdressing and default-model steps are
 * best effort.
 */
#include "companion/lifecycle/src/backend_registry.hpp"

#include "companion/lifecycle/src/environment.hpp"
#include "companion/lifecycle/src/zozire_control.hpp"
#include "core/src/text.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace orvane_lifecycle {

using nlohmann::json;

namespace {

constexpr auto request_timeout = std::chrono::seconds(5);

// Taken once per registration, so that its requests all go to the same port and use the same vault
// and client, even if the process-wide environment is replaced meanwhile.
struct Gateway {
  std::uint16_t port;
  LifecycleEnvironment environment;
};

// One request of this component: 5 s, JSON body when given, the console
// token when the vault holds one. The token goes into the header only.
std::expected<orvane_platform::HttpResponse, std::string> send(const Gateway& gateway, const std::string& method,
                                                               const std::string& path,
                                                               const std::optional<json>& body) {
  orvane_platform::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(gateway.port) + path;
  request.timeout = request_timeout;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  // Without a token the request still goes out, just with no Authorization header, and the
  // console's status decides the outcome.
  if (const auto token = vault_of(gateway.environment).get("console_token")) {
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  return gateway.environment.http->send(request);
}

bool success(long status) { return status >= 200 && status <= 299; }

// Asks the console for its servers and returns the id of the first one, in reply order, that has
// the same type and knows the model. A missing model name, a bad status or an unreadable reply all
// count as nothing found, which leads the caller to create a backend.
std::optional<std::string> lookupExisting(const Gateway& gateway, const std::string& type,
                                          const std::optional<std::string>& defaultModel) {
  if (!defaultModel || defaultModel->empty()) return std::nullopt;
  const auto reply = send(gateway, "GET", "/api/servers", std::nullopt);
  if (!reply) {
    // No reply within the wait finds nothing; any other transport error fails.
    if (orvane_platform::is_timeout_error(reply.error())) return std::nullopt;
    throw BackendRegistrationError::requestFailed(reply.error());
  }
  if (!success(reply->status)) return std::nullopt;
  // With exceptions turned off, invalid JSON gives a discarded value, which is not an array and so
  // ends the lookup on the next line.
  const json servers = json::parse(reply->body, nullptr, false);
  if (!servers.is_array()) return std::nullopt;
  // The whole list is checked before any match is taken, so one element that is not an object
  // voids the reply even if an earlier one would match.
  for (const auto& element : servers) {
    if (!element.is_object()) return std::nullopt;  // not an array of objects
  }
  auto text_of = [](const json& object, const char* key) -> std::string {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  for (const auto& element : servers) {
    const auto element_type = element.find("type");
    const auto id = element.find("id");
    if (element_type == element.end() || !element_type->is_string() || *element_type != type) continue;
    if (id == element.end() || !id->is_string()) continue;
    // A model "m1" matches a server named "m1", one whose default_model is "m1", or one that lists
    // "m1" among its available_models.
    bool matches = text_of(element, "name") == *defaultModel || text_of(element, "default_model") == *defaultModel;
    if (!matches) {
      const auto models = element.find("available_models");
      if (models != element.end() && models->is_array()) {
        for (const auto& model : *models) {
          if (model.is_string() && model.get<std::string>() == *defaultModel) {
            matches = true;
            break;
          }
        }
      }
    }
    if (matches) return id->get<std::string>();
  }
  return std::nullopt;
}

void updateBaseURL(const Gateway& gateway, const std::string& backendId, const std::string& baseURL) {
  const auto reply = send(gateway, "PUT", "/api/backends/" + path_segment(backendId), json{{"base_url", baseURL}});
  // No reply is turned into status 0, which fails the range test, so a transport error surfaces
  // here as unexpectedStatus with 0 and an empty body.
  const long status = reply ? reply->status : 0;
  if (!success(status)) throw BackendRegistrationError::unexpectedStatus(static_cast<int>(status), "");
}

void setDefaultModel(const Gateway& gateway, const std::string& backendId, const std::string& modelName) {
  // The body sends an empty disabled_models list together with the new default.
  const json body{{"disabled_models", json::array()}, {"default_model", modelName}};
  const auto reply = send(gateway, "PUT", "/api/backends/" + path_segment(backendId) + "/models", body);
  const long status = reply ? reply->status : 0;
  if (!success(status)) throw BackendRegistrationError::unexpectedStatus(static_cast<int>(status), "");
}

} // namespace

BackendRegistrationError BackendRegistrationError::requestFailed(std::string detail) {
  // The description is built in its own statement because the return below moves detail away.
  std::string description = "Orvane console request failed: " + detail;
  return BackendRegistrationError(Kind::requestFailed, 0, std::move(detail), std::move(description));
}

BackendRegistrationError BackendRegistrationError::unexpectedStatus(int status, std::string body) {
  std::string description = "Orvane console returned HTTP " + std::to_string(status) + ": " + body;
  return BackendRegistrationError(Kind::unexpectedStatus, status, std::move(body), std::move(description));
}

BackendRegistrationError BackendRegistrationError::missingToken() {
  return BackendRegistrationError(Kind::missingToken, 0, {}, "Console rescue token missing from Keychain");
}

std::string path_segment(const std::string& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // "." and ".." would be taken as dot segments and leave the path.
  const bool dots_only = id == "." || id == "..";
  std::string out;
  for (const char c : id) {
    // The byte must be unsigned, since its two halves index the hex table. A slash is 0x2F, giving
    // 2 and 15 and so "%2F": "a/b" becomes "a%2Fb", while ".." becomes "%2E%2E".
    const auto byte = static_cast<unsigned char>(c);
    if (!(dots_only && c == '.') && ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '.' || byte == '_' || byte == '~')) {
      out += c;
    } else {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    }
  }
  return out;
}

std::string OrvaneBackendRegistry::registerBackend(const BackendRegistration& registration) {
  const auto port = ZozireControl::boundPort();
  // No bound port means there is no address to ask, so this fails before any request is made.
  if (!port) throw BackendRegistrationError::requestFailed("Orvane daemon not bound");
  const Gateway gateway{*port, current_environment()};

  std::optional<std::string> existing;
  try {
    existing = lookupExisting(gateway, registration.type, registration.defaultModel);
  } catch (const BackendRegistrationError&) {
    // Registration goes on as if nothing was found.
  }
  // A found backend is never created again. Its id is returned even when the address update fails,
  // so a returned id does not prove that the new address was stored.
  if (existing) {
    try {
      updateBaseURL(gateway, *existing, registration.baseURL);
    } catch (const BackendRegistrationError&) {
    }
    return *existing;
  }

  const json body{{"name", registration.name}, {"type", registration.type}, {"base_url", registration.baseURL}};
  const auto reply = send(gateway, "POST", "/api/backends", body);
  if (!reply) {
    if (orvane_platform::is_timeout_error(reply.error())) throw BackendRegistrationError::requestFailed("no HTTP response");
    throw BackendRegistrationError::requestFailed(reply.error());
  }
  // 409 is let through as success, and the id then depends on whether the reply body carries one.
  if (!success(reply->status) && reply->status != 409) {
    // The body becomes part of the error's text, so one that is not valid UTF-8 is replaced by an
    // empty string.
    std::string text = orvane_core::text::is_valid_utf8(reply->body) ? reply->body : std::string();
    throw BackendRegistrationError::unexpectedStatus(static_cast<int>(reply->status), std::move(text));
  }
  std::string id;
  const json created = json::parse(reply->body, nullptr, false);
  if (created.is_object()) {
    const auto found = created.find("id");
    if (found != created.end() && found->is_string()) id = found->get<std::string>();
  }
  // An empty id would leave an empty segment in the request path, so the default model is set only
  // on a backend that can be named.
  if (!id.empty() && registration.defaultModel && !registration.defaultModel->empty()) {
    try {
      // The backend already exists by now, so a failure here is dropped and the caller still gets
      // its id.
      setDefaultModel(gateway, id, *registration.defaultModel);
    } catch (const BackendRegistrationError&) {
    }
  }
  return id;
}

} // namespace orvane_lifecycle

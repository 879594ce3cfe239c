#pragma once
// Makes the gateway route a local model to its model server: registers the
// server as a backend through the gateway's console API on 127.0.0.1. An
// existing backend for the model is pointed at the server's address;
// otherwise a new one is created and the model made its default.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace orvane_lifecycle {

struct BackendRegistration {
  std::string name;                         // the model id
  std::string type;                         // "llamacpp"
  std::string baseURL;                      // "http://" + the server's bind
  std::optional<std::string> defaultModel;  // the model id
  bool operator==(const BackendRegistration&) const = default;
};

class BackendRegistrationError : public std::exception {
 public:
  enum class Kind { requestFailed, unexpectedStatus, missingToken };

  static BackendRegistrationError requestFailed(std::string detail);
  static BackendRegistrationError unexpectedStatus(int status, std::string body);
  static BackendRegistrationError missingToken();

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  // requestFailed's text, unexpectedStatus's body.
  const std::string& detail() const { return detail_; }
  // "Orvane console request failed: ...", "Orvane console returned HTTP 500: ..."
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  BackendRegistrationError(Kind kind, int status, std::string detail, std::string description)
      : kind_(kind), status_(status), detail_(std::move(detail)), description_(std::move(description)) {}
  Kind kind_;
  int status_ = 0;
  std::string detail_;
  std::string description_;
};

struct OrvaneBackendRegistry {
  // The backend id (may be empty: a 409 or a reply without an id). Throws
  // BackendRegistrationError. Blocks for up to about 6 s per request; call it
  // from a background thread.
  static std::string registerBackend(const BackendRegistration& registration);
};

// A backend id as one percent-encoded path segment: everything but
// A-Z a-z 0-9 - . _ ~ is escaped, and so are the dots of "." and "..".
std::string path_segment(const std::string& id);

} // namespace orvane_lifecycle

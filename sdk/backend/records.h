// The in-process records of a plugin call, converted from and to the wire messages by the
// service adapters. Every part of the program that handles a call reads these.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"

namespace sdk::backend {

// Header name to all its values. Names are kept as sent (not canonicalised).
using Headers = std::map<std::string, std::vector<std::string>>;

struct User {
  std::string login;
  std::string name;
  std::string email;
  std::string role;
};

struct AppInstanceSettings {
  std::string json_data;
  std::map<std::string, std::string> decrypted_secure_json_data;
  std::chrono::system_clock::time_point updated;
  std::string api_version;
};

struct DataSourceInstanceSettings {
  std::string type;  // the plugin ID of the context
  int64_t id = 0;
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basic_auth_enabled = false;
  std::string basic_auth_user;
  std::string json_data;
  std::map<std::string, std::string> decrypted_secure_json_data;
  std::chrono::system_clock::time_point updated;
  std::string uid;
  std::string api_version;
};

// The empty host configuration, one record shared by every context that has no other.
const std::shared_ptr<const config::NorvaleCfg>& EmptyNorvaleConfig();

struct PluginContext {
  int64_t org_id = 0;
  std::string plugin_id;
  std::string plugin_version;
  std::shared_ptr<const User> user;
  std::shared_ptr<const AppInstanceSettings> app_instance_settings;
  std::shared_ptr<const DataSourceInstanceSettings> data_source_instance_settings;
  // Never null after conversion.
  std::shared_ptr<const config::NorvaleCfg> norvale_config = EmptyNorvaleConfig();
  std::shared_ptr<const useragent::UserAgent> user_agent;
  std::string api_version;
  std::string namespace_;
};

struct CallResourceRequest {
  PluginContext plugin_context;
  std::string path;
  std::string method;
  std::string url;
  Headers headers;
  std::string body;

  // Header operations; names are compared in canonical header form.
  void SetHTTPHeader(const std::string& name, const std::string& value);
  void DeleteHTTPHeader(const std::string& name);
  Headers GetHTTPHeaders() const;  // every entry under its canonical name
  std::string GetHTTPHeader(const std::string& name) const;
};

struct CallResourceResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Sends one response record on the call's stream.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& resp) = 0;
};

// A sender made from a plain function.
template <class F>
class CallResourceResponseSenderFunc final : public CallResourceResponseSender {
 public:
  explicit CallResourceResponseSenderFunc(F f) : f_(std::move(f)) {}
  base::Error Send(const CallResourceResponse& resp) override { return f_(resp); }

 private:
  F f_;
};

enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };
// "UNKNOWN", "OK", "ERROR", or the decimal number for any other value.
std::string HealthStatusText(HealthStatus s);

struct CheckHealthRequest {
  PluginContext plugin_context;
  // The string-map header convention: see the functions below.
  std::map<std::string, std::string> headers;
};

struct CheckHealthResult {
  HealthStatus status = HealthStatus::kUnknown;
  std::string message;
  std::string json_details;
};

// Requests of the operations this app does not answer; kept small, with what the frame
// needs (plugin context, headers, query reference IDs).
struct DataQuery {
  std::string ref_id;
  std::string query_type;
  std::string json;
};
struct QueryDataRequest {
  PluginContext plugin_context;
  std::map<std::string, std::string> headers;
  std::vector<DataQuery> queries;
};
struct DataResponse {
  std::string error;
  std::string error_source;
  int32_t status = 0;
};
struct QueryDataResponse {
  std::map<std::string, DataResponse> responses;
};
struct StreamRequest {  // SubscribeStream, PublishStream, RunStream
  PluginContext plugin_context;
  std::string path;
  std::string data;
  std::map<std::string, std::string> headers;
};
enum class StreamStatus : int { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };
struct StreamResponse {
  StreamStatus status = StreamStatus::kOk;
  std::string data;
};
// Sends one packet of a running stream or one chunk of a chunked query.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  virtual base::Error Send(const std::string& data) = 0;
};

// Header convention of string-map headers: "Authorization", "X-Id-Token" and "Cookie" (in
// canonical form) are headers under that name; "http_<Name>" is the header <Name>.
Headers StringMapHTTPHeaders(const std::map<std::string, std::string>& m);
void SetStringMapHTTPHeader(std::map<std::string, std::string>& m, const std::string& name,
                            const std::string& value);
void DeleteStringMapHTTPHeader(std::map<std::string, std::string>& m, const std::string& name);
std::string GetStringMapHTTPHeader(const std::map<std::string, std::string>& m,
                                   const std::string& name);

// The usual canonical HTTP header form: "x-custom-id" -> "X-Custom-Id".
std::string CanonicalHeaderKey(std::string_view name);

// The gRPC metadata of the incoming call (keys in lower case), put into the call's Context by
// the service adapters.
struct IncomingMetadata {
  std::multimap<std::string, std::string> entries;
  // All values of `key` (lower case), in order.
  std::vector<std::string> Get(std::string_view key) const;
};

}  // namespace sdk::backend

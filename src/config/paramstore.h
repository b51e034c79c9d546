#pragma once

// Client of the AWS Systems Manager Parameter Store: the signed
// GetParametersByPath call over HTTPS, with credentials, region and endpoint
// found the standard AWS ways.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace bf::config {

/// Credentials and endpoint of one client.
struct AwsSettings {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  ///< empty for long-term keys
  std::string region;
  std::string endpoint;  ///< "https://ssm.<region>.amazonaws.com" unless overridden
};

/// Looks an environment variable up; returns nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

/// The process environment.
std::optional<std::string> processEnv(const std::string& name);

/// Finds credentials, region and endpoint:
/// - credentials from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN,
///   else from the shared credentials file (AWS_SHARED_CREDENTIALS_FILE or
///   ~/.aws/credentials) in profile AWS_PROFILE (default "default");
/// - region from AWS_REGION, AWS_DEFAULT_REGION, else the config file
///   (AWS_CONFIG_FILE or ~/.aws/config), section [default] or [profile NAME];
/// - endpoint from AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else the regional one.
/// Fails when no credentials or no region can be found.
Result<AwsSettings> loadAwsSettings(const EnvLookup& env = processEnv);

/// One parameter of a GetParametersByPath answer.
struct Parameter {
  std::string name;
  std::string value;
};

/// One page of a GetParametersByPath answer.
struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string nextToken;  ///< empty on the last page
};

class ParameterStoreClient {
public:
  explicit ParameterStoreClient(AwsSettings settings);

  /// Creates a client from the default AWS configuration.
  static Result<std::unique_ptr<ParameterStoreClient>> fromDefaultConfig(const EnvLookup& env = processEnv);

  /// One GetParametersByPath request (decrypted values, not recursive).
  Result<ParameterPage> getParametersByPath(const std::string& path, const std::string& nextToken);

  /// Reads every parameter under each comma-separated prefix, in order, across
  /// all pages. Keys are the names with the path stripped from their front;
  /// an earlier prefix wins over a later one.
  Result<std::map<std::string, std::string>> readPrefixes(const std::string& prefixes);

  const AwsSettings& settings() const { return settings_; }

private:
  AwsSettings settings_;
};

}  // namespace bf::config

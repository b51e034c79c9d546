#include "config/paramstore.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "common/format.h"

namespace bf::config {

namespace {

constexpr long kRequestTimeoutSeconds = 60;
constexpr std::size_t kMaxResponseBytes = 16 * 1024 * 1024;

std::string trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<std::string> nonEmpty(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Reads one section of an INI file (the AWS shared files) as key/value pairs.
std::map<std::string, std::string> readIniSection(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inSection = trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      continue;
    }
    if (!inSection) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    out[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::string homeFile(const EnvLookup& env, const char* override, const char* rel) {
  if (auto p = nonEmpty(env, override)) return *p;
  auto home = nonEmpty(env, "HOME");
  return home ? *home + "/" + rel : std::string();
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * n > kMaxResponseBytes) return 0;  // aborts the transfer
  body->append(data, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<AwsSettings> loadAwsSettings(const EnvLookup& env) {
  AwsSettings s;
  const std::string profile = nonEmpty(env, "AWS_PROFILE").value_or("default");

  auto key = nonEmpty(env, "AWS_ACCESS_KEY_ID");
  auto secret = nonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  if (key && secret) {
    s.accessKeyId = *key;
    s.secretAccessKey = *secret;
    s.sessionToken = nonEmpty(env, "AWS_SESSION_TOKEN").value_or("");
  } else {
    const std::string path = homeFile(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
    auto sec = readIniSection(path, profile);
    s.accessKeyId = sec["aws_access_key_id"];
    s.secretAccessKey = sec["aws_secret_access_key"];
    s.sessionToken = sec["aws_session_token"];
  }
  if (s.accessKeyId.empty() || s.secretAccessKey.empty())
    return Error(format("no AWS credentials found (environment or shared credentials file, profile %s)", profile));

  if (auto r = nonEmpty(env, "AWS_REGION")) {
    s.region = *r;
  } else if (auto r2 = nonEmpty(env, "AWS_DEFAULT_REGION")) {
    s.region = *r2;
  } else {
    const std::string path = homeFile(env, "AWS_CONFIG_FILE", ".aws/config");
    s.region = readIniSection(path, profile == "default" ? "default" : "profile " + profile)["region"];
  }
  if (s.region.empty()) return Error(format("no AWS region configured (profile %s)", profile));

  if (auto e = nonEmpty(env, "AWS_ENDPOINT_URL_SSM")) {
    s.endpoint = *e;
  } else if (auto e2 = nonEmpty(env, "AWS_ENDPOINT_URL")) {
    s.endpoint = *e2;
  } else {
    const bool china = s.region.rfind("cn-", 0) == 0;
    s.endpoint = "https://ssm." + s.region + (china ? ".amazonaws.com.cn" : ".amazonaws.com");
  }
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  return s;
}

ParameterStoreClient::ParameterStoreClient(AwsSettings settings) : settings_(std::move(settings)) {}

Result<std::unique_ptr<ParameterStoreClient>> ParameterStoreClient::fromDefaultConfig(const EnvLookup& env) {
  auto s = loadAwsSettings(env);
  if (!s) return s.error();
  return std::make_unique<ParameterStoreClient>(std::move(*s));
}

Result<ParameterPage> ParameterStoreClient::getParametersByPath(const std::string& path, const std::string& nextToken) {
  curlGlobalInit();
  nlohmann::json req = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  if (!nextToken.empty()) req["NextToken"] = nextToken;
  const std::string body = req.dump();

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("GetParametersByPath: cannot create HTTP handle");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-amz-json-1.1");
  headers = curl_slist_append(headers, "X-Amz-Target: AmazonSSM.GetParametersByPath");
  if (!settings_.sessionToken.empty())
    headers = curl_slist_append(headers, ("X-Amz-Security-Token: " + settings_.sessionToken).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headers, curl_slist_free_all);

  const std::string url = settings_.endpoint + "/";
  const std::string sigv4 = "aws:amz:" + settings_.region + ":ssm";
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, settings_.accessKeyId.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, settings_.secretAccessKey.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return Error(format("GetParametersByPath %s: %s", path, errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  nlohmann::json doc = nlohmann::json::parse(response, nullptr, false);
  if (status != 200) {
    std::string reason;
    if (doc.is_object()) {
      if (doc.contains("__type") && doc["__type"].is_string()) reason = doc["__type"].get<std::string>();
      for (const char* k : {"message", "Message"}) {
        if (doc.contains(k) && doc[k].is_string()) reason += (reason.empty() ? "" : ": ") + doc[k].get<std::string>();
      }
    }
    return Error(format("GetParametersByPath %s: HTTP status %d%s", path, status, reason.empty() ? "" : ": " + reason));
  }
  if (!doc.is_object()) return Error(format("GetParametersByPath %s: malformed response", path));

  ParameterPage page;
  if (doc.contains("Parameters")) {
    const auto& params = doc["Parameters"];
    if (!params.is_array()) return Error(format("GetParametersByPath %s: malformed response", path));
    for (const auto& p : params) {
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string())
        return Error(format("GetParametersByPath %s: malformed parameter in response", path));
      Parameter param;
      param.name = p["Name"].get<std::string>();
      if (p.contains("Value") && p["Value"].is_string()) param.value = p["Value"].get<std::string>();
      page.parameters.push_back(std::move(param));
    }
  }
  if (doc.contains("NextToken") && doc["NextToken"].is_string()) page.nextToken = doc["NextToken"].get<std::string>();
  return page;
}

Result<std::map<std::string, std::string>> ParameterStoreClient::readPrefixes(const std::string& prefixes) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= prefixes.size()) {
    std::size_t comma = prefixes.find(',', start);
    if (comma == std::string::npos) comma = prefixes.size();
    std::string path = prefixes.substr(start, comma - start);
    start = comma + 1;
    if (path.empty()) continue;
    if (path.back() != '/') path += '/';
    std::string token;
    do {
      auto page = getParametersByPath(path, token);
      if (!page) return page.error();
      for (auto& p : page->parameters) {
        std::string key = p.name.rfind(path, 0) == 0 ? p.name.substr(path.size()) : p.name;
        out.emplace(std::move(key), std::move(p.value));  // an earlier prefix wins
      }
      if (!page->nextToken.empty() && page->nextToken == token)
        return Error(format("GetParametersByPath %s: the same continuation token was returned twice", path));
      token = std::move(page->nextToken);
    } while (!token.empty());
  }
  return out;
}

}  // namespace bf::config

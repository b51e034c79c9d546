#include "config/config.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/panic.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace bf::config {
namespace {

using bf::testing::TempDir;

// Thrown by the exit hook, so that an option that ends the process stops the parse at the same
// point while the test carries on and can check the code.
struct ExitCalled {
  int code;
};

// A small registry with one option of every kind, output and exit captured.
struct Registry {
  // The registry is given pointers to these fields, which are declared before cfg so that they
  // outlive it. Copying a Registry would leave the copy's options bound to the fields of the
  // source.
  std::int64_t maxConn = 8000;
  std::string logDir = "/var/log/x/";
  Duration rtimeWarn = kHour;
  double ratio = 10;
  bool flag = false;
  std::uint64_t count = 0;
  int small = 0;
  unsigned usmall = 0;
  std::string apiToken;
  StringChoose choice{"a", {"b", "c"}};
  StringSlice list{{"x", "y"}};
  Config cfg;
  std::ostringstream out;

  // With no arguments there are no environment entries and no default configuration file, so a
  // test starts from the defaults below whatever the machine has set.
  explicit Registry(std::vector<std::string> env = {}, std::string configFile = "") {
    cfg.Name = "bf-test";
    cfg.Version = "1.7.913";
    cfg.EnvPrefix = "BF";
    cfg.ConfigFile = std::move(configFile);
    cfg.Init();
    cfg.Add(&maxConn, "max-conn", "Track at most this many connections");
    cfg.Add(&logDir, "log-dir", "Log directory");
    cfg.Add(&rtimeWarn, "rtime-warn", "Warn above this");
    cfg.Add(&ratio, "ratio", "A ratio");
    cfg.Add(&flag, "flag", "A flag");
    cfg.Add(&count, "count", "A count");
    cfg.Add(&small, "small", "A 32-bit integer");
    cfg.Add(&usmall, "usmall", "A 32-bit unsigned integer");
    cfg.Add(&apiToken, "api-token", "The token");
    cfg.Add(&choice, "choice", "A choice");
    cfg.Add(&list, "list", "A list");
    cfg.setEnvironmentForTest(std::move(env));
    cfg.setOutputForTest(&out);
    cfg.setExitForTest([](int code) { throw ExitCalled{code}; });
  }

  // The name must be a registered option, as the lookup result is used without a check.
  std::string text(const std::string& name) { return cfg.store().find(name)->value->string(); }

  // Parses the arguments as the process command line (source "cmdline").
  Status parseCmdline(std::vector<std::string> args) {
    // The first entry stands for the program name, as in main. The pointers refer to strings owned
    // by the parameter, so the parse has to run before this function returns.
    std::vector<const char*> argv{"bf-test"};
    for (const auto& a : args) argv.push_back(a.c_str());
    cfg.setProcessArgs(static_cast<int>(argv.size()), argv.data());
    return cfg.Parse();
  }
};

TEST(ConfigValues, EveryKindParsesAndPrintsItsTextForm) {
  // Integers take a base prefix, so "0x10" is 16 and "010" is octal 8. The range rows go one past
  // a limit: 2147483648 does not fit a signed 32-bit integer, while -2147483648 does. A float such
  // as 1000000 prints as "1e+06", a form the integer options refuse.
  struct Case {
    const char* option;
    const char* text;
    const char* want;  // printed value, or the parse error
    bool ok;
  } cases[] = {
      {"flag", "true", "true", true},
      {"flag", "T", "true", true},
      {"flag", "0", "false", true},
      {"flag", "False", "false", true},
      {"flag", "yes", "invalid boolean value \"yes\" for -flag: parse error", false},
      {"max-conn", "0x10", "16", true},
      {"max-conn", "010", "8", true},
      {"max-conn", "-5", "-5", true},
      {"max-conn", "+7", "7", true},
      {"max-conn", "12abc", "invalid value \"12abc\" for flag -max-conn: parse error", false},
      {"max-conn", "", "invalid value \"\" for flag -max-conn: parse error", false},
      {"max-conn", "1e+06", "invalid value \"1e+06\" for flag -max-conn: parse error", false},
      {"max-conn", "9223372036854775808",
       "invalid value \"9223372036854775808\" for flag -max-conn: value out of range", false},
      {"max-conn", "-9223372036854775808", "-9223372036854775808", true},
      {"count", "18446744073709551615", "18446744073709551615", true},
      {"count", "-1", "invalid value \"-1\" for flag -count: parse error", false},
      {"small", "2147483648", "invalid value \"2147483648\" for flag -small: value out of range", false},
      {"small", "-2147483648", "-2147483648", true},
      {"usmall", "4294967296", "invalid value \"4294967296\" for flag -usmall: value out of range", false},
      {"ratio", "1e3", "1000", true},
      {"ratio", "0.25", "0.25", true},
      {"ratio", "1000000", "1e+06", true},
      {"ratio", "0.00001", "1e-05", true},
      {"ratio", "x1", "invalid value \"x1\" for flag -ratio: parse error", false},
      {"rtime-warn", "90m", "1h30m0s", true},
      {"rtime-warn", "1.5s", "1.5s", true},
      {"rtime-warn", "250ms", "250ms", true},
      {"rtime-warn", "0", "0s", true},
      {"rtime-warn", "5", "invalid value \"5\" for flag -rtime-warn: parse error", false},
      {"choice", "b", "b", true},
      {"choice", "B", "invalid value \"B\" for flag -choice: value not allowed", false},
      {"list", "a,,b,", "a,b", true},
      {"list", ",,", "invalid value \",,\" for flag -list: empty list", false},
      {"log-dir", "", "", true},
      {"log-dir", "/tmp/a b", "/tmp/a b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + "=" + c.text);
    // A new registry per row keeps a value set by one row from showing up in the next.
    Registry r;
    // Joining name and value with '=' lets a row pass an empty text, or one that starts with a
    // dash, as the value.
    auto st = r.cfg.Parse({std::string("-") + c.option + "=" + c.text});
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.error().text();
      EXPECT_EQ(r.text(c.option), c.want);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(ConfigValues, ChoiceIntegersAndBadMapDefault) {
  // This form maps each allowed word to an integer, and Int gives the one for the current choice.
  // The second argument is the default and must be a key of the map.
  StringChoose c({{"no", 0}, {"value", 2048}}, "no");
  EXPECT_EQ(c.Int(), 0);
  ASSERT_TRUE(c.Set("value").ok());
  EXPECT_EQ(c.Int(), 2048);
  EXPECT_EQ(c.Set("both").error().text(), "value not allowed");
  // A refused Set leaves the earlier choice in place.
  EXPECT_EQ(c.String(), "value");
  try {
    StringChoose bad({{"no", 0}}, "yes");
    // Reached only if the constructor accepts a default that its map lacks.
    FAIL() << "no panic";
  } catch (const bf::Panic& p) {
    EXPECT_STREQ(p.what(), "Invalid StringChoose map default option [yes]");
  }
}

TEST(ConfigValues, FloatTextForm) {
  // Whole numbers switch to exponent form between 123456 and 1000000, small ones between 0.0001
  // and 0.00001. 1234567 keeps its seven digits in exponent form, so nothing is rounded away.
  const std::pair<double, const char*> cases[] = {
      {8000, "8000"},     {1000000, "1e+06"}, {123456, "123456"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.5, "1.5"},       {-2, "-2"},
      {360, "360"},       {0, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatFloat(v), want) << v;
}

TEST(ConfigCommandLine, SyntaxAndStopping) {
  // The last two fields are compared only when the row expects success. A bare "-flag" means true
  // and does not take the next argument, unlike "-max-conn", which accepts its value either way.
  struct Case {
    std::vector<std::string> args;
    const char* error;  // empty: success
    const char* maxConn;
    const char* flag;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch", "", ""},
      {{"---x"}, "bad flag syntax: ---x", "", ""},
      {{"-=x"}, "bad flag syntax: -=x", "", ""},
      {{"-max-conn"}, "flag needs an argument: -max-conn", "", ""},
      {{"-max-conn", "7"}, "", "7", "false"},
      {{"--max-conn=7", "-flag"}, "", "7", "true"},
      {{"-flag", "false", "-max-conn=7"}, "", "8000", "true"},  // "false" is not an option: parsing stops
      {{"stop", "-nosuch"}, "", "8000", "false"},
      {{"--", "-nosuch"}, "", "8000", "false"},
      {{"-", "-nosuch"}, "", "8000", "false"},
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Registry r;
    // The rows that stop early still succeed: whatever follows the stopping argument is not looked
    // at, so "-nosuch" behind it raises no error.
    auto st = r.cfg.Parse(c.args);
    if (*c.error != '\0') {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(r.text("max-conn"), c.maxConn);
    EXPECT_EQ(r.text("flag"), c.flag);
  }
}

TEST(ConfigEnvironment, NormalizeNamesAndApplyOnlyValidUnsetOptions) {
  Registry r;
  // A name must start with the prefix and an underscore, which rules out BFX_Y. The rest is
  // lowered and its underscores become dashes. The split is at the first '=', so BF_A_B keeps
  // "c=d", and an entry without '=' is dropped.
  auto m = r.cfg.Normalize({"BF_MAX_CONN=9", "BF_LOG_DIR=/tmp/x", "BF_A_B=c=d", "BFX_Y=1", "OTHER=1", "BF_NOVALUE"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"max-conn", "9"}, {"log-dir", "/tmp/x"}, {"a-b", "c=d"}}));

  Registry env({"BF_MAX_CONN=100", "BF_RATIO=abc", "BF_UNKNOWN=1", "BF_LOG_DIR=/env"});
  // BF_LOG_DIR is valid but loses to the command line, and BF_UNKNOWN matches no option and is
  // ignored.
  ASSERT_TRUE(env.parseCmdline({"-log-dir=/cmd"}).ok());
  EXPECT_EQ(env.maxConn, 100);
  EXPECT_EQ(env.cfg.sourceOf("max-conn"), "environ");
  EXPECT_EQ(env.ratio, 10);  // invalid environment values are dropped
  EXPECT_EQ(env.cfg.sourceOf("ratio"), "");
  EXPECT_EQ(env.logDir, "/cmd");
  EXPECT_EQ(env.cfg.sourceOf("log-dir"), "cmdline");

  Registry bad;
  // An '=' ends the name in an environment entry, so a prefix that holds one could not match; the
  // parse refuses it up front.
  bad.cfg.EnvPrefix = "B=F";
  EXPECT_EQ(bad.cfg.Parse({}).error().text(), "invalid character in environment prefix: '='");
}

TEST(ConfigFiles, ValuesKindsAndErrorsNameTheFileAndOption) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    bool explicitFile;    // given with -config-file rather than as the default list
    const char* error;    // substring of the error; empty: success
    const char* maxConn;
  } cases[] = {
      {"number", R"({"max-conn": 8001})", false, "", "8001"},
      {"million-as-number", R"({"max-conn": 1000000})", false,
       "invalid value \"1e+06\" for flag -max-conn: parse error", ""},
      {"million-as-string", R"({"max-conn": "1000000"})", false, "", "1000000"},
      {"unknown-member-skipped", R"({"no-such-option": 1, "max-conn": 5})", false, "", "5"},
      {"bad-value", R"({"max-conn": "many"})", false, "invalid value \"many\" for flag -max-conn: parse error", ""},
      {"bool-for-int", R"({"max-conn": true})", false, "invalid value \"true\" for flag -max-conn", ""},
      {"null-value", R"({"max-conn": null})", false, "invalid value for flag -max-conn: null value", ""},
      {"empty-string", R"({"max-conn": ""})", false, "invalid value \"\" for flag -max-conn", ""},
      {"malformed", R"({"max-conn": 5,)", false, "invalid JSON", ""},
      {"empty-file", "", false, "invalid JSON", ""},
      {"not-an-object", "[1, 2]", false, "expected a JSON object", ""},
      {"missing-default-skipped", nullptr, false, "", "8000"},
      {"missing-explicit", nullptr, true, "No such file or directory", ""},
  };
  // A file in the default list may be absent, but one named with -config-file must exist. The two
  // million rows differ because a JSON number goes through the float text form and turns into
  // "1e+06", which an integer option rejects, while a JSON string is passed on as written.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name + ".conf";
    // Rows without content create no file, so their path leads nowhere.
    if (c.content != nullptr) dir.file(std::string(c.name) + ".conf", c.content);
    Registry r({}, c.explicitFile ? "" : path);
    std::vector<std::string> args;
    // The registry then has no default list, and the path comes from the command line alone.
    if (c.explicitFile) args.push_back("-config-file=" + path);
    auto st = r.cfg.Parse(args);
    if (*c.error != '\0') {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
      EXPECT_NE(st.error().text().find(path), std::string::npos) << "the error names the file";
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(r.text("max-conn"), c.maxConn);
  }

  // A directory in place of a file is an error that names it.
  Registry r({}, "");
  auto st = r.cfg.Parse({"-config-file=" + dir.path()});
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find(dir.path()), std::string::npos) << st.error().text();
}

// Hostile files: each must end the parse with an error naming the file, not
// crash the process or run it out of memory.
TEST(ConfigFiles, HostileFilesFailCleanly) {
  TempDir dir;
  // Repeats the opening text depth times and then the closing text: depth 2 with brackets gives
  // "[[]]". With the object opener the innermost member has no value, so the depth limit must be
  // reported before the parser gets that far.
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // The sizes sit on both sides of the limits. The long string is 50 times the allowed 1048576
  // bytes, and 60 lists inside the outer object make 61 levels, within the limit of 64. The
  // 400-digit number is valid JSON grammar but too large for a double.
  struct Case {
    const char* name;
    std::string content;
    const char* error;  // empty: success
  } cases[] = {
      {"nested-100000", R"({"x": )" + nested(100000, "[", "]") + "}", "nested deeper than 64 levels"},
      {"nested-objects", nested(100000, R"({"a":)", "}"), "nested deeper than 64 levels"},
      {"string-50mb", R"({"log-dir": ")" + std::string(50u << 20, 'a') + R"("})", "larger than 1048576 bytes"},
      {"number-400-digits", R"({"max-conn": )" + std::string(400, '9') + "}", "invalid JSON"},
      {"deep-object-in-option", R"({"max-conn": )" + nested(1000, R"({"a":)", "}") + "}",
       "nested deeper than 64 levels"},
      {"object-in-option", R"({"max-conn": {"a": 1}})", "invalid value for flag -max-conn: an object is not"},
      {"nested-list-within-limit", R"({"list": )" + nested(60, "[", "]") + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(std::string(c.name) + ".conf", c.content);
    Registry r({}, path);
    auto st = r.cfg.Parse(std::vector<std::string>{});
    if (*c.error == '\0') {
      EXPECT_TRUE(st.ok()) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 matches just at the start, so this is a prefix test. The
    // message is cut to 200 characters in case an error quotes a large part of the file.
    EXPECT_EQ(st.error().text().rfind("config file " + path + ": ", 0), 0u) << st.error().text().substr(0, 200);
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text().substr(0, 200);
  }
}

TEST(ConfigFiles, EarlierFileWinsAndListsAndBooleansConvert) {
  TempDir dir;
  const auto a = dir.file("a.conf", R"({"max-conn": 1, "flag": true, "ratio": 0.5})");
  const auto b = dir.file("b.conf", R"({"max-conn": 2, "list": "p,q", "rtime-warn": "2m"})");
  // The list is separated by commas and read in order. max-conn stays 1 because the first file has
  // set it, while list and rtime-warn still come from the second.
  Registry r({}, a + "," + b);
  ASSERT_TRUE(r.cfg.Parse({}).ok());
  EXPECT_EQ(r.maxConn, 1);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 0.5);
  EXPECT_EQ(r.list.String(), "p,q");
  EXPECT_EQ(r.rtimeWarn, 2 * kMinute);
  EXPECT_EQ(r.cfg.sourceOf("max-conn"), "cfgfile");
}

TEST(ConfigFiles, ConfigFileFromTheEnvironment) {
  TempDir dir;
  const auto a = dir.file("a.conf", R"({"max-conn": 77})");
  // The path itself arrives through the environment, so that source has to be applied before the
  // files are read.
  Registry r({"BF_CONFIG_FILE=" + a});
  ASSERT_TRUE(r.cfg.Parse({}).ok());
  EXPECT_EQ(r.maxConn, 77);
}

TEST(ConfigPrecedence, BadApiValuesAreDroppedWithAWarningAndTheEarlierValueKept) {
  Registry r;
  r.cfg.Limit("max-conn", 1, 100000);
  r.cfg.Limit("rtime-warn", Duration(0), kHour * 24);
  ASSERT_TRUE(r.parseCmdline({}).ok());
  const std::string huge(10 << 20, '7');
  const struct {
    const char* name;
    std::string value;
    const char* earlier;
    const char* warning;  // a part of the one warning
  } cases[] = {
      {"max-conn", "0", "8000", "invalid value \"0\" for flag -max-conn: outside the range 1 to 100000; keeping \"8000\""},
      {"max-conn", huge, "8000", "value out of range"},
      {"rtime-warn", "-1s", "1h0m0s", "outside the range 0s to 24h0m0s"},
      {"small", "not-a-number", "0", "invalid value \"not-a-number\" for option small"},
      {"log-dir", "/tmp/evil", "/var/log/x/", "option log-dir cannot be set from the api: value \"/tmp/evil\" dropped"},
      {"api-token", "t", "", "option api-token cannot be set"},
      {"nope", "1", nullptr, "unknown option \"nope\" dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.value.substr(0, 20));
    const auto warnings = r.cfg.SetMultipleWithSource(
        "api", {{c.name, c.value}}, [](std::string_view name) { return name == "log-dir" || name == "api-token"; });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    EXPECT_LT(warnings[0].size(), 1000u) << "outside input is cut";
    if (c.earlier != nullptr) {
      EXPECT_EQ(r.text(c.name), c.earlier);
      EXPECT_EQ(r.cfg.CurrentConfig()[c.name].Source, "");
    }
  }
  // Good values still apply beside bad ones.
  EXPECT_TRUE(r.cfg.SetMultipleWithSource("api", {{"max-conn", "50"}, {"rtime-warn", "2s"}}).empty());
  EXPECT_EQ(r.maxConn, 50);
  EXPECT_EQ(r.cfg.CurrentConfig()["max-conn"].Source, "api");
}

TEST(ConfigListings, UrlPasswordsAreMasked) {
  Registry r;
  ASSERT_TRUE(r.parseCmdline({"-log-dir=http://user:SECRETPW@proxy:3128,socks5://a:b@h:1"}).ok());
  const auto cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("log-dir").Value, "http://user:xxxxx@proxy:3128,socks5://a:xxxxx@h:1");
  r.cfg.Usage(true);
  EXPECT_EQ(r.out.str().find("SECRETPW"), std::string::npos);
  EXPECT_NE(r.out.str().find("user:xxxxx@proxy"), std::string::npos);
}

TEST(ConfigPrecedence, ApiValuesOnlyFillWhatNoSourceSet) {
  TempDir dir;
  const auto f = dir.file("a.conf", R"({"ratio": 3})");
  Registry r({"BF_LOG_DIR=/env"}, f);
  // By this point max-conn, log-dir and ratio have been set by the command line, the environment
  // and the file, one each. That leaves count as the known option the API can fill with a valid
  // value; the bad number for small and the unknown name are skipped without an error.
  ASSERT_TRUE(r.parseCmdline({"-max-conn=1"}).ok());
  r.cfg.SetMultipleWithSource("api", {{"max-conn", "6"},
                                      {"log-dir", "/api"},
                                      {"ratio", "7"},
                                      {"count", "42"},
                                      {"small", "not-a-number"},
                                      {"unknown", "1"}});
  EXPECT_EQ(r.maxConn, 1);
  EXPECT_EQ(r.logDir, "/env");
  EXPECT_EQ(r.ratio, 3);
  EXPECT_EQ(r.count, 42u);
  EXPECT_EQ(r.small, 0);
  auto cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur["max-conn"].Source, "cmdline");
  EXPECT_EQ(cur["log-dir"].Source, "environ");
  EXPECT_EQ(cur["ratio"].Source, "cfgfile");
  EXPECT_EQ(cur["count"].Source, "api");
  EXPECT_EQ(cur["count"].Value, "42");
  // The rejected value leaves no trace: the default stays and no source is recorded.
  EXPECT_EQ(cur["small"].Source, "");
  EXPECT_EQ(cur["usmall"].Source, "");
  EXPECT_EQ(cur.count("h"), 1u) << "hidden options are reported too";
}

TEST(ConfigReport, SensitiveValuesNeverInClear) {
  Registry r;
  ASSERT_TRUE(r.parseCmdline({"-api-token=s3cret"}).ok());
  auto cur = r.cfg.CurrentConfig();
  EXPECT_TRUE(cur["api-token"].Sensitive);
  // The value is masked but its source is still reported, so a reader can tell where it was set.
  EXPECT_EQ(cur["api-token"].Value, "<sensitive>");
  EXPECT_EQ(cur["api-token"].Source, "cmdline");
  EXPECT_FALSE(cur["max-conn"].Sensitive);
  // The listing shows current values beside the defaults, so it has to apply the same mask.
  r.cfg.Usage(true);
  EXPECT_EQ(r.out.str().find("s3cret"), std::string::npos);
  EXPECT_EQ(r.cfg.UsageJSON(true, true).find("s3cret"), std::string::npos);

  Registry empty;
  ASSERT_TRUE(empty.cfg.Parse({}).ok());
  // An empty value is shown as empty instead of masked, which makes an unset token visible in the
  // report.
  EXPECT_EQ(empty.cfg.CurrentConfig()["api-token"].Value, "");
}

TEST(ConfigListing, PlainListingExactText) {
  std::uint64_t maxPrep = 500;
  Duration rtime = kHour;
  StringChoose tags({{"no", 0}, {"name", 1024}}, "no");
  std::string exact30;
  std::string exact31;
  std::string token;
  Config cfg;
  cfg.Name = "bf-test";
  cfg.Version = "1.7.913";
  cfg.Synopsis = "a test agent";
  cfg.Init();
  // Hiding goes by name and comes before the option is added. Hidden options are left out of the
  // plain listing and appear when all are requested.
  cfg.Hide({"digest-tags"});
  cfg.Add(&maxPrep, "max-prep-stmts", "Maximum number of prepared statements");
  cfg.Add(&rtime, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  cfg.Add(&tags, "digest-tags", "Whether to digest tag components");
  // These two names sit on either side of the column limit. With two spaces, the dash and the
  // empty default, the first takes exactly 30 characters and keeps its description on the line;
  // the second takes 31, so its description moves to the next line.
  cfg.Add(&exact30, "exactly-thirty-chars-opt", "Thirty");
  cfg.Add(&exact31, "exactly-thirtyone-chars-x", "Thirty-one");
  cfg.Add(&token, "api-token", "The token");
  // Assigning the variables after Add separates the two halves of the listing: the upper one
  // prints the defaults recorded at registration, "500" and an empty token, the lower one the
  // current values, "42" and the mask.
  token = "s3cret";
  maxPrep = 42;
  std::ostringstream out;
  cfg.setOutputForTest(&out);
  cfg.Usage(false);
  // Options are listed by name, not in the order they were added, and the built-in ones are mixed
  // in with those of the program.
  const std::string want =
      "bf-test is a test agent\n"
      "\n"
      "  -api-token=\"\"                The token\n"
      "  -config-file=\"\"              Read configuration from this array of files\n"
      "  -exactly-thirty-chars-opt=\"\" Thirty\n"
      "  -exactly-thirtyone-chars-x=\"\"\n"
      "                               Thirty-one\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -max-prep-stmts=\"500\"        Maximum number of prepared statements\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -rtime-warn=\"1h0m0s\"         If response time is higher than rtime-warn, log extra debug\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"\"\n"
      "  -exactly-thirty-chars-opt    \"\"\n"
      "  -exactly-thirtyone-chars-x   \"\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -max-prep-stmts              \"42\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -rtime-warn                  \"1h0m0s\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(out.str(), want);

  std::ostringstream all;
  // A second stream keeps this listing apart from the first, whose text was compared as a whole.
  cfg.setOutputForTest(&all);
  cfg.Usage(true);
  EXPECT_NE(all.str().find("  -digest-tags=\"no\"            Whether to digest tag components\n"), std::string::npos);
  EXPECT_NE(all.str().find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
}

TEST(ConfigListing, JsonListing) {
  std::uint64_t maxPrep = 500;
  StringChoose tags({{"no", 0}}, "no");
  Config cfg;
  cfg.Name = "bf-test";
  cfg.Version = "1.7.913";
  cfg.Init();
  cfg.Hide({"digest-tags"});
  cfg.Add(&maxPrep, "max-prep-stmts", "Max <prepared> & kept");
  cfg.Add(&tags, "digest-tags", "Tags");
  const std::string plain = cfg.UsageJSON(false, false);
  // With an empty synopsis, the options follow the version directly and no empty member is
  // written.
  EXPECT_EQ(plain.substr(0, 56), R"({"name":"bf-test","version":"1.7.913","options":[{"name")");
  EXPECT_NE(plain.find(R"({"name":"max-prep-stmts","description":"Max <prepared> & kept","default":"500"})"),
            std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("digest-tags"), std::string::npos);
  EXPECT_EQ(plain.find("scope"), std::string::npos);
  EXPECT_EQ(plain.back(), '\n');

  // Unlike the listing above, this form includes hidden options and gives each option a scope,
  // which is how the two kinds are told apart.
  auto doc = nlohmann::json::parse(cfg.MarshalJSON());
  // Without this flag, a missing digest-tags entry would let the loop pass without checking its
  // scope.
  bool sawHidden = false;
  for (const auto& o : doc["options"]) {
    if (o["name"] == "digest-tags") {
      sawHidden = true;
      EXPECT_EQ(o["scope"], "hidden");
    }
    if (o["name"] == "max-prep-stmts") {
      EXPECT_EQ(o["scope"], "public");
    }
  }
  EXPECT_TRUE(sawHidden);
  cfg.Synopsis = "syn";
  // The second argument asks for indented output, which puts each member on its own line.
  EXPECT_NE(cfg.UsageJSON(false, true).find("\n  \"synopsis\": \"syn\",\n"), std::string::npos);
}

TEST(ConfigParse, InformationalOptionsExitZero) {
  {
    Registry r;
    // The hook throws in place of exiting, so reaching the line after the parse means that no exit
    // was requested.
    try {
      (void)r.cfg.Parse({"-version"});
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(r.out.str(), "bf-test version 1.7.913\n");
  }
  {
    // version only after the configuration files passed validation
    TempDir dir;
    Registry r({}, dir.file("bad.conf", "{"));
    // The malformed file is reported before the version option is acted on, so the parse returns
    // an error, prints nothing and does not exit.
    auto st = r.cfg.Parse({"-version"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(r.out.str(), "");
  }
  {
    Registry r;
    try {
      (void)r.cfg.Parse({"-h"});
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 0);
    }
    // The synopsis is empty here, which leaves the space after "is" at the end of the line.
    EXPECT_EQ(r.out.str().rfind("bf-test is \n\n", 0), 0u);
    EXPECT_EQ(r.out.str().find("-h="), std::string::npos);
  }
  {
    Registry r;
    try {
      (void)r.cfg.Parse({"-help-json"});
      FAIL() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 0);
    }
    // The whole output must be one JSON document, since extra text around it would make this parse
    // throw.
    auto doc = nlohmann::json::parse(r.out.str());
    EXPECT_EQ(doc["name"], "bf-test");
  }
}

TEST(ConfigRegistry, DuplicateRegistrationIsAProgrammingError) {
  Registry r;
  std::int64_t other = 0;
  // The constructor has already added max-conn. A second variable under the same name panics
  // instead of returning a status, so the mistake cannot be overlooked.
  EXPECT_THROW(r.cfg.Add(&other, "max-conn", "again"), bf::Panic);
}

TEST(ConfigParse, ParameterStoreWithoutCredentialsFails) {
  TempDir dir;
  // No credentials anywhere: environment cleared of AWS keys, HOME without .aws.
  const char* keep[] = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SHARED_CREDENTIALS_FILE", "HOME",
                        "AWS_PROFILE"};
  // The optional keeps an unset variable apart from one set to an empty string, so that both can
  // be restored exactly.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* k : keep) {
    const char* v = std::getenv(k);
    // The text is copied before unsetenv, which may invalidate the pointer from getenv.
    saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    unsetenv(k);
  }
  // The new directory is empty, so a lookup of credential files under HOME finds nothing.
  setenv("HOME", dir.path().c_str(), 1);
  Registry r;
  auto st = r.cfg.Parse({"-parameter-store-prefix=/app"});
  // The environment belongs to the whole test process, so it is restored before the assertions: a
  // failed ASSERT returns at once and would leave later tests with the changed values.
  for (const auto& [k, v] : saved) {
    if (v)
      setenv(k.c_str(), v->c_str(), 1);
    else
      unsetenv(k.c_str());
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("Failed to create ssm client", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace bf::config

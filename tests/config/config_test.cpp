/*
 * Checks how the settings file is found, read and judged: search order, defaults, warnings for
 * likely typing mistakes, and the exact errors for files that cannot be used. A test writes YAML
 * into a private home folder, calls Load, which finds the file through the home folder or the
 * working directory, and compares the resulting fields or message. Home, working directory and
 * environment variables belong to the whole process, so the fixture sets them up again before each
 * test, and tests in one process must not run at the same time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "config/config.hpp"
#include "support/config_at_home.hpp"
#include "support/test_env.hpp"

namespace brisvane::config {
namespace {

namespace fs = std::filesystem;

// Each test gets its own home folder and working directory.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes out of each other's folders. A
    // folder left by an earlier run is removed first, since a stray settings file would change
    // what Load finds.
    root_ = fs::path(::testing::TempDir()) /
            ("cfg-" + std::to_string(brisvane::testsupport::Pid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    brisvane::testsupport::SetHome((root_ / "home").string());
    // Values from the developer's shell, or from a test that set these variables, would change the
    // keys and connection strings checked below.
    for (const char* v : {"FB_PASSWORD", "VESKAR_API_KEY", "VESKAR_API_KEY_ACME_01"})
      brisvane::testsupport::UnsetEnv(v);
  }
  void TearDown() override {
    // Leaves the folder before deleting it; Windows does not remove a directory that is some
    // process's current one.
    fs::current_path(oldCwd_);
    fs::remove_all(root_);
  }
  void write(const fs::path& p, const std::string& text) {
    // Opening the stream empties an existing file, so a test can call this repeatedly. The
    // temporary closes at the end of the statement, so the text is on disk before Load runs.
    // Binary mode keeps "\r\n" and odd bytes exactly as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  void homeFile(const std::string& text) { write(root_ / "home" / ".brisvane.yaml", text); }

  fs::path root_, oldCwd_;
};

TEST_F(ConfigTest, FirebirdResolutionAndDefaults) {
  // A value under firebird wins over the same key at the top level, and the default comes last. A
  // port of 0 counts as not given: with 3051 on top and 0 inside, the result is 3051; with 0 alone
  // it is 3050. Quoted numbers are accepted, and a bare "host" under firebird has no effect.
  struct Case {
    const char* Yaml;
    const char* Host;
    int Port;
    const char* User;
  } cases[] = {
      {"firebird:\n  firebird_host: db1\ncompanies:\n  - {name: A, tenant_id: a, database: "
       "a.fdb}\n",
       "db1", 3050, "SYSDBA"},
      {"firebird_host: db2\n", "db2", 3050, "SYSDBA"},
      {"firebird_host: top\nfirebird:\n  firebird_host: inner\n", "inner", 3050, "SYSDBA"},
      {"firebird_port: 3051\nfirebird:\n  firebird_port: 0\n", "127.0.0.1", 3051, "SYSDBA"},
      {"firebird:\n  firebird_port: 0\n", "127.0.0.1", 3050, "SYSDBA"},
      {"firebird:\n  host: ignored\n  FIREBIRD_USER: admin\n", "127.0.0.1", 3050, "admin"},
      {"firebird:\n  firebird_port: \"3052\"\n", "127.0.0.1", 3052, "SYSDBA"},
      {"", "127.0.0.1", 3050, "SYSDBA"},
  };
  for (const auto& c : cases) {
    homeFile(c.Yaml);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << c.Yaml << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Firebird.Host, c.Host) << c.Yaml;
    EXPECT_EQ(cfg->Firebird.Port, c.Port) << c.Yaml;
    EXPECT_EQ(cfg->Firebird.User, c.User) << c.Yaml;
    EXPECT_EQ(cfg->Interval, 300);
    EXPECT_EQ(cfg->APIURL, "http://127.0.0.1:8080");
  }
}

TEST_F(ConfigTest, FullFileWithCaseInsensitiveKeys) {
  // Mixes the case of the keys, quotes a number, and writes a Windows path without quotes, where
  // YAML leaves backslashes as they are.
  homeFile(
      "API_URL: https://api.example.com/\nInterval: \"60\"\ncompanies:\n"
      "  - Name: Taller Norte\n    tenant_id: norte-01\n    database: C:\\data\\N.FDB\n"
      "  - name: Sur\n    TENANT_ID: sur\n    database: /db/sur.fdb\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->APIURL, "https://api.example.com");  // request paths begin with "/"
  EXPECT_EQ(cfg->Interval, 60);
  ASSERT_EQ(cfg->Companies.size(), 2u);
  EXPECT_EQ(cfg->Companies[0].Name, "Taller Norte");
  EXPECT_EQ(cfg->Companies[0].Database, "C:\\data\\N.FDB");
  EXPECT_EQ(cfg->Companies[1].TenantID, "sur");
  EXPECT_TRUE(cfg->IsConfigured());
  EXPECT_EQ(cfg->Path, (root_ / "home" / ".brisvane.yaml").string());
  EXPECT_EQ(cfg->Warnings, std::vector<std::string>{});
}

// Mistakes a person makes by hand: each gives its warning (the load goes on) or its error.
TEST_F(ConfigTest, MistakesAreNamedWithFileAndLine) {
  const std::string goodCompany = "  - name: Norte\n    tenant_id: norte-01\n    database: n.fdb\n";
  const std::string path = (root_ / "home" / ".brisvane.yaml").string();
  // Warnings come in file order. A name close to a known key brings a suggestion; 'colour' is
  // close to none and gets just the place. The row with a byte order mark and "\r\n" line ends
  // expects no warning, so neither may become part of a key or value.
  struct Case {
    std::string Yaml;
    std::vector<std::string> Warnings;
  } cases[] = {
      {"api_url: http://x\ncompanies:\n" + goodCompany, {}},
      {"\xEF\xBB\xBF"
       "api_url: http://x\r\ncompanies:\r\n  - name: Norte\r\n    tenant_id: n\r\n"
       "    database: n.fdb\r\n",
       {}},
      {"api_url: http://x\ncompany:\n" + goodCompany,
       {"unknown key 'company' in " + path + " line 2; did you mean 'companies'?"}},
      {"firebird: {host: 10.0.0.5, port: 3051}\ncompanies:\n" + goodCompany,
       {"unknown key 'host' under firebird in " + path + " line 1; did you mean 'firebird_host'?",
        "unknown key 'port' under firebird in " + path + " line 1; did you mean 'firebird_port'?"}},
      {"companies:\n" + goodCompany + "    databse_path: x\n    colour: red\n",
       {"unknown key 'databse_path' in company entry 1 in " + path +
            " line 5; did you mean 'database'?",
        "unknown key 'colour' in company entry 1 in " + path + " line 6"}},
      {"Intervall: 60\ncompanies:\n" + goodCompany,
       {"unknown key 'Intervall' in " + path + " line 1; did you mean 'interval'?"}},
  };
  for (const auto& c : cases) {
    homeFile(c.Yaml);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << c.Yaml << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Warnings, c.Warnings) << c.Yaml;
  }

  struct Bad {
    std::string Yaml;
    std::string error;
  } bad[] = {
      {"companies:\n" + goodCompany + "  - name: Sur\n    database: s.fdb\n",
       "error in config: company entry 2 (Sur) in " + path +
           " line 5 has no tenant_id; every company needs name, tenant_id and database"},
      {"companies:\n  - tenant: sur\n",
       "error in config: company entry 1 in " + path +
           " line 2 has no name, tenant_id, database; every company needs name, tenant_id and "
           "database"},
      {"companies:\n  - name: Sur\n    tenant_id: s\n    database: \"C:\\data\\NORTE.FDB\"\n",
       "While parsing config: " + path +
           ": yaml-cpp: error at line 4, column 20: unknown escape character: d; write Windows "
           "paths in single quotes: 'C:\\data\\NORTE.FDB'"},
      {"companies:\n  - name: Sur\n\ttenant_id: s\n",
       "While parsing config: " + path +
           ": yaml-cpp: error at line 3, column 1: illegal tab when looking for indentation; "
           "indent with spaces, not tabs"},
      {"interval: soon\n", "error parsing config: " + path +
                               ": cannot parse 'interval' as int: \"soon\" is not a number"},
      {"inbound:\n  changed_rows_only: maybe\n",
       "error parsing config: " + path +
           ": cannot parse 'inbound.changed_rows_only' as bool: \"maybe\" is not true or false"},
      {"inbound:\n  changed_rows_only: [true]\n",
       "error parsing config: " + path +
           ": 'inbound.changed_rows_only' expected type 'bool', got unconvertible type 'slice'"},
      {"inbound:\n  full_push_hours: daily\n",
       "error parsing config: " + path +
           ": cannot parse 'inbound.full_push_hours' as int: \"daily\" is not a number"},
      {"inbound:\n  full_push_hours: -1\n",
       "error parsing config: " + path + ": 'inbound.full_push_hours' must be at least 0, got -1"},
      {"inbound:\n  max_push_bytes: 1023\n",
       "error parsing config: " + path +
           ": 'inbound.max_push_bytes' must be at least 1024 (bytes), got 1023"},
      {"inbound: true\n",
       "error parsing config: " + path + ": 'inbound' expected a map, got 'string'"},
      {"outbound:\n  redelivery_hours: 0\n",
       "error parsing config: " + path + ": 'outbound.redelivery_hours' must be at least 1, got 0"},
      {"companies:\n  - name: Sur\n    tenant_id: s\n    database: \"C:\\Users\\x.fdb\"\n",
       "While parsing config: " + path +
           ": yaml-cpp: error at line 4, column 20: did not find expected hexdecimal number while "
           "parsing a quoted scalar; write Windows paths in single quotes: 'C:\\data\\NORTE.FDB'"},
      // An unclosed quote must not take the rest of the file as its text.
      {"api_url: \"http://x\ninterval: 5\n",
       "While parsing config: " + path +
           ": yaml-cpp: error at line 3, column 1: found unexpected end of stream while scanning a "
           "quoted scalar"},
  };
  for (const auto& b : bad) {
    homeFile(b.Yaml);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << b.Yaml;
    // Compares the whole message, so a change to the wording, the path or the reported position
    // needs a change in the table as well.
    EXPECT_EQ(cfg.error().message(), b.error);
  }
}

// A file saved in a Windows code page, or holding a stray control byte, is read with its
// bytes as written; so is text that looks like the reader's own stand-ins for such bytes.
TEST_F(ConfigTest, BytesOutsideUTF8AreKeptAsWritten) {
  // The string is split before the "a" because a hexadecimal escape in C++ takes in all hex digits
  // that follow: "\xEDa" would be read as one oversized escape. Keep the split when editing the
  // text.
  homeFile(
      "companies:\n  - name: \"Compa\xF1\xED"
      "a\x01\"\n    tenant_id: \xEF\x9C\x80\n    database: C:\\DATOS\\A\xD1O.FDB\n");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Companies.size(), 1u);
  EXPECT_EQ(cfg->Companies[0].Name,
            "Compa\xF1\xED"
            "a\x01");
  EXPECT_EQ(cfg->Companies[0].TenantID, "\xEF\x9C\x80");
  EXPECT_EQ(cfg->Companies[0].Database, "C:\\DATOS\\A\xD1O.FDB");
}

TEST_F(ConfigTest, TheExampleFileLoadsCleanly) {
  // The macro holds the path of the example file and has to come from the build. Copying the file
  // under the name that Load looks for sends it through the same reading as a user's own file, so
  // an unknown key in it would show up as a warning here.
  fs::copy_file(BRISVANE_EXAMPLE_CONFIG, root_ / "home" / ".brisvane.yaml");
  auto cfg = Load();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Warnings, std::vector<std::string>{});
  ASSERT_EQ(cfg->Companies.size(), 2u);
  EXPECT_EQ(cfg->Companies[0].Database, "C:\\ERP\\DATOS\\NORTE.FDB");
  EXPECT_EQ(cfg->Companies[1].TenantID, "sur-02");
  EXPECT_TRUE(cfg->IsConfigured());
}

TEST_F(ConfigTest, ChangedRowsOnlyIsOffUnlessTurnedOn) {
  homeFile("api_url: http://b\n");
  EXPECT_FALSE(Load()->ChangedRowsOnly);
  EXPECT_EQ(Load()->FullPushHours, 24);
  // The default is 8 MiB: 8 << 20 = 8,388,608 bytes.
  EXPECT_EQ(Load()->MaxPushBytes, int64_t{8} << 20);
  // A quoted "yes" counts as true. Zero is accepted for full_push_hours, whose lower limit is 0,
  // and must come through as 0 and not turn back into the default of 24.
  homeFile(
      "inbound:\n  changed_rows_only: \"yes\"\n  full_push_hours: 0\n  max_push_bytes: 65536\n");
  EXPECT_TRUE(Load()->ChangedRowsOnly);
  EXPECT_EQ(Load()->FullPushHours, 0);
  EXPECT_EQ(Load()->MaxPushBytes, 65536);
  EXPECT_EQ(Load()->Warnings, std::vector<std::string>{});
}

TEST_F(ConfigTest, RedeliveryWindowIsAWeekUnlessSet) {
  homeFile("api_url: http://b\n");
  // The setting is in hours, so the default week is 7 * 24 = 168.
  EXPECT_EQ(Load()->RedeliveryHours, 7 * 24);
  homeFile("outbound:\n  redelivery_hours: 48\n");
  EXPECT_EQ(Load()->RedeliveryHours, 48);
  EXPECT_EQ(Load()->Warnings, std::vector<std::string>{});
}

TEST_F(ConfigTest, TrailingSlashesOfTheAPIURLAreDropped) {
  // Several slashes in a row are dropped together. Request paths bring their own leading "/", so
  // one left here would double it.
  for (const char* url :
       {"https://b.example.com/", "https://b.example.com//", "https://b.example.com"}) {
    homeFile(std::string("api_url: ") + url + "\n");
    EXPECT_EQ(Load()->APIURL, "https://b.example.com") << url;
  }
  // Only the end of the URL is trimmed; the path "/veskar" is part of the address and stays.
  homeFile("api_url: https://b.example.com/veskar/\n");
  EXPECT_EQ(Load()->APIURL, "https://b.example.com/veskar");
}

TEST_F(ConfigTest, Errors) {
  homeFile("interval: abc\n");
  auto badInt = Load();
  ASSERT_FALSE(badInt);
  EXPECT_TRUE(badInt.error().message().starts_with("error parsing config: "))
      << badInt.error().message();
  EXPECT_NE(badInt.error().message().find("interval"), std::string::npos);

  // The list is opened with "[" and never closed, so the failure comes from the YAML reader and
  // not from a setting's value.
  homeFile("companies: [\n  - name: a\n");
  auto badYaml = Load();
  ASSERT_FALSE(badYaml);
  EXPECT_TRUE(badYaml.error().message().starts_with("While parsing config: "))
      << badYaml.error().message();

  // Where the home folder is known even without the environment variable, the rest cannot be
  // tested.
  if (brisvane::testsupport::kHomeAlwaysKnown) return;
  brisvane::testsupport::UnsetHome();
  auto noHome = Load();
  // Without a home folder Load fails, while ConfigPath still answers with the bare file name,
  // relative to the working directory.
  EXPECT_FALSE(noHome);
  EXPECT_EQ(ConfigPath(), ".brisvane.yaml");
}

TEST_F(ConfigTest, SizeLimits) {
  homeFile("companies:\n  - name: A\n    tenant_id: a\n    database: /a.fdb\n");
  auto defaults = Load();
  ASSERT_TRUE(defaults) << defaults.error().message();
  // The settings are given in MiB and held in bytes: 64 << 20 = 67,108,864 and 32 << 20 =
  // 33,554,432.
  EXPECT_EQ(defaults->MaxAnswerBytes, 64 << 20);
  EXPECT_EQ(defaults->MaxImageBytes, 32 << 20);

  homeFile("max_answer_size_mib: 1\nMAX_IMAGE_SIZE_MIB: \"200\"\n");
  auto set = Load();
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->MaxAnswerBytes, 1 << 20);
  EXPECT_EQ(set->MaxImageBytes, int64_t{200} << 20);

  // Zero, a negative number, a word and a list are each refused; the message has to contain part
  // of the key so that the user can find the setting.
  for (const char* bad : {"max_answer_size_mib: 0\n", "max_image_size_mib: -3\n",
                          "max_image_size_mib: lots\n", "max_answer_size_mib: [1]\n"}) {
    homeFile(bad);
    auto r = Load();
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("error parsing config: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("_size_mib"), std::string::npos) << r.error().message();
  }
}

// The reader shares aliased nodes, so a self-reference or a few nested aliases would make
// any walk over the file endless; each such file must fail at once, naming the file.
TEST_F(ConfigTest, AliasesAreBounded) {
  // Each level lists the one before it nine times. l0 holds 9 entries, l1 stands for 81, and l9
  // for 9 to the power of 10, about 3.5 billion, from a file of eleven short lines. A walk that
  // followed the aliases without counting would not finish in useful time.
  std::string bomb = "companies: []\n";
  bomb += "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    bomb += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 9; ++k) bomb += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    bomb += "]\n";
  }
  // Deep through aliases: each anchor nests the one before it ten levels down.
  std::string deep = "c0: &c0 [end]\n";
  // A line adds ten levels around the one before it. With the single level of c0, 52 lines reach
  // 521, above the limit of 512, while 51 would stop at 511. No line is deep by itself, so the
  // depth has to be counted through the aliases.
  for (int i = 1; i <= 52; ++i) {
    deep += fmt::format("c{}: &c{} {}*c{}{}\n", i, i, std::string(10, '['), i - 1,
                        std::string(10, ']'));
  }
  struct Case {
    std::string Yaml;
    const char* Want;
  } cases[] = {
      {"defaults: &d {x: *d}\n", "line 1: a YAML alias refers to a node that contains it"},
      {"companies:\n  - &c\n    name: A\n    more: [*c]\n",
       "line 2: a YAML alias refers to a node that contains it"},
      {bomb, "YAML aliases expand to more than"},
      {deep, "YAML nested deeper than the limit of 512 levels"},
  };
  const std::string path = (root_ / "home" / ".brisvane.yaml").string();
  for (const auto& c : cases) {
    homeFile(c.Yaml);
    auto r = Load();
    // Prints just the start of the text on failure, because the generated files are long.
    ASSERT_FALSE(r) << c.Yaml.substr(0, 60);
    EXPECT_TRUE(r.error().message().starts_with("While parsing config: " + path + ": "))
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.Want), std::string::npos) << r.error().message();
  }

  // Anchors used as anchors are meant to be used still work.
  homeFile(
      "firebird: &fb {firebird_host: db}\nsame: *fb\ncompanies:\n"
      "  - &a {name: A, tenant_id: a, database: x}\n  - *a\n");
  auto ok = Load();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Firebird.Host, "db");
  // An aliased company counts as an entry of its own, with the same values as the one it refers
  // to.
  ASSERT_EQ(ok->Companies.size(), 2u);
  EXPECT_EQ(ok->Companies[1].Name, "A");
}

TEST_F(ConfigTest, SearchOrder) {
  // No file anywhere: defaults, not configured.
  auto none = Load();
  // Having no file is not an error: Load succeeds with the defaults, and the result simply does
  // not count as configured.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->IsConfigured());
  EXPECT_FALSE(Exists());

  // The working directory is searched after the home folder; any extension is read as YAML.
  write(root_ / "work" / ".brisvane.json", "interval: 7\n");
  // The files written from here on stay in place, so each further check shows which of those
  // present wins. In the home folder .json comes before .yml, and .yml before the name without an
  // extension; a file in the home folder beats the one in the working directory.
  EXPECT_EQ(Load()->Interval, 7);
  write(root_ / "home" / ".brisvane", "interval: 8\n");
  EXPECT_EQ(Load()->Interval, 8);
  write(root_ / "home" / ".brisvane.yml", "interval: 9\n");
  EXPECT_EQ(Load()->Interval, 9);
  write(root_ / "home" / ".brisvane.json", "interval: 10\n");
  EXPECT_EQ(Load()->Interval, 10);
  EXPECT_FALSE(Exists());  // Exists looks only at ~/.brisvane.yaml
  homeFile("interval: 11\n");
  // The .yaml file is the newest, but .json still wins, so the result stays 10. Exists changes to
  // true all the same, since it looks for the .yaml name alone.
  EXPECT_EQ(Load()->Interval, 10);
  EXPECT_TRUE(Exists());
  EXPECT_EQ(ConfigPath(), (root_ / "home" / ".brisvane.yaml").string());
}

TEST_F(ConfigTest, StateFolderIsNotAConfigFile) {
  // A plain file with this name would be read as settings, as the search order test shows. As a
  // folder it must be passed over, and the search goes on to the working directory.
  fs::create_directories(root_ / "home" / ".brisvane");
  write(root_ / "work" / ".brisvane.yaml", "interval: 5\n");
  EXPECT_EQ(Load()->Interval, 5);
}

TEST_F(ConfigTest, IsConfiguredNeedsHostUserAndCompany) {
  Config c;
  // A port of 0 does not stop the configuration from counting as complete, and neither does a
  // company entry with blank fields: here the number of companies matters, not their content. An
  // empty user does.
  c.Firebird = {"h", 0, "u"};
  EXPECT_FALSE(c.IsConfigured());
  c.Companies.push_back({});
  EXPECT_TRUE(c.IsConfigured());
  c.Firebird.User.clear();
  EXPECT_FALSE(c.IsConfigured());
}

TEST_F(ConfigTest, APIKeyAndDSN) {
  // The tenant id, not the name, forms the variable: "acme-01" gives VESKAR_API_KEY_ACME_01. The
  // tenant's own key wins over the shared one, and a variable set to an empty string counts as not
  // set, so the shared key is still used.
  CompanyConfig acme{"Acme", "acme-01", "x"};
  EXPECT_EQ(acme.APIKey(), "");
  brisvane::testsupport::SetEnv("VESKAR_API_KEY", "shared");
  EXPECT_EQ(acme.APIKey(), "shared");
  brisvane::testsupport::SetEnv("VESKAR_API_KEY_ACME_01", "");
  EXPECT_EQ(acme.APIKey(), "shared");
  brisvane::testsupport::SetEnv("VESKAR_API_KEY_ACME_01", "own");
  EXPECT_EQ(acme.APIKey(), "own");
  // Works byte by byte: the two bytes of "ñ" become "__", '-' and the space become '_', and
  // letters turn to upper case.
  EXPECT_EQ(sanitizeEnvName("peña-01 x"), "PE__A_01_X");

  Config c;
  c.Firebird = {"db.local", 3050, "SYSDBA"};
  EXPECT_EQ(c.FirebirdDSN("C:\\data\\E.FDB"),
            "SYSDBA:harborpin@db.local:3050/C:\\data\\E.FDB?charset=NONE");
  // An empty FB_PASSWORD gives the same string as an unset one.
  brisvane::testsupport::SetEnv("FB_PASSWORD", "");
  EXPECT_EQ(c.FirebirdDSN("e"), "SYSDBA:harborpin@db.local:3050/e?charset=NONE");
  brisvane::testsupport::SetEnv("FB_PASSWORD", "p:a@s/s");
  // The password goes into the string as it is, without escaping, even when it holds the
  // separators ':', '@' and '/'.
  EXPECT_EQ(c.FirebirdDSN("e"), "SYSDBA:p:a@s/s@db.local:3050/e?charset=NONE");
}

}  // namespace
}  // namespace brisvane::config

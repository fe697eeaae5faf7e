// The employee sample database of Debian's Firebird examples (firebird3.0-examples): a schema
// made elsewhere, with a view, computed columns, text blobs and two array columns, synced and
// checked through the built binary. Every table is pushed whole or fails by name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "core/json.hpp"
#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "process.hpp"
#include "support/fbtest.hpp"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testsupport::BaseEnv;
using testsupport::FakeBackend;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::StripLogPrefix;

// Inside the Debian 13 root of the 4.0 client library the machine's /usr is at /host/usr.
const char* const kScripts[] = {
    "/usr/share/doc/firebird3.0-common-doc/examples/employee.sql.gz",
    "/host/usr/share/doc/firebird3.0-common-doc/examples/employee.sql.gz"};

// The tables whose array column cannot be sent, with that column.
const std::map<std::string, std::string> kArrayColumns = {{"JOB", "LANGUAGE_REQ"},
                                                          {"PROJ_DEPT_BUDGET", "QUART_HEAD_CNT"}};

// Lower-cases the name behind a fixed prefix, so EMPLOYEE_PROJECT becomes
// employee_employee_project. syncConfig relies on the prefix being nine characters long.
std::string backendTable(const std::string& firebirdTable) {
  std::string out = "employee_";
  for (char c : firebirdTable)
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Firebird 4 refuses SUSPEND in a procedure without output parameters, where Firebird 3 runs
// it as EXIT; three of the script's procedures have one.
std::string suspendAsExit(std::string sql) {
  // Visits the procedures one at a time. Each is bounded by its first BEGIN and by the END that
  // stands at the start of a line before the script's !! terminator.
  for (size_t at = sql.find("CREATE PROCEDURE"); at != std::string::npos;
       at = sql.find("CREATE PROCEDURE", at + 1)) {
    const size_t body = sql.find("BEGIN", at);
    size_t end = sql.find("\nEND !!", at);
    if (body == std::string::npos || end == std::string::npos) break;
    // The header, up to BEGIN, tells whether there are output parameters. With RETURNS the
    // procedure's SUSPEND hands a row to its caller and has to stay.
    if (sql.substr(at, body - at).find("RETURNS") != std::string::npos) continue;
    for (size_t s = sql.find("SUSPEND;", body); s < end; s = sql.find("SUSPEND;", s)) {
      sql.replace(s, 8, "EXIT;");
      // EXIT; is three characters shorter than SUSPEND;, so the end of the procedure moves left by
      // three. Without this the search could run on into the next procedure. When no match is
      // left, npos is not below end and the loop stops.
      end -= 3;
    }
  }
  return sql;
}

// Finds a program as a shell would: the first folder in PATH order with an executable of that name
// wins, and a short default list is used when PATH is unset.
std::optional<std::string> onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir) / program;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::string text(const Row& r, std::string_view key) {
  auto it = r.find(key);
  // A missing key reads differently from a null value, which ToText gives as <nil>.
  return it == r.end() ? "<absent>" : ToText(it->second);
}

// A file that cannot be opened gives an empty string; the test then fails where it compares the
// records it expected to read.
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Loads the sample into the test's own database and keeps a connection for reading the expected
// tables and counts. The fake backend receives what the program pushes, so each test can compare
// the two sides.
class EmployeeSample : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root_ = fs::path(::testing::TempDir()) / ("employee-e2e-" + std::to_string(::getpid()));
    // The folder's name holds just the process id, so remains of an earlier run are cleared first.
    fs::remove_all(root_);
    fs::create_directories(home());
    // The ERP's outbound tables are not in the sample: one of its own stands in.
    fs::create_directories(work() / "mappings" / "outbound");
    // A valid outbound mapping onto a table that exists here. The queue stays empty, so the
    // summary reports 0 applied.
    std::ofstream(work() / "mappings" / "outbound" / "countries.yaml")
        << "postgres_table: countries\nfirebird_table: COUNTRY\noperation: insert\n"
           "columns:\n  COUNTRY: country\n  CURRENCY: currency\n";
    loadSample();
    // A skip or fatal failure inside loadSample returns from that function alone, so SetUp has to
    // look at the result before it goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = firebird::NewConnection(dsn());
    ASSERT_TRUE(conn) << conn.error().message();
    fb_ = std::move(*conn);
  }

  void TearDown() override {
    if (fb_) (void)fb_->Close();
    fs::remove_all(root_);
  }

  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  // Runs the unpacking and database tools as well as the program under test, all with the same
  // environment and working folder.
  ProcessResult run(const std::string& program, std::vector<std::string> args) {
    ProcessOptions o;
    o.Args = std::move(args);
    o.Env = BaseEnv(home().string());
    o.Env["FB_PASSWORD"] = server().Password;
    // The variable's ending is the tenant id from configure() in upper case, which ties this key
    // to the company.
    o.Env["VESKAR_API_KEY_EMPLOYEE"] = "k";
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Cwd = work().string();
    o.Timeout = std::chrono::seconds(120);
    return RunProcess(program, o);
  }

  // Debian's script creates employee.fdb in the current folder; here it fills the test's
  // database instead, with forced writes off (its thousand statements take seconds with them).
  void loadSample() {
    std::optional<std::string> script;
    for (const char* p : kScripts) {
      // The first script that exists is used; later entries do not replace it.
      if (!script && fs::exists(p)) script = p;
    }
    const char* require = std::getenv("BRISVANE_REQUIRE_FIREBIRD");
    const std::string missing = std::string("the employee sample database's script ") +
                                kScripts[0] +
                                " is missing: install firebird3.0-examples (scripts/setup does)";
    if (!script) {
      // Setting the variable to 1 turns a missing script from a skip into a failure, so a machine
      // that is meant to run this test cannot pass over it silently.
      if (require && std::string(require) == "1") FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    auto gzip = onPath("gzip"), isql = onPath("isql-fb"), gfix = onPath("gfix");
    ASSERT_TRUE(gzip && isql && gfix) << "gzip, isql-fb and gfix must be on PATH";

    // Unpacks to standard output, which leaves the installed script as it is.
    ProcessResult unpacked = run(*gzip, {"-dc", *script});
    ASSERT_EQ(unpacked.ExitCode, 0) << unpacked.err;
    // Applied whatever the server's version, since the two statements do the same in these
    // procedures on Firebird 3.
    std::string sql = suspendAsExit(unpacked.Out);
    const std::string create = "create database 'employee.fdb';";
    const size_t at = sql.find(create);
    // If the statement were not found, there would be nothing to replace and the script would not
    // be led to the test's database, so the test stops here.
    ASSERT_NE(at, std::string::npos) << *script << " no longer holds \"" << create << "\"";
    // Firebird's remote form, host/port:path, used by both gfix and isql-fb.
    const std::string target =
        server().Host + "/" + std::to_string(server().Port) + ":" + database().path();
    sql.replace(at, create.size(),
                "connect '" + target + "' user '" + server().User + "' password '" +
                    server().Password + "';");
    std::ofstream(root_ / "employee.sql") << sql;

    // Has to come before the load to speed it up. Asynchronous writes risk data in a crash, which
    // does not matter for a database made for one test.
    ProcessResult async = run(
        *gfix, {"-write", "async", "-user", server().User, "-password", server().Password, target});
    ASSERT_EQ(async.ExitCode, 0) << "gfix -write async: " << async.Out << async.err;
    // With -b isql stops at the first failing statement and returns an error status; without it,
    // the load could go on and leave a partial sample behind.
    ProcessResult loaded = run(*isql, {"-b", "-q", "-i", (root_ / "employee.sql").string()});
    ASSERT_EQ(loaded.ExitCode, 0) << "isql-fb " << *script << ": " << loaded.Out << loaded.err;
  }

  // The sample's tables and view, each with its columns in order.
  std::map<std::string, std::vector<std::string>> relations() {
    std::map<std::string, std::vector<std::string>> out;
    // TRIM removes the blanks that pad names in the system tables, and a system flag of 0 leaves
    // out Firebird's own tables. RDB$RELATIONS lists views as well as tables, which is how
    // PHONE_LIST gets in. Ordering by field position gives each vector its columns in declared
    // order.
    auto rows = fb_->Query(
        "SELECT TRIM(r.RDB$RELATION_NAME), TRIM(f.RDB$FIELD_NAME) FROM RDB$RELATIONS r "
        "JOIN RDB$RELATION_FIELDS f ON f.RDB$RELATION_NAME = r.RDB$RELATION_NAME "
        "WHERE r.RDB$SYSTEM_FLAG = 0 ORDER BY 1, f.RDB$FIELD_POSITION");
    EXPECT_TRUE(rows) << rows.error().message();
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty map returned.
    if (!rows) return out;
    std::vector<Value> v;
    std::string table, column;
    while ((*rows)->Next()) {
      EXPECT_TRUE((*rows)->Scan(v));
      EXPECT_TRUE(firebird::ScanInto(v[0], table) && firebird::ScanInto(v[1], column));
      out[table].push_back(column);
    }
    // Next also returns false when fetching fails; Err tells that apart from the end of the rows.
    EXPECT_TRUE((*rows)->Err());
    return out;
  }

  // Every column of every table, as a backend would map them.
  std::string syncConfig(const std::map<std::string, std::vector<std::string>>& tables) {
    std::string out = "[";
    for (const auto& [table, columns] : tables) {
      // Longer than the opening bracket means that a table has already been written, so a comma is
      // due.
      if (out.size() > 1) out += ",";
      out += R"({"postgres_table":")" + backendTable(table) + R"(","firebird_table":")" + table +
             R"(","fields":[)";
      for (size_t i = 0; i < columns.size(); ++i) {
        // Reuses the lower-casing and cuts off the nine characters of the prefix: EMP_NO becomes
        // employee_emp_no and then emp_no.
        std::string field = backendTable(columns[i]).substr(9);
        out += std::string(i > 0 ? "," : "") + R"({"postgres_field":")" + field +
               R"(","firebird_field":")" + columns[i] + R"("})";
      }
      out += "]}";
    }
    return out + "]";
  }

  // Writes the configuration and a valid token for one company, both pointing to the fake backend.
  // It must run before the program does, and the sync and the later check share what it writes.
  void configure() {
    std::ofstream(home() / ".brisvane.yaml")
        << "api_url: " << fake_.Url() << "\nfirebird:\n  firebird_host: " << server().Host
        << "\n  firebird_port: " << server().Port << "\n  firebird_user: " << server().User
        << "\ncompanies:\n  - name: Employee\n    tenant_id: employee\n    database: \""
        << database().path() << "\"\n";
    auto t = fake_.IssueTokens("Employee");
    fs::create_directories(home() / ".brisvane" / "tokens");
    std::ofstream(home() / ".brisvane" / "tokens" / "Employee.json")
        << "{\n  \"access_token\": \"" << t.access_token << "\",\n  \"refresh_token\": \""
        << t.refresh_token << "\",\n  \"expires_at\": " << (::time(nullptr) + 3000)
        << ",\n  \"api_url\": \"" << fake_.Url() << "\",\n  \"tenant_name\": \"Employee\"\n}";
  }

  int64_t count(const std::string& table) {
    // Stays at -1 if the query fails, so the count cannot be taken for an empty table.
    int64_t n = -1;
    auto st = fb_->QueryRow("SELECT COUNT(*) FROM " + table).Scan(n);
    EXPECT_TRUE(st) << table << ": " << st.error().message();
    return n;
  }

  // The pushed row of `table` whose `key` is `value`.
  Row pushed(const std::string& table, const std::string& key, const std::string& value) {
    for (const Row& r : fake_.PushedRows(backendTable(table))) {
      // Keys are compared as text, so a number matches its digits whatever kind the backend
      // decoded it to.
      if (text(r, key) == value) return r;
    }
    // Records the failure without ending the test; the empty row returned makes the caller's
    // text() give <absent>.
    ADD_FAILURE() << "no row of " << table << " with " << key << " = " << value;
    return {};
  }

  std::unique_ptr<firebird::Connection> fb_;
  fs::path root_;
  FakeBackend fake_;
};

TEST_F(EmployeeSample, EveryTableIsPushedWholeOrFailsByName) {
  const auto tables = relations();
  std::set<std::string> names;
  for (const auto& [table, columns] : tables) names.insert(table);
  // Fixes the sample's contents first: the 9 of 11 tables expected below follow from these eleven
  // names less the two with array columns.
  ASSERT_EQ(names, (std::set<std::string>{"COUNTRY", "CUSTOMER", "DEPARTMENT", "EMPLOYEE",
                                          "EMPLOYEE_PROJECT", "JOB", "PHONE_LIST", "PROJECT",
                                          "PROJ_DEPT_BUDGET", "SALARY_HISTORY", "SALES"}));
  configure();
  fake_.SetSyncConfig(syncConfig(tables));

  ProcessResult r = run(BRISVANE_CLI, {"--sync-once"});
  // Two tables fail, so the run ends with status 2 although the other nine are pushed.
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.err;
  const auto lines = StripLogPrefix(r.err);
  int64_t total = 0;
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    const int64_t rows = count(table);
    auto array = kArrayColumns.find(table);
    if (array == kArrayColumns.end()) {
      // Without rows the comparison of counts would pass with nothing sent.
      ASSERT_GT(rows, 0);
      EXPECT_EQ(static_cast<int64_t>(fake_.PushedRows(backendTable(table)).size()), rows);
      // Adds up the tables that can be sent, for the total in the summary line.
      total += rows;
      continue;
    }
    // A table with an array column sends nothing: no rows go out with that column left off.
    EXPECT_EQ(fake_.PushedRows(backendTable(table)).size(), 0u);
    const std::string error = "column " + array->second + " of " + table +
                              " is an array, which cannot be sent; leave it out of the mapping";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error syncing table " + backendTable(table) + ": " + error),
              lines.end())
        << r.err;
  }
  // The summary names one error though two tables failed: that of JOB, which comes before
  // PROJ_DEPT_BUDGET in the mapping.
  EXPECT_NE(r.Out.find("  ✗ Employee: inbound ✗ 9 of 11 tables, " + std::to_string(total) +
                       " rows pushed, 0 rejected and kept: column LANGUAGE_REQ of JOB is an "
                       "array, which cannot be sent; leave it out of the mapping; outbound ✓ 0 "
                       "applied, 0 to retry; heartbeat ✓\n"),
            std::string::npos)
      << r.Out;

  // A computed column, a text blob, a view's join and a numeric, as the script wrote them.
  EXPECT_EQ(text(pushed("EMPLOYEE", "emp_no", "2"), "full_name"), "Nelson, Robert");
  EXPECT_EQ(text(pushed("EMPLOYEE", "emp_no", "2"), "salary"), "105900");
  EXPECT_EQ(text(pushed("PROJECT", "proj_id", "VBASE"), "proj_desc"),
            "Design a video data base management system for\n"
            "controlling on-demand video distribution.");
  EXPECT_EQ(text(pushed("PHONE_LIST", "emp_no", "2"), "location"), "Monterey");
  EXPECT_EQ(text(pushed("SALES", "po_number", "V91E0210"), "aged"), "1");

  // The sync log: a failed record naming the column for each array table.
  std::map<std::string, std::string> failed;
  std::istringstream log(readFile(home() / ".brisvane" / "sync.log"));
  for (std::string line; std::getline(log, line);) {
    // Each line of the log has to be a JSON object by itself.
    auto v = json::Decode(line);
    ASSERT_TRUE(v && v->kind() == Value::Kind::row) << line;
    if (text(v->AsRow(), "status") == "failed") {
      // The errors are a list, and ToText puts a list in square brackets, hence the brackets in
      // the expected text.
      failed[text(v->AsRow(), "table")] = text(v->AsRow(), "errors");
    }
  }
  // Comparing the whole map also shows that no other table has a failed record.
  EXPECT_EQ(failed, (std::map<std::string, std::string>{
                        {"employee_job",
                         "[column LANGUAGE_REQ of JOB is an array, which cannot be sent; leave "
                         "it out of the mapping]"},
                        {"employee_proj_dept_budget",
                         "[column QUART_HEAD_CNT of PROJ_DEPT_BUDGET is an array, which cannot "
                         "be sent; leave it out of the mapping]"}}));

  // check marks the two columns and passes every other table.
  ProcessResult c = run(BRISVANE_CLI, {"check"});
  EXPECT_EQ(c.ExitCode, 2) << c.Out << c.err;
  // The exact count rules out a problem elsewhere, for instance in the outbound mapping or the
  // connection.
  EXPECT_NE(c.Out.find("\n2 problems found.\n"), std::string::npos) << c.Out;
  for (const auto& [table, column] : kArrayColumns) {
    EXPECT_NE(c.Out.find("  ✗ inbound " + backendTable(table) + " <- " + table + ": column " +
                         column + " of " + table +
                         " is an array, which cannot be sent\n      fix: leave it out of the "
                         "mapping\n"),
              std::string::npos)
        << c.Out;
  }
  for (const auto& [table, columns] : tables) {
    if (kArrayColumns.contains(table)) continue;
    // The count comes from the system tables, so computed columns and those of the view are
    // included.
    EXPECT_NE(
        c.Out.find("  ✓ inbound " + backendTable(table) + " <- " + table + ": table and its " +
                   std::to_string(columns.size()) + " columns present\n"),
        std::string::npos)
        << table << "\n"
        << c.Out;
  }
}

}  // namespace
}  // namespace brisvane

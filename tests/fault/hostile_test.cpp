// Hostile answers from the backend, through the built binary: nesting far deeper than any
// parser's stack, and answers or images over the size limits. Each one fails only its own
// answer or item, with a message naming the limit; the process lives on, the company still
// sends its heartbeat and the next company is synced as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_backend.hpp"
#include "firebird/connection.hpp"
#include "process.hpp"
#include "support/erp_schema.hpp"
#include "support/fbtest.hpp"

namespace brisvane::fault {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeBackend;
using testsupport::Reply;

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

Reply answer(std::string body) {
  Reply r;
  r.Body = std::move(body);
  return r;
}

class Hostile : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto conn = testsupport::OpenErpDatabase(dsn(), database().path(), true);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st =
        (*conn)->Exec("INSERT INTO Y0001 (CODIGO, NOMBRE, SINIVA) VALUES ('C1', 'Uno', 'N')", {});
    ASSERT_TRUE(st) << st.error().message();
    (void)(*conn)->Close();
    root_ = fs::path(::testing::TempDir()) / ("hostile-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / ".brisvane" / "tokens");
    fs::create_directories(root_ / "work" / "mappings");
    fs::copy(BRISVANE_EXAMPLE_MAPPINGS, root_ / "work" / "mappings" / "outbound",
             fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Two companies on the test database; answers are limited to 1 MiB and images to 1 MiB.
  void configure(FakeBackend& fake) {
    std::ofstream f(root_ / "home" / ".brisvane.yaml");
    f << "api_url: " << fake.Url() << "\nmax_answer_size_mib: 1\nmax_image_size_mib: 1\n"
      << "firebird:\n  firebird_host: " << server().Host << "\n  firebird_port: " << server().Port
      << "\n  firebird_user: " << server().User << "\ncompanies:\n";
    for (const char* name : {"A", "B"}) {
      f << "  - name: " << name << "\n    tenant_id: " << name << "\n    database: \""
        << database().path() << "\"\n";
      auto t = fake.IssueTokens(name);
      std::ofstream(root_ / "home" / ".brisvane" / "tokens" / (std::string(name) + ".json"))
          << "{\"access_token\":\"" << t.access_token << "\",\"refresh_token\":\""
          << t.refresh_token << "\",\"expires_at\":" << (::time(nullptr) + 3000)
          << ",\"api_url\":\"" << fake.Url() << "\",\"tenant_name\":\"" << name << "\"}";
    }
    fake.SetSyncConfig(R"([{"postgres_table":"clients","firebird_table":"Y0001",
      "fields":[{"postgres_field":"firebird_id","firebird_field":"CODIGO","is_primary_key":true}]}])");
  }

  testsupport::ProcessResult syncOnce() {
    testsupport::ProcessOptions o;
    o.Args = {"--sync-once"};
    o.Env = testsupport::BaseEnv((root_ / "home").string());
    o.Env["FB_PASSWORD"] = server().Password;
    o.Env["LSAN_OPTIONS"] = "print_suppressions=0";
    o.Cwd = (root_ / "work").string();
    o.Timeout = std::chrono::seconds(60);
    return testsupport::RunProcess(BRISVANE_CLI, o);
  }

  fs::path root_;
};

TEST_F(Hostile, EachBadAnswerFailsAloneAndTheNextCompanyIsSynced) {
  const std::string tooDeep = "nested deeper than the limit of 512 levels";
  const std::string tooBig = "exceeds the size limit of 1 MiB";
  struct Case {
    const char* What;
    const char* Method;
    const char* path;
    std::function<Reply(const std::string& url)> reply;
    std::string Prefix, part;  // a line of A's starts with prefix and holds part
  };
  const std::vector<Case> cases = {
      {"sync configuration nested under an unknown key", "GET", "/api/v1/sync/config",
       [](const std::string&) {
         return answer(R"({"data":[],"extra":)" + nested(100000, R"({"a":)", "1", "}") + "}");
       },
       "✗ Sync failed for A: ", tooDeep},
      {"task statuses nested", "GET", "/api/v1/sync/task-statuses",
       [](const std::string&) {
         return answer(R"({"data":)" + nested(100000, "[", "", "]") + "}");
       },
       "Warning: failed to load allowed task statuses: ", tooDeep},
      {"row error of a push answer nested", "POST", "/api/v1/sync/push",
       [](const std::string&) {
         return answer(
             R"({"status":"partial","upserted":0,"failed":1,"row_errors":[{"row_index":0,"error":)" +
             nested(50000, "[", "", "]") + "}]}");
       },
       "Error syncing table clients: ", tooDeep},
      {"outbound payload nested", "GET", "/api/v1/sync/outbound",
       [](const std::string&) {
         return answer(
             R"({"data":[{"id":"q1","table_name":"order_lines","record_id":"r1","action":"upsert","payload":)" +
             nested(100000, R"({"x":)", "1", "}") + "}]}");
       },
       "✗ Outbound sync failed for A: ", tooDeep},
      {"sync configuration of endless size", "GET", "/api/v1/sync/config",
       [](const std::string&) {
         Reply r = answer(std::string(1 << 16, ' '));
         r.Streamed = int64_t{500} << 20;
         return r;
       },
       "✗ Sync failed for A: ", tooBig},
      {"photo larger than the image limit", "GET", "/api/v1/sync/outbound",
       [](const std::string& url) {
         return answer(R"({"data":[{"id":"p1","table_name":"time_entry_photos","record_id":"r9",)"
                       R"("action":"insert","payload":{"time_entry_firebird_id":"5","data_url":")" +
                       url + R"(/img.jpg"}}]})");
       },
       "Outbound sync failed for item p1 (time_entry_photos): ", tooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    FakeBackend fake;
    configure(fake);
    Reply image = answer(std::string(1 << 16, 'j'));
    image.ContentType = "image/jpeg";
    image.Streamed = int64_t{300} << 20;
    fake.On("GET", "/img.jpg", image);
    fake.once(c.Method, c.path, c.reply(fake.Url()));

    auto r = syncOnce();
    // A failed answer makes the run's status 2; an item answered "retry" does not. Either way
    // the process ends by itself, never by a signal.
    ASSERT_TRUE(r.ExitCode == 0 || r.ExitCode == 2) << r.ExitCode << "\n" << r.err;
    const auto lines = testsupport::StripLogPrefix(r.err);
    auto has = [&](std::string_view prefix, std::string_view part) {
      for (const auto& l : lines) {
        if (l.starts_with(prefix) && l.find(part) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(has(c.Prefix, c.part)) << r.err;
    EXPECT_TRUE(has("=== Finished A ===", "")) << r.err;
    EXPECT_TRUE(has("=== Finished B ===", "")) << r.err;
    EXPECT_EQ(fake.Heartbeats().size(), 2u) << r.err;
    // B pushed its client like any other run.
    EXPECT_GE(fake.PushedRows("clients").size(), 1u) << r.err;
  }
}

}  // namespace
}  // namespace brisvane::fault

/*
 * Gives each Firebird test suite a database of its own, made and dropped over the Firebird client
 * interface. Suite setup reads the server from the environment and creates the database, or stores
 * the reason why it could not. That reason surfaces later, when each test's setup finds no
 * database and skips or fails. Dropping opens its own attachment, so a database object keeps just
 * the server's details and the path, no open connection.
 */
#include "support/fbtest.hpp"

#include <arpa/inet.h>
#include <firebird/Interface.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace brisvane::testsupport {
namespace {

using namespace Firebird;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Doubles each single quote so the text stays one SQL literal: it's becomes 'it''s'.
std::string quoteSql(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// One status vector per operation: St wraps Raw, so it must be declared after it, and error()
// formats what the last call left there. Raw is disposed with the object, so build the Error
// before that.
struct Client {
  IMaster* Master = fb_get_master_interface();
  IStatus* Raw = Master->getStatus();
  CheckStatusWrapper St{Raw};
  ~Client() { Raw->dispose(); }
  bool failed() const { return (St.getState() & IStatus::STATE_ERRORS) != 0; }
  Error error() {
    char buf[1024];
    Master->getUtilInterface()->formatStatus(buf, sizeof buf, Raw);
    return Error(buf);
  }
};

}  // namespace

std::optional<FbServer> FbServer::FromEnv() {
  auto host = env("BRISVANE_TEST_FB_HOST");
  auto port = env("BRISVANE_TEST_FB_PORT");
  auto user = env("BRISVANE_TEST_FB_USER");
  auto password = env("BRISVANE_TEST_FB_PASSWORD");
  auto datadir = env("BRISVANE_TEST_FB_DATADIR");
  if (!host || !port || !user || !password || !datadir) return std::nullopt;
  return FbServer{*host, std::atoi(port->c_str()), *user, *password, *datadir};
}

// The path follows a slash of its own, so an absolute /data/x.fdb gives host:port//data/x.fdb.
// Create and Drop use the client library's host/port:path form instead.
std::string FbServer::Dsn(std::string_view database) const {
  return fmt::format("{}:{}@{}:{}/{}?charset=NONE", User, Password, Host, Port, database);
}

FbDatabase::FbDatabase(FbServer server, std::string path)
    : server_(std::move(server)), path_(std::move(path)), dsn_(server_.Dsn(path_)) {}

Result<std::unique_ptr<FbDatabase>> FbDatabase::Create(const FbServer& server,
                                                       std::string_view name,
                                                       std::string_view charset) {
  static std::atomic<int> counter{0};
  std::string file;
  // "Sync-Test" becomes "sync_test". The process id and the counter below then keep parallel runs
  // and repeated names apart, as in sync_test_4242_0.fdb.
  for (char c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_';
  std::string path =
      fmt::format("{}/{}_{}_{}.fdb", server.Datadir, file, getpid(), counter.fetch_add(1));
  std::string sql =
      fmt::format("CREATE DATABASE {} USER {} PASSWORD {} PAGE_SIZE 8192 DEFAULT CHARACTER SET {}",
                  quoteSql(fmt::format("{}/{}:{}", server.Host, server.Port, path)),
                  quoteSql(server.User), quoteSql(server.Password), charset);
  Client c;
  IAttachment* att = c.Master->getUtilInterface()->executeCreateDatabase(
      &c.St, static_cast<unsigned>(sql.size()), sql.c_str(), 3, nullptr);
  if (c.failed()) return c.error().wrap(fmt::format("creating test database {}", path));
  att->detach(&c.St);
  // A successful detach has already released the attachment; after a failed one the reference is
  // still ours.
  if (c.failed()) att->release();
  return std::unique_ptr<FbDatabase>(new FbDatabase(server, path));
}

Status FbDatabase::Drop() {
  if (dropped_) return ok();
  Client c;
  IXpbBuilder* dpb =
      c.Master->getUtilInterface()->getXpbBuilder(&c.St, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&c.St, isc_dpb_user_name, server_.User.c_str());
  dpb->insertString(&c.St, isc_dpb_password, server_.Password.c_str());
  std::string target = fmt::format("{}/{}:{}", server_.Host, server_.Port, path_);
  IProvider* prov = c.Master->getDispatcher();
  IAttachment* att = prov->attachDatabase(&c.St, target.c_str(), dpb->getBufferLength(&c.St),
                                          dpb->getBuffer(&c.St));
  // Both are released before the check, so neither leaks when attaching fails.
  dpb->dispose();
  prov->release();
  if (c.failed()) return c.error().wrap(fmt::format("dropping test database {}", path_));
  // Success consumes the attachment, failure leaves it to be released. dropped_ is set after
  // success alone, so the destructor tries again after a failed Drop and does nothing after a good
  // one.
  att->dropDatabase(&c.St);
  if (c.failed()) {
    Error e = c.error().wrap(fmt::format("dropping test database {}", path_));
    att->release();
    return e;
  }
  dropped_ = true;
  return ok();
}

FbDatabase::~FbDatabase() {
  if (auto st = Drop(); !st) ADD_FAILURE() << st.error().message();
}

std::optional<FbServer> FirebirdTest::server_;
std::unique_ptr<FbDatabase> FirebirdTest::db_;
std::string FirebirdTest::skipReason_;

void FirebirdTest::SetUpTestSuite() {
  // These statics are shared by every suite using the fixture, so a leftover database goes first.
  db_.reset();
  server_ = FbServer::FromEnv();
  if (!server_) {
    skipReason_ =
        "no Firebird test server: run scripts/firebird start and eval \"$(scripts/firebird env)\" "
        "to set BRISVANE_TEST_FB_*";
    return;
  }
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  auto db = FbDatabase::Create(*server_, suite ? suite->name() : "suite");
  if (!db) {
    skipReason_ = db.error().message();
    return;
  }
  db_ = std::move(*db);
  skipReason_.clear();
}

void FirebirdTest::TearDownTestSuite() {
  db_.reset();
}

void FirebirdTest::SetUp() {
  // FAIL and GTEST_SKIP both return from here, and googletest then leaves out the test body.
  if (db_) return;
  if (env("BRISVANE_REQUIRE_FIREBIRD") == "1") {
    FAIL() << skipReason_;
  }
  GTEST_SKIP() << skipReason_;
}

// Binding to port 0 lets the system choose, and getsockname tells which port it was. The socket is
// never put into listening state. Returns 0 when either call fails.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace brisvane::testsupport

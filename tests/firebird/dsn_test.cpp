/*
 * Runs ParseDsn on strings of the form user:password@host:port/database, with an optional
 * ?charset= at the end, and checks the parts it returns. ClientPath must then join host, port and
 * database into host/port:database. A refused string must give an error that does not repeat the
 * password, and NewConnection must report that failure under its own prefix.
 */
#include <gtest/gtest.h>

#include "firebird/connection.hpp"

namespace brisvane::firebird {
namespace {

TEST(ParseDsn, SplitsAtTheLastFittingHostPart) {
  struct Case {
    std::string Dsn, User, Password, Host;
    int Port;
    std::string database, Charset, ClientPath;
  } cases[] = {
      {"SYSDBA:masterkey@localhost:3050/C:\\data\\EMPRESA.FDB?charset=NONE", "SYSDBA", "masterkey",
       "localhost", 3050, "C:\\data\\EMPRESA.FDB", "NONE", "localhost/3050:C:\\data\\EMPRESA.FDB"},
      {"SYSDBA:p:a@s/s@w0rd@db1:3051//var/lib/x.fdb?charset=NONE", "SYSDBA", "p:a@s/s@w0rd", "db1",
       3051, "/var/lib/x.fdb", "NONE", "db1/3051:/var/lib/x.fdb"},
      {"u:x@y:12/z@10.0.0.5:3050/alias?charset=NONE", "u", "x@y:12/z", "10.0.0.5", 3050, "alias",
       "NONE", "10.0.0.5/3050:alias"},
      {"u:pw?x@h:3050/db", "u", "pw?x", "h", 3050, "db", "", "h/3050:db"},
      {"u:pw@h:3050/data/a@b/x?.fdb?charset=NONE", "u", "pw", "h", 3050, "data/a@b/x?.fdb", "NONE",
       "h/3050:data/a@b/x?.fdb"},
      {"u:@[::1]:3050/db", "u", "", "::1", 3050, "db", "", "[::1]/3050:db"},
      {"u:pw@h:3050/db?charset=WIN1252", "u", "pw", "h", 3050, "db", "WIN1252", "h/3050:db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Dsn);
    auto p = ParseDsn(c.Dsn);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->User, c.User);
    EXPECT_EQ(p->Password, c.Password);
    EXPECT_EQ(p->Host, c.Host);
    EXPECT_EQ(p->Port, c.Port);
    EXPECT_EQ(p->database, c.database);
    EXPECT_EQ(p->Charset, c.Charset);
    // An IPv6 host is held without its brackets, as "::1", and gets them back here:
    // "[::1]/3050:db".
    EXPECT_EQ(ClientPath(*p), c.ClientPath);
  }
}

TEST(ParseDsn, RejectsStringsWithoutAHostPartAndNeverEchoesThem) {
  const char* bad[] = {
      "",
      "justtext",
      "u:s3cret@host/db",        // no port
      "u:s3cret@host:0/db",      // port out of range
      "u:s3cret@host:70000/db",  // port out of range
      "u:s3cret@host:3050/",     // no database
      ":s3cret@host:3050/db",    // no user
      "u:s3cret@:3050/db",       // no host
      "u:s3cret@h:3050/db?charset=NONE&role=X",
  };
  for (const char* dsn : bad) {
    auto p = ParseDsn(dsn);
    ASSERT_FALSE(p.has_value()) << dsn;
    EXPECT_EQ(p.error().message().find("s3cret"), std::string::npos) << p.error().message();
  }
}

TEST(NewConnection, BadConnectionStringFailsBeforeConnecting) {
  auto c = NewConnection("nonsense-without-separators");
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(
      c.error().message().starts_with("failed to connect to Firebird: invalid connection string"))
      << c.error().message();
}

}  // namespace
}  // namespace brisvane::firebird

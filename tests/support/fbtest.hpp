#pragma once
// A fresh database on the Firebird test server for each test suite. The server comes from the
// BRISVANE_TEST_FB_* variables (scripts/firebird env). Without them the suite's tests are
// skipped, or fail when BRISVANE_REQUIRE_FIREBIRD=1.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::testsupport {

struct FbServer {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string Datadir;  // a folder the server may create database files in

  // nullopt when a variable is missing.
  static std::optional<FbServer> FromEnv();
  // "user:password@host:port/database?charset=NONE" for a database of this server.
  std::string Dsn(std::string_view database) const;
};

// Created on the server (page size 8192, default character set NONE unless given) and dropped when
// destroyed; connections to it must be closed by then.
class FbDatabase {
 public:
  static Result<std::unique_ptr<FbDatabase>> Create(const FbServer& server, std::string_view name,
                                                    std::string_view charset = "NONE");
  ~FbDatabase();
  FbDatabase(const FbDatabase&) = delete;
  FbDatabase& operator=(const FbDatabase&) = delete;

  const std::string& path() const { return path_; }  // as the server sees it
  const std::string& Dsn() const { return dsn_; }
  Status Drop();

 private:
  FbDatabase(FbServer server, std::string path);
  FbServer server_;
  std::string path_;
  std::string dsn_;
  bool dropped_ = false;
};

// Fixture base: one database per suite, named after the suite.
class FirebirdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static const FbServer& server() { return *server_; }
  static const std::string& dsn() { return db_->Dsn(); }
  static const FbDatabase& database() { return *db_; }

 private:
  static std::optional<FbServer> server_;
  static std::unique_ptr<FbDatabase> db_;
  static std::string skipReason_;
};

// A loopback port with nothing listening on it (just released by the OS).
int FreeLoopbackPort();

}  // namespace brisvane::testsupport

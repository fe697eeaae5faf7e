#pragma once
// A test database with the ERP schema, one per suite, emptied before each test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "erp_schema.hpp"
#include "firebird/connection.hpp"
#include "support/fbtest.hpp"

namespace brisvane::outbound::testing {

class ErpDatabase : public testsupport::FirebirdTest {
 protected:
  void SetUp() override {
    FirebirdTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    if (!conn_) {
      auto c = firebird::NewConnection(dsn());
      ASSERT_TRUE(c.has_value()) << c.error().message();
      conn_ = std::move(*c);
      auto st = testsupport::ApplyErpSchema(*conn_);
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
    auto st = testsupport::ClearErpTables(*conn_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  static void TearDownTestSuite() {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    FirebirdTest::TearDownTestSuite();
  }

  static firebird::Connection& db() { return *conn_; }

  static void exec(std::string_view sql, std::vector<Value> args = {}) {
    auto st = conn_->Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }
  // The first row of a query, one Value per column (empty when there is no row).
  static std::vector<Value> row(std::string_view sql, std::vector<Value> args = {}) {
    auto r = conn_->QueryRow(sql, args);
    if (r.Err()) return {};
    return r.Values();
  }
  static Value one(std::string_view sql, std::vector<Value> args = {}) {
    auto r = row(sql, std::move(args));
    return r.empty() ? Value() : r[0];
  }
  static int64_t count(std::string_view table) {
    int64_t n = -1;
    (void)conn_->QueryRow(fmt::format("SELECT COUNT(*) FROM {}", table)).Scan(n);
    return n;
  }

 private:
  static inline std::unique_ptr<firebird::Connection> conn_;
};

// A value as the tests compare it: bytes as they are stored, the rest in text form, TIME
// columns as HH:MM:SS.
inline std::string Shown(const Value& v) {
  if (v.IsBytes()) return v.AsBytes().data;
  if (v.kind() == Value::Kind::timestamp && v.AsTimestamp().fields().Year == 0) {
    auto f = v.AsTimestamp().fields();
    return fmt::format("{:02d}:{:02d}:{:02d}", f.Hour, f.Minute, f.Second);
  }
  if (v.IsNull()) return "NULL";
  return ToText(v);
}

}  // namespace brisvane::outbound::testing

#include "firebird/client.hpp"

#include <gtest/gtest.h>

#include "firebird/connection.hpp"

namespace brisvane::firebird {
namespace {

// On Windows the search names every place it looked (client_search_windows_test.cpp).
#if defined(_WIN32)
constexpr const char* kMissing = " was not found: looked ";
#else
constexpr const char* kMissing = " could not be loaded: ";
#endif

TEST(ClientLibraryTest, AMissingLibraryIsAnErrorThatNamesIt) {
  auto ep = detail::LoadClient("libbrisvane-no-fbclient.so.9");
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().message().starts_with(
      std::string("the Firebird client library libbrisvane-no-fbclient.so.9") + kMissing))
      << ep.error().message();
}

// Where the client library is not installed (the Windows tests under Wine), opening a
// connection fails with the reason instead of the program failing to start.
TEST(ClientLibraryTest, ConnectingWithoutTheLibraryReportsIt) {
  if (detail::LoadApi()) GTEST_SKIP() << "the Firebird client library is installed here";
  auto conn = NewConnection("SYSDBA:secret@localhost:3050/C:\\data\\ERP.FDB?charset=NONE");
  ASSERT_FALSE(conn);
  std::string want = std::string("failed to connect to Firebird: the Firebird client library ") +
                     detail::kClientLibrary + kMissing;
  EXPECT_TRUE(conn.error().message().starts_with(want)) << conn.error().message();
  EXPECT_EQ(conn.error().message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::firebird

// Finding fbclient.dll on Windows: stand-in DLLs in each shape a workshop's machine may hold,
// in folders registered the way a Firebird installation registers itself (under a key of the
// test's own) and in default install folders, and the message and fix of each failure.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "firebird/client.hpp"

namespace brisvane::firebird {
namespace {

namespace fs = std::filesystem;

class ClientSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    root_ =
        fs::path(::testing::TempDir()) /
        ("fbsearch-" + pid + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    key_ = "SOFTWARE\\brisvane-test-" + pid + "\\Instances";
  }
  void TearDown() override {
    ::RegDeleteTreeA(
        HKEY_LOCAL_MACHINE,
        ("SOFTWARE\\brisvane-test-" + std::to_string(::GetCurrentProcessId())).c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The agent's own search, with the registry key and install folders of this test.
  platform::LibrarySearch search() const {
    platform::LibrarySearch s = detail::ClientSearch("fbclient.dll");
    EXPECT_EQ(s.registry_key, "SOFTWARE\\Firebird Project\\Firebird Server\\Instances");
    s.registry_key = key_;
    s.install_folders = {(root_ / "Firebird_*").string()};
    return s;
  }

  void registerFolder(const std::string& value, const fs::path& folder) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    // As the installer writes it: the folder with a trailing backslash.
    const std::string data = folder.string() + "\\";
    ::RegSetValueExA(h, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     static_cast<DWORD>(data.size() + 1));
    ::RegCloseKey(h);
  }

  fs::path folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }

  fs::path root_;
  std::string key_;
  std::string inst_ = "inst";  // the registered installation's folder
};

void copyAs(const char* from, const fs::path& folder) {
  fs::copy_file(from, folder / "fbclient.dll", fs::copy_options::overwrite_existing);
}

// A usable stand-in with its header's machine changed to 32-bit x86.
void write32Bit(const fs::path& folder) {
  copyAs(STANDIN_CLIENT, folder);
  std::fstream f(folder / "fbclient.dll", std::ios::in | std::ios::out | std::ios::binary);
  uint32_t pe = 0;
  f.seekg(0x3c);
  f.read(reinterpret_cast<char*>(&pe), 4);
  const uint16_t i386 = 0x014c;
  f.seekp(pe + 4);
  f.write(reinterpret_cast<const char*>(&i386), 2);
}

TEST_F(ClientSearchTest, EachFailureIsNamedWithItsFix) {
  struct Case {
    const char* name;
    std::function<void()> Arrange;
    std::string Message;  // with <inst> for the registered folder
  } cases[] = {
      {"not found anywhere", [] {},
       "the Firebird client library fbclient.dll was not found: looked beside the program ("},
      {"missing dependency",
       [&] {
         copyAs(STANDIN_NEEDS_DEPENDENCY, folder(inst_));
         registerFolder("DefaultInstance", root_ / inst_);
       },
       "the Firebird client library <inst>\\fbclient.dll was found but cannot be loaded: "
       "standin_dependency.dll, a DLL it needs, is missing; fix: copy standin_dependency.dll "
       "from the Firebird folder that fbclient.dll came from into <inst>"},
      {"not a PE file",
       [&] {
         std::ofstream(folder(inst_) / "fbclient.dll") << "not a DLL\n";
         registerFolder("DefaultInstance", root_ / inst_);
       },
       "the Firebird client library <inst>\\fbclient.dll is not a Windows DLL; fix: replace it "
       "with the fbclient.dll from the Firebird server's folder (64-bit, of the server's major "
       "version or newer)"},
      {"32-bit",
       [&] {
         write32Bit(folder(inst_));
         registerFolder("DefaultInstance", root_ / inst_);
       },
       "the Firebird client library <inst>\\fbclient.dll is a 32-bit DLL, not a 64-bit one; fix: "
       "replace it with the fbclient.dll of a 64-bit Firebird (under Program Files, not Program "
       "Files (x86))"},
      {"wrong entry point",
       [&] {
         copyAs(STANDIN_OLD_CLIENT, folder(inst_));
         registerFolder("DefaultInstance", root_ / inst_);
       },
       "the Firebird client library <inst>\\fbclient.dll is older than Firebird 3: it has no "
       "fb_get_master_interface; fix: replace it with the fbclient.dll of Firebird 3 or newer "
       "from the Firebird server's folder (64-bit, of the server's major version or newer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case: a copy the loader refused may stay open until the process ends.
    inst_ = c.name;
    ::RegDeleteTreeA(
        HKEY_LOCAL_MACHINE,
        ("SOFTWARE\\brisvane-test-" + std::to_string(::GetCurrentProcessId())).c_str());
    c.Arrange();
    auto ep = detail::LoadClient(search());
    ASSERT_FALSE(ep);
    std::string want = c.Message;
    const std::string inst = (root_ / inst_).string();
    for (size_t at = want.find("<inst>"); at != std::string::npos; at = want.find("<inst>")) {
      want.replace(at, 6, inst);
    }
    EXPECT_TRUE(ep.error().message().starts_with(want)) << ep.error().message();
    EXPECT_EQ(ep.error().message().find("%1"), std::string::npos) << ep.error().message();
    // The report shows each shape's text as printed.
    std::printf("%s: %s\n", c.name, ep.error().message().c_str());
  }
}

// Where nothing is found, the message says where the search looked, and the fix where to put
// the library.
TEST_F(ClientSearchTest, NotFoundSaysWhereItLooked) {
  auto ep = detail::LoadClient(search());
  ASSERT_FALSE(ep);
  const std::string& m = ep.error().message();
  for (const std::string& part :
       {std::string("beside the program ("), std::string("in the system folder ("),
        std::string("on the PATH ("),
        "in the folders registered in HKLM\\" + key_ + " (none registered)",
        "in " + (root_ / "Firebird_*").string() + " (no such folder)",
        std::string("; fix: copy fbclient.dll and the DLLs beside it from the Firebird server's "
                    "folder (64-bit, of the server's major version or newer) into ")}) {
    EXPECT_NE(m.find(part), std::string::npos) << part << "\n" << m;
  }
}

// A usable copy is found through the registry or a default install folder (the newest first),
// also when an unusable one was found before it; which one is said.
TEST_F(ClientSearchTest, FoundThroughTheRegistryOrADefaultFolder) {
  {
    SCOPED_TRACE("registered");
    copyAs(STANDIN_CLIENT, folder(inst_));
    registerFolder("DefaultInstance", root_ / inst_);
    auto ep = detail::LoadClient(search());
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_NE(ep->GetMasterInterface, nullptr);
    EXPECT_EQ(ep->Library.Path, (root_ / inst_ / "fbclient.dll").string());
    EXPECT_EQ(ep->Library.FoundBy, "registered as DefaultInstance in HKLM\\" + key_);
    EXPECT_TRUE(ep->Library.Refused.empty());
  }
  {
    SCOPED_TRACE("default folders, the newest first, after a refused registered copy");
    // A loaded DLL cannot be overwritten: the older one goes into a folder of its own.
    copyAs(STANDIN_OLD_CLIENT, folder("older"));
    registerFolder("DefaultInstance", root_ / "older");
    copyAs(STANDIN_CLIENT, folder("Firebird_3_0"));
    copyAs(STANDIN_CLIENT, folder("Firebird_5_0"));
    auto ep = detail::LoadClient(search());
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->Library.Path, (root_ / "Firebird_5_0" / "fbclient.dll").string());
    EXPECT_EQ(ep->Library.FoundBy, "in a default install folder");
    ASSERT_EQ(ep->Library.Refused.size(), 1u);
    EXPECT_EQ(ep->Library.Refused[0], (root_ / "older" / "fbclient.dll").string() +
                                          " is older than Firebird 3: it has no "
                                          "fb_get_master_interface");
  }
}

}  // namespace
}  // namespace brisvane::firebird

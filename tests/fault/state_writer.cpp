// Writes the agent's state files through its own code, for the crash test.
//   state_writer variants <dir>   every content each file can have, as <file>.<n> in <dir>
//   state_writer loop             rewrites the failed-row file, the token file and the
//                                 journal in ~/.brisvane, switching each between its two
//                                 contents, until killed; prints "writing" once started
//   state_writer once             writes each of the three once
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "auth/token.hpp"
#include "outbound/journal.hpp"
#include "platform/platform.hpp"
#include "state/failed_inbound.hpp"

namespace {

using namespace brisvane;

state::FailedCollection rows(int n) {
  state::FailedCollection c;
  for (int i = 0; i < n; ++i) {
    c["clients"].Rows.push_back(fmt::format(R"({{"firebird_id":"C{:05d}","name":"{}"}})", i,
                                            std::string(40, static_cast<char>('a' + n % 26))));
  }
  return c;
}

auth::TokenStore token(int n) {
  return {std::string(200 + n * 300, 'A'), std::string(100 + n * 50, 'R'), 1700000000 + n,
          "http://127.0.0.1:1", "Acme"};
}

constexpr int64_t kAt = 1700000000;

int variants(const std::string& dir) {
  auto home = state::StateDir::AtHome();
  if (!home) return 1;
  for (int n : {1, 300}) {
    auto c = state::EncodeFailedCollection(rows(n));
    if (!c ||
        !platform::write_file(platform::join_path(dir, fmt::format("failed.{}", n)), *c, 0644))
      return 1;
  }
  // The token file and the journal come out of a scratch home, written by the same code.
  for (int n : {0, 1}) {
    if (!auth::SaveToken(*home, token(n))) return 1;
    auto path = auth::storePath(*home, "Acme");
    auto text = platform::read_file(*path);
    if (!text ||
        !platform::write_file(platform::join_path(dir, fmt::format("token.{}", n)), *text, 0644))
      return 1;
  }
  auto j = outbound::Journal::Open(platform::join_path(dir, "scratch-journal"), kAt);
  if (!j || !j->Record("q1", {"done", "order_lines", "r1", "12", kAt})) return 1;
  if (!platform::write_file(platform::join_path(dir, "journal.1"), j->Encode(), 0644)) return 1;
  if (!j->Acknowledged({"q1"})) return 1;
  if (!platform::write_file(platform::join_path(dir, "journal.0"), j->Encode(), 0644)) return 1;
  return 0;
}

int write(bool forever) {
  auto home = state::StateDir::AtHome();
  if (!home) return 1;
  auto store = state::NewDefaultFailedInbound(*home);
  auto journalPath = outbound::JournalPath(*home, "Acme");
  if (!store || !journalPath) return 1;
  auto journal = outbound::Journal::Open(*journalPath, kAt);
  if (!journal) return 1;
  const state::FailedCollection small = rows(1), big = rows(300);
  std::fputs("writing\n", stdout);
  std::fflush(stdout);
  for (int i = 0; forever || i < 1; ++i) {
    if (!(*store)->Save(i % 2 == 0 ? big : small)) return 1;
    if (!auth::SaveToken(*home, token(i % 2))) return 1;
    if (i % 2 == 0) {
      if (!journal->Record("q1", {"done", "order_lines", "r1", "12", kAt})) return 1;
    } else {
      if (!journal->Acknowledged({"q1"})) return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "variants") return variants(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "loop") return write(true);
  if (argc == 2 && std::string_view(argv[1]) == "once") return write(false);
  std::fputs("usage: state_writer variants <dir> | loop | once\n", stderr);
  return 2;
}

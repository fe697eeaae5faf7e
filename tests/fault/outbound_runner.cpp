// One outbound run, as the agent does it, for the kill loop.
//   outbound_runner <dsn> <backend url> <tenant> <mappings dir>
// Prints "connected" once the database is open, then fetches, applies and acknowledges.
#include <cstdio>

#include "firebird/connection.hpp"
#include "outbound/engine.hpp"

int main(int argc, char** argv) {
  using namespace brisvane;
  if (argc != 5) return 2;
  auto fb = firebird::NewConnection(argv[1]);
  if (!fb) {
    std::fprintf(stderr, "%s\n", fb.error().message().c_str());
    return 1;
  }
  auto engine = outbound::NewEngine(**fb, argv[4]);
  if (!engine) return 1;
  std::fputs("connected\n", stdout);
  std::fflush(stdout);
  auto dir = state::StateDir::AtHome();
  if (!dir) return 1;
  outbound::Client client(argv[2], argv[3], *dir);
  Status st = outbound::RunSync(client, *engine);
  (void)(*fb)->Close();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

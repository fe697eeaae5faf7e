/*
 * Tests the small core helpers: duration text, error chains, base64, string matching and number
 * parsing, the log sink and per-thread storage. Most tests stand alone and compare one call with a
 * table of expected results. The per-thread tests use a type that counts its own constructions and
 * destructions in static counters. Those counters are never set back, so the exact totals expected
 * below need a process in which no Tracked object was made earlier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "core/per_thread.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"

namespace brisvane {
namespace {

TEST(Duration, Notation) {
  struct Case {
    int64_t S;
    // Once a larger unit appears, the smaller ones are written even when zero, so 300 is 5m0s.
    // 3725 splits into 3600 + 2 * 60 + 5, and a minus sign stands once in front.
    const char* Want;
  } cases[] = {{0, "0s"},        {45, "45s"},   {90, "1m30s"},   {300, "5m0s"}, {3600, "1h0m0s"},
               {3725, "1h2m5s"}, {-30, "-30s"}, {-300, "-5m0s"}, {1, "1s"}};
  for (auto c : cases) EXPECT_EQ(FormatDuration(std::chrono::seconds(c.S)), c.Want);
}

TEST(ErrorChain, WrapKeepsKindAndCause) {
  Error base("connection refused", ErrorKind::timeout);
  // Each wrap puts its context in front of the message, and Cause() leads one step back to the
  // error before that wrap. The kind set at the start survives both wraps.
  Error e = Error(base).wrap("failed to ping Firebird").wrap("company A");
  EXPECT_EQ(e.message(), "company A: failed to ping Firebird: connection refused");
  EXPECT_TRUE(e.Is(ErrorKind::timeout));
  EXPECT_FALSE(e.Is(ErrorKind::parse));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->message(), "failed to ping Firebird: connection refused");
  // An empty context adds nothing, not even the separator.
  EXPECT_EQ(Error("x").wrap("").message(), "x");
  EXPECT_EQ(Error("HTTP 401", ErrorKind::http_status, 401).wrap("login").HttpStatus(), 401);
}

Result<int> half(int x) {
  if (x % 2) return Error("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  BV_TRY_ASSIGN(int h, half(x), "first half");
  // The first macro declares h and this one assigns to it. Either returns from quarter on failure
  // with its context in front: 6 halves to 3, which is odd, giving "second half: odd".
  BV_TRY_ASSIGN(h, half(h), "second half");
  return h;
}

TEST(ErrorChain, TryMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "second half: odd");
  EXPECT_EQ(quarter(5).error().message(), "first half: odd");
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 6 cover every padding case. The last string needs an explicit length because it
  // starts with a zero byte.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff", 2)}) {
    auto d = base64::Decode(base64::Encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  // Line breaks inside the text are skipped, but a space is not, as "Zm 9v" below shows.
  EXPECT_EQ(*base64::Decode("Zm9v\r\nYmFy"), "foobar");
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zg==Zg==", "Zm 9v"}) {
    EXPECT_FALSE(base64::Decode(bad)) << bad;
  }
}

TEST(Strings, TrimAndIdentifiers) {
  EXPECT_EQ(TrimSpace(" \t ab c\r\n"), "ab c");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2028\u0085"), "x");
  // A zero byte is not white space, so it also protects the space in front of it. The length is
  // explicit because the literal would otherwise end there.
  EXPECT_EQ(TrimSpace(std::string_view("ab \0", 4)), std::string_view("ab \0", 4));
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
  for (const char* ok : {"Y0001", "a", "RDB$RELATIONS", "x_1"}) EXPECT_TRUE(IsPlainIdentifier(ok));
  // The first character must be an ASCII letter, so "_A" and "1A" fail although underscores and
  // digits are accepted further on.
  for (const char* bad : {"", "1A", "A B", "A;", "A\"", "A(", "_A", "ñ"})
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
}

TEST(Strings, NearestWord) {
  constexpr std::string_view kKeys[] = {"api_url",   "interval",      "firebird",
                                        "companies", "firebird_host", "firebird_port"};
  // A word can match by similar spelling, as "apiurl" does, or by being a whole part of a key, as
  // "host" is in "firebird_host". An exact key wins over longer keys that contain it.
  struct Case {
    std::string_view Word, Want;
  } cases[] = {
      {"company", "companies"},
      {"apiurl", "api_url"},
      {"intervall", "interval"},
      {"host", "firebird_host"},
      {"port", "firebird_port"},
      {"firebird", "firebird"},
      {"colour", ""},
      {"x", ""},
      {"", ""},
      {"ost", ""},  // a part must be whole between underscores
  };
  for (const auto& c : cases) EXPECT_EQ(NearestWord(c.Word, kKeys), c.Want) << c.Word;
}

// The longest numeric prefix counts: "2,5" stops at the comma, and "1e" gives 1 because its
// exponent has no digits. Without any digit the call fails.
TEST(Strings, LeadingNumber) {
  struct Case {
    const char* S;
    bool ok;
    double Want;
  } cases[] = {{"2,5", true, 2},  {" 12.5abc", true, 12.5}, {"-3e2x", true, -300},
               {"1e", true, 1},   {"abc", false, 0},        {"", false, 0},
               {".5", true, 0.5}, {"+7", true, 7},          {"-", false, 0}};
  for (auto c : cases) {
    double d = 0;
    EXPECT_EQ(ParseLeadingNumber(c.S, d), c.ok) << c.S;
    if (c.ok) {
      EXPECT_EQ(d, c.Want) << c.S;
    }
  }
}

TEST(ProcessLog, SinkReceivesText) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view s) { lines.emplace_back(s); });
  Plog("✓ Logged in: {}", "Taller");
  // The sink refers to the local vector, so it is removed before the assertion below can leave the
  // function.
  SetLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "✓ Logged in: Taller");
}

// Counts what PerThread makes and destroys; the canary shows a destructor running on storage
// that was already freed or reused.
struct Tracked {
  static constexpr uint64_t kAlive = 0x5AFE5AFE5AFE5AFEULL;
  // The counters are atomic because several threads construct and destroy objects at once.
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> damaged{0};
  uint64_t Canary = kAlive;
  std::vector<int> Payload = std::vector<int>(64, 7);
  Tracked() { ++made; }
  ~Tracked() {
    if (Canary != kAlive || Payload.size() != 64 || Payload.back() != 7) ++damaged;
    // Clearing the canary makes a second destruction of the same storage count as damage.
    Canary = 0;
    ++destroyed;
  }
  // An implicit copy would be destroyed without ever having been counted as made.
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
};

TEST(PerThread, OneObjectPerThreadDestroyedWhenItEnds) {
  PerThread<Tracked> slots;
  auto make = [] { return new Tracked; };

  Tracked* mine = slots.Get(make);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(slots.Get(make), mine);  // kept between calls

  std::vector<Tracked*> theirs(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < theirs.size(); ++i) {
    threads.emplace_back([&, i] {
      theirs[i] = slots.Get(make);
      // A thread that gets a different object the second time reports it by storing null, which
      // the main thread checks after joining. Each thread writes only its own element, so no lock
      // is needed.
      if (slots.Get(make) != theirs[i]) theirs[i] = nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (Tracked* t : theirs) {
    EXPECT_NE(t, nullptr);
    // These objects are already gone, so only the addresses are compared and none is dereferenced.
    EXPECT_NE(t, mine);
  }
  EXPECT_EQ(Tracked::made.load(), 9);
  EXPECT_EQ(Tracked::destroyed.load(), 8);  // every ended thread's, not this one's

  // Reset destroys the object of the calling thread, the last of the nine still alive.
  slots.Reset();
  EXPECT_EQ(Tracked::destroyed.load(), 9);
  EXPECT_NE(slots.Get(make), nullptr);  // made again after a reset
  // The object from the line above exists, so a maker that returns null has no effect on the
  // result.
  EXPECT_EQ(slots.Get([]() -> Tracked* { return nullptr; }), slots.Get(make));
  EXPECT_EQ(Tracked::damaged.load(), 0);
}

TEST(PerThread, NothingMadeWhenMakeGivesNothing) {
  PerThread<Tracked> slots;
  EXPECT_EQ(slots.Get([]() -> Tracked* { return nullptr; }), nullptr);
}

// The decoder keeps a parser per thread; threads that used it must end cleanly (the Windows
// build once freed freed memory here at every thread's end).
TEST(PerThread, ThreadsThatDecodeJsonEndCleanly) {
  // New threads in each round need parsers of their own, and later rounds run after earlier
  // threads have torn theirs down.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> decoded{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (json::Decode(R"({"a":[1,2,{"b":"c"}]})")) ++decoded;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(decoded.load(), 8);
  }
}

}  // namespace
}  // namespace brisvane

/*
 * Checks how the image address in a photo's payload becomes the bytes to be stored.
 * enrichTimeEntryPhotoPayload checks and tidies the payload and, for a new photo, has
 * resolveImageBytes turn data_url into image_bytes; that function either decodes a data URL or
 * downloads over HTTP, within a time and size limit. The tests go from the decoder up to the
 * payload. A fake backend serves the pictures and records requests, so a test can also show that
 * nothing was downloaded.
 */
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeBackend;
using testsupport::Reply;

// The length is given because the data contains a zero byte: built from the literal alone, the
// string would end after 8 of its 11 bytes.
const std::string kImage("\x89PNG\r\n\x1a\n\0\x01\xff", 11);

// Exact, or a prefix when `want` ends with '*'.
void expectError(const Status& st, const std::string& want, const std::string& what) {
  // A fatal assertion only leaves this helper, not the calling test, so the remaining cases still
  // run. It also keeps error() from being read on a success.
  ASSERT_FALSE(st.has_value()) << what;
  const std::string& msg = st.error().message();
  if (want.ends_with('*')) {
    EXPECT_TRUE(msg.starts_with(want.substr(0, want.size() - 1))) << what << ": " << msg;
  } else {
    EXPECT_EQ(msg, want) << what;
  }
}

TEST(DataURL, Base64AmongParameters) {
  struct Case {
    const char* Url;
    std::string Want;  // bytes, or an error (exact, or prefix with '*')
    bool ok;
  };
  // The base64 mark may stand anywhere among the parameters with spaces around it, but only in
  // lower case. Line breaks inside the data are skipped, an empty body is valid, and missing
  // padding, as in aGk for aGk=, is an error.
  const Case cases[] = {
      {"data:image/png;base64,iVBORw0KGgoAAf8=", kImage, true},
      {"data:image/png;name=a.png; base64 ;charset=x,iVBORw0K\nGgoAAf8=", kImage, true},
      {"data:;base64,", "", true},
      {"data:text/plain,hello", "invalid data URL: only base64 encoding is supported", false},
      {"data:image/png;BASE64,aGk=", "invalid data URL: only base64 encoding is supported", false},
      {"data:image/png;base64", "invalid data URL: missing comma separator", false},
      {"data:image/png;base64,@@@", "invalid data URL: failed to decode base64: *", false},
      {"data:image/png;base64,aGk", "invalid data URL: failed to decode base64: *", false},
  };
  for (const Case& c : cases) {
    auto r = decodeDataURL(c.Url);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.Url << ": " << r.error().message();
      EXPECT_EQ(*r, c.Want) << c.Url;
    } else {
      // A success becomes an empty Status, so a case that wrongly passes is reported by
      // expectError.
      expectError(r ? Status() : Status(r.error()), c.Want, c.Url);
    }
  }
}

TEST(ImageAddress, DownloadsOverHttpOnly) {
  FakeBackend fake;
  fake.On("GET", "/img/boat.png", Reply{200, kImage, "image/png", {}, 0ms});
  fake.On("GET", "/img/slow.png", Reply{200, kImage, "image/png", {}, 2000ms});
  fake.On("GET", "/img/moved.png",
          Reply{302, "", "text/plain", {{"Location", "/img/boat.png"}}, 0ms});

  // Blanks and line breaks around the address are trimmed before the scheme is looked at.
  auto got = resolveImageBytes("  " + fake.Url() + "/img/boat.png\n", 5s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kImage);
  auto reqs = fake.Requests("GET", "/img/boat.png");
  ASSERT_EQ(reqs.size(), 1u);
  // Image addresses can point to any host, so the backend's token must not be sent with the
  // download.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  auto moved = resolveImageBytes(fake.Url() + "/img/moved.png", 5s);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, kImage);

  struct Case {
    std::string Address;
    std::string Want;
  };
  const Case cases[] = {
      {fake.Url() + "/img/missing.png", "failed to download image: status 404"},
      {"ftp://example.invalid/a.png", "unsupported image URL scheme"},
      {"HTTP://127.0.0.1/a.png", "unsupported image URL scheme"},
      {"Data:image/png;base64,aGk=", "unsupported image URL scheme"},
      {"/img/boat.png", "unsupported image URL scheme"},
      {"http://", "failed to download image: *"},
  };
  for (const Case& c : cases) {
    auto r = resolveImageBytes(c.Address, 5s);
    expectError(r ? Status() : Status(r.error()), c.Want, c.Address);
  }

  // Over the limit, by download or data URL; exactly at it is fine.
  const Case limited[] = {
      {fake.Url() + "/img/boat.png", "failed to download image: Get \"" + fake.Url() +
                                         "/img/boat.png\": the answer exceeds "
                                         "the size limit of 3 bytes"},
      {"data:image/png;base64,aGVsbG8=", "image of 5 bytes exceeds the size limit of 3 bytes"},
  };
  for (const Case& c : limited) {
    // The last argument is the limit in bytes: aGVsbG8= decodes to the 5 bytes of "hello", over
    // the limit of 3.
    auto r = resolveImageBytes(c.Address, 5s, 3);
    expectError(r ? Status() : Status(r.error()), c.Want, c.Address);
  }
  // The limit itself is allowed: "hi" is 2 bytes against 2, and the picture 11 against 11.
  EXPECT_TRUE(resolveImageBytes("data:image/png;base64,aGk=", 5s, 2).has_value());
  EXPECT_TRUE(resolveImageBytes(fake.Url() + "/img/boat.png", 5s, kImage.size()).has_value());

  // The server waits 2000 ms and the call may take 300. The bound of 1500 ms leaves room for a
  // slow machine, yet still proves that the answer was not waited for.
  const auto start = std::chrono::steady_clock::now();
  auto slow = resolveImageBytes(fake.Url() + "/img/slow.png", 300ms);
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message().starts_with("failed to download image: "))
      << slow.error().message();
  EXPECT_TRUE(slow.error().Is(ErrorKind::timeout)) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(PhotoPayload, ImageFetchedOnlyForNewPhotos) {
  FakeBackend fake;
  fake.On("GET", "/img/boat.png", Reply{200, kImage, "image/png", {}, 0ms});
  const std::string url = fake.Url() + "/img/boat.png";

  struct Case {
    const char* action;
    Value FirebirdId;
    bool Fetched;
  };
  // An insert fetches the image whatever firebird_id says. An upsert does so only when the key is
  // null or blank, meaning the photo is new; 0 counts as a key. Update and delete never fetch.
  const Case cases[] = {
      {"insert", Value(), true},    {"INSERT", Value(12.0), true}, {"upsert", Value(), true},
      {"Upsert", Value(" "), true}, {"upsert", Value(0.0), false}, {"update", Value(), false},
      {"delete", Value(), false},
  };
  for (const Case& c : cases) {
    // Requests are cleared for each case, so the count below belongs to this action alone.
    fake.ClearRequests();
    Row p = {
        {"time_entry_firebird_id", 7.0}, {"data_url", Value(url)}, {"firebird_id", c.FirebirdId}};
    auto st = enrichTimeEntryPhotoPayload(p, c.action, 5s);
    ASSERT_TRUE(st.has_value()) << c.action << ": " << st.error().message();
    EXPECT_EQ(p.contains("image_bytes"), c.Fetched) << c.action << " " << ToText(c.FirebirdId);
    EXPECT_EQ(fake.Requests().size(), c.Fetched ? 1u : 0u) << c.action;
    if (c.Fetched) {
      // The image is stored as Bytes, not as text, so the comparison covers the kind of value too.
      EXPECT_EQ(p.at("image_bytes"), Value(Bytes{kImage}));
    }
  }
}

TEST(PhotoPayload, DatesObservationsAndFailures) {
  // The time entry's key may be text or a number. The date is trimmed, and the missing
  // observations are filled in as an empty text.
  Row p = {{"time_entry_firebird_id", Value("7")},
           {"data_url", Value("data:image/png;base64,iVBORw0KGgoAAf8=")},
           {"photo_date", Value(" 2024-05-02 ")}};
  ASSERT_TRUE(enrichTimeEntryPhotoPayload(p, "insert", 1s).has_value());
  EXPECT_EQ(p.at("photo_date"), Value("2024-05-02"));
  EXPECT_EQ(p.at("observations"), Value(""));
  EXPECT_EQ(p.at("image_bytes"), Value(Bytes{kImage}));

  struct DateCase {
    Value In;
    Value Out;
  };
  // An empty date becomes null. Other values pass unchanged, whether text in another format or a
  // number.
  const DateCase dates[] = {{Value(""), Value()},
                            {Value(), Value()},
                            {Value("02/05/2024"), Value("02/05/2024")},
                            {Value(20240502.0), Value(20240502.0)}};
  for (const DateCase& d : dates) {
    // There is no data_url here, and the update still succeeds, because an address is only needed
    // when an image is to be fetched. Observations that are present are kept.
    Row q = {{"time_entry_firebird_id", 7.0}, {"photo_date", d.In}, {"observations", Value("x")}};
    ASSERT_TRUE(enrichTimeEntryPhotoPayload(q, "update", 1s).has_value());
    EXPECT_EQ(q.at("photo_date"), d.Out) << ToText(d.In);
    EXPECT_EQ(q.at("observations"), Value("x"));
  }

  struct FailCase {
    Row payload;
    const char* action;
    std::string Want;
  };
  // The time entry's key is required for an update as well, and a blank one counts as missing. An
  // error from resolving the image is passed on behind a prefix that says which step failed.
  const FailCase failures[] = {
      {{{"data_url", Value("data:;base64,aGk=")}},
       "insert",
       "time_entry_firebird_id is required to sync a photo to ENXPRFOTO"},
      {{{"time_entry_firebird_id", Value(" ")}},
       "update",
       "time_entry_firebird_id is required to sync a photo to ENXPRFOTO"},
      {{{"time_entry_firebird_id", 7.0}},
       "insert",
       "data_url is required to sync a photo to ENXPRFOTO"},
      {{{"time_entry_firebird_id", 7.0}, {"data_url", Value("data:text/plain,hi")}},
       "insert",
       "failed to resolve image bytes: invalid data URL: only base64 encoding is supported"},
      {{{"time_entry_firebird_id", 7.0}, {"data_url", Value("ftp://host/a.png")}},
       "upsert",
       "failed to resolve image bytes: unsupported image URL scheme"},
  };
  for (const FailCase& f : failures) {
    // The function changes the row it is given, so it works on a copy of the constant case.
    Row q = f.payload;
    expectError(enrichTimeEntryPhotoPayload(q, f.action, 1s), f.Want, f.Want);
    // A failure must not leave image bytes behind in the payload.
    EXPECT_FALSE(q.contains("image_bytes"));
  }
}

}  // namespace
}  // namespace brisvane::outbound

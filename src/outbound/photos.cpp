// Completing photo items: the image bytes from a data URL or a web address.
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/strings.hpp"
#include "http/client.hpp"
#include "outbound/internal.hpp"

namespace brisvane::outbound {
// Turns the image address of a photo item into raw bytes in its payload.
// enrichTimeEntryPhotoPayload requires the time entry's id, tidies the date and the observations,
// and resolves the image only when the action calls for one. resolveImageBytes then chooses by
// prefix: a data URL is decoded here in memory, while an http or https address is downloaded.
// Failures travel up as errors, and the payload may by then already hold the tidied fields.
Result<std::string> decodeDataURL(std::string_view url) {
  const size_t comma = url.find(',');
  if (comma == std::string_view::npos) return Error("invalid data URL: missing comma separator");
  std::string_view header = url.substr(0, comma);
  if (header.starts_with("data:")) header.remove_prefix(5);
  bool base64 = false;
  // The header is cut at each semicolon, so "image/png;base64" is tested as "image/png" and then
  // "base64". The marker counts in any position.
  while (true) {
    const size_t semi = header.find(';');
    if (TrimSpace(header.substr(0, semi)) == "base64") base64 = true;
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  if (!base64) return Error("invalid data URL: only base64 encoding is supported");
  BV_TRY_ASSIGN(std::string bytes, base64::Decode(url.substr(comma + 1)),
                "invalid data URL: failed to decode base64");
  return bytes;
}

Result<std::string> resolveImageBytes(std::string_view address, std::chrono::milliseconds timeout,
                                      int64_t maxBytes) {
  const std::string_view s = TrimSpace(address);
  if (s.starts_with("data:")) {
    BV_TRY_ASSIGN(std::string bytes, decodeDataURL(s), "");
    // The limit applies to the decoded image, not to the longer base64 text; zero or less means no
    // limit on this path.
    if (maxBytes > 0 && static_cast<int64_t>(bytes.size()) > maxBytes) {
      // Whole mebibytes are shown as such: 5242880 reads "5 MiB", while 5000000 reads "5000000
      // bytes".
      const bool mib = maxBytes % (int64_t{1} << 20) == 0;
      return Error(fmt::format("image of {} bytes exceeds the size limit of {} {}", bytes.size(),
                               mib ? maxBytes >> 20 : maxBytes, mib ? "MiB" : "bytes"));
    }
    return bytes;
  }
  if (!s.starts_with("http://") && !s.starts_with("https://")) {
    return Error("unsupported image URL scheme");
  }
  // A plain GET: the backend's token never goes to an image host.
  BV_TRY_ASSIGN(http::Request req, http::NewRequest("GET", std::string(s)),
                "failed to download image");
  BV_TRY_ASSIGN(http::Response resp, http::Client(timeout, maxBytes).Do(req),
                "failed to download image");
  if (resp.status != 200)
    return Error(fmt::format("failed to download image: status {}", resp.status));
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // body would be copied.
  return std::move(resp.Body);
}

Status enrichTimeEntryPhotoPayload(Row& p, std::string_view action,
                                   std::chrono::milliseconds imageTimeout, int64_t imageMaxBytes) {
  if (stringValue(p, "time_entry_firebird_id").empty()) {
    return Error("time_entry_firebird_id is required to sync a photo to ENXPRFOTO");
  }
  // An empty date becomes null. Text that IsDateText does not accept stays in the payload
  // unchanged.
  if (std::string d = stringValue(p, "photo_date"); d.empty()) {
    p["photo_date"] = nullptr;
  } else if (IsDateText(d)) {
    p["photo_date"] = d;
  }
  if (stringValue(p, "observations").empty()) p["observations"] = "";

  const std::string a = AsciiLower(action);
  // An upsert for an item that already has its Firebird id needs no image, so data_url may be
  // empty there.
  const bool needImage = a == "insert" || (a == "upsert" && !hasFirebirdID(p));
  if (!needImage) return ok();

  const std::string address = stringValue(p, "data_url");
  if (address.empty()) return Error("data_url is required to sync a photo to ENXPRFOTO");
  BV_TRY_ASSIGN(std::string bytes, resolveImageBytes(address, imageTimeout, imageMaxBytes),
                "failed to resolve image bytes");
  p["image_bytes"] = Bytes{std::move(bytes)};
  return ok();
}

}  // namespace brisvane::outbound

// Photo data URLs and the base64 decoder under them: any text decodes or fails cleanly,
// and base64 of any bytes decodes back to them.
#include "core/base64.hpp"
#include "outbound/internal.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void DataUrl(std::string_view data) {
  (void)outbound::decodeDataURL(data);
  (void)base64::Decode(data);
  auto back = base64::Decode(base64::Encode(data));
  Check(back.has_value() && *back == data, "base64 round trip changed the bytes");
  auto url = outbound::decodeDataURL("data:image/png;base64," + base64::Encode(data));
  Check(url.has_value() && *url == data, "data URL round trip changed the bytes");
}

}  // namespace brisvane::fuzz

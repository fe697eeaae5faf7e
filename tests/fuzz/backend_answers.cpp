// Every answer shape the agent decodes from the backend, on the same bytes: the token
// envelope, the three GET envelopes, the push result and the outbound fetch. A value that
// decodes must come back unchanged through our encoder and decoder.
#include "api/client.hpp"
#include "auth/token.hpp"
#include "core/json.hpp"
#include "outbound/client.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void BackendAnswers(std::string_view data) {
  (void)auth::DecodeTokenAnswer(data);
  (void)api::DecodeSyncConfig(data);
  (void)api::DecodeTaskStatuses(data);
  (void)api::DecodeAllowedTechnicians(data);
  (void)api::DecodePushResult(data);
  if (auto items = outbound::DecodeFetchResponse(data)) {
    for (const auto& item : *items) {
      // What an applied batch would send back.
      (void)outbound::EncodeAck({item.ID}, {}, {{item.ID, item.TableName, item.RecordID, "1"}});
    }
  }

  auto v = json::Decode(data);
  if (!v) return;
  auto once = json::Encode(*v);
  if (!once) return;  // a number our encoder refuses (not finite)
  // One trip may still change a value (-0 reads back as 0); after it the form is fixed.
  auto back = json::Decode(*once);
  Check(back.has_value(), "our own JSON does not decode");
  auto twice = json::Encode(*back);
  Check(twice.has_value(), "a decoded value does not encode");
  auto again = json::Decode(*twice);
  Check(again.has_value(), "our own JSON does not decode");
  auto thrice = json::Encode(*again);
  Check(thrice.has_value() && *thrice == *twice, "JSON round trip changed the value");
}

}  // namespace brisvane::fuzz

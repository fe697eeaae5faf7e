// One outbound run: fetch, apply, acknowledge.
#include "core/log.hpp"
#include "outbound/engine.hpp"

namespace brisvane::outbound {

Status RunSync(const Client& client, Engine& engine) {
  BV_TRY_ASSIGN(std::vector<SyncItem> items, client.FetchPending(kDefaultFetchLimit), "");
  if (items.empty()) {
    plog("No outbound sync items pending");
    return ok();
  }
  plog("Fetched {} outbound sync item(s)", items.size());

  ApplyResult r = engine.Apply(items);
  BV_TRY(client.Ack(r.Done, r.Retry, r.Resolved), "");
  plog("Outbound sync acked: {} done, {} retry, {} resolved", r.Done.size(), r.Retry.size(),
       r.Resolved.size());
  return ok();
}

}  // namespace brisvane::outbound

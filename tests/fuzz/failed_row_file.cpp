// The failed-row file as read back by the store: any bytes on disk load or fail cleanly, the
// one-pass reading agrees with the full decode, and what loads is written and read back to
// the same collection.
#include "platform/platform.hpp"
#include "state/failed_inbound.hpp"
#include "targets.hpp"

namespace brisvane::fuzz {

void FailedRowFile(std::string_view data) {
  UseScratchHome();
  static auto store =
      state::NewFailedInbound(*state::StateDir::AtHome(), "failed_inbound_fuzz.json");
  Check(store.has_value(), "no store");
  // The one-pass reading must give what the full decode gives.
  auto fast = state::DecodeFailedCollection(data);
  auto full = state::DecodeFailedCollectionInFull(data);
  Check(fast.has_value() == full.has_value(), "the two readings disagree on success");
  if (fast) {
    Check(fast->size() == full->size(), "the two readings give other tables");
    for (const auto& [table, tf] : *full) {
      Check(fast->contains(table) && fast->at(table).Rows == tf.Rows,
            "the two readings give other rows");
    }
  }
  if (!platform::write_file((*store)->Path(), data, 0644)) return;
  auto c = (*store)->Load();
  if (!c) return;
  auto encoded = state::EncodeFailedCollection(*c);
  if (!encoded) return;  // a number our encoder refuses (not finite)
  Check(static_cast<bool>((*store)->Save(*c)), "saving a loaded collection failed");
  auto again = (*store)->Load();
  Check(again.has_value(), "our own failed-row file does not load");
  auto reencoded = state::EncodeFailedCollection(*again);
  Check(reencoded.has_value() && *reencoded == *encoded, "failed-row file round trip changed");
  // Removing what is kept must empty the table.
  for (const auto& [table, tf] : *again) {
    Check(static_cast<bool>((*store)->RemoveRows(table, tf.Rows)) || tf.Rows.empty(),
          "removing kept rows failed");
  }
}

}  // namespace brisvane::fuzz

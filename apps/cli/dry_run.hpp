#pragma once
// The dry run (--sync-once --dry-run): a whole cycle that changes nothing anywhere. The
// tables are read and the batches built, the queue is fetched and each item applied in a
// transaction that is rolled back; what would have been sent is written under dry-run/ in the
// working directory instead:
//   push.<company>.<table>.json   the bodies of the table's pushes (the kept rows' retry
//                                 first), in the order they would go: a JSON array, one body
//                                 per line, each byte for byte as it would be sent
//   ack.<company>.json            the acknowledgement's body
//   heartbeat.<company>.json      the heartbeat's body
//   outbound.<company>.json       per queue item, the statements it ran and their parameters
// A name part keeps only ASCII letters, digits, '-' and '_' (state::SafeFileName), so no text
// from the configuration or the backend can make a path; two tables that come out the same
// get ".2", ".3" before ".json". Single-threaded: the cycle calls it from its one thread.

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/error.hpp"
#include "core/value.hpp"
#include "outbound/engine.hpp"
#include "platform/platform.hpp"

namespace brisvane::cli {

inline constexpr std::string_view kDryRunFolder = "dry-run";

struct SyncOptions {
  bool DryRun = false;
};

// The words after --sync or --sync-once. A usage error (--dry-run with --sync, an option
// neither knows) is printed with the usage, and its exit status comes back instead.
std::expected<SyncOptions, int> ReadSyncOptions(std::string_view cmd,
                                                const std::vector<std::string>& rest);

class DryRun : public api::DryRunSink {
 public:
  explicit DryRun(std::string folder = std::string(kDryRunFolder)) : folder_(std::move(folder)) {}

  // Creates the folder when missing and removes the files an earlier dry run left in it;
  // nothing else there is touched.
  Status Prepare();

  const std::string& Folder() const { return folder_; }

  // The company whose run is recorded from now on.
  void Begin(std::string_view company);
  Status Push(std::string_view table, size_t rows, std::string_view body) override;
  Status Heartbeat(std::string_view body) override;
  // Points the company's outbound client and engine here: the acknowledgement is recorded,
  // the statements too, and the batch is rolled back.
  void Attach(outbound::Client& client, outbound::Engine& engine);
  // Closes the push files; each is then a whole JSON document.
  Status EndPushes();
  // Writes the statements of the items the company's queue gave.
  Status EndOutbound();
  // Prints what the company would push and apply, and where it is written.
  void Report(const outbound::RunCounts& applied) const;

 private:
  struct PushFile {
    std::string Table;
    std::string Name;
    platform::AppendFile File;
    size_t Batches = 0;
    size_t Rows = 0;
  };
  struct Statement {
    std::string Sql;
    std::vector<Value> Args;
  };
  struct ItemStatements {
    const outbound::SyncItem* Item = nullptr;  // only to tell one occurrence from the next
    std::string ID, Table, RecordID, Action;
    std::vector<Statement> Statements;
  };

  // A fresh file name for (kind, the company, `part`), distinct from every other of this run.
  std::string fileName(std::string_view kind, std::string_view part);
  Status writeFile(const std::string& name, std::string_view data);
  void statement(const outbound::SyncItem& item, std::string_view sql,
                 const std::vector<Value>& args);

  std::string folder_;
  std::set<std::string> used_;  // names given out, in lower case (Windows ignores the case)
  std::string company_;
  std::vector<PushFile> pushes_;  // the company's, in the order their tables were first pushed
  std::vector<ItemStatements> items_;
  std::string ackName_, heartbeatName_, outboundName_;
};

}  // namespace brisvane::cli

#pragma once
// What a company's last sync cycle did, kept in its status file (StateDir's TenantFile::status)
// so `status` can answer without a backend, a database or the sync lock. Written whole and
// replaced atomically at the end of each company's cycle; two-space indentation.
//
// {"company":..,"tenant_id":..,"started":<unix s>,"finished":<unix s>,"ok":..,"skipped":..,
//  "inbound":{"ok":..,"error":..,"tables":..,"tables_done":..,"rows_pushed":..,
//             "rows_rejected":..,"rows_read":..,"rows_unchanged":..},
//  "outbound":{"ok":..,"error":..,"applied":..,"retry":..},
//  "heartbeat":{"ok":..,"error":..}}
// "error" is null for a part that did not fail, "skipped" null for a company that was run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace brisvane::state {

struct StatusPart {
  bool Ok = true;
  std::optional<std::string> Error;  // the part's first failure
};

struct CompanyStatus {
  std::string Company;
  std::string TenantID;
  int64_t Started = 0;   // Unix seconds
  int64_t Finished = 0;  // Unix seconds
  std::optional<std::string> Skipped;
  StatusPart Inbound, Outbound, Heartbeat;
  int64_t Tables = 0, TablesDone = 0, RowsPushed = 0, RowsRejected = 0, RowsRead = 0,
          RowsUnchanged = 0;
  int64_t Applied = 0, Retry = 0;

  bool Ok() const { return !Skipped && Inbound.Ok && Outbound.Ok && Heartbeat.Ok; }
};

std::string EncodeCompanyStatus(const CompanyStatus& s);
// The cycle's outcome as the file has it ("ok", "skipped", "inbound", "outbound", "heartbeat"),
// inside an object the caller opened.
void WriteCycleOutcome(json::Writer& w, const CompanyStatus& s);
// "json: ..." or a field of the wrong kind; a file without "finished" is damaged too.
Result<CompanyStatus> DecodeCompanyStatus(std::string_view data);

// Replaces the file (0644). "failed to write status file: %w".
Status SaveCompanyStatus(const std::string& path, const CompanyStatus& s);
// nullopt when there is no file; "failed to read status file: %w", "damaged status file: %w".
Result<std::optional<CompanyStatus>> LoadCompanyStatus(const std::string& path);

}  // namespace brisvane::state

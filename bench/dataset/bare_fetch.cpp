/*
 * Counts the rows of a query through Firebird's own client interface, with no conversion of
 * values. It attaches, starts a transaction, prepares the statement and fetches every row into the
 * same buffer, then closes things from the cursor outwards. One status object is passed to the
 * calls and examined after each stage, with the stage's name put in front of the client's message.
 */
#include <firebird/Interface.h>
#include <fmt/format.h>

#include <vector>

#include "dataset/dataset.hpp"

namespace brisvane::bench {

using namespace Firebird;

namespace {

Error clientError(IStatus* st, const char* what) {
  char buf[1024];
  fb_get_master_interface()->getUtilInterface()->formatStatus(buf, sizeof buf, st);
  return Error(fmt::format("{}: {}", what, buf));
}

}  // namespace

// The client library's own loop into one message buffer laid out as the server describes
// it: what any program reading the table must pay at least.
Result<int64_t> BareFetch(const firebird::DsnParts& p, const std::string& sql) {
  IMaster* master = fb_get_master_interface();
  IStatus* raw = master->getStatus();
  CheckStatusWrapper st(raw);
  // The wrapper records errors and does not throw, so a failed call shows only when this is asked.
  // Warnings alone do not count.
  auto failed = [&] { return (st.getState() & IStatus::STATE_ERRORS) != 0; };
  IProvider* prov = master->getDispatcher();
  IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, p.User.c_str());
  dpb->insertString(&st, isc_dpb_password, p.Password.c_str());
  // With NONE the text arrives as the stored bytes, without character set conversion.
  dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
  const std::string path = firebird::ClientPath(p);
  IAttachment* att =
      prov->attachDatabase(&st, path.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  // Disposed of before the check, so a failed attach frees it too.
  dpb->dispose();
  if (failed()) return clientError(raw, "attach");
  static const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                      isc_tpb_rec_version, isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
  if (failed()) return clientError(raw, "start transaction");
  IStatement* stmt =
      att->prepare(&st, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
  if (failed()) return clientError(raw, "prepare");
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  std::vector<unsigned char> buf(meta->getMessageLength(&st));
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  if (failed()) return clientError(raw, "open cursor");
  int64_t rows = 0;
  while (rs->fetchNext(&st, buf.data()) == IStatus::RESULT_OK) ++rows;
  // The loop ends both at the last row and on an error; only this check tells them apart.
  if (failed()) return clientError(raw, "fetch");
  rs->close(&st);
  stmt->free(&st);
  meta->release();
  tra->commit(&st);
  att->detach(&st);
  if (failed()) return clientError(raw, "finish");
  prov->release();
  raw->dispose();
  return rows;
}

}  // namespace brisvane::bench

#pragma once
// Internal: the input message of a statement built from positional arguments. Each parameter
// is described as the argument's own kind and the server converts it to the target's type;
// text and byte strings go to BLOB targets as blobs created in the statement's transaction.

#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/value.hpp"
#include "firebird/client.hpp"

namespace brisvane::firebird::detail {

class InputMessage {
 public:
  Status Build(Firebird::IStatement* stmt, std::span<const Value> args, Firebird::IAttachment* att,
               Firebird::ITransaction* tra, FbStatus& st);
  // Null when the statement has no parameters.
  Firebird::IMessageMetadata* Metadata() const { return meta_.get(); }
  unsigned char* Buffer() { return buf_.empty() ? nullptr : buf_.data(); }

  // The server hands its decimal floats and 128-bit integers over as text (an older client on
  // a newer server): a float argument goes as its shortest text to such targets, which the
  // server then converts exactly instead of from the binary double.
  bool NumbersAsText = false;
  // Text arguments are UTF-8 (Connection::UseUtf8Text).
  bool TextIsUtf8 = false;

 private:
  Ref<Firebird::IMessageMetadata> meta_;
  std::vector<unsigned char> buf_;
};

}  // namespace brisvane::firebird::detail

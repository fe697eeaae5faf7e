#pragma once
// Table and column names that mappings give and statements carry as written. The sync and
// check accept the same names, and read them in the system tables the same way.

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::firebird {

// What a refusal says is accepted.
inline constexpr std::string_view kAcceptedNames =
    "a name is a letter followed by letters, digits, _ or $ (read in capitals), or any "
    "name in double quotes, a quote inside it doubled (read as written: \"$LEAD\", \"mixed "
    "Case tbl\")";

// A plain name (a letter, then letters, digits, '_' or '$') or a quoted one ('"', at least
// one character, '"'; no control character, a quote inside it doubled).
bool IsAcceptedName(std::string_view name);

// "invalid identifier in mapping for firebird table "T"[: column "C"]: <kAcceptedNames>" for
// the first name of the mapping that is not accepted.
Status CheckMappingNames(std::string_view table, std::span<const std::string> columns);

// The name as the system tables hold it: a plain one in capitals, a quoted one as written
// between its quotes, a doubled quote once.
std::string CatalogName(std::string_view name);

}  // namespace brisvane::firebird

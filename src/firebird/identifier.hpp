#pragma once
// Table and column names that inbound mappings give and statements carry as written. The sync
// and check accept the same names, and look them up in the system tables the same way.

#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::firebird {

// What a refusal says is accepted. Rows are matched to the mapping by the names the server
// gives its columns, which a quoted name does not spell the same way: quoted names are refused
// rather than read as empty rows.
inline constexpr std::string_view kAcceptedNames =
    "a name is a letter followed by letters, digits, _ or $ (in any letter case); names in "
    "double quotes are not supported";

// A plain name: a letter, then letters, digits, '_' or '$'.
bool IsAcceptedName(std::string_view name);

// "invalid identifier in mapping for firebird table "T"[: column "C"]: <kAcceptedNames>" for
// the first name of the mapping that is not accepted.
Status CheckMappingNames(std::string_view table, std::span<const std::string> columns);

// The name as the system tables hold it: a plain one in capitals, a quoted one as written
// between its quotes, a doubled quote once.
std::string CatalogName(std::string_view name);

}  // namespace brisvane::firebird

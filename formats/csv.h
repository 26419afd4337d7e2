// CSV records (RFC 4180 style, as spreadsheet programs read them): fields
// joined by commas, a field quoted when it holds a comma, a double quote,
// CR or LF, or starts with white space (any Unicode space, so a program
// that trims fields keeps it), with the quotes inside doubled.
//
//   CSVLine({"a", "b,c", "say \"hi\""}) == "a,\"b,c\",\"say \"\"hi\"\"\""
//
// Nothing here changes what a field says: guarding cells against formula
// injection is the caller's rule.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace formats {

// `field` as it stands in a CSV record: quoted (inner quotes doubled) when
// it must be, else unchanged.
std::string CSVField(std::string_view field);

// One CSV record without its line feed: the fields, each as CSVField
// writes it, joined by commas.
std::string CSVLine(const std::vector<std::string>& fields);

}  // namespace formats

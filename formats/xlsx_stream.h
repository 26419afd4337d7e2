// Worksheet and shared-string XML read, and a worksheet rewritten, in one
// pass over the part's bytes as they are inflated (formats/xlsx.h uses
// these for Rows and EditRows). Internal to the workbook.
//
// The pass holds one row (one shared string) at a time, plus the bytes
// read but not yet taken; it reads the part to its end and checks the XML
// on the way: tags that do not match, bad attributes or markup, and a part
// that ends inside an element are "PART: XML error at offset N: ...". It
// takes what the parsed-tree reader takes (text around the root, several
// top-level elements) and reads texts as it reads them: entities and line
// ends decoded, an element's text being its first text or CDATA child.
//
// A rewrite copies every byte it does not change: only the cells set to a
// new value are written anew (as Workbook::SetCell writes them) and, when
// a cell changed, the <dimension> is set to the range the cells cover. A
// pass that changes nothing compresses nothing.
//
// Thread-safety: pure functions over the reader they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "formats/xlsx.h"
#include "formats/xlsx_package.h"
#include "formats/xlsx_sheet.h"

namespace formats {

// The texts of the <si> items of a shared strings part, in order.
base::Result<std::vector<std::string>> readSharedStrings(const std::string& part, const ByteReader& in);

// The rows of a worksheet part as Workbook::Rows gives them; `sheet` names
// the sheet in errors about misplaced rows and cells.
base::Result<std::vector<std::vector<std::string>>> readSheetRows(const std::string& part, std::string_view sheet,
                                                                   const CellContext& ctx, const ByteReader& in);

// The worksheet part with the cells that `edit` names set, compressed;
// nullopt when no cell changed. `open` gives a reader of the part from its
// start; nothing is compressed until a cell changes, when the bytes before
// its row are read again by a second reader.
base::Result<std::optional<Deflated>> editSheetRows(const std::string& part, std::string_view sheet,
                                                    const CellContext& ctx,
                                                    const std::function<base::Result<ByteReader>()>& open,
                                                    const RowEdit& edit);

}  // namespace formats

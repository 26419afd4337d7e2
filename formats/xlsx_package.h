// The package under a workbook (formats/xlsx.h): the zip container of an
// Office Open XML file, read with caps against zip bombs and written back
// with every part it holds.
//
// Reading checks the file and its directory: at most `max_entries` entries,
// no part larger than `max_entry_bytes` and all of them together no larger
// than `max_total_bytes` once uncompressed, whatever the directory claims.
// A repeated entry name counts once (the first one).
//
// Writing puts the parts out in package order, each with the bytes it holds
// now; parts that were not replaced keep their original modification time.
//
// Thread-safety: a Package is a plain value; use one from one thread at a
// time.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace formats {

// Caps applied while a package is read.
struct WorkbookLimits {
  uint64_t max_file_bytes = 64ull << 20;    // the .xlsx file itself
  uint64_t max_entry_bytes = 64ull << 20;   // one uncompressed part
  uint64_t max_total_bytes = 256ull << 20;  // all uncompressed parts together
  uint64_t max_entries = 10000;             // parts in the package
};

// One zip package and its parts.
class Package {
 public:
  // Reads the package held in `bytes`. Errors: "not an xlsx file: ..." for
  // bytes that are no zip or have too many entries, "NAME: part is larger
  // than N bytes", "not an xlsx file: parts are larger than N bytes
  // together", and the zip reader's errors.
  static base::Result<std::unique_ptr<Package>> Read(std::string_view bytes, const WorkbookLimits& limits);
  // A package without parts.
  static std::unique_ptr<Package> Empty();

  // Whether the package has a part of that name.
  bool Has(const std::string& name) const { return index_.count(name) > 0; }
  // The part's bytes; "missing part NAME" when there is none.
  base::Result<const std::string*> Data(const std::string& name) const;
  // Adds a part at the end, stamped now (a part of that name is replaced in
  // place).
  void Put(const std::string& name, std::string data);

  // The package as zip bytes, with `fresh` standing in for the bytes of the
  // parts it names (each of which the package must have).
  base::Result<std::string> Write(const std::map<std::string, std::string>& fresh) const;
  // Takes `fresh` as the parts' bytes from now on, as after a save of what
  // Write gave for it.
  void Keep(std::map<std::string, std::string> fresh);

 private:
  struct Part {
    std::string name;  // entry name in the zip
    std::string data;  // uncompressed bytes
    time_t mtime = 0;  // the entry's modification time
    bool dir = false;  // a folder entry
  };
  std::vector<Part> parts_;               // in package order
  std::map<std::string, size_t> index_;  // part name -> position
};

}  // namespace formats

// The package under a workbook (formats/xlsx.h): the zip container of an
// Office Open XML file, read with caps against zip bombs and written back
// with every part it holds.
//
// Reading takes the directory only; a part is inflated when it is first
// asked for, whole (Data, kept for later calls) or in pieces (Reader,
// nothing kept). The caps hold however the directory lies: at most
// `max_entries` entries, no part larger than `max_entry_bytes` and all of
// them together no larger than `max_total_bytes` once uncompressed. The
// sizes the directory claims are checked when the package is read, and an
// entry whose compressed data could not come from the size it claims is
// inflated then and there; the real sizes are checked again as parts are
// inflated. Encrypted entries are refused. A repeated entry name counts
// once (the first one).
//
// Writing puts the parts out in package order: parts that were not
// replaced are copied as they are, compressed bytes and modification time
// included (nothing is inflated or compressed again); replaced and new
// parts go in as they were compressed when they were put.
//
// Thread-safety: a Package is a plain value; use one from one thread at a
// time.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// Reads up to `n` bytes into `buf`; the count, 0 at the end.
using ByteReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// A reader of bytes held in memory; `data` must outlive it.
ByteReader MemoryReader(const std::string* data);

// Raw deflate data (no zlib or gzip frame) with the size and CRC-32 of the
// bytes it holds.
struct Deflated {
  std::string bytes;  // the compressed data
  uint64_t size = 0;  // uncompressed size
  uint32_t crc = 0;   // CRC-32 of the uncompressed bytes
};

// Compresses what it is given into one Deflated, at the fastest level
// (callers may save after every small change; the file grows only a
// little).
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses the next bytes.
  void Add(std::string_view data);
  // Ends the data. A `last` stream is complete; one that is not ends on a
  // byte boundary without a final block, so that another stream can follow
  // it (Join).
  Deflated Finish(bool last = true);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// `data` compressed whole.
Deflated Deflate(std::string_view data);
// The data of `head` (finished with last = false) followed by that of `tail`.
Deflated Join(Deflated head, const Deflated& tail);

// One zip package and its parts.
class Package {
 public:
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Reads the directory of the package held in `bytes`, which it keeps.
  // Errors: "not an xlsx file: ..." for bytes that are no zip or have too
  // many entries or parts too large together, "NAME: part is larger than N
  // bytes", "NAME: encrypted parts cannot be read", and the zip reader's
  // errors.
  static base::Result<std::unique_ptr<Package>> Read(std::string bytes, const WorkbookLimits& limits);
  // A package without parts.
  static std::unique_ptr<Package> Empty();

  // Whether the package has a part of that name.
  bool Has(const std::string& name) const { return index_.count(name) > 0; }
  // The part's bytes, kept for later calls; "missing part NAME" when there
  // is none, or the inflating error.
  base::Result<const std::string*> Data(const std::string& name);
  // A reader of the part's bytes as they are inflated. The reader must not
  // outlive the package or a change of the part.
  base::Result<ByteReader> Reader(const std::string& name);
  // Replaces the part (or adds it at the end), stamped now.
  void Put(const std::string& name, std::string data);
  // The same with bytes already compressed.
  void Put(const std::string& name, Deflated data);

  // The package as zip bytes.
  base::Result<std::string> Write();
  // Takes `bytes`, as Write gave them, as the package's original from now
  // on (after they were saved): every part counts as unchanged again.
  base::Error Rebase(std::string bytes);

 private:
  struct Part;
  struct Zip;
  Package();
  // Counts `n` more bytes inflated of part `i`; the cap errors.
  base::Error count(size_t i, uint64_t n);
  // A reader of the part's bytes straight from the source zip.
  base::Result<ByteReader> zipReader(size_t i);

  WorkbookLimits limits_;
  std::string bytes_;                     // the package as read
  std::unique_ptr<Zip> zip_;              // the zip open on bytes_; null without one
  std::vector<Part> parts_;               // in package order
  std::map<std::string, size_t> index_;   // part name -> position
  uint64_t total_ = 0;                    // bytes inflated, each part counted once at its largest
};

}  // namespace formats

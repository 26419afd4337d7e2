/*
 * Holds a zip package in memory as an ordered list of named parts, reads them on demand, takes
 * replacements and writes the package out again. Read indexes the entries, Reader streams one
 * part, and Data keeps a part's whole text. Put marks a part as fresh and holds it deflated; Write
 * hands fresh parts to libzip ready compressed and copies the others from the source archive.
 * Rebase makes written bytes the new source, so fresh parts become plain entries again. Bytes
 * inflated from the source archive are charged against the limits by count; fresh parts are not.
 */
#include "formats/xlsx_package.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace formats {

// ---- compression ----

struct Deflater::State {
  // zlib's internal state points back to this struct, so it must stay at one address while the
  // stream is in use.
  z_stream z{};
  Deflated out;
};

Deflater::Deflater() : s_(std::make_unique<State>()) {
  // Raw deflate (negative window bits): zip entries carry no zlib frame.
  deflateInit2(&s_->z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
}

Deflater::~Deflater() { deflateEnd(&s_->z); }

namespace {

// Runs deflate over what z holds until it has taken all input (and, for a
// flush, until the flush is complete), appending to `out`.
void pump(z_stream& z, std::string& out, int flush) {
  // A buffer that comes back full may mean more output is waiting, so deflate is called again;
  // only leftover room shows that it is done.
  char buf[65536];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, flush);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
}

}  // namespace

// CRC and size are taken over the uncompressed bytes, as a zip entry records them. Calls add to
// one stream, and deflate may hold output back until Finish.
void Deflater::Add(std::string_view data) {
  s_->out.crc = static_cast<uint32_t>(crc32(s_->out.crc, reinterpret_cast<const Bytef*>(data.data()),
                                            static_cast<uInt>(data.size())));
  s_->out.size += data.size();
  // zlib counts in 32 bits: feed large inputs in pieces.
  while (!data.empty()) {
    // An input of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    size_t n = std::min<size_t>(data.size(), 1u << 30);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->z.avail_in = static_cast<uInt>(n);
    pump(s_->z, s_->out.bytes, Z_NO_FLUSH);
    data.remove_prefix(n);
  }
}

// With `last` the stream gets its final block. Otherwise a sync flush ends it on a byte boundary
// without one, so that another stream can follow through Join. Either way the state is reset, and
// the next Add starts a stream that refers back to nothing before it.
Deflated Deflater::Finish(bool last) {
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  pump(s_->z, s_->out.bytes, last ? Z_FINISH : Z_SYNC_FLUSH);
  Deflated out = std::move(s_->out);
  s_->out = Deflated();
  deflateReset(&s_->z);
  return out;
}

Deflated Deflate(std::string_view data) {
  Deflater d;
  d.Add(data);
  return d.Finish();
}

// `head` must come from Finish(false): inflate stops at a final block and would not reach the
// tail. The checksums are combined without reading the data again, for which crc32_combine needs
// the tail's uncompressed length.
Deflated Join(Deflated head, const Deflated& tail) {
  head.bytes += tail.bytes;
  head.crc = static_cast<uint32_t>(crc32_combine(head.crc, tail.crc, static_cast<z_off_t>(tail.size)));
  head.size += tail.size;
  return head;
}

// The string is borrowed: it must outlive the reader and must not shrink meanwhile, since the rest
// is computed as size minus offset. Copies of the reader share one offset. A result of 0 marks the
// end.
ByteReader MemoryReader(const std::string* data) {
  auto off = std::make_shared<size_t>(0);
  return [data, off](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data->size() - *off);
    std::memcpy(buf, data->data() + *off, k);
    *off += k;
    return k;
  };
}

// ---- the package ----

struct Package::Part {
  std::string name;       // entry name in the zip
  bool dir = false;       // a folder entry
  int64_t entry = -1;     // its index in the source zip; -1 for a part put since
  bool fresh = false;     // replaced or new: `deflated` holds its bytes
  Deflated deflated;      // the bytes of a fresh part
  time_t mtime = 0;       // when a fresh part was put
  bool cached = false;    // `data` holds the part's bytes
  std::string data;       // its bytes, once Data read them
  uint64_t inflated = 0;  // most bytes inflated of it in one read
};

struct Package::Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za != nullptr) zip_discard(za);  // also frees the source
  }
};

Package::Package() = default;
Package::~Package() = default;

std::unique_ptr<Package> Package::Empty() { return std::unique_ptr<Package>(new Package()); }

// `n` is the running total of one pass over part i, not the latest chunk. Only growth beyond the
// longest pass so far is charged: chunks ending at 60 and 100 bytes add 60 and 40 to total_, and a
// second full pass adds 0. Reaching a limit exactly still passes.
base::Error Package::count(size_t i, uint64_t n) {
  Part& p = parts_[i];
  if (n > limits_.max_entry_bytes) {
    return base::Error::Format("{}: part is larger than {} bytes", p.name, limits_.max_entry_bytes);
  }
  if (n > p.inflated) {
    total_ += n - p.inflated;
    p.inflated = n;
  }
  if (total_ > limits_.max_total_bytes) {
    return base::Error::Format("not an xlsx file: parts are larger than {} bytes together", limits_.max_total_bytes);
  }
  return {};
}

// Copies of the reader share the open entry, and the last one to go closes it. The lambda finds
// its part by index, which stays right when parts_ grows, but it must not outlive the package.
base::Result<ByteReader> Package::zipReader(size_t i) {
  struct File {
    zip_file_t* f = nullptr;
    uint64_t got = 0;
    ~File() {
      if (f != nullptr) zip_fclose(f);
    }
  };
  auto file = std::make_shared<File>();
  file->f = zip_fopen_index(zip_->za, static_cast<zip_uint64_t>(parts_[i].entry), 0);
  if (file->f == nullptr) return base::Error::Format("{}: {}", parts_[i].name, zip_strerror(zip_->za));
  return ByteReader([this, i, file](char* buf, size_t n) -> base::Result<size_t> {
    zip_int64_t k = zip_fread(file->f, buf, n);
    if (k < 0) return base::Error::Format("{}: {}", parts_[i].name, zip_error_strerror(zip_file_get_error(file->f)));
    file->got += static_cast<uint64_t>(k);
    // Checking after each chunk stops an oversized part within one buffer of the limit instead of
    // inflating it whole.
    if (base::Error err = count(i, file->got)) return err;
    return static_cast<size_t>(k);
  });
}

// The size caps apply twice: to the sizes the zip directory claims, before anything is inflated,
// and through count to the bytes that really come out.
base::Result<std::unique_ptr<Package>> Package::Read(std::string bytes, const WorkbookLimits& limits) {
  std::unique_ptr<Package> pkg(new Package());
  pkg->limits_ = limits;
  pkg->bytes_ = std::move(bytes);
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves ownership of the buffer here: the archive reads straight from bytes_, which must
  // stay in place while it is open.
  zip_source_t* src = zip_source_buffer_create(pkg->bytes_.data(), pkg->bytes_.size(), 0, &ze);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(src);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_error_fini(&ze);
  // From here on an early return closes the archive through Zip's destructor.
  pkg->zip_ = std::make_unique<Zip>();
  pkg->zip_->za = za;

  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
    return base::Error::Format("not an xlsx file: more than {} parts", limits.max_entries);
  }
  uint64_t claimed = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0) {
      return base::Error::Format("not an xlsx file: {}", zip_strerror(za));
    }
    Part p;
    p.name = zs.name != nullptr ? zs.name : "";
    p.entry = i;
    p.dir = !p.name.empty() && p.name.back() == '/';
    if (!p.dir) {
      if ((zs.valid & ZIP_STAT_ENCRYPTION_METHOD) && zs.encryption_method != ZIP_EM_NONE) {
        return base::Error::Format("{}: encrypted parts cannot be read", p.name);
      }
      const uint64_t size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
      if (size > limits.max_entry_bytes) {
        return base::Error::Format("{}: part is larger than {} bytes", p.name, limits.max_entry_bytes);
      }
      claimed += size;
      if (claimed > limits.max_total_bytes) {
        return base::Error::Format("not an xlsx file: parts are larger than {} bytes together", limits.max_total_bytes);
      }
    }
    const bool repeated = pkg->index_.count(p.name) > 0;  // a repeated name: the first one counts
    const size_t at = pkg->parts_.size();
    // Stored before the size check below, because zipReader and count look the part up in parts_
    // by index.
    pkg->parts_.push_back(std::move(p));
    if (!pkg->parts_.back().dir) {
      // Compressed data larger than deflate could make of the size claimed:
      // the claim is false, so the real size is taken now.
      const uint64_t size = (zs.valid & ZIP_STAT_SIZE) ? zs.size : 0;
      // A claim of 1000 bytes allows 1000 + 3 + 256 = 1259 compressed bytes, so 1260 marks it as
      // false. An entry with no recorded size is treated the same way.
      const bool liar = !(zs.valid & ZIP_STAT_SIZE) ||
                        ((zs.valid & ZIP_STAT_COMP_SIZE) && zs.comp_size > size + size / 256 + 256);
      if (liar) {
        // The bytes are thrown away; reading to the end only lets count meet the real size.
        auto r = pkg->zipReader(at);
        if (!r.ok()) return r.error();
        char buf[65536];
        for (;;) {
          auto k = (*r)(buf, sizeof buf);
          if (!k.ok()) return k.error();
          if (*k == 0) break;
        }
      }
    }
    // Dropping the repeat leaves index_ on the first entry of that name, and Write will not carry
    // the repeat over.
    if (repeated) {
      pkg->parts_.pop_back();
      continue;
    }
    pkg->index_[pkg->parts_.back().name] = at;
  }
  return pkg;
}

// Cached bytes come first, as they need no inflating; an empty fresh part is served from `data`,
// which Put left empty. For cached and fresh parts the reader points into the part itself, so no
// Put or Rebase may happen while it is in use.
base::Result<ByteReader> Package::Reader(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return base::Error::Format("missing part {}", name);
  Part& p = parts_[it->second];
  if (p.cached || (p.fresh && p.deflated.size == 0)) return MemoryReader(&p.data);
  if (!p.fresh) return zipReader(it->second);
  struct Inflate {
    z_stream z{};
    const Deflated* in = nullptr;
    bool done = false;
    ~Inflate() { inflateEnd(&z); }
  };
  auto s = std::make_shared<Inflate>();
  s->in = &p.deflated;
  inflateInit2(&s->z, -15);
  s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.deflated.bytes.data()));
  s->z.avail_in = static_cast<uInt>(p.deflated.bytes.size());
  return ByteReader([s, name](char* buf, size_t n) -> base::Result<size_t> {
    // Once the stream has ended, each later call gives 0 without touching inflate again.
    if (s->done || n == 0) return size_t{0};
    s->z.next_out = reinterpret_cast<Bytef*>(buf);
    s->z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    const uInt want = s->z.avail_out;
    int rc = inflate(&s->z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) s->done = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) return base::Error::Format("{}: cannot inflate its new bytes", name);
    return static_cast<size_t>(want - s->z.avail_out);
  });
}

// The bytes are cached only after a complete read, so an error leaves no partial text behind. The
// pointer leads into parts_: putting a new name may move the elements, and putting this name
// changes the text.
base::Result<const std::string*> Package::Data(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return base::Error::Format("missing part {}", name);
  Part& p = parts_[it->second];
  if (p.cached) return &p.data;
  auto r = Reader(name);
  if (!r.ok()) return r.error();
  std::string out;
  char buf[65536];
  for (;;) {
    auto k = (*r)(buf, sizeof buf);
    if (!k.ok()) return k.error();
    if (*k == 0) break;
    out.append(buf, *k);
  }
  p.data = std::move(out);
  p.cached = true;
  return &p.data;
}

// The other Put clears the cache, so the plain bytes are stored after it, and moved only once they
// have been compressed.
void Package::Put(const std::string& name, std::string data) {
  Deflated d = Deflate(data);
  Put(name, std::move(d));
  Part& p = parts_[index_[name]];
  p.data = std::move(data);
  p.cached = true;
}

// A replaced part keeps its place in parts_ and so in the saved zip; a new name goes to the end.
// The cache must be cleared because Reader and Data prefer it and would go on giving the old
// content.
void Package::Put(const std::string& name, Deflated data) {
  auto it = index_.find(name);
  if (it == index_.end()) {
    Part p;
    p.name = name;
    it = index_.emplace(name, parts_.size()).first;
    parts_.push_back(std::move(p));
  }
  Part& p = parts_[it->second];
  p.fresh = true;
  p.deflated = std::move(data);
  p.mtime = std::time(nullptr);
  p.cached = false;
  p.data.clear();
}

namespace {

// A zip source that hands libzip bytes compressed already, with their size
// and CRC, so that libzip stores them without compressing them again.
struct Precompressed {
  // Borrowed from the part, which must stay unchanged until zip_close has read it.
  const Deflated* d = nullptr;
  time_t mtime = 0;
  size_t off = 0;
  zip_error_t error;
};

zip_int64_t precompressed(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<Precompressed*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Opening rewinds, so the bytes can be read again from the start.
      s->off = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      size_t k = std::min<size_t>(len, s->d->bytes.size() - s->off);
      std::memcpy(data, s->d->bytes.data() + s->off, k);
      s->off += k;
      return static_cast<zip_int64_t>(k);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = s->d->size;
      st->comp_size = s->d->bytes.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->crc = s->d->crc;
      st->mtime = s->mtime;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The source owns its state once zip_source_function has succeeded, so freeing the source is
    // what deletes it.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

base::Result<std::string> Package::Write() {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("save: {}", msg);
  }
  // The archive drops its reference when it closes; this extra one keeps the buffer alive to be
  // read back.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(out);
    return base::Error::Format("save: {}", msg);
  }
  zip_error_fini(&ze);
  // The message is built first, since zip_strerror reads from the archive. Then both references to
  // the output go, the archive's and the kept one.
  auto fail = [&](std::string what) -> base::Error {
    base::Error e = base::Error::Format("save: {}: {}", what, zip_strerror(za));
    zip_discard(za);
    zip_source_free(out);
    return e;
  };
  for (const auto& p : parts_) {
    if (p.dir) {
      if (zip_dir_add(za, p.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) return fail(p.name);
      continue;
    }
    zip_source_t* src = nullptr;
    if (p.fresh) {
      auto* s = new Precompressed();
      s->d = &p.deflated;
      s->mtime = p.mtime;
      zip_error_init(&s->error);
      src = zip_source_function(za, precompressed, s);
      if (src == nullptr) {
        zip_error_fini(&s->error);
        delete s;
      }
    } else {
      // Copied as it is, compressed bytes and all.
      src = zip_source_zip(za, zip_->za, static_cast<zip_uint64_t>(p.entry), 0, 0, -1);
    }
    if (src == nullptr) return fail(p.name);
    if (zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // The archive takes the source over only when the add succeeds.
      zip_source_free(src);
      return fail(p.name);
    }
  }
  // libzip reads the sources during the close, so the old archive and the fresh bytes must still
  // be in place. A failed close leaves the archive open, and fail can still discard it.
  if (zip_close(za) != 0) return fail("close");

  std::string bytes;
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return base::Error::New("save: cannot read the new package");
  }
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(out);
      zip_source_free(out);
      return base::Error::New("save: cannot read the new package");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// The new bytes are opened under the same limits before anything changes, so an error leaves the
// package as it was. Afterwards no part is fresh, and total_ holds only what this Read inflated.
// Pointers from Data and open readers must not be used across this call.
base::Error Package::Rebase(std::string bytes) {
  auto fresh = Read(std::move(bytes), limits_);
  if (!fresh.ok()) return fresh.error();
  Package& n = **fresh;
  // The bytes of the parts read so far stay true of the new original.
  for (Part& p : parts_) {
    if (!p.cached) continue;
    auto it = n.index_.find(p.name);
    if (it == n.index_.end()) continue;
    Part& q = n.parts_[it->second];
    q.data = std::move(p.data);
    q.cached = true;
  }
  bytes_ = std::move(n.bytes_);
  zip_ = std::move(n.zip_);
  parts_ = std::move(n.parts_);
  index_ = std::move(n.index_);
  total_ = n.total_;
  return {};
}

}  // namespace formats

#include "formats/xlsx_package.h"

#include <zip.h>

#include <fmt/format.h>

namespace formats {

namespace {

// Reads one zip entry, refusing more than `cap` bytes whatever the
// directory claims.
base::Result<std::string> readEntry(zip_t* za, zip_uint64_t i, const std::string& name, uint64_t cap) {
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (f == nullptr) return base::Error::Format("{}: {}", name, zip_strerror(za));
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return base::Error::Format("{}: {}", name, msg);
    }
    if (n == 0) break;
    if (out.size() + static_cast<uint64_t>(n) > cap) {
      zip_fclose(f);
      return base::Error::Format("{}: part is larger than {} bytes", name, cap);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Package>> Package::Read(std::string_view data, const WorkbookLimits& limits) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(src);
    return base::Error::Format("not an xlsx file: {}", msg);
  }
  zip_error_fini(&ze);
  auto pkg = std::make_unique<Package>();
  base::Error err;
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0 || static_cast<uint64_t>(n) > limits.max_entries) {
    err = base::Error::Format("not an xlsx file: more than {} parts", limits.max_entries);
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; !err && i < n; ++i) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &zs) != 0) {
      err = base::Error::Format("not an xlsx file: {}", zip_strerror(za));
      break;
    }
    Part p;
    p.name = zs.name != nullptr ? zs.name : "";
    p.mtime = (zs.valid & ZIP_STAT_MTIME) ? zs.mtime : 0;
    if (!p.name.empty() && p.name.back() == '/') {
      p.dir = true;
    } else {
      if ((zs.valid & ZIP_STAT_SIZE) && zs.size > limits.max_entry_bytes) {
        err = base::Error::Format("{}: part is larger than {} bytes", p.name, limits.max_entry_bytes);
        break;
      }
      auto body = readEntry(za, static_cast<zip_uint64_t>(i), p.name, limits.max_entry_bytes);
      if (!body.ok()) {
        err = body.error();
        break;
      }
      total += body->size();
      if (total > limits.max_total_bytes) {
        err = base::Error::Format("not an xlsx file: parts are larger than {} bytes together", limits.max_total_bytes);
        break;
      }
      p.data = std::move(body).value();
    }
    if (pkg->index_.count(p.name)) continue;  // a repeated name: the first one counts
    pkg->index_[p.name] = pkg->parts_.size();
    pkg->parts_.push_back(std::move(p));
  }
  zip_discard(za);  // also frees the source
  if (err) return err;
  return pkg;
}

std::unique_ptr<Package> Package::Empty() { return std::make_unique<Package>(); }

base::Result<const std::string*> Package::Data(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return base::Error::Format("missing part {}", name);
  return &parts_[it->second].data;
}

void Package::Put(const std::string& name, std::string data) {
  if (auto it = index_.find(name); it != index_.end()) {
    parts_[it->second].data = std::move(data);
    parts_[it->second].mtime = std::time(nullptr);
    return;
  }
  index_[name] = parts_.size();
  Part p;
  p.name = name;
  p.data = std::move(data);
  p.mtime = std::time(nullptr);
  parts_.push_back(std::move(p));
}

base::Result<std::string> Package::Write(const std::map<std::string, std::string>& fresh) const {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (out == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Error::Format("save: {}", msg);
  }
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  if (za == nullptr) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(out);
    return base::Error::Format("save: {}", msg);
  }
  zip_error_fini(&ze);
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
    auto it = fresh.find(p.name);
    const std::string& data = it != fresh.end() ? it->second : p.data;
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    if (src == nullptr) return fail(p.name);
    zip_int64_t idx = zip_file_add(za, p.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return fail(p.name);
    }
    if (it == fresh.end() && p.mtime != 0) zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), p.mtime, 0);
    // The fastest deflate level: callers may save after every small change,
    // and the sheet it rewrites is the largest part; the file grows only a
    // little.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0) return fail(p.name);
  }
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

void Package::Keep(std::map<std::string, std::string> fresh) {
  for (auto& [name, data] : fresh) {
    if (auto it = index_.find(name); it != index_.end()) parts_[it->second].data = std::move(data);
  }
}

}  // namespace formats

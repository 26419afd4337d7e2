#include "shop/documents/images.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unicase.h"

namespace shop {

namespace {

bool IsPhotoExt(std::string_view ext_lower) {
  for (std::string_view e : kPhotoExts) {
    if (e == ext_lower) return true;
  }
  return false;
}

// Every entry of `folder` that is a photo of `sku` (trimmed), in name order.
std::vector<std::string> PhotoNames(const std::string& folder, std::string_view sku, base::Env* env) {
  std::vector<std::string> out;
  sku = base::TrimSpace(sku);
  if (folder.empty() || sku.empty()) return out;
  auto names = env->ListDir(folder);
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    size_t dot = name.rfind('.');
    std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    if (!IsPhotoExt(base::ToLowerAscii(ext)) || !base::EqualFoldUnicode(stem, sku)) continue;
    auto st = env->Stat(base::JoinPath(folder, name));
    if (!st.ok() || !st->exists || st->is_dir) continue;
    out.push_back(name);
  }
  return out;
}

// True when two names of the photos folder are one file. Without an inode
// number (some file systems report none) only names that differ in case
// alone are taken as one file: keeping a stale photo beats deleting the new.
bool SameFile(const base::FileInfo& a, const base::FileInfo& b, std::string_view name_a, std::string_view name_b) {
  if (a.ino != 0 && b.ino != 0) return a.dev == b.dev && a.ino == b.ino;
  return base::EqualFoldUnicode(name_a, name_b);
}

}  // namespace

bool validSKU(std::string_view sku) {
  if (sku.empty() || sku.size() > 64) return false;
  for (char c : sku) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ' ' || c == '-';
    if (!ok) return false;
  }
  return sku.find("..") == std::string_view::npos;
}

std::string ProductImage(const std::string& folder, std::string_view sku, base::Env* env) {
  std::vector<std::string> names = PhotoNames(folder, sku, env);
  return names.empty() ? std::string() : base::JoinPath(folder, names.front());
}

base::Error SaveProductImage(const std::string& folder, std::string_view sku_in, std::string_view filename,
                             const ByteReader& read, base::Env* env) {
  std::string sku(base::TrimSpace(sku_in));
  if (!validSKU(sku)) return base::Error::Format("product ID {} cannot be used as a file name", base::Quote(sku));
  std::string ext = base::ToLowerAscii(base::Extension(filename));
  if (!IsPhotoExt(ext)) return base::Error::New("use a .jpg, .png or .webp photo");
  if (base::Error e = env->MkdirAll(folder, 0755)) return e;

  // One byte past the cap tells an over-long upload apart; it is refused
  // rather than stored cut short.
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxPhotoBytes) {
    size_t want = std::min<uint64_t>(sizeof buf, kMaxPhotoBytes + 1 - data.size());
    auto n = read(buf, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    data.append(buf, std::min(*n, want));
  }
  if (data.size() > kMaxPhotoBytes) return base::Error::New("that photo is larger than 15 MiB");

  auto header = formats::sniffImage(data);
  if (!header) return base::Error::New("that file is not a photo we can read");
  if (static_cast<uint64_t>(header->W) * static_cast<uint64_t>(header->H) > kMaxPhotoPixels) {
    return base::Error::Format("that photo is too large ({}x{} pixels)", header->W, header->H);
  }

  // The new photo is written first, so a failed write keeps the old one.
  // Then the other photos go, except any name that is the new file itself:
  // where names ignore case, an old "SKU.JPG" is the file just written as
  // "SKU.jpg", so names alone cannot tell, but the file's identity can.
  std::string name = sku + ext;
  std::string path = base::JoinPath(folder, name);
  std::vector<std::string> old = PhotoNames(folder, sku, env);
  if (base::Error e = env->WriteFile(path, data, 0644)) return e;
  auto stored = env->Stat(path);
  if (!stored.ok()) return stored.error();
  for (const std::string& o : old) {
    if (o == name) continue;
    std::string other = base::JoinPath(folder, o);
    auto st = env->Stat(other);
    if (!st.ok()) return st.error();
    if (!st->exists || SameFile(*stored, *st, name, o)) continue;
    if (base::Error e = env->Remove(other)) return e;
  }
  return base::Error();
}

base::Error SaveProductImage(const std::string& folder, std::string_view sku, std::string_view filename,
                             std::string_view data, base::Env* env) {
  size_t off = 0;
  ByteReader r = [&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    off += k;
    return k;
  };
  return SaveProductImage(folder, sku, filename, r, env);
}

std::optional<Image> thumb(const std::string& path, int size, base::Env* env, formats::DecodeBudget* decodes) {
  if (path.empty() || size <= 0) return std::nullopt;
  auto bytes = env->ReadFile(path);
  if (!bytes.ok()) return std::nullopt;
  return formats::decodeThumbnail(*bytes, size, decodes);
}

}  // namespace shop

namespace shop {

namespace {

// True for "<length>.<time>.<inode>.png", the rest of a thumbnail's name
// after the photo's name and size.
bool stampOnly(std::string_view rest) {
  // Digits up to `end`, taken off the front.
  auto number = [&](char end) {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') n++;
    if (n == 0 || n >= rest.size() || rest[n] != end) return false;
    rest.remove_prefix(n + 1);
    return true;
  };
  if (!number('.')) return false;
  if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);  // a time before 1970
  return number('.') && number('.') && rest == "png";
}

}  // namespace

std::optional<Image> cachedThumb(const std::string& path, int size, const std::string& cache, base::Env* env,
                                 formats::DecodeBudget* decodes) {
  if (path.empty() || size <= 0) return std::nullopt;
  auto st = env->Stat(path);
  if (!st.ok() || !st->exists || !st->is_regular) return std::nullopt;
  const std::string photo(base::BaseName(path));
  const std::string prefix = fmt::format("{}.{}.", photo, size);
  const std::string name = fmt::format("{}{}.{}.{}.png", prefix, st->size, st->mtime_ns, st->ino);
  const std::string kept = base::JoinPath(cache, name);
  if (auto bytes = env->ReadFile(kept); bytes.ok()) {
    if (auto img = formats::decodeImage(*bytes)) return img;
  }
  auto img = thumb(path, size, env, decodes);
  if (!img) return img;
  if (!formats::writePNG(cache, name, *img, env).Err) {
    // The thumbnails of the photo's earlier files.
    if (auto names = env->ListDir(cache); names.ok()) {
      for (const std::string& n : *names) {
        if (n != name && n.compare(0, prefix.size(), prefix) == 0 && stampOnly(std::string_view(n).substr(prefix.size()))) {
          (void)env->Remove(base::JoinPath(cache, n));
        }
      }
    }
  }
  return img;
}

}  // namespace shop

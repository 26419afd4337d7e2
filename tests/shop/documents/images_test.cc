/*
 * Exercises how product photos are found, saved and turned into thumbnails, on real files in
 * temporary folders. A photo belongs to a SKU by its file name alone, so many tests save one and
 * then look it up or list the folder to see what a save left behind. Wrappers around the default
 * file system stand in for a full disk, for names that ignore case and for missing inode numbers,
 * and one counts reads. The thumbnail tests check sizes, colours and refusals first, then the
 * cache on disk and the memory a large photo takes.
 */
#include "shop/documents/images.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "base/os/env.h"
#include "base/strings.h"
#include "formats/decode_budget.h"
#include "tests/common/failing_env.h"
#include "tests/formats/image_samples.h"
#include "tests/common/peak_memory.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
base::Env* env = base::Env::Default();
using formats::samples::Jpeg;
using formats::samples::kGif;
using formats::samples::Png;
using formats::samples::PngClaiming;
using formats::samples::Webp;

using vendara_test::TempDir;

// Writes through the global env and so past any wrapper a test has built: the write is neither
// folded, counted nor failed. The ASSERT inside returns from Touch alone, so after a failed write
// the calling test is marked failed but still runs on.
void Touch(const std::string& path, const std::string& data = "x") { ASSERT_TRUE(env->WriteFile(path, data).ok()); }

// The length limit is inclusive, 64 characters pass and 65 do not. Two dots in a row are refused
// even with no slash near them, as in "a..b", while a single dot is fine. Bytes outside ASCII are
// refused too.
TEST(ValidSKU, AcceptsSafeFileNamesOnly) {
  struct Case {
    std::string sku;
    bool ok;
  } cases[] = {
      {"ABC-12", true},
      {"honey 500g", true},
      {"a.b_c", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a/b", false},
      {"..", false},
      {"a..b", false},
      {"a\\b", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
      {"a\nb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shop::validSKU(c.sku), c.ok) << c.sku;
}

TEST(ProductImage, MatchesNameAndExtensionWithoutRegardToCase) {
  TempDir d;
  Touch(d.str() + "/ABC.JPG");
  Touch(d.str() + "/GIFONLY.gif");
  Touch(d.str() + "/TXT.txt");
  Touch(d.str() + "/noext");
  ASSERT_TRUE(env->MkdirAll(d.str() + "/dir.png").ok());
  EXPECT_EQ(shop::ProductImage(d.str(), "abc"), d.str() + "/ABC.JPG");
  // Spaces and tabs around the SKU are trimmed before the comparison, which is also why a SKU of
  // blanks alone counts as empty and finds nothing.
  EXPECT_EQ(shop::ProductImage(d.str(), "  abc\t"), d.str() + "/ABC.JPG");
  EXPECT_EQ(shop::ProductImage(d.str(), "gifonly"), "");
  EXPECT_EQ(shop::ProductImage(d.str(), "TXT"), "");
  EXPECT_EQ(shop::ProductImage(d.str(), "noext"), "");
  EXPECT_EQ(shop::ProductImage(d.str(), "dir"), "");  // a folder is not a photo
  EXPECT_EQ(shop::ProductImage(d.str(), "  "), "");
  EXPECT_EQ(shop::ProductImage("", "abc"), "");
  EXPECT_EQ(shop::ProductImage(d.str() + "/missing", "abc"), "");
  // A SKU that names a path finds nothing outside the folder.
  Touch(d.str() + "/../outside.png");
  EXPECT_EQ(shop::ProductImage(d.str(), "../outside"), "");
  // This file lies beside the temporary folder and not in it, so the test removes it itself.
  fs::remove(d.str() + "/../outside.png");
}

// Byte order of the whole name decides between several matches; the kind of photo has no say. Here
// the order is SKU.webp, sku.jpg, sku.png, so the .webp wins although a .jpg is there.
TEST(ProductImage, FirstNameInSortOrderWins) {
  TempDir d;
  Touch(d.str() + "/sku.png");
  Touch(d.str() + "/sku.jpg");
  Touch(d.str() + "/SKU.webp");
  EXPECT_EQ(shop::ProductImage(d.str(), "Sku"), d.str() + "/SKU.webp");  // 'S' sorts before 's'
}

// validSKU refuses such a name, yet a photo already in the folder under it must still be found. A
// lookup that turned away whatever validSKU refuses would break this.
TEST(ProductImage, FoldsNonAsciiCase) {
  TempDir d;
  Touch(d.str() + "/\xc3\x89T\xc3\x89.png");  // "ÉTÉ.png"
  EXPECT_EQ(shop::ProductImage(d.str(), "\xc3\xa9t\xc3\xa9"), d.str() + "/\xc3\x89T\xc3\x89.png");
}

TEST(SaveProductImage, NewPhotoReplacesEveryOldOneOfTheSku) {
  TempDir d;
  std::string folder = d.str() + "/images/deep";
  // The folder does not exist yet, nor does its parent, so the save has to make both. The stored
  // name takes the trimmed SKU in its own case and the upload's extension in lower case: " Honey "
  // with photo.JPG gives Honey.jpg.
  ASSERT_TRUE(shop::SaveProductImage(folder, " Honey ", "photo.JPG", Jpeg(8, 8)).ok());
  EXPECT_EQ(shop::ProductImage(folder, "honey"), folder + "/Honey.jpg");
  Touch(folder + "/HONEY.webp");
  Touch(folder + "/other.png");
  // Two older photos match this SKU, Honey.jpg and HONEY.webp, and both must go, while other.png
  // belongs to another SKU and stays. The whole listing is compared, so a leftover temporary file
  // would fail the test as well.
  ASSERT_TRUE(shop::SaveProductImage(folder, "honey", "new.png", Png(4, 4)).ok());
  auto names = env->ListDir(folder);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"honey.png", "other.png"}));
  EXPECT_EQ(env->ReadFile(folder + "/honey.png").value(), Png(4, 4));
  auto st = env->Stat(folder + "/honey.png");
  // The mode must be 0644 less the process umask, for example 0600 under a umask of 077. The umask
  // can only be read by setting it, so the lambda sets 0 and puts the old value straight back; a
  // file made by another thread in between would get the wrong mode.
  EXPECT_EQ(st->mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST(SaveProductImage, ContentIsSniffedNotTheExtension) {
  TempDir d;
  // A GIF under a .webp name is a photo we can read.
  EXPECT_TRUE(shop::SaveProductImage(d.str(), "g", "x.webp", kGif).ok());
  // The stored extension comes from the uploaded name, so g.webp now holds GIF bytes. Code that
  // reads the folder cannot tell the format from the extension.
  EXPECT_EQ(shop::ProductImage(d.str(), "g"), d.str() + "/g.webp");
}

TEST(SaveProductImage, RefusalsKeepTheOldPhoto) {
  TempDir d;
  ASSERT_TRUE(shop::SaveProductImage(d.str(), "SKU1", "a.jpg", Jpeg(8, 8)).ok());
  // One byte over the limit, with a real PNG at the front. The content is thus a photo, and size
  // is the only reason left to refuse it. The replace below swaps equal lengths, so the total does
  // not change.
  std::string huge(shop::kMaxPhotoBytes + 1, '\0');
  std::string png = Png(2, 2);
  huge.replace(0, png.size(), png);
  // Each row breaks one rule and expects the exact message. The product ID is shown trimmed and
  // with quotes escaped: three blanks appear as "", and a"b appears as a\"b.
  struct Case {
    std::string sku, filename, data, error;
  } cases[] = {
      {"SKU1", "a.png", "just some text", "that file is not a photo we can read"},
      {"SKU1", "a.gif", Png(2, 2), "use a .jpg, .png or .webp photo"},
      {"SKU1", "a.txt", Png(2, 2), "use a .jpg, .png or .webp photo"},
      {"SKU1", "noext", Png(2, 2), "use a .jpg, .png or .webp photo"},
      {"SKU1", "a.png", huge, "that photo is larger than 15 MiB"},
      {"SKU1", "a.png", PngClaiming(100000, 100000), "that photo is too large (100000x100000 pixels)"},
      {std::string(65, 'S'), "a.png", Png(2, 2),
       "product ID \"" + std::string(65, 'S') + "\" cannot be used as a file name"},
      {"../SKU1", "a.png", Png(2, 2), "product ID \"../SKU1\" cannot be used as a file name"},
      {"a..b", "a.png", Png(2, 2), "product ID \"a..b\" cannot be used as a file name"},
      {"a\"b", "a.png", Png(2, 2), "product ID \"a\\\"b\" cannot be used as a file name"},
      {"   ", "a.png", Png(2, 2), "product ID \"\" cannot be used as a file name"},
  };
  // All cases share one folder, which must hold nothing but the first photo after every refusal. A
  // partly written file or a removed old photo shows up at once in the listing.
  for (const Case& c : cases) {
    base::Error e = shop::SaveProductImage(d.str(), c.sku, c.filename, c.data);
    EXPECT_EQ(e.message(), c.error) << c.sku << " " << c.filename;
    auto names = env->ListDir(d.str());
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, std::vector<std::string>{"SKU1.jpg"}) << c.error;
  }
  // Where the "../SKU1" case would write if it were not refused. Removing a file that is not there
  // is no error, so this does nothing when the test passes.
  fs::remove(d.str() + "/../SKU1.png");
}

// The limit itself is allowed. The zeros after the PNG neither make it unreadable nor get cut off:
// the stored file has the full size, so the upload is kept as it came and not encoded again.
TEST(SaveProductImage, ExactlyTheSizeLimitIsAccepted) {
  TempDir d;
  std::string big(shop::kMaxPhotoBytes, '\0');
  std::string png = Png(2, 2);
  big.replace(0, png.size(), png);
  ASSERT_TRUE(shop::SaveProductImage(d.str(), "big", "b.png", big).ok());
  EXPECT_EQ(fs::file_size(d.str() + "/big.png"), shop::kMaxPhotoBytes);
}

// The upload can also arrive through a reader callback. An error from it must reach the caller
// with its message unchanged, and the folder must stay empty, without even a temporary file.
TEST(SaveProductImage, ReaderErrorIsReturnedAndNothingStored) {
  TempDir d;
  shop::ByteReader r = [](char*, size_t) -> base::Result<size_t> { return base::Error::New("connection reset"); };
  EXPECT_EQ(shop::SaveProductImage(d.str(), "x", "x.png", r).message(), "connection reset");
  EXPECT_EQ(env->ListDir(d.str())->size(), 0u);
}

// Only WriteFile fails; every other call goes on to the wrapped file system, so a removal of the
// old photo would really happen.
struct FailingWrites : base::EnvWrapper {
  using EnvWrapper::EnvWrapper;
  base::Error WriteFile(const std::string&, std::string_view, int) override { return base::Error::New("disk full"); }
};

// Old and new photo differ in extension, so they are two files. The new one must be written before
// the old one is removed; in the other order a full disk would leave the SKU with no photo.
TEST(SaveProductImage, FailedWriteKeepsTheOldPhoto) {
  TempDir d;
  ASSERT_TRUE(shop::SaveProductImage(d.str(), "k", "k.jpg", Jpeg(4, 4)).ok());
  FailingWrites fw(env);
  EXPECT_EQ(shop::SaveProductImage(d.str(), "k", "k.png", Png(4, 4), &fw).message(), "disk full");
  EXPECT_EQ(shop::ProductImage(d.str(), "k"), d.str() + "/k.jpg");
}

// A file system that ignores letter case, as the shop's home platform's
// does: every name below `root` is stored in lower case, so two names that
// differ in case alone are one file.
class CaseBlindEnv : public base::EnvWrapper {
 public:
  // Each override folds its paths before passing them on. A method that takes a path and is not
  // overridden here would see names as given, and could miss a file that another method stored in
  // lower case.
  explicit CaseBlindEnv(std::string root) : EnvWrapper(base::Env::Default()), root_(std::move(root)) {}
  base::Result<std::string> ReadFile(const std::string& p, uint64_t m) override { return target_->ReadFile(fold(p), m); }
  base::Error WriteFile(const std::string& p, std::string_view d, int mode) override {
    return target_->WriteFile(fold(p), d, mode);
  }
  base::Error Remove(const std::string& p) override { return target_->Remove(fold(p)); }
  base::Error RemoveAll(const std::string& p) override { return target_->RemoveAll(fold(p)); }
  base::Error Rename(const std::string& a, const std::string& b) override { return target_->Rename(fold(a), fold(b)); }
  base::Error MkdirAll(const std::string& p, int mode) override { return target_->MkdirAll(fold(p), mode); }
  base::Error Chmod(const std::string& p, int mode) override { return target_->Chmod(fold(p), mode); }
  base::Result<std::vector<std::string>> ListDir(const std::string& p) override { return target_->ListDir(fold(p)); }
  base::Result<base::FileInfo> Stat(const std::string& p) override { return target_->Stat(fold(p)); }
  base::Result<base::FileInfo> Lstat(const std::string& p) override { return target_->Lstat(fold(p)); }
  base::Result<std::string> RealPath(const std::string& p) override { return target_->RealPath(fold(p)); }
  base::Result<std::unique_ptr<base::WritableFile>> NewWritableFile(const std::string& p, base::OpenFor how,
                                                                    int mode) override {
    return target_->NewWritableFile(fold(p), how, mode);
  }
  // The prefix and suffix become part of a name on disk, so they are folded just like the folder.
  base::Result<base::TempFile> NewTempFile(const std::string& d, std::string_view prefix,
                                           std::string_view suffix) override {
    return target_->NewTempFile(fold(d), base::ToLowerAscii(prefix), base::ToLowerAscii(suffix));
  }

 private:
  // Only the part after root_ is lowered, and only its ASCII letters. With root /tmp/AbC, the path
  // /tmp/AbC/img/HON.JPG becomes /tmp/AbC/img/hon.jpg. A path that does not start with root_ is
  // returned unchanged.
  std::string fold(const std::string& p) const {
    if (p.compare(0, root_.size(), root_) != 0) return p;
    return root_ + base::ToLowerAscii(std::string_view(p).substr(root_.size()));
  }
  std::string root_;  // the temporary folder; its own name keeps its case
};

// A file system that reports no inode numbers, as some do.
class NoInodeEnv : public base::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  // With both numbers zero, any two files look like the same one. Code that compares dev and ino
  // must therefore take zero as unknown and not as a match.
  base::Result<base::FileInfo> Stat(const std::string& p) override {
    auto st = target_->Stat(p);
    if (st.ok()) st->dev = st->ino = 0;
    return st;
  }
};

// Names as they are on disk.
std::vector<std::string> Names(const std::string& folder) { return env->ListDir(folder).value(); }

// Where case is ignored, the new name and an old one can be the same file under two spellings: the
// folder lists hon-500.png while the save writes HON-500.png. Removing every old name that is
// spelled differently would then delete the new photo. On a case-sensitive disk the same two names
// are separate files, and the old one has to go.
TEST(SaveProductImage, ReplacesOldPhotosWhetherOrNotNamesIgnoreCase) {
  struct Case {
    const char* what;
    std::vector<std::string> old;  // photos there before, as the owner named them
    const char* upload;            // the uploaded file's name
    std::vector<std::string> want_blind, want_exact;  // names on disk afterwards
  } cases[] = {
      {"same name in another case", {"HON-500.JPG"}, "new.jpg", {"hon-500.jpg"}, {"HON-500.jpg"}},
      {"same name exactly", {"HON-500.jpg"}, "new.JPG", {"hon-500.jpg"}, {"HON-500.jpg"}},
      {"another case and another type", {"HON-500.JPG", "hon-500.PNG"}, "n.png", {"hon-500.png"}, {"HON-500.png"}},
      {"other type only", {"hon-500.webp"}, "n.jpeg", {"hon-500.jpeg"}, {"HON-500.jpeg"}},
  };
  enum Fs { kExact, kBlind, kBlindNoInode };
  for (const Case& c : cases) {
    for (Fs kind : {kExact, kBlind, kBlindNoInode}) {
      TempDir d;
      CaseBlindEnv blindEnv(d.str());
      NoInodeEnv noInode(&blindEnv);
      // The cast is needed because pointers to the two wrapper classes have no common type in a
      // conditional expression. The third kind wraps blindEnv, so it folds names and hides inode
      // numbers at once.
      base::Env* e = kind == kExact ? env : kind == kBlind ? static_cast<base::Env*>(&blindEnv) : &noInode;
      bool blind = kind != kExact;
      std::string folder = d.str() + "/images";
      ASSERT_TRUE(e->MkdirAll(folder, 0755).ok());
      for (const std::string& o : c.old) ASSERT_TRUE(e->WriteFile(folder + "/" + o, Jpeg(8, 8), 0644).ok());
      Touch(folder + "/other.png");
      std::string fresh = Png(3, 5);
      base::Error err = shop::SaveProductImage(folder, "HON-500", c.upload, fresh, e);
      std::string label = std::string(c.what) + (kind == kExact ? " (case-sensitive)" : kind == kBlind ? " (case-blind)" : " (case-blind, no inodes)");
      ASSERT_TRUE(err.ok()) << label << ": " << err.message();
      std::vector<std::string> want = blind ? c.want_blind : c.want_exact;
      // Added last because the listing is compared in order, and both "HON" and "hon" sort before
      // "other".
      want.push_back("other.png");
      EXPECT_EQ(Names(folder), want) << label;
      // The right name is not enough, since the old photo may have had the same one. Reading the
      // bytes back shows that the file left is the new photo.
      std::string found = shop::ProductImage(folder, "hon-500", e);
      ASSERT_FALSE(found.empty()) << label;
      EXPECT_EQ(e->ReadFile(found, UINT64_MAX).value(), fresh) << label;
    }
  }
}

TEST(SaveProductImage, CaseBlindFailuresKeepTheOldPhoto) {
  // A failed write, and a new photo whose check fails, leave the old photo
  // under its name in another case.
  for (vendara_test::FsOp op : {vendara_test::FsOp::kWriteFile, vendara_test::FsOp::kMkdir}) {
    TempDir d;
    CaseBlindEnv blind(d.str());
    std::string folder = d.str() + "/img";
    ASSERT_TRUE(shop::SaveProductImage(folder, "HON-500", "a.JPG", Jpeg(4, 4), &blind).ok());
    // Built after the first save, so the failure can only hit the second one. Fired() confirms
    // that it did; otherwise the save might have failed for some other reason. In the kMkdir round
    // this also means the save asks for the folder although it already exists.
    vendara_test::FailingEnv failing(op, 1, "", &blind);
    EXPECT_FALSE(shop::SaveProductImage(folder, "hon-500", "b.jpg", Png(2, 2), &failing).ok());
    EXPECT_TRUE(failing.Fired());
    EXPECT_EQ(Names(folder), std::vector<std::string>{"hon-500.jpg"});
    // Both uploads fold to hon-500.jpg, so the listing looks the same whichever photo is there.
    // Only the content tells the old JPEG from the new PNG.
    EXPECT_EQ(env->ReadFile(folder + "/hon-500.jpg").value(), Jpeg(4, 4));
  }
  TempDir d;
  CaseBlindEnv blind(d.str());
  ASSERT_TRUE(shop::SaveProductImage(d.str(), "HON-500", "a.jpg", Jpeg(4, 4), &blind).ok());
  EXPECT_EQ(shop::SaveProductImage(d.str(), "HON-500", "b.JPG", "text", &blind).message(),
            "that file is not a photo we can read");
  EXPECT_EQ(env->ReadFile(d.str() + "/hon-500.jpg").value(), Jpeg(4, 4));
}

// The longer side becomes 64 and the other follows in proportion: 200x100 gives 64 * 100 / 200 =
// 32. For 1000x3 the short side would be 0.19 and is raised to 1.
TEST(Thumb, FitsTheSquareKeepingAspect) {
  TempDir d;
  struct Case {
    std::string name, data;
    int w, h;
  } cases[] = {
      {"wide.png", Png(200, 100), 64, 32},
      {"tall.jpg", Jpeg(100, 200), 32, 64},
      {"square.webp", Webp(50, 50), 64, 64},
      {"thin.png", Png(1000, 3), 64, 1},  // never below one pixel
      {"tiny.gif", kGif, 64, 64},         // small photos are scaled up
  };
  for (const Case& c : cases) {
    Touch(d.str() + "/" + c.name, c.data);
    auto t = shop::thumb(d.str() + "/" + c.name, 64);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->W, c.w) << c.name;
    EXPECT_EQ(t->H, c.h) << c.name;
    // Four bytes a pixel with no padding between rows, so 64x32 takes 8192 bytes.
    EXPECT_EQ(t->Pix.size(), static_cast<size_t>(c.w) * c.h * 4);
  }
}

TEST(Thumb, KeepsColours) {
  TempDir d;
  Touch(d.str() + "/red.png", Png(40, 20));
  auto t = shop::thumb(d.str() + "/red.png", 16);
  ASSERT_TRUE(t.has_value());
  // A 40x20 photo fitted into 16 gives 16x8, so this is a pixel in the middle, away from the
  // edges. Scaling must not shift its colour by even one step, and it must stay fully opaque.
  const uint8_t* p = t->At(8, 4);
  EXPECT_EQ(p[0], 200);
  EXPECT_EQ(p[1], 30);
  EXPECT_EQ(p[3], 255);
}

TEST(Thumb, GivesNoneForWhatCannotBeShown) {
  TempDir d;
  Touch(d.str() + "/text.png", "not an image");
  // The header claims 3.6 billion pixels, or 14.4 GB at four bytes each, so the claim has to be
  // turned down instead of allocated.
  Touch(d.str() + "/bomb.png", PngClaiming(60000, 60000));
  std::string cut = Png(30, 30);
  // Half a file still has a good header and a modest size, but a picture that breaks off part way
  // counts as no picture.
  Touch(d.str() + "/cut.png", cut.substr(0, cut.size() / 2));
  EXPECT_FALSE(shop::thumb("", 64).has_value());
  EXPECT_FALSE(shop::thumb(d.str() + "/missing.png", 64).has_value());
  EXPECT_FALSE(shop::thumb(d.str() + "/text.png", 64).has_value());
  EXPECT_FALSE(shop::thumb(d.str() + "/bomb.png", 64).has_value());
  EXPECT_FALSE(shop::thumb(d.str() + "/cut.png", 64).has_value());
}

// Counts the reads of one file.
class ReadCounter : public base::EnvWrapper {
 public:
  // Counts ReadFile calls whose path is exactly path_. Thumbnails read back from the cache have
  // other paths, so the count tells how often the photo itself was loaded.
  explicit ReadCounter(std::string path) : EnvWrapper(base::Env::Default()), path_(std::move(path)) {}
  base::Result<std::string> ReadFile(const std::string& p, uint64_t m) override {
    if (p == path_) reads++;
    return EnvWrapper::ReadFile(p, m);
  }
  int reads = 0;

 private:
  std::string path_;
};

// A photo is decoded once and its thumbnail read back after that, until
// the photo's file changes; what comes back is what the decode gives, and
// a cache that cannot be used only costs the decode.
TEST(CachedThumb, DecodesAPhotoOnceUntilItsFileChanges) {
  TempDir d;
  const std::string photo = d.str() + "/images/TEA.png", cache = d.str() + "/thumbs";
  ASSERT_TRUE(env->MkdirAll(d.str() + "/images", 0755).ok());
  Touch(photo, Png(40, 20));
  ReadCounter counted(photo);
  // Two empty results do not count as the same, so a call that gives no thumbnail cannot pass by
  // matching another that gives none.
  auto same = [](const std::optional<shop::Image>& a, const std::optional<shop::Image>& b) {
    return a && b && a->W == b->W && a->H == b->H && a->Pix == b->Pix;
  };
  const auto fresh = shop::thumb(photo, 64);
  ASSERT_TRUE(fresh.has_value());
  for (int i = 0; i < 3; i++) EXPECT_TRUE(same(shop::cachedThumb(photo, 64, cache, &counted), fresh)) << i;
  // Three calls and one read: later calls do not load the photo even to see whether it changed, so
  // a change has to be noticed without its content.
  EXPECT_EQ(counted.reads, 1);
  ASSERT_EQ(Names(cache).size(), 1u);

  // Another size is a thumbnail of its own.
  EXPECT_TRUE(same(shop::cachedThumb(photo, 16, cache, &counted), shop::thumb(photo, 16)));
  EXPECT_EQ(counted.reads, 2);

  // A new photo in the file: decoded again, the older thumbnail of that
  // size dropped, the other size kept.
  Touch(photo, Png(30, 90));
  const auto replaced = shop::thumb(photo, 64);
  ASSERT_TRUE(replaced.has_value());
  // 30x90 fitted into 64 gives a width of 64 * 30 / 90 = 21.3, cut to 21.
  EXPECT_EQ(replaced->W, 21);
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, cache, &counted), replaced));
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, cache, &counted), replaced));
  EXPECT_EQ(counted.reads, 3);
  // One file for size 16 and one for the new photo at 64. A third would mean the replaced photo's
  // thumbnail was left behind.
  EXPECT_EQ(Names(cache).size(), 2u);

  // A thumbnail file that does not decode is made again.
  for (const std::string& n : Names(cache)) Touch(cache + "/" + n, "broken");
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, cache, &counted), replaced));
  EXPECT_EQ(counted.reads, 4);
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, cache, &counted), replaced));
  // The count stays at 4, so the call before not only decoded the photo but also wrote a good
  // thumbnail over the broken one.
  EXPECT_EQ(counted.reads, 4);

  // No folder can be made where a file stands: each call decodes.
  const std::string blocked = d.str() + "/blocked";
  Touch(blocked);
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, blocked, &counted), replaced));
  EXPECT_TRUE(same(shop::cachedThumb(photo, 64, blocked, &counted), replaced));
  // Two more reads on top of 4, one for each call, as nothing could be stored between them.
  EXPECT_EQ(counted.reads, 6);

  // What has no thumbnail has none in the cache either.
  Touch(d.str() + "/images/text.png", "not an image");
  EXPECT_FALSE(shop::cachedThumb(d.str() + "/images/text.png", 64, cache).has_value());
  EXPECT_FALSE(shop::cachedThumb(d.str() + "/images/missing.png", 64, cache).has_value());
  EXPECT_FALSE(shop::cachedThumb("", 64, cache).has_value());
}

// The first thumbnail of a photo at the pixel cap goes through a smaller
// copy (libjpeg's DCT scaling, PNG rows averaged as they come), where a
// whole decode holds 256 MiB of pixels and more; the budget it is given
// is held while it decodes and given back after.
TEST(CachedThumb, APhotoAtThePixelCapIsThumbnailedInLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine, so the peak says nothing here";
#endif
  TempDir d;
  ASSERT_TRUE(env->MkdirAll(d.str() + "/images", 0755).ok());
  struct Case {
    std::string name, file;
    // A function and not the data itself, so each large photo is made only when its turn comes and
    // is not held while the other is measured.
    std::string (*make)();
  };
  const Case cases[] = {
      {"jpeg", "TEA.jpg", [] { return formats::samples::JpegOf(formats::samples::Gradient(8192, 8192), false); }},
      {"png", "TEA.png", [] { return formats::EncodePNG(formats::samples::Gradient(8192, 8192)).value(); }},
  };
  // 64 MiB, a quarter of what the pixels of an 8192x8192 photo take at four bytes each, so a whole
  // decode would not fit in it.
  formats::DecodeBudget decodes(64 << 20);
  for (const Case& c : cases) {
    const std::string photo = d.str() + "/images/" + c.file;
    Touch(photo, c.make());
    // Must come after the photo is made and written: making it holds the full picture in memory,
    // and that older peak would hide any rise during the decode.
    vendara_test::ResetPeak();
    const long before = vendara_test::PeakKiB();
    // If the peak read as zero both times, the rise would be zero and the memory check below would
    // pass without measuring anything.
    ASSERT_GT(before, 0);
    auto img = shop::cachedThumb(photo, 64, d.str() + "/thumbs", env, &decodes);
    const long rise = vendara_test::PeakKiB() - before;
    ASSERT_TRUE(img.has_value()) << c.name;
    EXPECT_EQ(img->W, 64) << c.name;
    EXPECT_EQ(img->H, 64) << c.name;
    // The photo's file is read whole (a few MiB); the pixels are not held.
    EXPECT_LT(rise, 64 * 1024) << c.name << ": peak rose by " << rise << " KiB";
    // Both cases share one budget, so bytes not given back by the first would leave less for the
    // second.
    EXPECT_EQ(decodes.Held(), 0u) << c.name;
  }
}

}  // namespace

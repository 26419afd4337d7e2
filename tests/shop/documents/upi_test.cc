/*
 * Checks the payment link as plain text and the QR image by what a scanner reads from it. The
 * image tests write a PNG into a temporary folder, decode it with the zbarimg tool and compare the
 * result with the link that went in, so zbarimg must be installed. The two failure tests are told
 * apart by Path: empty when the folder cannot be made, filled in when the folder is there but the
 * write fails.
 */
#include "shop/documents/upi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/os/env.h"
#include "shop/documents/images.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// Reads a QR image back with zbarimg, the way a payment app would.
std::string ZbarDecode(const std::string& file) {
  // The binary setting keeps zbarimg from converting the payload or adding a newline, so the
  // output can be compared with the link untrimmed.
  testshell::ShellResult r = testshell::RunShell("zbarimg --quiet --raw -Sbinary '" + file + "' 2>/dev/null",
                                                 testshell::ErrStream::kInherited);
  // No link equals this text, so a shell that did not start shows up in the mismatch message.
  if (!r.ran) return "<popen failed>";
  return r.output;
}

TEST(UPILink, MatchesTheDocumentedExampleByteForByte) {
  EXPECT_EQ(shop::UPILink("greenleaf@okbank", "Green Leaf & Co", 1042, 450),
            "upi://pay?pa=greenleaf@okbank&pn=Green%20Leaf%20%26%20Co&am=450.00&cu=INR&tn=Order%201042");
}

TEST(UPILink, AmountHasTwoDecimalsAndCurrencyIsAlwaysINR) {
  // 12.345 has to round to 12.35; the closing "&" in the pattern also pins that currency follows
  // the amount and another field follows the currency.
  std::string link = shop::UPILink("a@b", "X", 7, 12.345);
  EXPECT_NE(link.find("&am=12.35&cu=INR&"), std::string::npos) << link;
  EXPECT_NE(shop::UPILink("a@b", "X", 7, 0.5).find("am=0.50"), std::string::npos);
}

TEST(UpiEscape, KeepsUnreservedAndAtSignEscapesTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"shop@upi", "shop@upi"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},  // a literal plus is escaped, never turned into a blank
      {"&=?#/%", "%26%3D%3F%23%2F%25"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"%40", "%2540"},  // a typed "%40" stays literal
  };
  for (const Case& c : cases) EXPECT_EQ(shop::upiEscape(c.in), c.want) << c.in;
}

TEST(WriteUPIQR, WritesA360PixelPngThatDecodesToTheLink) {
  TempDir dir;
  // Neither level exists yet, so the call has to create both.
  std::string folder = dir.str() + "/invoices/nested";
  std::string link = shop::UPILink("greenleaf@okbank", "Green Leaf & Co", 1042, 450);
  shop::WrittenFile w = shop::WriteUPIQR(link, folder, 1042);
  ASSERT_TRUE(w.Err.ok()) << w.Err.message();
  EXPECT_EQ(w.Path, folder + "/upi-1042.png");

  auto bytes = base::Env::Default()->ReadFile(w.Path);
  ASSERT_TRUE(bytes.ok());
  auto h = formats::sniffImage(*bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Format, "png");
  EXPECT_EQ(h->W, 360);
  EXPECT_EQ(h->H, 360);
  EXPECT_EQ(ZbarDecode(w.Path), link);
}

TEST(WriteUPIQR, LongUnicodeNamesStillDecode) {
  TempDir dir;
  // The Hindi letters take 24 bytes, and each byte becomes a three-character escape, 72 characters
  // in the link, so this code is much denser than the one above.
  std::string link = shop::UPILink("shop@bank", "\xe0\xa4\xb9\xe0\xa4\xb0\xe0\xa5\x80 \xe0\xa4\xaa\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x80 Organic Stores and Sons Pvt Ltd", 99999, 123456.7);
  shop::WrittenFile w = shop::WriteUPIQR(link, dir.str(), 99999);
  ASSERT_TRUE(w.Err.ok()) << w.Err.message();
  EXPECT_EQ(ZbarDecode(w.Path), link);
}

TEST(WriteUPIQR, FolderThatCannotBeMadeGivesNoPath) {
  TempDir dir;
  // A plain file where a parent folder is needed makes creation fail even for a privileged user,
  // which permission bits would not.
  std::string blocker = dir.str() + "/file";
  ASSERT_TRUE(base::Env::Default()->WriteFile(blocker, "x").ok());
  shop::WrittenFile w = shop::WriteUPIQR("upi://pay?pa=a", blocker + "/sub", 1);
  EXPECT_FALSE(w.Err.ok());
  EXPECT_EQ(w.Path, "");
}

struct FailingWrites : base::EnvWrapper {
  using EnvWrapper::EnvWrapper;
  base::Error WriteFile(const std::string&, std::string_view, int) override { return base::Error::New("disk full"); }
};

TEST(WriteUPIQR, WriteFailureStillReturnsThePath) {
  TempDir dir;
  FailingWrites env(base::Env::Default());
  shop::WrittenFile w = shop::WriteUPIQR("upi://pay?pa=a", dir.str(), 5, &env);
  EXPECT_EQ(w.Err.message(), "disk full");
  EXPECT_EQ(w.Path, dir.str() + "/upi-5.png");
}

}  // namespace

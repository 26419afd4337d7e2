// A former product's data folder as the former product leaves it, for the
// one-time copy's tests: a real shop database whose last committed rows are
// still only in its write-ahead log (the program ended without a
// checkpoint), its log, shop file, photos, receipts, uploads, backups, a
// top-level "bin" and one deeper down, and a symbolic link.
//
// Thread-safety: plain functions over the files; one test at a time.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/env.h"
#include "base/sha256.h"
#include "shop/store/db.h"
#include "tests/shop/store/test_store.h"

namespace vendara_test {

// What the former folder holds, for the checks afterwards.
struct FormerShop {
  std::string dir;                          // the former folder
  std::map<std::string, std::string> files;  // path below the folder -> bytes, for the files copied as they are
  int chatRows = 0;                         // chat_log rows committed, the last ones only in the log
};

// One entry of a folder tree, as a comparison sees it.
struct TreeEntry {
  std::string kind;    // "dir", "file" or "link"
  std::string sha256;  // a file's bytes, a link's target
  uint32_t mode = 0;   // permission bits
  int64_t mtime = 0;   // modification time, ns
  bool operator==(const TreeEntry& o) const {
    return kind == o.kind && sha256 == o.sha256 && mode == o.mode && mtime == o.mtime;
  }
};

// Every entry below `root` by its relative path (links not followed).
inline std::map<std::string, TreeEntry> treeOf(const std::string& root) {
  std::map<std::string, TreeEntry> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    auto info = base::Env::Default()->Lstat(path);
    if (!info.ok()) continue;
    TreeEntry e;
    e.mode = info->mode;
    e.mtime = info->mtime_ns;
    if (info->is_symlink) {
      e.kind = "link";
      e.sha256 = std::filesystem::read_symlink(path).string();
    } else if (info->is_dir) {
      e.kind = "dir";
    } else {
      e.kind = "file";
      e.sha256 = base::Sha256Hex(base::Env::Default()->ReadFile(path).value_or("?"));
    }
    out[std::filesystem::relative(path, root).string()] = e;
  }
  return out;
}

namespace former_detail {

inline void put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs one statement with text parameters on a raw connection.
inline void exec(sqlite3* db, const char* sql, const std::vector<std::string>& args = {}) {
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (size_t i = 0; i < args.size(); i++) {
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                      SQLITE_TRANSIENT);
  }
  int rc = sqlite3_step(st);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st);  // a pragma answers with a row
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(st);
}

}  // namespace former_detail

// Stored values of the former shop that name paths, by setting key.
inline std::map<std::string, std::string> formerPathSettings(const std::string& dir, char sep = '/') {
  std::string upper = dir;
  upper.replace(upper.rfind("tradlo"), 6, "TRADLO");
  return {
      {"payment_qr", dir + sep + "uploads" + sep + "qr.png"},  // inside: rewritten
      {"plain_dir", dir},                                      // the folder itself, no separator: kept
      {"sibling", dir + "-old" + sep + "qr.png"},              // another folder with the same start: kept
      {"elsewhere", std::string("/srv/shop/qr.png")},          // elsewhere: kept
      {"other_case", upper + sep + "qr.png"},                  // other letter case: kept
  };
}

// Makes the former folder `dir` (named "tradlo"); `port` goes into the
// setting "port" when not 0.
inline FormerShop makeFormerShop(const std::string& dir, int port = 0) {
  using former_detail::exec;
  using former_detail::put;
  FormerShop shop;
  shop.dir = dir;
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/tradlo.db";
  {
    auto s = shop::OpenTestStore(db);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    if (!s.ok()) return shop;
    EXPECT_FALSE((*s)->Set("shop_name", "Asha Stores"));
    if (port != 0) {
      EXPECT_FALSE((*s)->Set("port", std::to_string(port)));
    }
    (*s)->Log("+919800000001", "in", "checkpointed hello", "", "");
    shop.chatRows = 1;
  }  // closed: everything so far is in the database file

  // The former program's last writes: committed, but it ended before any
  // checkpoint, so they live in tradlo.db-wal alone.
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  exec(raw, "PRAGMA wal_autocheckpoint=0");
  exec(raw, "BEGIN");
  for (const auto& [key, value] : formerPathSettings(dir)) {
    exec(raw, "INSERT INTO settings(key, value) VALUES (?, ?)", {key, value});
  }
  exec(raw, "INSERT INTO customers(id, phone, name, created) "
            "VALUES (7, '+919800000001', 'Ravi', '2026-11-21 10:00:00')");
  exec(raw, "INSERT INTO orders(id, customer_id, status, created, updated) "
            "VALUES (1042, 7, 'paid', '2026-11-21 10:00:00', '2026-11-21 10:00:00')");
  exec(raw, "INSERT INTO receipts(order_id, path, created) VALUES (1042, ?, '2026-11-21 10:05:00')",
       {dir + "/receipts/INV-1042.png"});
  exec(raw, "INSERT INTO web_messages(username, ts, direction, text, image) VALUES ('ravi', '2026-11-21 10:06:00', "
            "'out', 'your invoice', ?)",
       {dir + "/invoices/INV-1042.png"});
  exec(raw, "COMMIT");
  for (int i = 0; i < 40; i++) {
    exec(raw, "INSERT INTO chat_log(ts, phone, direction, text) VALUES ('2026-11-21 10:07:00', '+919800000001', "
              "'in', ?)",
         {"message " + std::to_string(i) + std::string(200, 'x')});
    shop.chatRows++;
  }
  sqlite3_close(raw);

  static const char kWorkbook[] = "PK\x03\x04 workbook\0bytes";  // a NUL inside
  shop.files = {
      {"tradlo.log", "2026/11/21 10:00:00 Tradlo is running\n"},
      {"products.xlsx", std::string(kWorkbook, sizeof kWorkbook - 1)},
      {"orders.csv", "order,total\n1042,99.00\n"},
      {"images/SKU-1.jpg", "\xff\xd8\xff photo"},
      {"images/bin/kept.txt", "a bin folder below the top is copied"},
      {"uploads/qr.png", "\x89PNG qr"},
      {"receipts/INV-1042.png", "\x89PNG receipt"},
      {"invoices/INV-1042.png", "\x89PNG invoice"},
      {"backups/vendara-2026-11-20.db", std::string(70000, 'b')},
      {"wacli/+919800000001/session.db", "wa session"},
  };
  for (const auto& [rel, bytes] : shop.files) put(dir + "/" + rel, bytes);
  ::chmod((dir + "/images/SKU-1.jpg").c_str(), 0640);
  put(dir + "/bin/llama-server", "#!/bin/sh\n");  // the unpacked executables: not copied
  ::symlink("/etc/hostname", (dir + "/hostname-link").c_str());  // a link: not copied
  return shop;
}

}  // namespace vendara_test

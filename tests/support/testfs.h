// Small file-system and text helpers shared by the unit tests.
#pragma once

#include <errno.h>
#include <ftw.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

// A temporary directory removed with its content.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/backend_test.XXXXXX";
        const char *p = mkdtemp(tmpl);
        EXPECT_NE(nullptr, p);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty())
            nftw(
                path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string sub(const std::string &name) const { return path + "/" + name; }
};

// A tmpfs mounted on a directory in a private mount namespace of the calling process (each test
// runs in a process of its own; call it before the test starts threads), for tests of a full disk:
// full() lets nothing more be created or written there, room() undoes it. Programs started later
// see the same file system. Unmounted (detached) when destroyed. On failure why says what failed.
struct TestTmpfs {
    std::string dir, why;
    bool mounted = false;
    bool mount_on(const std::string &path) {
        if (unshare(CLONE_NEWNS) != 0) return fail("no private mount namespace");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("cannot make mounts private");
        if (mount("testfs", path.c_str(), "tmpfs", 0, "size=256m,mode=0755") != 0) return fail("cannot mount tmpfs");
        dir = path;
        mounted = true;
        return true;
    }
    bool full() {
        struct statvfs st;
        if (statvfs(dir.c_str(), &st) != 0) return fail("statvfs");
        std::string opts = "size=" + std::to_string((uint64_t)(st.f_blocks - st.f_bfree) * st.f_frsize) +
            ",nr_inodes=" + std::to_string((uint64_t)(st.f_files - st.f_ffree));
        return remount(opts);
    }
    bool room() { return remount("size=256m,nr_inodes=100000"); }
    ~TestTmpfs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }

  private:
    bool fail(const char *what) {
        why = std::string(what) + ": " + strerror(errno);
        return false;
    }
    bool remount(const std::string &opts) {
        return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, opts.c_str()) == 0 || fail("cannot remount tmpfs");
    }
};

// The whole file; empty when it cannot be read. found tells whether it could be opened.
inline std::string read_file(const std::string &path, bool *found = nullptr) {
    std::ifstream f(path, std::ios::binary);
    if (found) *found = (bool)f;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the file with data, making its missing parent directories first.
inline void write_file(const std::string &path, const std::string &data) {
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    EXPECT_TRUE((bool)f) << "cannot write " << path;
    f << data;
}

// Reference UTF-8 check (RFC 3629): shortest forms, no surrogates, at most U+10FFFF.
inline bool utf8_valid(const char *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        int len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + (size_t)len > n) return false;
        for (int k = 1; k < len; k++) {
            unsigned char d = (unsigned char)p[i + (size_t)k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += (size_t)len;
    }
    return true;
}

inline bool utf8_valid(const std::string &s) { return utf8_valid(s.data(), s.size()); }

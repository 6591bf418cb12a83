// Directory helpers of the file module on temporary trees. Every tree that a remover works on
// holds symbolic links to a directory and a file outside it; those must survive.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "file.h"
#include "testfs.h"

namespace {

// Uses lstat, so a dangling symbolic link counts as existing. With stat, a link whose target is
// gone would look as if it had been removed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A link to a directory gives false here, because lstat describes the link itself. tree() relies
// on this to stay out of linked directories.
bool is_dir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlike the two helpers above, this follows links, so for a link it gives the target's bits. A
// path that cannot be read gives 0, which differs from each mode the tests expect.
unsigned perm(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

// Builds entries below root: "d/" a directory, "f=text" a file, "l->target" a symbolic link.
void build(const std::string &root, std::initializer_list<const char *> items) {
    // Items are made in list order and mkdir creates one level only, so a directory has to stand
    // before its contents: "src/sub/" before "src/sub/.deep/".
    for (const char *item : items) {
        std::string s = item;
        size_t eq = s.find('='), arrow = s.find("->");
        // The arrow is looked for before "=", so a link target may itself contain "=".
        if (arrow != std::string::npos) {
            // A failed ASSERT returns from build() only. The failure is recorded, but the calling
            // test goes on with a partly built tree.
            ASSERT_EQ(symlink(s.substr(arrow + 2).c_str(), (root + "/" + s.substr(0, arrow)).c_str()), 0) << s;
        } else if (eq != std::string::npos) {
            // The split is at the first "=": "e/d1/f2=22" writes the text "22" to e/d1/f2, and any
            // later "=" would belong to the text.
            write_file(root + "/" + s.substr(0, eq), s.substr(eq + 1));
        } else {
            ASSERT_EQ(s.back(), '/') << s;
            ASSERT_EQ(mkdir((root + "/" + s).c_str(), 0700), 0) << s;
        }
    }
}

// Every path below root (relative, directories with a trailing "/"), links not followed.
std::set<std::string> tree(const std::string &root, const std::string &rel = "") {
    std::set<std::string> r;
    DIR *d = opendir((root + "/" + rel).c_str());
    // A root that cannot be opened gives the same empty set as an empty directory, so an expected
    // empty result would need a separate check that the root exists.
    if (!d) return r;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // The relative path is carried without a trailing slash. The slash is added only to the
        // stored entry, so going down from "sub" gives "sub/.deep" and not "sub//.deep".
        std::string p = rel.empty() ? n : rel + "/" + n;
        if (is_dir(root + "/" + p)) {
            r.insert(p + "/");
            // The recursive call returns paths already relative to root, so they are merged as
            // they are. The parent's DIR stays open meanwhile, one descriptor per level.
            for (const auto &s : tree(root, p)) r.insert(s);
        } else {
            r.insert(p);
        }
    }
    closedir(d);
    return r;
}

void set_mtime(const std::string &path, time_t t) {
    // The first element is the access time and the second the modification time; both get the same
    // whole second. lutimes changes a link itself rather than its target.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

// A directory and a file outside the tree under test, which links inside it point at.
struct Outside {
    // dir must stay declared before d and f. Members are initialised in declaration order, and
    // both strings are computed from dir.
    TempDir dir;
    std::string d, f;
    Outside() : d(dir.sub("precious")), f(dir.sub("keep.txt")) {
        mkdir(d.c_str(), 0700);
        write_file(d + "/inside", "P");
        write_file(f, "K");
    }
    // Reads the contents back, so it notices a target that was emptied or overwritten as well as
    // one that was deleted. Tests call it after the operation that met the links.
    void check() const {
        EXPECT_EQ(read_file(d + "/inside"), "P");
        EXPECT_EQ(read_file(f), "K");
    }
};

// Collects names in the order the walk reports them. The parameter is a plain function pointer, so
// a walk with extra arguments can be passed through a lambda without captures, as SortedWalk does.
// The walk's own result is dropped.
std::vector<std::string> names_of(int (*walk)(const char *, const file_enum_callback &), const std::string &dir) {
    std::vector<std::string> v;
    walk(dir.c_str(), [&](const char *name, const char *path) {
        EXPECT_EQ(std::string(path), dir + "/" + name);
        v.push_back(name);
        // Zero tells the walk to go on; another value would end the list after the first name.
        return 0;
    });
    return v;
}

// Used where the order comes from the directory itself, which the file system is free to choose.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

// The steps share one tree and build on each other: dst from the first copy is the target of the
// overwrite checks, and src/sub later holds a copy of the whole tree.
TEST(FileDir, CopyTree) {
    TempDir t;
    Outside out;
    build(t.path,
          {"src/", "src/a=A", "src/.hidden=H", "src/sub/", "src/sub/.deep/", "src/sub/.deep/x=X", "src/empty/"});
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("src/sub/flink").c_str()), 0);
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("src/dlink").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
    // The expected tree below has no "fifo", so the copy leaves it out.
    ASSERT_EQ(mkfifo(t.sub("src/fifo").c_str(), 0600), 0);  // must not hang the copy

    // The mask belongs to the whole process, so the old one is kept and put back below. With 077 a
    // directory requested as 0750 ends up as 0750 & ~077 = 0700.
    mode_t old_mask = umask(077);
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("dst").c_str(), 0), 0);
    // 022 only takes away write permission for group and others, which 0750 does not grant, so
    // directories copied from here on keep the full 0750.
    umask(022);
    // Hidden entries and empty directories are copied. "dlink" and "fifo" are missing from the
    // set, yet the call above still returned 0: skipped entries are not errors.
    EXPECT_EQ(tree(t.sub("dst")),
              (std::set<std::string>{"a", ".hidden", "sub/", "sub/.deep/", "sub/.deep/x", "sub/flink", "empty/"}));
    for (const char *d : {"dst", "dst/sub", "dst/sub/.deep", "dst/empty"}) EXPECT_EQ(perm(t.sub(d)), 0700u) << d;
    EXPECT_EQ(read_file(t.sub("dst/sub/.deep/x")), "X");
    // A link to a file is copied as the file's content; a link to a directory is not followed.
    EXPECT_FALSE(is_dir(t.sub("dst/sub/flink")));
    // flink points at keep.txt, which holds "K". is_dir alone would not show that the content had
    // come across.
    EXPECT_EQ(read_file(t.sub("dst/sub/flink")), "K");

    // Without overwrite existing files stay; with it they are replaced.
    write_file(t.sub("dst/a"), "changed");
    // Finding dst/a already there is not a failure for a directory copy: the file is left alone
    // and the result is still 0.
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("dst").c_str(), 0), 0);
    EXPECT_EQ(read_file(t.sub("dst/a")), "changed");
    // With a directory as source, file_copy_path merges into the existing dst. The file replaced
    // is dst/a, not dst/src/a.
    EXPECT_EQ(file_copy_path(t.sub("src").c_str(), t.sub("dst").c_str(), 1), 0);
    EXPECT_EQ(read_file(t.sub("dst/a")), "A");

    // Directories are made 0750 (with the usual umask), files 0600.
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("dst2").c_str(), 0), 0);
    EXPECT_EQ(perm(t.sub("dst2")), 0750u);
    EXPECT_EQ(perm(t.sub("dst2/sub")), 0750u);
    EXPECT_EQ(perm(t.sub("dst2/a")), 0600u);
    umask(old_mask);

    // Copying a tree into a directory of its own stops at the target.
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("src/sub/copy").c_str(), 0), 0);
    // The copy contains src/sub with its file link, so the part of the tree around the target was
    // copied. The next line shows that the target did not receive a copy of itself, which would
    // otherwise nest without end.
    EXPECT_TRUE(exists(t.sub("src/sub/copy/sub/flink")));
    EXPECT_FALSE(exists(t.sub("src/sub/copy/sub/copy")));

    // Failures come back as errno values here, not as -1. The missing source is noticed without
    // leaving an empty dst3 behind.
    EXPECT_EQ(file_copy_dir(t.sub("missing").c_str(), t.sub("dst3").c_str(), 0), ENOENT);
    EXPECT_FALSE(exists(t.sub("dst3")));
    // An existing file as the target gives ENOTDIR. In the next call the parent no/such is absent,
    // and missing parents are not created.
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("src/a").c_str(), 0), ENOTDIR);
    EXPECT_EQ(file_copy_dir(t.sub("src").c_str(), t.sub("no/such/dir").c_str(), 0), ENOENT);

    // file_copy_path and file_copy_to_dir with a file source.
    ASSERT_EQ(mkdir(t.sub("into").c_str(), 0700), 0);
    EXPECT_EQ(file_copy_to_dir(t.sub("src/a").c_str(), t.sub("into").c_str(), 0), 0);
    EXPECT_EQ(read_file(t.sub("into/a")), "A");
    // into/a exists from the call before and overwrite is 0. For a single file that is reported as
    // -1, unlike the directory copy above, which skips existing files and returns 0.
    EXPECT_EQ(file_copy_to_dir(t.sub("src/a").c_str(), t.sub("into").c_str(), 0), -1);
    // A directory source is placed under its own name, as into/sub, rather than having its
    // contents spread into the target.
    EXPECT_EQ(file_copy_to_dir(t.sub("src/sub").c_str(), t.sub("into").c_str(), 0), 0);
    EXPECT_EQ(read_file(t.sub("into/sub/.deep/x")), "X");
    out.check();
}

TEST(FileDir, NextNameAndClone) {
    TempDir t;
    build(t.path,
          {"report7.txt=r", "data=d", "report.txt=R", "report1.txt=R1", "archive.tar.gz=z", ".profile=p", "v2024=v",
           "file.=f", "folder/", "folder/x=X"});
    // A number at the end of the stem is raised by one; otherwise counting starts at 1. The stem
    // ends at the last dot, so archive.tar.gz gives archive.tar1.gz, while the leading dot of
    // .profile starts no extension. report.txt gets 2 because report1.txt is taken, and "file."
    // loses its bare dot.
    struct Case {
        const char *path, *next;
    } cases[] = {
        {"report7.txt", "report8.txt"},
        {"data", "data1"},
        {"report.txt", "report2.txt"},
        {"archive.tar.gz", "archive.tar1.gz"},
        {".profile", ".profile1"},
        {"v2024", "v2025"},
        {"file.", "file1"},
        {"folder", "folder1"},
    };
    for (const auto &c : cases) {
        // Only a name is worked out and nothing is created: "data1" is proposed here, and the
        // symlink call further down can still create it.
        std::optional<std::string> n = file_next_name(t.sub(c.path).c_str());
        // Has to stop the test on an empty result, since the next line dereferences the optional.
        ASSERT_TRUE(n) << c.path;
        EXPECT_EQ(*n, t.sub(c.next)) << c.path;
    }
    EXPECT_FALSE(file_next_name(nullptr));

    // Taken names, a dangling link among them, are skipped.
    ASSERT_EQ(symlink("nowhere", t.sub("data1").c_str()), 0);
    write_file(t.sub("data2"), "");
    // data1 is a link to nothing and data2 an empty file, so the first free name is data3. A check
    // that followed links would have taken data1 as free.
    EXPECT_EQ(*file_next_name(t.sub("data").c_str()), t.sub("data3"));

    // Without a folder the names stay relative.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    EXPECT_EQ(*file_next_name("report7.txt"), "report8.txt");
    // The working directory is shared by the whole process, so it is moved out of the temporary
    // tree before other code runs.
    ASSERT_EQ(chdir("/"), 0);

    // Cloning combines the two helpers' effects: it picks the next free name, copies there and
    // returns the path. report2.txt is still free because the loop above only asked for names.
    std::optional<std::string> c = file_clone(t.sub("report.txt").c_str());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, t.sub("report2.txt"));
    EXPECT_EQ(read_file(t.sub("report2.txt")), "R");
    c = file_clone(t.sub("folder").c_str());
    ASSERT_TRUE(c);
    EXPECT_EQ(read_file(t.sub("folder1/x")), "X");
    EXPECT_FALSE(file_clone(t.sub("missing.txt").c_str()));
    // A failed clone must not leave an empty file under the name it would have used.
    EXPECT_FALSE(exists(t.sub("missing1.txt")));
}

// Directories without a visible file anywhere below them are removed, hidden contents included.
// The result is the number of visible files left, so 0 means that nothing worth keeping was found.
TEST(FileDir, RemoveEmptyDirs) {
    TempDir t;
    Outside out;
    build(t.path,
          {"top/", "top/keep/", "top/keep/deep/", "top/keep/deep/file=1", "top/keep/empty/", "top/gone/", "top/gone/a/",
           "top/gone/a/b/", "top/gone/.hidden=h", "top/gone/a/.hdir/", "top/gone/a/.hdir/x=x", "top/linked/",
           "top/hlinked/", "top/.dot/"});
    // A link counts as a file; a hidden link does not, and goes with its directory.
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("top/linked/dlink").c_str()), 0);
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("top/hlinked/.dlink").c_str()), 0);
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("top/hlinked/.flink").c_str()), 0);

    // The two are keep/deep/file and linked/dlink. "gone" holds only hidden files and empty
    // directories and "hlinked" only hidden links, so both go. The hidden .dot stays, because its
    // parent stays.
    EXPECT_EQ(file_remove_empty_subdirs(t.sub("top").c_str()), 2);
    EXPECT_EQ(tree(t.sub("top")),
              (std::set<std::string>{"keep/", "keep/deep/", "keep/deep/file", "linked/", "linked/dlink", ".dot/"}));
    out.check();

    // This variant may also remove the directory it is given, but here two visible files still
    // hold it in place.
    EXPECT_EQ(file_remove_empty_dirs(t.sub("top").c_str()), 2);
    EXPECT_TRUE(is_dir(t.sub("top")));
    ASSERT_EQ(unlink(t.sub("top/keep/deep/file").c_str()), 0);
    ASSERT_EQ(unlink(t.sub("top/linked/dlink").c_str()), 0);
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("top/.dot/.f").c_str()), 0);
    // With both visible files gone the count falls to 0, so top itself is removed together with
    // .dot and the hidden link in it. The link's target must remain.
    EXPECT_EQ(file_remove_empty_dirs(t.sub("top").c_str()), 0);
    EXPECT_FALSE(exists(t.sub("top")));
    out.check();

    // A file at the top counts; a directory that cannot be opened gives 0.
    build(t.path, {"one/", "one/f=1", "one/e/"});
    EXPECT_EQ(file_remove_empty_dirs(t.sub("one").c_str()), 1);
    EXPECT_EQ(tree(t.sub("one")), (std::set<std::string>{"f"}));
    // A missing directory gives the same 0 as a tree that was removed completely, so the result
    // alone cannot tell the two apart.
    EXPECT_EQ(file_remove_empty_dirs(t.sub("missing").c_str()), 0);
    EXPECT_EQ(file_remove_empty_subdirs(t.sub("missing").c_str()), 0);
    EXPECT_EQ(file_remove_empty_dirs(nullptr), 0);
}

// Links sit at several depths and in a hidden directory. "up" points at the directory that holds
// both outside entries, so following it would delete everything that check() reads.
TEST(FileDir, RemoveDirContentStaysInside) {
    TempDir t;
    Outside out;
    build(t.path, {"r/", "r/a/", "r/a/b/", "r/a/b/f=1", "r/.h/", "r/.h/g=2"});
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("r/a/dlink").c_str()), 0);
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("r/a/b/flink").c_str()), 0);
    ASSERT_EQ(symlink(out.dir.path.c_str(), t.sub("r/.h/up").c_str()), 0);
    // The links themselves have to be unlinked, as rmdir fails on a directory that is not empty.
    EXPECT_EQ(file_remove_dir(t.sub("r").c_str()), 0);
    EXPECT_FALSE(exists(t.sub("r")));
    out.check();
}

TEST(FileDir, Enumerate) {
    TempDir t;
    Outside out;
    build(t.path,
          {"e/", "e/f1=1", "e/.hidden=h", "e/d1/", "e/d1/f2=22", "e/d1/d2/", "e/d1/d2/f3=333", "e/.hd/", "e/.hd/f4=4"});
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("e/dlink").c_str()), 0);
    const std::string e = t.sub("e");

    // Hidden names are left out. dlink shows up in the unfiltered walk, but neither as a file nor
    // as a directory in the two filtered ones below.
    EXPECT_EQ(sorted(names_of(file_enum, e)), (std::vector<std::string>{"d1", "dlink", "f1"}));
    EXPECT_EQ(names_of(file_enum_file, e), (std::vector<std::string>{"f1"}));
    EXPECT_EQ(names_of(file_enum_dir, e), (std::vector<std::string>{"d1"}));

    std::vector<std::string> seen;
    auto collect = [&](const char *, const char *path) {
        // Cuts off e and the slash after it, so paths from different depths can be compared as
        // "d1/d2/f3".
        seen.push_back(std::string(path).substr(e.size() + 1));
        return 0;
    };
    file_enum_recursively(e.c_str(), FILE_TYPE_ANY, collect);
    EXPECT_EQ(sorted(seen), (std::vector<std::string>{"d1", "d1/d2", "d1/d2/f3", "d1/f2", "dlink", "f1"}));
    // A directory's callback comes before what lies inside it.
    EXPECT_LT(std::find(seen.begin(), seen.end(), "d1") - seen.begin(),
              std::find(seen.begin(), seen.end(), "d1/f2") - seen.begin());
    seen.clear();
    // The filter also decides where the walk goes down: directories are not selected here, so
    // d1/f2 and d1/d2/f3 are not reached.
    file_enum_recursively(e.c_str(), FILE_TYPE_FILE, collect);
    EXPECT_EQ(seen, (std::vector<std::string>{"f1"}));
    seen.clear();
    file_enum_recursively(e.c_str(), FILE_TYPE_DIR, collect);
    EXPECT_EQ(sorted(seen), (std::vector<std::string>{"d1", "d1/d2"}));

    // A non-zero callback result stops the walk and is its result, also from below.
    int calls = 0;
    EXPECT_EQ(file_enum_recursively(e.c_str(), FILE_TYPE_ANY,
                                    [&](const char *name, const char *) {
                                        calls++;
                                        return std::string(name) == "f3" ? 42 : 0;
                                    }),
              42);
    // Six visible entries exist, and f3 may come last or earlier depending on directory order, so
    // only an upper bound can be checked.
    EXPECT_LE(calls, 6);
    EXPECT_EQ(file_enum(e.c_str(), [](const char *, const char *) { return -7; }), -7);
    // The callback would return 1, so a result of 0 shows that it was not called.
    EXPECT_EQ(file_enum(t.sub("missing").c_str(), [](const char *, const char *) { return 1; }), 0);
    EXPECT_EQ(file_enum(nullptr, [](const char *, const char *) { return 1; }), 0);
}

// Sizes and times are chosen to give different orders: a has 3 bytes and time 1000, b has 2 and
// 3000, c has 1 and 2000. The hidden .h is the largest file and would stand out in the size cases
// if it were not skipped.
TEST(FileDir, SortedWalk) {
    TempDir t;
    build(t.path, {"s/", "s/b=22", "s/a=333", "s/c=1", "s/d/", "s/.h=hhhhhhhh"});
    const std::string s = t.sub("s");
    // The times are set after all contents are written, because a write would replace them with
    // the current time. Fixed values also avoid ties between files made within the same second.
    set_mtime(s + "/a", 1000);
    set_mtime(s + "/b", 3000);
    set_mtime(s + "/c", 2000);
    set_mtime(s + "/d", 500);
    // Size orders are checked on files only, since the size reported for a directory depends on
    // the file system.
    struct Case {
        int type, order;
        std::vector<std::string> names;
    } cases[] = {
        {FILE_TYPE_ANY, FILE_SORT_NAME_ASC, {"a", "b", "c", "d"}},
        {FILE_TYPE_ANY, FILE_SORT_NAME_DSC, {"d", "c", "b", "a"}},
        {FILE_TYPE_ANY, FILE_SORT_MOD_ASC, {"d", "a", "c", "b"}},
        {FILE_TYPE_ANY, FILE_SORT_MOD_DSC, {"b", "c", "a", "d"}},
        {FILE_TYPE_FILE, FILE_SORT_SIZE_ASC, {"c", "b", "a"}},
        {FILE_TYPE_FILE, FILE_SORT_SIZE_DSC, {"a", "b", "c"}},
        {FILE_TYPE_DIR, FILE_SORT_NAME_ASC, {"d"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> got;
        EXPECT_EQ(file_enum_sort_ex(s.c_str(), c.type, c.order,
                                    [&](const char *name, const char *path) {
                                        EXPECT_EQ(std::string(path), s + "/" + name);
                                        got.push_back(name);
                                        return 0;
                                    }),
                  0);
        EXPECT_EQ(got, c.names) << "type " << c.type << " order " << c.order;
    }
    // Newest first, stopping at the first non-zero result.
    std::vector<std::string> got;
    EXPECT_EQ(file_enum_sort(s.c_str(), FILE_SORT_MOD_DSC,
                             [&](const char *name, const char *) {
                                 got.push_back(name);
                                 // Returns 9 on the second name. By time the order is b, c, a, d,
                                 // so a and d must not be reported.
                                 return got.size() == 2 ? 9 : 0;
                             }),
              9);
    EXPECT_EQ(got, (std::vector<std::string>{"b", "c"}));
    // Another order keeps the directory's own order.
    EXPECT_EQ(names_of([](const char *d, const file_enum_callback &cb) { return file_enum_sort(d, 77, cb); }, s),
              names_of(file_enum, s));
    // Order 0 sorts by name ascending here, while the unknown 77 above leaves the names unsorted.
    EXPECT_EQ(names_of([](const char *d, const file_enum_callback &cb) { return file_enum_file_sort(d, 0, cb); }, s),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(names_of([](const char *d, const file_enum_callback &cb) { return file_enum_dir_sort(d, 0, cb); }, s),
              (std::vector<std::string>{"d"}));
    EXPECT_EQ(file_enum_sort(t.sub("missing").c_str(), 0, [](const char *, const char *) { return 1; }), 0);

    // The comparators follow the strcmp convention: negative when the first argument belongs in
    // front. The time and size ones take paths and look up the file's data themselves.
    EXPECT_LT(file_sort_cb_cstring_cmp_asc("a", "b"), 0);
    EXPECT_GT(file_sort_cb_cstring_cmp_dsc("a", "b"), 0);
    EXPECT_LT(file_sort_cb_mod_cmp_asc((s + "/a").c_str(), (s + "/b").c_str()), 0);
    EXPECT_GT(file_sort_cb_mod_cmp_dsc((s + "/a").c_str(), (s + "/b").c_str()), 0);
    // a has 3 bytes and b has 2, so a belongs after b in ascending size, although it comes first
    // by name and by time.
    EXPECT_GT(file_sort_cb_size_cmp_asc((s + "/a").c_str(), (s + "/b").c_str()), 0);
    EXPECT_LT(file_sort_cb_size_cmp_dsc((s + "/a").c_str(), (s + "/b").c_str()), 0);
    EXPECT_EQ(file_sort_cb_size_cmp_asc((s + "/a").c_str(), (s + "/a").c_str()), 0);
}

// These lists treat hidden entries differently from the walks above: hidden files are included,
// but a hidden directory is left out with its contents, and so are links of both kinds.
TEST(FileDir, PlainLists) {
    TempDir t;
    Outside out;
    build(t.path, {"p/", "p/f=1", "p/.hf=2", "p/d/", "p/d/.g=3", "p/d/e/", "p/.hd/", "p/.hd/inside=4"});
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("p/dlink").c_str()), 0);
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("p/d/flink").c_str()), 0);
    const std::string p = t.sub("p");
    // Works on its own copy, so the caller's vector keeps its full paths and original order. The
    // order check on "all" needs that.
    auto rel = [&](std::vector<std::string> v) {
        for (auto &s : v) s = s.substr(p.size() + 1);
        return sorted(v);
    };
    EXPECT_EQ(rel(file_list_plain_files(p.c_str())), (std::vector<std::string>{".hf", "d/.g", "f"}));
    EXPECT_EQ(rel(file_list_plain_dirs(p.c_str())), (std::vector<std::string>{"d", "d/e"}));
    std::vector<std::string> all = file_list_plain(p.c_str());
    EXPECT_EQ(rel(all), (std::vector<std::string>{".hf", "d", "d/.g", "d/e", "f"}));
    // A directory is listed before what lies inside it.
    EXPECT_LT(std::find(all.begin(), all.end(), p + "/d") - all.begin(),
              std::find(all.begin(), all.end(), p + "/d/e") - all.begin());
    // Empties the vector but does not free the object itself, which is a local here.
    file_list_plain_free(&all);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(file_list_plain(t.sub("missing").c_str()).empty());
    ASSERT_EQ(mkdir(t.sub("void").c_str(), 0700), 0);
    EXPECT_TRUE(file_list_plain(t.sub("void").c_str()).empty());

    std::vector<std::string> more = {"x"};
    file_list_plain_ex(p.c_str(), 0, 1, &more);
    // Entries are appended to what the vector holds: "x" plus d and d/e makes 3. Had the flags
    // selected files, the three plain files would have made it 4.
    EXPECT_EQ(more.size(), 3u);
    EXPECT_EQ(file_list_json_tree(), 0);
}

TEST(FileDir, SizesAndCounts) {
    TempDir t;
    Outside out;
    // Makes the link target far larger than the tree, so a followed link would show in the sum. It
    // also replaces the "K" that check() expects, so check() cannot be used in this test.
    write_file(out.f, std::string(100000, 'k'));
    build(t.path, {"z/", "z/a=12345", "z/.b=67", "z/d/", "z/d/c=8"});
    ASSERT_EQ(symlink(out.f.c_str(), t.sub("z/flink").c_str()), 0);
    ASSERT_EQ(symlink(out.d.c_str(), t.sub("z/dlink").c_str()), 0);
    // 5 bytes in a, 2 in the hidden .b and 1 in d/c make 8. Neither the links nor the directories
    // add anything.
    EXPECT_EQ(file_dirsize(t.sub("z").c_str()), 8);
    // The sum is also left in a global, so it is read here before another file_dirsize call is
    // made.
    EXPECT_EQ(file_dirsize_total, 8u);
    EXPECT_EQ(file_dirsize(t.sub("z/a").c_str()), 5);
    EXPECT_EQ(file_dirsize(t.sub("missing").c_str()), -1);

    // Counts direct entries only: a, .b, d, flink and dlink. d/c is not included, and "." and ".."
    // are not counted.
    EXPECT_EQ(file_dir_count(t.sub("z").c_str()), 5);
    EXPECT_EQ(file_dir_count(t.sub("missing").c_str()), 0);
    EXPECT_EQ(file_dirempty(t.sub("z").c_str()), 0);
    // A missing path or a null pointer is reported as empty, so a result of 1 does not prove that
    // the directory exists.
    EXPECT_EQ(file_dirempty(t.sub("missing").c_str()), 1);
    EXPECT_EQ(file_dirempty(nullptr), 1);
    ASSERT_EQ(mkdir(t.sub("e").c_str(), 0700), 0);
    EXPECT_EQ(file_dirempty(t.sub("e").c_str()), 1);
    EXPECT_EQ(file_dir_count(t.sub("e").c_str()), 0);
    // One hidden file of zero bytes is enough to make the directory non-empty.
    write_file(t.sub("e/.only"), "");
    EXPECT_EQ(file_dirempty(t.sub("e").c_str()), 0);
    EXPECT_EQ(file_dir_count(t.sub("e").c_str()), 1);
}

TEST(FileDir, CompareDirs) {
    TempDir t;
    build(t.path, {"a/", "a/f=same", "a/.h=hidden", "a/d/", "a/d/g=deep", "a/d/e/"});
    // b starts as a copy of a, and all later cases assume the two are equal, so a failed copy ends
    // the test here.
    ASSERT_EQ(file_copy_dir(t.sub("a").c_str(), t.sub("b").c_str(), 0), 0);
    const std::string a = t.sub("a"), b = t.sub("b");
    EXPECT_EQ(file_compare_dirs(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(file_compare_dirs(a.c_str(), a.c_str()), 0);

    // Each change makes b differ in one way and undo restores it. The altered contents keep their
    // length ("deeq" for "deep", "other!" for "hidden"), so comparing sizes alone would miss them.
    // Order matters too: rmdir on d/e works only because an earlier undo removed the file "new".
    struct Case {
        const char *what;
        std::function<void()> change, undo;
    } cases[] = {
        {"a byte", [&] { write_file(b + "/d/g", "deeq"); }, [&] { write_file(b + "/d/g", "deep"); }},
        {"a hidden file", [&] { write_file(b + "/.h", "other!"); }, [&] { write_file(b + "/.h", "hidden"); }},
        {"an extra file in b", [&] { write_file(b + "/d/e/new", ""); }, [&] { unlink((b + "/d/e/new").c_str()); }},
        {"an extra directory in b", [&] { mkdir((b + "/x").c_str(), 0700); }, [&] { rmdir((b + "/x").c_str()); }},
        {"a missing directory in b", [&] { rmdir((b + "/d/e").c_str()); }, [&] { mkdir((b + "/d/e").c_str(), 0700); }},
        {"a file where a has a directory",
         [&] {
             rmdir((b + "/d/e").c_str());
             write_file(b + "/d/e", "");
         },
         [&] {
             unlink((b + "/d/e").c_str());
             mkdir((b + "/d/e").c_str(), 0700);
         }},
        {"a directory where a has a file",
         [&] {
             unlink((b + "/f").c_str());
             mkdir((b + "/f").c_str(), 0700);
         },
         [&] {
             rmdir((b + "/f").c_str());
             write_file(b + "/f", "same");
         }},
    };
    for (const auto &c : cases) {
        c.change();
        EXPECT_NE(file_compare_dirs(a.c_str(), b.c_str()), 0) << c.what;
        // The comparison is repeated with the sides swapped, because an entry found only in b is
        // missed by code that just walks its first argument.
        EXPECT_NE(file_compare_dirs(b.c_str(), a.c_str()), 0) << c.what;
        c.undo();
        // Confirms that undo really restored b; a leftover difference would make the next case
        // pass for the wrong reason.
        EXPECT_EQ(file_compare_dirs(a.c_str(), b.c_str()), 0) << c.what << " undone";
    }
    // Paths that do not exist are equal to nothing, not even to each other.
    EXPECT_NE(file_compare_dirs(t.sub("missing").c_str(), t.sub("missing2").c_str()), 0);
    EXPECT_NE(file_compare_dirs(t.sub("missing").c_str(), t.sub("missing").c_str()), 0);
    // Only one side is missing here, so an existing tree must not be taken as equal to a path that
    // cannot be opened.
    EXPECT_NE(file_compare_dirs(a.c_str(), t.sub("missing").c_str()), 0);
    EXPECT_NE(file_compare_dirs(nullptr, nullptr), 0);
}

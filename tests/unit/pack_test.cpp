/*
 * Exercises pack_dir, which turns a directory tree into a zstd-compressed tar layer. Each layer is
 * decompressed with unzstd and walked with read_tar, which also checks the block structure and
 * every header checksum. PackTest gives each test a fresh temporary root holding a site directory,
 * and its file helper writes files below the site or below any other base. The tests pin entry
 * order and names, exact header bytes, reproducibility and how symbolic links are followed and
 * bounded. They also pin the error text for bad trees, trees changed mid-walk, name collisions and
 * files whose size changes while read, using PackOptions' before_open and max_entries as hooks.
 */
#include "oci/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "digest.hpp"
#include "temp_dir.hpp"

namespace quarn::oci {
namespace {

namespace fs = std::filesystem;

// One archive member as read_tar returns it; a GNU long-name entry is folded into the member it
// names and is never returned on its own.
struct Entry {
    std::string header;  // the raw 512 bytes
    std::string name;    // from the long-name entry when there is one
    std::string data;
    bool long_name = false;
};

// Decompresses a whole zstd stream into a string, 64 KiB of output at a time, failing the current
// test on a decoder error.
std::string unzstd(const std::string& bytes) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::string out;
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    std::vector<char> buf(1 << 16);
    std::size_t r = 1;
    // Keeps going while input is left or the frame is unfinished (a nonzero return), which is why
    // r starts at 1 so the first call always happens.
    while (in.pos < in.size || r != 0) {
        ZSTD_outBuffer o{buf.data(), buf.size(), 0};
        r = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(r));
        // Stopping when a call makes no output with all input consumed ends the loop on a
        // truncated frame instead of spinning forever.
        if (ZSTD_isError(r) || (o.pos == 0 && in.pos == in.size)) break;
        out.append(buf.data(), o.pos);
    }
    ZSTD_freeDCtx(d);
    return out;
}

// Reads a tar numeric field as octal, stopping at the first byte outside 0–7, such as the NUL or
// space terminator; '0000644' followed by NUL gives 420, and an all-NUL field gives 0.
std::uint64_t octal(std::string_view field) {
    std::uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '7') break;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Reads the archive back, checking the block structure and every header's checksum.
std::vector<Entry> read_tar(const std::string& tar) {
    std::vector<Entry> out;
    // Every member is padded to whole 512-byte blocks, so the total length must be a multiple of
    // 512.
    EXPECT_EQ(tar.size() % 512, 0u);
    std::size_t at = 0;
    std::string pending_name;
    while (at + 512 <= tar.size()) {
        std::string h = tar.substr(at, 512);
        // An all-zero header marks the end: exactly one more zero block must follow, with nothing
        // after it.
        if (h == std::string(512, '\0')) {
            EXPECT_EQ(tar.size(), at + 1024) << "two zero blocks end the archive";
            EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));
            break;
        }
        std::string summed = h;
        // The checksum is computed with its own 8-byte field counted as spaces, and the header is
        // summed as unsigned bytes.
        std::memset(summed.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : summed) sum += c;
        EXPECT_EQ(octal(h.substr(148, 8)), sum);
        const std::uint64_t size = octal(h.substr(124, 12));
        std::string data = tar.substr(at + 512, size);
        // Steps past the header and the data rounded up to whole blocks: a 102-byte payload takes
        // 512 + 512 bytes, while a 0-byte file takes only its header.
        at += 512 + (size + 511) / 512 * 512;
        // Type 'L' is a GNU long-name entry. Its data is the next member's full name plus a
        // trailing NUL, which is dropped, and it produces no Entry of its own.
        if (h[156] == 'L') {
            pending_name = data.substr(0, data.size() - 1);
            continue;
        }
        // The header's name field is 100 bytes and holds no NUL when full, so strnlen caps the
        // read at 100.
        Entry e{h, std::string(h.c_str(), strnlen(h.c_str(), 100)), data, !pending_name.empty()};
        if (e.long_name) e.name = pending_name;
        // Clearing here keeps a long name from carrying over to the members that follow.
        pending_name.clear();
        out.push_back(std::move(e));
    }
    return out;
}

// Gives each test an empty site directory inside its own temporary root; TearDown removes the root
// with everything in it.
class PackTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_dir("quarn-pack");
        site_ = (root_ / "site").string();
        fs::create_directories(site_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes content in binary to rel below base, or below the site when base is empty, creating
    // any missing parent directories. A backslash in rel stays part of the on-disk name.
    void file(const std::string& rel, const std::string& content, const std::string& base = "") {
        const fs::path p = fs::path(base.empty() ? site_ : base) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

    // Decompresses a layer and splits it into members, checking the tar structure along the way.
    std::vector<Entry> entries(const SiteLayer& layer) { return read_tar(unzstd(layer.bytes)); }

    fs::path root_;
    std::string site_;
};

// Member names in archive order, so whole listings can be compared at once.
std::vector<std::string> names(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
}

// The one-shot digest and the incremental Sha256 must agree, including when an empty piece is fed
// between the others.
TEST(Sha256Digest, KnownValuesAndIncrementalForm) {
    EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_digest("{}"), "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    Sha256 s;
    s.update("{");
    s.update("");
    s.update("}");
    EXPECT_EQ(s.digest(), sha256_digest("{}"));
}

// A base with or without a trailing slash is joined with a single separator. An entry that the
// listing reported as an error yields nullopt, so the caller can drop it.
TEST(DirEntryPath, JoinsOrDropsAnEntryTheListingCouldNotRead) {
    EXPECT_EQ(dir_entry_path("dist", ListedEntry("a.txt")), "dist/a.txt");
    EXPECT_EQ(dir_entry_path("dist/", ListedEntry("a.txt")), "dist/a.txt");
    EXPECT_EQ(dir_entry_path("dist", ListedEntry(std::unexpected("Input/output error"))), std::nullopt);
}

// The expected order puts 'a/b.txt' before 'a-b.txt' and 'a.txt' even though '/' is the larger
// byte, so names are ordered component by component. Within a component, bytes compare as they
// are, which puts '.hidden' and 'B.txt' before the lowercase names.
TEST_F(PackTest, OrderNamesAndCountsAndTheLayerDescribesItself) {
    file("B.txt", "B");
    file("a/b.txt", "ab");
    file("a-b.txt", "a-b");
    file("a.txt", "a");
    file(".hidden/.env", "h");
    file("back\\slash.txt", "bs");
    const auto layer = pack_dir(site_);
    ASSERT_TRUE(layer) << layer.error();
    const auto es = entries(*layer);
    // The on-disk name 'back\slash.txt' is packed with '/' in place of its backslash.
    EXPECT_EQ(names(es), (std::vector<std::string>{".hidden/.env", "B.txt", "a/b.txt", "a-b.txt", "a.txt",
                                                   "back/slash.txt"}));
    EXPECT_EQ(es[2].data, "ab");
    // The counts cover packed files only: six of them, with total_bytes summing their contents as
    // 1 + 2 + 3 + 1 + 1 + 2 = 10.
    EXPECT_EQ(layer->files, 6u);
    EXPECT_EQ(layer->total_bytes, 10u);
    // size and digest describe the compressed bytes, not the tar inside them.
    EXPECT_EQ(layer->size, layer->bytes.size());
    EXPECT_EQ(layer->digest, sha256_digest(layer->bytes));
}

// The header bytes are pinned whole: every field, the checksum form and the GNU long-name entry.
TEST_F(PackTest, HeaderBytesAreExact) {
    file("x.sh", "#!/bin/sh\n");
    // The file's mode on disk is set to all bits, yet the expected header still says 0644, so
    // permissions are not carried into the archive.
    fs::permissions(fs::path(site_) / "x.sh", fs::perms::all);
    const std::string long_name = std::string(99, 'n') + "\xC3\xA9";  // 101 bytes, the last character split at 100
    file(long_name, "L");
    // A name of exactly 100 bytes fills the name field with no NUL and needs no long-name entry.
    file(std::string(100, 'h'), "");
    const auto layer = pack_dir(site_);
    ASSERT_TRUE(layer) << layer.error();
    const std::string tar = unzstd(layer->bytes);

    std::string want;
    // Builds an expected header with mode 0644, mtime zero and the 'ustar' magic followed by two
    // spaces. The uid and gid fields are written only when ids is set, which the expected values
    // use for the long-name entry alone; other members leave those fields as zero bytes.
    const auto header = [](std::string name, std::string size, std::string sum, char type, bool ids) {
        std::string h(512, '\0');
        h.replace(0, name.size(), name);
        h.replace(100, 8, std::string("0000644\0", 8));
        if (ids) {
            h.replace(108, 8, std::string("0000000\0", 8));
            h.replace(116, 8, std::string("0000000\0", 8));
        }
        h.replace(124, 12, size + std::string(1, '\0'));
        h.replace(136, 12, std::string("00000000000\0", 12));
        h.replace(148, 8, sum + std::string(1, '\0'));
        h[156] = type;
        h.replace(257, 8, std::string("ustar  \0", 8));
        return h;
    };
    // Pads to a whole number of 512-byte blocks; a string already on a block boundary, such as an
    // empty one, gets nothing added.
    const auto pad = [](std::string s) { return s + std::string((512 - s.size() % 512) % 512, '\0'); };
    // Members appear in byte order of their names, 'h' before 'n' before 'x'. The empty file has a
    // header but no data block.
    want += header(std::string(100, 'h'), "00000000000", "0030615", '\0', false);
    // A size of 146 octal is 102: the 101-byte name plus its NUL.
    want += header("././@LongLink", "00000000146", "0007774", 'L', true);
    want += pad(long_name + std::string(1, '\0'));
    // The header's own name field keeps only 99 bytes, stopping before the byte that would split
    // the last character.
    want += header(std::string(99, 'n'), "00000000001", "0031570", '\0', false);
    want += pad("L");
    // A size of 12 octal is 10, the length of the script's content.
    want += header("x.sh", "00000000012", "0005161", '\0', false);
    want += pad("#!/bin/sh\n");
    want += std::string(1024, '\0');
    EXPECT_EQ(tar, want);
    const auto es = read_tar(tar);
    ASSERT_EQ(es.size(), 3u);
    // The 100-byte name comes first without a long-name entry, and the second member's full name
    // is restored from its 'L' entry.
    EXPECT_FALSE(es[0].long_name);
    EXPECT_EQ(es[1].name, long_name);
    // The empty file counts as a packed file too.
    EXPECT_EQ(layer->files, 3u);
}

// Builds a second copy under another base in reverse creation order, changes one file's times and
// another's permissions, and passes the path with a trailing slash. None of this may change a
// single output byte.
TEST_F(PackTest, SameBytesWhateverTimesPermissionsAndCreationOrder) {
    const std::vector<std::pair<std::string, std::string>> tree = {
        {"index.html", "<html>"}, {"assets/app.js", "js"}, {"assets/z/deep.css", "css"}, {"a.txt", "a"}};
    for (const auto& [rel, content] : tree) file(rel, content);
    const auto first = pack_dir(site_);
    ASSERT_TRUE(first) << first.error();

    const std::string other = (root_ / "other").string();
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) file(it->first, it->second, other);
    const timeval times[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(::utimes((fs::path(other) / "a.txt").c_str(), times), 0);
    fs::permissions(fs::path(other) / "index.html", fs::perms::owner_all | fs::perms::group_exec);
    const auto second = pack_dir(other + "/");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->digest, second->digest);
    EXPECT_EQ(first->bytes, second->bytes);
}

TEST_F(PackTest, SymbolicLinksInsideAreFollowed) {
    file("real/page.html", "page");
    file("top.txt", "top");
    // 'alias' links to a directory inside the site, and 'real/up.txt' links to a file one level up
    // that is still inside the site, so both are allowed.
    fs::create_directory_symlink("real", fs::path(site_) / "alias");
    fs::create_symlink("../top.txt", fs::path(site_) / "real" / "up.txt");
    // The site itself is reached through a link here, and 'up.txt' goes up from 'real', which has
    // to land on 'top.txt' inside the site.
    fs::create_directory_symlink(site_, root_ / "via");  // the site directory itself reached through a link
    const auto layer = pack_dir((root_ / "via").string());
    ASSERT_TRUE(layer) << layer.error();
    const auto es = entries(*layer);
    // The linked directory is packed a second time under its link name.
    EXPECT_EQ(names(es), (std::vector<std::string>{"alias/page.html", "alias/up.txt", "real/page.html", "real/up.txt",
                                                   "top.txt"}));
    // The file link is packed as a regular member holding its target's content, with a NUL type
    // byte rather than a link type.
    EXPECT_EQ(es[1].data, "top");
    EXPECT_EQ(es[1].header[156], '\0');
}

TEST_F(PackTest, Failures) {
    // A file next to the site, so that a link to it leads outside.
    const std::string outside = (root_ / "secret.txt").string();
    file("secret.txt", "s", root_.string());
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> make;
        std::string dir;  // relative to the site; empty: the site itself
        std::string message;
    };
    // Each message must appear somewhere in the error, so short ones such as the two-link cycle's
    // check only a key phrase. Backslashes on disk become '/' in archive names, so '..\x', '\x'
    // and 'x\' would become '../x', '/x' and 'x/', and each is refused.
    const std::vector<Case> cases = {
        {"missing dir", [](const std::string&) {}, "nope", "{site}/nope is not a directory — set [static].dir to your build output"},
        {"regular file", [&](const std::string& d) { file("f", "x", d); }, "f",
         "{site}/f is not a directory — set [static].dir to your build output"},
        {"only directories", [](const std::string& d) { fs::create_directories(d + "/a/b"); }, "",
         "{site} contains no files — nothing to deploy"},
        {"link outside", [&](const std::string& d) { fs::create_symlink(outside, d + "/leak"); }, "",
         "{site}/leak is a symbolic link that leads outside {site}"},
        {"dangling link", [](const std::string& d) { fs::create_symlink("gone", d + "/dead"); }, "",
         "stat {site}/dead: No such file or directory"},
        {"cycle", [](const std::string& d) { fs::create_directories(d + "/a"); fs::create_directory_symlink("..", d + "/a/up"); }, "",
         "{site}/a/up leads back to {site}, which contains it"},
        {"two-link cycle",
         [](const std::string& d) {
             fs::create_directories(d + "/a");
             fs::create_directories(d + "/b");
             fs::create_directory_symlink("../b", d + "/a/l1");
             fs::create_directory_symlink("../a", d + "/b/l2");
         },
         "", "leads back to"},
        {"fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0); }, "",
         "{site}/pipe is a FIFO, not a regular file"},
        {"name with a .. component", [&](const std::string& d) { file("..\\x", "x", d); }, "",
         "packing ../x: the name would be absolute, end in \"/\" or hold a \".\" or \"..\" component in the archive"},
        {"absolute name", [&](const std::string& d) { file("\\x", "x", d); }, "", "packing /x: the name would be absolute"},
        {"trailing slash", [&](const std::string& d) { file("x\\", "x", d); }, "", "packing x/: the name would be absolute"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case builds its tree in its own numbered directory under the site, so cases never
        // see each other's files.
        const std::string site = site_ + "/" + std::to_string(n++);
        fs::create_directories(site);
        c.make(site);
        // An empty dir means the case's own directory is packed.
        const auto layer = pack_dir(c.dir.empty() ? site : site + "/" + c.dir);
        ASSERT_FALSE(layer) << c.what;
        std::string want = c.message;
        // Replaces every occurrence of "{site}" in the expected message with this case's directory
        // before searching the error for it.
        for (std::size_t at; (at = want.find("{site}")) != std::string::npos;) want.replace(at, 6, site);
        EXPECT_NE(layer.error().find(want), std::string::npos) << c.what << ": " << layer.error();
    }
}

// The tree changed between the walk's check and the open: whatever is there then, nothing
// from outside the site is packed, and the change fails as a replaced directory or file.
TEST_F(PackTest, ATreeChangedBetweenCheckAndOpenFails) {
    // A directory and a file outside the site whose content must never reach an archive.
    const fs::path outside = root_ / "private";
    file("id_key", "secret", outside.string());
    file("outside.txt", "secret", root_.string());
    struct Case {
        const char* what;
        std::string at;  // the path, below the site, whose opening triggers the change
        int opening;     // which opening of it: 1 in the walk, 2 while packing (directories)
        std::function<void(const fs::path& site)> change;
        std::string message;
    };
    // Moves the original aside, so its old content still exists, and puts a directory link to
    // target in its place.
    const auto swap_for_link = [](const fs::path& p, const fs::path& target) {
        fs::rename(p, p.string() + ".aside");
        fs::create_directory_symlink(target, p);
    };
    const std::vector<Case> cases = {
        {"directory swapped for a link outside", "docs", 1,
         [&](const fs::path& s) { swap_for_link(s / "docs", outside); },
         "reading {site}/docs: the directory was replaced while packing"},
        {"directory swapped for another directory", "docs", 1,
         [&](const fs::path& s) {
             fs::rename(s / "docs", s / "docs.aside");
             file("docs/id_key", "other", s.string());
         },
         "reading {site}/docs: the directory was replaced while packing"},
        {"directory swapped for a link outside while packing", "docs", 2,
         [&](const fs::path& s) { swap_for_link(s / "docs", outside); },
         "reading {site}/docs: the directory was replaced while packing"},
        {"link re-pointed outside", "alias", 1,
         [&](const fs::path& s) {
             fs::remove(s / "alias");
             fs::create_directory_symlink(outside, s / "alias");
         },
         "reading {site}/alias: the directory was replaced while packing"},
        {"link re-pointed to another directory of the site", "alias", 1,
         [&](const fs::path& s) {
             fs::remove(s / "alias");
             fs::create_directory_symlink("docs", s / "alias");
         },
         "reading {site}/alias: the directory was replaced while packing"},
        {"a link's target swapped for a link outside", "alias", 1,
         [&](const fs::path& s) { swap_for_link(s / "real", outside); },
         "reading {site}/alias: the directory was replaced while packing"},
        {"file swapped for a link outside", "docs/page.html", 1,
         [&](const fs::path& s) {
             fs::rename(s / "docs" / "page.html", s / "page.aside");
             fs::create_symlink(root_ / "outside.txt", s / "docs" / "page.html");
         },
         "packing docs/page.html: the file was replaced while packing"},
        {"file link re-pointed outside", "top", 1,
         [&](const fs::path& s) {
             fs::remove(s / "top");
             fs::create_symlink(root_ / "outside.txt", s / "top");
         },
         "packing top: the file was replaced while packing"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path site = fs::path(site_) / std::to_string(n++);
        // Every case gets a fresh tree: docs/page.html, real/index.html, zz.txt, a directory link
        // alias to real and a file link top to zz.txt.
        file("docs/page.html", "page", site.string());
        file("real/index.html", "index", site.string());
        file("zz.txt", "z", site.string());
        fs::create_directory_symlink("real", site / "alias");
        fs::create_symlink("zz.txt", site / "top");
        PackOptions options;
        int seen = 0;
        // pack_dir calls before_open with a path just before opening it. Counting calls for the
        // case's path lets the change run on the first opening, during the walk, or on the second,
        // while packing.
        options.before_open = [&](const std::string& path) {
            if (path == (site / c.at).string() && ++seen == c.opening) c.change(site);
        };
        const auto layer = pack_dir(site.string(), options);
        // Confirms the hook fired as often as the case needs, so a failure cannot come from the
        // change never happening.
        EXPECT_GE(seen, c.opening) << c.what;
        // If packing wrongly succeeded, the message lists what was packed, showing whether outside
        // content got in.
        ASSERT_FALSE(layer) << c.what << ": packed " << ::testing::PrintToString(names(entries(*layer)));
        std::string want = c.message;
        for (std::size_t at; (at = want.find("{site}")) != std::string::npos;) want.replace(at, 6, site.string());
        // Unlike the Failures cases, the whole error must match here, not just a part of it.
        EXPECT_EQ(layer.error(), want) << c.what;
    }
}

// Links may put a directory at several places, each packed, but the walk stays bounded.
TEST_F(PackTest, TheWalkIsBounded) {
    // shared is reached at three places, itself and through l1 and l2, and each place is packed,
    // giving 3 × 2 = 6 files.
    file("shared/a.txt", "a");
    file("shared/b.txt", "b");
    for (const char* l : {"l1", "l2"}) fs::create_directory_symlink("shared", fs::path(site_) / l);
    PackOptions options;
    // A limit of six is just enough and five is one short. The error begins by naming the
    // directory being read when the limit was passed.
    options.max_entries = 6;
    const auto six = pack_dir(site_, options);
    ASSERT_TRUE(six) << six.error();
    EXPECT_EQ(six->files, 6u);
    options.max_entries = 5;
    const auto five = pack_dir(site_, options);
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().find("reading " + site_ + "/"), 0u) << five.error();
    EXPECT_NE(five.error().find(": the archive would hold more than 5 entries"), std::string::npos) << five.error();

    // Each level links twice to the next: the directories far down would be reached at an
    // exponential number of places.
    const fs::path deep = root_ / "deep";
    // Levels 0 to 12, each of the first twelve holding links a and b to the next, so leaf.txt is
    // reachable along 2^12 = 4096 paths. No max_entries is set, yet the walk must stop on the
    // limit of 32 reachings of one directory.
    for (int level = 0; level <= 12; ++level) {
        const fs::path d = deep / std::to_string(level);
        fs::create_directories(d);
        if (level == 12) std::ofstream(d / "leaf.txt") << "leaf";
        for (const char* l : {"a", "b"})
            if (level < 12) fs::create_directory_symlink("../" + std::to_string(level + 1), d / l);
    }
    const auto exploded = pack_dir(deep.string());
    ASSERT_FALSE(exploded);
    EXPECT_EQ(exploded.error().find(deep.string() + "/"), 0u) << exploded.error();
    EXPECT_NE(exploded.error().find(" is a directory reached through symbolic links more than 32 times"),
              std::string::npos)
        << exploded.error();
}

// Names that the conversion to the archive's form makes alike: a reader would keep one.
TEST_F(PackTest, FilesThatWouldShareAnEntryNameFail) {
    // Files to create in a fresh directory and the exact error that packing them must give.
    struct Case {
        std::vector<std::string> files;
        std::string message;
    };
    // Backslashes become '/' and empty components collapse, so 'a/b', 'a\b', 'a\/b' and 'a\\b' all
    // map to a/b. The two high bytes in the second and third cases convert to the same bytes shown
    // in the message. Each expected message names the pair in byte order of their on-disk paths,
    // whatever order they were created in.
    const std::vector<Case> cases = {
        {{"a/b", "a\\b"}, "{site}/a/b and {site}/a\\b would both be packed as a/b"},
        {{"\xfe", "\xff"}, "{site}/\xfe and {site}/\xff would both be packed as \xEF\xBF\xBD"},
        {{"x/\xff.txt", "x/\xfe.txt", "x/y"}, "{site}/x/\xfe.txt and {site}/x/\xff.txt would both be packed as x/\xEF\xBF\xBD.txt"},
        {{"a", "a\\b"}, "{site}/a and {site}/a\\b cannot both be packed: a would be a file and a directory in the archive"},
        // An empty component is resolved away by a reader: these are one path too.
        {{"d/x", "d/\\x"}, "{site}/d/\\x and {site}/d/x would both be packed as d/x"},
        {{"a\\/b", "a/b"}, "{site}/a/b and {site}/a\\/b would both be packed as a/b"},
        {{"a\\\\b", "a/b"}, "{site}/a/b and {site}/a\\\\b would both be packed as a/b"},
        {{"a", "a\\\\b"}, "{site}/a and {site}/a\\\\b cannot both be packed: a would be a file and a directory in the archive"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string site = site_ + "/" + std::to_string(n++);
        for (const auto& f : c.files) file(f, "x", site);
        const auto layer = pack_dir(site);
        ASSERT_FALSE(layer) << c.message;
        std::string want = c.message;
        for (std::size_t at; (at = want.find("{site}")) != std::string::npos;) want.replace(at, 6, site);
        EXPECT_EQ(layer.error(), want);
    }
}

// One compression model for every size: the data fed in pieces, then the stream ended on its
// own, so the frame never states the content size. The digests pin the layer's bytes (those of
// the system's libzstd: `tar | zstd -9 --no-check` over a pipe gives the same bytes).
TEST_F(PackTest, GoldenLayers) {
    // A xorshift generator with a fixed seed makes the content the same on every run. All the
    // helpers draw from this one state, so the order of the calls below fixes every file's bytes;
    // reordering them would change the golden values.
    std::uint64_t state = 88172645463325252ull;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    const std::vector<std::string> words = {"static", "site", "layer", "index", "html", "style", "script", "page"};
    const auto text = [&](std::size_t size) {
        std::string out;
        while (out.size() < size) {
            out += words[next() % words.size()];
            // About one word in nine is followed by a newline, and the text is cut to the exact
            // size at the end.
            out += next() % 9 == 0 ? '\n' : ' ';
        }
        out.resize(size);
        return out;
    };
    const auto noise = [&](std::size_t size) {
        std::string out(size, '\0');
        // Each noise byte is the top 8 bits of one draw.
        for (char& c : out) c = static_cast<char>(next() >> 56);
        return out;
    };
    const std::string small = (root_ / "small").string(), large = (root_ / "large").string();
    file("index.html", text(3000), small);
    file("assets/app.js", text(20000), small);
    file("img/logo.png", noise(4000), small);
    // Twelve pages of 100000 to 155000 bytes plus two 300000-byte noise files make a layer about a
    // hundred times larger than the small one.
    for (int i = 0; i < 12; ++i) file("pages/page-" + std::to_string(i) + ".html", text(100000 + 5000 * i), large);
    for (int i = 0; i < 2; ++i) file("img/photo-" + std::to_string(i) + ".webp", noise(300000), large);

    struct Golden {
        std::string dir;
        std::uint64_t size;
        std::string digest;
    };
    for (const Golden& g : std::vector<Golden>{
             {small, 7865, "sha256:a5a773619fc1b1505dda735c6c6b3b171af62f742243d98f247aee25da64ca7a"},
             {large, 821607, "sha256:b844de35a08534bb2a5c47de59b1fe020e7e9b9723b2cc19217b4de9341b1340"},
         }) {
        const auto layer = pack_dir(g.dir);
        ASSERT_TRUE(layer) << layer.error();
        // The frame header must not record the content size, which is what a stream ended on its
        // own gives.
        EXPECT_EQ(ZSTD_getFrameContentSize(layer->bytes.data(), layer->bytes.size()), ZSTD_CONTENTSIZE_UNKNOWN) << g.dir;
        EXPECT_EQ(layer->size, g.size) << g.dir;
        EXPECT_EQ(layer->digest, g.digest) << g.dir;
    }
}

// Files whose size on record differs from their content: the archive is never written short or long.
TEST(PackSizeChanges, AFileThatGrowsOrShrinksFails) {
    // Kernel pseudo-files report a size on record that differs from what reading returns. Each
    // check runs only where its directory exists and does nothing elsewhere.
    if (fs::is_directory("/proc/self/fdinfo")) {
        const auto grew = pack_dir("/proc/self/fdinfo");  // size 0 on record, content on reading
        ASSERT_FALSE(grew);
        EXPECT_NE(grew.error().find("the file grew while it was read"), std::string::npos) << grew.error();
    }
    if (fs::is_directory("/sys/kernel/mm/transparent_hugepage/khugepaged")) {
        const auto shrank = pack_dir("/sys/kernel/mm/transparent_hugepage/khugepaged");  // 4096 on record
        ASSERT_FALSE(shrank);
        EXPECT_NE(shrank.error().find("the file shrank while it was read"), std::string::npos) << shrank.error();
    }
}

}  // namespace
}  // namespace quarn::oci

// The disks, write side: the stream stand-ins, deletion and attributes
// checked by mtools and fsck.fat, DOS's errors, disk full, damaged images,
// interrupted writes, critical errors, the formatter and the bad images of
// the command line.
#include "platform/disks/disks.h"
#include "platform/dos/dos.h"
#include "host/options.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using pc::machine;

namespace {

using fixture::quote;

using Bytes = std::vector<std::uint8_t>;

// Takes the registers by value and returns what the interrupt left in them, so a caller's own copy
// changes only if the result is assigned back. A caller that reuses the returned set must load its
// inputs again, since results such as AX may have replaced them.
Regs call(int intno, Regs r) {
    int86(intno, r);
    return r;
}

// Loads the registers for the INT 21h functions that take a path: 41h deletes, 43h reads (AL=0) or
// sets (AL=1) attributes, 4Eh finds the first match. CX carries the attribute mask. The cast is
// there because the register block's pointer is not const.
Regs dos_path(std::uint8_t ah, std::uint8_t al, const char* path, std::uint16_t cx = 0) {
    Regs r{};
    r.ah = ah;
    r.al = al;
    r.cx = cx;
    r.ptr = const_cast<char*>(path);
    return call(0x21, r);
}

// Writes a file through the stand-ins in pieces of `piece` bytes.
bool put(const char* path, const Bytes& data, std::size_t piece = 777, const char* mode = "wb") {
    DosFile* f = dos_fopen(path, mode);
    if (!f) return false;
    bool ok = true;
    // Empty data skips the loop, so the open and close alone make an empty file. Other data goes
    // out in pieces: 100000 bytes in pieces of 32768 make three full writes and one of 1696.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        // The write stands before `&& ok` so that it still runs after an earlier piece came up
        // short; one short piece makes the final result false.
        ok = dos_fwrite(data.data() + at, 1, n, f) == n && ok;
    }
    // The close comes first in the expression, so the stream is given back even when a write
    // failed. Otherwise a failed put would hold one of the fifteen streams and keep the file shut
    // to later opens.
    return dos_fclose(f) == 0 && ok;
}

// Replaces `out` with the whole file, or leaves it alone if the open fails. The 1000-byte buffer
// is not a multiple of the 512-byte sector, so reads begin and end inside sectors.
bool get(const char* path, Bytes& out) {
    DosFile* f = dos_fopen(path, "rb");
    if (!f) return false;
    out.clear();
    std::uint8_t buf[1000];
    std::size_t n;
    while ((n = dos_fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    return dos_fclose(f) == 0;
}

struct Image {
    std::string dir, img, mimg;
    std::uint32_t start = 63;
    explicit Image(const fixture::MkfsSpec& spec) {
        dir = fixture::temp_dir();
        img = dir + "/c.img";
        EXPECT_TRUE(fixture::make_image(img, spec));
        start = spec.floppy ? 0 : spec.start;
        mimg = fixture::mtools_image(img, start);
    }
    int mt(const std::string& cmd, std::string* out = nullptr) const {
        std::size_t sp = cmd.find(' ');
        return fixture::mtools(cmd.substr(0, sp) + " -i " + quote(mimg) + cmd.substr(sp), out);
    }
    void host_put(const std::string& dos_name, const Bytes& data) const {
        fixture::write_file(dir + "/h", data);
        EXPECT_EQ(mt("mcopy -o '" + dir + "/h' ::/" + dos_name), 0);
    }
    Bytes host_get(const std::string& dos_name) const {
        ::unlink((dir + "/g").c_str());
        EXPECT_EQ(mt("mcopy ::/" + dos_name + " '" + dir + "/g'"), 0) << dos_name;
        return fixture::whole_file(dir + "/g");
    }
    std::string showfat(const std::string& dos_name) const {
        std::string out;
        EXPECT_EQ(mt("mshowfat ::/" + dos_name, &out), 0) << out;
        std::size_t lt = out.find('<');
        return lt == std::string::npos ? out : out.substr(lt, out.find('\n') - lt);
    }
    // The attribute letters mattrib shows for a file, sorted.
    std::string attributes(const std::string& dos_name) const {
        std::string out;
        EXPECT_EQ(mt("mattrib ::/" + dos_name, &out), 0) << out;
        std::string letters = out.substr(0, out.find("::/"));
        letters.erase(std::remove(letters.begin(), letters.end(), ' '), letters.end());
        std::sort(letters.begin(), letters.end());
        return letters;
    }
    void check_clean() const {
        std::string report;
        EXPECT_EQ(fixture::fsck(img, start, &report), 0) << report;
    }
};

// Describes a hard disk of `kb` kilobytes with `cluster` sectors to a cluster. The label WORK
// becomes an entry in the root directory, which the error tests use as a name that must not open
// or delete as a file.
fixture::MkfsSpec hd(std::uint32_t kb, int fat, int cluster) {
    fixture::MkfsSpec s;
    s.kb = kb;
    s.fat = fat;
    s.cluster = cluster;
    s.label = "WORK";
    return s;
}

// ---------------------------------------------------------------------------
// Round trips with mtools, on FAT12 and FAT16.

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, FilesMadeGrownCutRewrittenAndDeletedReadBackInMtoolsAndFsckStaysClean) {
    int fat = GetParam();
    // The cluster sizes fit the counts to the FAT types: 4096 KB at 4 sectors gives about 2,000
    // clusters, within FAT12's limit of some 4,000, and 32768 KB at 1 sector gives about 65,000,
    // close to FAT16's limit.
    Image im(hd(fat == 12 ? 4096 : 32768, fat, fat == 12 ? 4 : 1));
    ASSERT_EQ(im.mt("mmd ::/SUB"), 0);
    im.host_put("FROMHOST.BIN", fixture::pattern(50000, 9));
    im.host_put("SUB/KEEP.TXT", fixture::pattern(1300, 10));
    fixture::attach(im.img);

    // Files written by mtools read back through the stand-ins.
    Bytes got;
    ASSERT_TRUE(get("C:\\FROMHOST.BIN", got));
    EXPECT_EQ(got, fixture::pattern(50000, 9));
    ASSERT_TRUE(get("c:\\sub\\keep.txt", got));
    EXPECT_EQ(got, fixture::pattern(1300, 10));

    // `b` is kept as the expected contents of BIG.DAT: each later change made through DOS is made
    // to it too, and the last comparison uses the result.
    Bytes a = fixture::pattern(5000, 1), b = fixture::pattern(100000, 2), c = fixture::pattern(512, 3);
    ASSERT_TRUE(put("C:\\NEW.BIN", a));
    ASSERT_TRUE(put("C:\\SUB\\BIG.DAT", b, 32768));
    // One full sector exactly, the edge at which a file ends on a cluster or sector boundary. The
    // path has no drive letter, so it also relies on C: being the current drive.
    ASSERT_TRUE(put("\\EXACT.SEC", c, 512));
    ASSERT_TRUE(put("C:\\EMPTY", {}));
    // Rewritten shorter, then grown in place: read to the end, write on.
    Bytes a2 = fixture::pattern(1200, 4);
    ASSERT_TRUE(put("C:\\NEW.BIN", a2));
    DosFile* f = dos_fopen("C:\\SUB\\BIG.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    Bytes head(1000);
    // Moves the file position to 1000. The write that follows goes on from there without a seek,
    // which the C library's own streams would require between a read and a write.
    ASSERT_EQ(dos_fread(head.data(), 1, head.size(), f), head.size());
    Bytes patch = fixture::pattern(300, 5);
    ASSERT_EQ(dos_fwrite(patch.data(), 1, patch.size(), f), patch.size());   // overwrites 1000..1299
    std::copy(patch.begin(), patch.end(), b.begin() + 1000);
    EXPECT_EQ(dos_fclose(f), 0);
    f = dos_fopen("C:\\SUB\\BIG.DAT", "r+b");
    ASSERT_NE(f, nullptr);
    Bytes all(b.size());
    // Asks for 10 bytes more than the file holds. The count returned must be the file's size, and
    // the position is then at the end, so that the next write appends: 100000 bytes become 107000.
    ASSERT_EQ(dos_fread(all.data(), 1, all.size() + 10, f), b.size());
    Bytes tail = fixture::pattern(7000, 6);
    ASSERT_EQ(dos_fwrite(tail.data(), 1, tail.size(), f), tail.size());
    b.insert(b.end(), tail.begin(), tail.end());
    EXPECT_EQ(dos_fclose(f), 0);
    // Deleted, and attributes set.
    ASSERT_TRUE(put("C:\\GONE.TMP", fixture::pattern(3000, 7)));
    EXPECT_EQ(dos_remove("C:\\GONE.TMP"), 0);
    // Bits 0x01, 0x02 and 0x04 are read-only, hidden and system, which mattrib shows below as HRS.
    // The value replaces the whole set, so the archive bit of a newly written file goes too;
    // NEW.BIN, set to 0, ends with no letters, while the untouched BIG.DAT keeps its A.
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\EXACT.SEC", 0x07).cflag, 0);
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\NEW.BIN", 0x00).cflag, 0);
    Regs ga = dos_path(0x43, 0x00, "C:\\EXACT.SEC");
    EXPECT_EQ(ga.cx, 0x07);
    pc::detach_disks();

    EXPECT_EQ(im.host_get("NEW.BIN"), a2);
    EXPECT_EQ(im.host_get("SUB/BIG.DAT"), b);
    EXPECT_EQ(im.host_get("EXACT.SEC"), c);
    EXPECT_EQ(im.host_get("EMPTY"), Bytes{});
    EXPECT_EQ(im.host_get("SUB/KEEP.TXT"), fixture::pattern(1300, 10));
    std::string dir;
    // With -a mdir lists hidden files as well, so GONE.TMP is really absent and not just left out
    // of the listing.
    im.mt("mdir -a ::/", &dir);
    EXPECT_EQ(dir.find("GONE"), std::string::npos) << dir;
    EXPECT_EQ(im.attributes("EXACT.SEC"), "HRS");
    EXPECT_EQ(im.attributes("NEW.BIN"), "");
    EXPECT_EQ(im.attributes("SUB/BIG.DAT"), "A");
    im.check_clean();
}

INSTANTIATE_TEST_SUITE_P(Fat, RoundTrip, ::testing::Values(12, 16),
                         [](const ::testing::TestParamInfo<int>& i) { return "FAT" + std::to_string(i.param); });

TEST(Allocation, FirstFitFillsTheHolesOfAFragmentedDiskInOrder) {
    // One sector per cluster: clusters are counted in sectors.
    Image im(hd(1024, 12, 1));
    // C gets 2048 bytes and the others 1024, so on an empty disk A takes clusters 2-3, B 4-5, C
    // 6-9, D 10-11 and E 12-13. Deleting B and D then leaves two holes with files on both sides.
    for (const char* n : {"A", "B", "C", "D", "E"}) im.host_put(n, fixture::pattern(1024 + (n[0] == 'C' ? 1024 : 0), 1));
    EXPECT_EQ(im.showfat("E"), "<12-13>");
    ASSERT_EQ(im.mt("mdel ::/B ::/D"), 0);   // holes at 4-5 and 10-11
    fixture::attach(im.img);
    Bytes big = fixture::pattern(6 * 512 + 100, 2);   // 7 clusters
    ASSERT_TRUE(put("C:\\NEW", big, 1000));
    // A rewrite gives its clusters back at the open, as DOS does, and takes
    // them again.
    ASSERT_TRUE(put("C:\\A", fixture::pattern(600, 3)));
    pc::detach_disks();
    // The 3172 bytes need 7 clusters: two from each hole, then three from the free space behind E,
    // which starts at 14.
    EXPECT_EQ(im.showfat("NEW"), "<4-5> <10-11> <14-16>");
    // The 600 bytes need 2 clusters. The lowest free ones are A's own 2-3, given back at the open;
    // had they been freed only after the new data was written, A would have landed on 17-18.
    EXPECT_EQ(im.showfat("A"), "<2-3>");
    EXPECT_EQ(im.host_get("NEW"), big);
    EXPECT_EQ(im.host_get("A"), fixture::pattern(600, 3));
    im.check_clean();
}

TEST(Allocation, FilesPlacedOnChosenClustersReadBackAndNewOnesTakeTheLowestFree) {
    for (int fat : {12, 16}) {
        SCOPED_TRACE(fat);
        Image im(hd(fat == 12 ? 1024 : 8192, fat, 1));
        // 4601 bytes fill 9 clusters, the last one 7 bytes short, which matches the runs of 3, 4
        // and 2 below.
        Bytes placed = fixture::pattern(9 * 512 - 7, 4);
        // Runs out of order and with gaps; odd cluster numbers test FAT12's packing.
        ASSERT_TRUE(fixture::place_file(im.img, 63, "PLACED.BIN", placed, {{21, 3}, {7, 4}, {40, 2}}));
        EXPECT_EQ(im.showfat("PLACED.BIN"), "<21-23> <7-10> <40-41>");
        EXPECT_EQ(im.host_get("PLACED.BIN"), placed);
        im.check_clean();
        fixture::attach(im.img);
        Bytes got;
        ASSERT_TRUE(get("C:\\PLACED.BIN", got));
        EXPECT_EQ(got, placed);
        ASSERT_TRUE(put("C:\\NEXT.BIN", fixture::pattern(12 * 512, 5), 4096));
        pc::detach_disks();
        // With 7-10 taken, the 12 clusters come as five from 2-6 and seven from 11-17. The file
        // ends before 21, where PLACED.BIN's first run lies.
        EXPECT_EQ(im.showfat("NEXT.BIN"), "<2-6> <11-17>");
        im.check_clean();
    }
}

TEST(Allocation, ClustersFreedDuringARunAreTakenAgainFirst) {
    Image im(hd(1024, 12, 1));
    fixture::attach(im.img);
    ASSERT_TRUE(put("C:\\A", fixture::pattern(3 * 512, 1)));   // 2-4
    ASSERT_TRUE(put("C:\\B", fixture::pattern(2 * 512, 2)));   // 5-6
    ASSERT_TRUE(put("C:\\C", fixture::pattern(512, 3)));       // 7
    ASSERT_EQ(dos_remove("C:\\A"), 0);
    // A file written a cluster at a time; C is deleted while it grows.
    Bytes d = fixture::pattern(6 * 512, 4);
    DosFile* f = dos_fopen("C:\\D", "wb");
    ASSERT_NE(f, nullptr);
    // Four clusters go out before C is deleted: D takes 2, 3 and 4, freed by A, and must then step
    // over B on 5-6 and C on 7 to reach 8.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(dos_fwrite(d.data() + i * 512, 512, 1, f), 1u);
    ASSERT_EQ(dos_remove("C:\\C"), 0);
    for (int i = 4; i < 6; ++i) ASSERT_EQ(dos_fwrite(d.data() + i * 512, 512, 1, f), 1u);
    ASSERT_EQ(dos_fclose(f), 0);
    pc::detach_disks();
    // Once C is gone, the fifth cluster is 7, below the 8 just taken, and the sixth is 9. The
    // search therefore has to turn back to a lower cluster freed in the meantime instead of going
    // on from the last one used.
    EXPECT_EQ(im.showfat("D"), "<2-4> <8> <7> <9>");
    EXPECT_EQ(im.host_get("D"), d);
    im.check_clean();
}

// ---------------------------------------------------------------------------
// DOS's errors.

TEST(Errors, OpenDeleteAndAttributesFailAsDosDoes) {
    Image im(hd(4096, 12, 4));
    ASSERT_EQ(im.mt("mmd ::/SUB"), 0);
    im.host_put("RO.TXT", fixture::pattern(10, 1));
    ASSERT_EQ(im.mt("mattrib +r ::/RO.TXT"), 0);
    im.host_put("HID.SYS", fixture::pattern(10, 1));
    ASSERT_EQ(im.mt("mattrib +h +s ::/HID.SYS"), 0);
    fixture::attach(im.img);
    // The errors are C errno values: 2 for no such file, 13 for access denied, 22 for an invalid
    // argument. A missing directory, a missing drive and a name that cannot exist all give 2, also
    // when opened for writing; mode "a" is refused with 22.
    struct {
        const char* path;
        const char* mode;
        int err;
    } opens[] = {
        {"C:\\NOPE.TXT", "rb", 2},  {"C:\\NODIR\\X.TXT", "rb", 2}, {"C:\\NODIR\\X.TXT", "wb", 2},
        {"Q:\\X.TXT", "rb", 2},     {"C:\\RO.TXT", "wb", 13},      {"C:\\RO.TXT", "r+b", 13},
        {"C:\\SUB", "rb", 13},      {"C:\\SUB", "wb", 13},         {"C:\\WORK", "rb", 2},   // the label is no file
        {"C:\\BAD|NAME", "wb", 2},  {"C:\\A*.TXT", "wb", 2},       {"C:\\X.TXT", "a", 22},
    };
    for (auto& o : opens) {
        // Cleared for each row, or the value left by the row before could satisfy the comparison.
        errno = 0;
        EXPECT_EQ(dos_fopen(o.path, o.mode), nullptr) << o.path << " " << o.mode;
        EXPECT_EQ(errno, o.err) << o.path << " " << o.mode;
    }
    DosFile* ro = dos_fopen("C:\\RO.TXT", "rb");
    EXPECT_NE(ro, nullptr);
    DosFile* hid = dos_fopen("c:\\hid.sys", "rb");   // hidden files open by name
    EXPECT_NE(hid, nullptr);
    // The HID.SYS row depends on `hid` still being open: that is why its deletion is refused here
    // and succeeds after the close. Neither the hidden nor the system attribute prevents deletion;
    // read-only does.
    struct {
        const char* path;
        int err;
    } removes[] = {{"C:\\RO.TXT", 13}, {"C:\\SUB", 13}, {"C:\\NOPE", 2}, {"C:\\WORK", 2}, {"C:\\HID.SYS", 13}};
    for (auto& r : removes) {
        errno = 0;
        EXPECT_EQ(dos_remove(r.path), -1) << r.path;
        EXPECT_EQ(errno, r.err) << r.path;
    }
    EXPECT_EQ(dos_fclose(hid), 0);
    EXPECT_EQ(dos_remove("C:\\HID.SYS"), 0);   // hidden and system, but closed now
    EXPECT_EQ(dos_fclose(ro), 0);
    // These go straight to INT 21h, so the codes in AX are DOS's own: 5 is access denied, 2 is
    // file not found.
    EXPECT_EQ(dos_path(0x41, 0, "C:\\SUB").ax, 0x05);
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\NOPE", 0).ax, 0x02);
    // Bits 0x10 (directory) and 0x08 (volume label) say what kind of entry it is and cannot be set
    // through the attribute call.
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\RO.TXT", 0x10).ax, 0x05);
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\RO.TXT", 0x08).ax, 0x05);
    EXPECT_EQ(dos_path(0x43, 0x01, "C:\\SUB", 0x02).cflag, 0);   // a directory stays one
    // The hidden bit 0x02 just set, together with the directory bit 0x10 that the entry kept.
    EXPECT_EQ(dos_path(0x43, 0x00, "C:\\SUB").cx, 0x12);
    // A writer shuts others out; a file open for writing cannot be deleted.
    DosFile* w = dos_fopen("C:\\OPEN.DAT", "wb");
    ASSERT_NE(w, nullptr);
    errno = 0;
    EXPECT_EQ(dos_fopen("C:\\OPEN.DAT", "rb"), nullptr);
    EXPECT_EQ(errno, 13);
    EXPECT_EQ(dos_remove("C:\\OPEN.DAT"), -1);
    EXPECT_EQ(dos_fclose(w), 0);
    // Fifteen streams at a time.
    std::vector<DosFile*> many;
    // Needs all fifteen streams free, so everything opened above must be closed by now; one stream
    // left open would make the last round fail. The sixteenth open then gives errno 24, too many
    // open files.
    for (int i = 0; i < 15; ++i) {
        std::string n = "C:\\F" + std::to_string(i);
        DosFile* x = dos_fopen(n.c_str(), "wb");
        ASSERT_NE(x, nullptr) << i;
        many.push_back(x);
    }
    errno = 0;
    EXPECT_EQ(dos_fopen("C:\\F99", "wb"), nullptr);
    EXPECT_EQ(errno, 24);
    for (DosFile* x : many) EXPECT_EQ(dos_fclose(x), 0);
    // Success leaves errno as it was.
    errno = 4321;
    // The value 4321 set before these calls is a marker: put, get and remove must leave it there,
    // so they may not clear errno on success either.
    ASSERT_TRUE(put("C:\\OK.DAT", fixture::pattern(3000, 2)));
    Bytes back;
    ASSERT_TRUE(get("C:\\OK.DAT", back));
    EXPECT_EQ(dos_remove("C:\\OK.DAT"), 0);
    EXPECT_EQ(errno, 4321);
    pc::detach_disks();
    im.check_clean();
}

TEST(Errors, DiskFullIsAShortWriteWithErrno28AndTheImageStaysClean) {
    Image im(hd(1024, 12, 1));
    fixture::attach(im.img);
    Regs f{};
    // Function 36h with DL=3 (C:, counted from 1) returns sectors per cluster in AX, free clusters
    // in BX and bytes per sector in CX. Their product is the room left for file data.
    f.ah = 0x36;
    f.dl = 3;
    f = call(0x21, f);
    std::uint32_t free_bytes = std::uint32_t{f.bx} * f.ax * f.cx;
    DosFile* w = dos_fopen("C:\\FILL.BIN", "wb");
    ASSERT_NE(w, nullptr);
    Bytes data = fixture::pattern(free_bytes + 5000, 8);
    errno = 0;
    // The write must take every free cluster down to the last byte before it comes up short, so
    // the count is exact and not merely smaller than asked.
    EXPECT_EQ(dos_fwrite(data.data(), 1, data.size(), w), free_bytes);
    EXPECT_EQ(errno, 28);
    EXPECT_EQ(dos_fwrite(data.data(), 1, 10, w), 0u);
    EXPECT_EQ(dos_fclose(w), 0);
    // The registers are loaded again because `f` now holds the results of the first call. BX must
    // then report 0 free clusters.
    f.ah = 0x36;
    f.dl = 3;
    EXPECT_EQ(call(0x21, f).bx, 0);
    // Nothing left for a new file either; it is made empty.
    w = dos_fopen("C:\\MORE.BIN", "wb");
    // The open succeeds on a full disk because the root directory has its space set aside and an
    // empty file needs no cluster. The first data written to it is what fails.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(dos_fwrite(data.data(), 512, 1, w), 0u);
    EXPECT_EQ(dos_fclose(w), 0);
    pc::detach_disks();
    // Cut to the part that fitted, which is what FILL.BIN must contain.
    data.resize(free_bytes);
    EXPECT_EQ(im.host_get("FILL.BIN"), data);
    EXPECT_EQ(im.host_get("MORE.BIN"), Bytes{});
    im.check_clean();
}

TEST(Errors, AFullRootRefusesAndASubdirectoryGrows) {
    fixture::MkfsSpec fl;
    fl.floppy = true;
    fl.kb = 360;
    fl.fat = 12;
    Image im(fl);
    ASSERT_EQ(im.mt("mmd ::/SUB"), 0);
    // Attached as a floppy, so the paths below use drive A:.
    fixture::attach(im.img, nullptr, true);
    int made = 0;
    for (int i = 0; i < 200; ++i) {
        std::string n = "A:\\R" + std::to_string(i);
        // Stops at the first refusal. The 200 rounds are more than the 112 root entries, so the
        // limit is reached, and `made` counts the files before it.
        if (!put(n.c_str(), fixture::pattern(10, 1))) {
            EXPECT_EQ(errno, 13);
            break;
        }
        ++made;
    }
    EXPECT_EQ(made, 112 - 1);   // 112 root entries, one taken by SUB
    // A subdirectory is a chain of clusters and can grow, unlike the root. Forty files with the .
    // and .. entries need 42 * 32 = 1344 bytes, more than the 1,024-byte cluster of a 360 KB
    // floppy, so SUB must take a second one.
    for (int i = 0; i < 40; ++i) {
        std::string n = "A:\\SUB\\S" + std::to_string(i);
        ASSERT_TRUE(put(n.c_str(), fixture::pattern(10, 1))) << i;
    }
    pc::detach_disks();
    std::string listing;
    ASSERT_EQ(im.mt("mdir -b ::/SUB", &listing), 0);
    // With -b mdir prints one path to a line, so the newlines count the files.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 40) << listing;
    im.check_clean();
}

// The boot sector's count of root entries is the root's size, also when it
// does not fill its last sector: no entry is made past it. (fsck.fat takes
// only whole sectors of entries, so the count is put back to the sectors'
// for it afterwards, which shows any entry or cluster past the count.)
TEST(Errors, TheRootTakesNoMoreEntriesThanTheBootSectorDeclares) {
    struct Case {
        std::uint32_t declared, sectors;
        const char* label;   // an entry of its own
        int files;           // that fit beside it
    };
    for (const Case& c : {Case{2, 1, "-n FULL", 1}, Case{18, 2, "", 18}, Case{1, 1, "-n FULL", 0}}) {
        SCOPED_TRACE(c.declared);
        std::string dir = fixture::temp_dir(), img = dir + "/r.img", out;
        ASSERT_EQ(fixture::shell("mkfs.fat -C -F 12 -s 4 -r " + std::to_string(c.sectors * 16) + " " + c.label + " " +
                                     quote(img) + " 1024",
                                 &out),
                  0)
            << out;
        auto boot = fixture::file_bytes(img, 0, 512);
        std::uint32_t root = (boot[14] | boot[15] << 8) + boot[16] * (boot[22] | boot[23] << 8);
        auto set_count = [&](std::uint32_t n) {
            Bytes b = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
            FILE* fp = std::fopen(img.c_str(), "r+b");
            ASSERT_NE(fp, nullptr);
            std::fseek(fp, 17, SEEK_SET);
            std::fwrite(b.data(), 1, 2, fp);
            std::fclose(fp);
        };
        set_count(c.declared);
        auto tail_before = fixture::file_bytes(img, root * 512ull + c.declared * 32, (c.sectors * 16 - c.declared) * 32);
        fixture::attach(img);
        int made = 0;
        for (int i = 0; i < 40; ++i) {
            std::string n = "C:\\R" + std::to_string(i);
            errno = 0;
            if (!put(n.c_str(), fixture::pattern(10, 1))) {
                EXPECT_EQ(errno, 13);
                break;
            }
            ++made;
        }
        EXPECT_EQ(made, c.files);
        pc::detach_disks();
        EXPECT_EQ(fixture::file_bytes(img, root * 512ull + c.declared * 32, (c.sectors * 16 - c.declared) * 32),
                  tail_before);
        set_count(c.sectors * 16);
        std::string listing;
        fixture::mtools("mdir -b -i " + quote(img) + " ::/", &listing);
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), c.files) << listing;
        std::string report;
        EXPECT_EQ(fixture::fsck(img, 0, &report), 0) << report;
    }
}

// ---------------------------------------------------------------------------
// Damaged images attach, read within bounds, and refuse to write.

TEST(Damage, CrossLinksAndCirclesAttachReadSafelyAndRefuseWrites) {
    Image im(hd(4096, 16, 1));
    im.host_put("A.BIN", fixture::pattern(2048, 1));   // clusters 2-5
    im.host_put("B.BIN", fixture::pattern(2048, 2));   // clusters 6-9
    // A's last cluster leads into B (a cross-link), B's last back to its own
    // first (a circle).
    auto boot = fixture::file_bytes(im.img, 63 * 512ull, 512);
    // The byte offset of the first FAT copy: 63 sectors before the partition and its reserved
    // sectors, times 512. Only this copy is changed below.
    std::uint64_t fat = (63 + (boot[14] | boot[15] << 8)) * 512ull;
    {
        FILE* fp = std::fopen(im.img.c_str(), "r+b");
        ASSERT_NE(fp, nullptr);
        // FAT16 entries are two bytes, low byte first, so entry 5 lies 10 bytes into the FAT and
        // entry 9 lies 18 bytes in. A then runs 2, 3, 4, 5, 7, 8, 9, 6 and round again, while B
        // runs 6, 7, 8, 9 and back to 6.
        std::uint8_t to7[2] = {7, 0}, to6[2] = {6, 0};
        std::fseek(fp, static_cast<long>(fat + 5 * 2), SEEK_SET);
        std::fwrite(to7, 1, 2, fp);
        std::fseek(fp, static_cast<long>(fat + 9 * 2), SEEK_SET);
        std::fwrite(to6, 1, 2, fp);
        std::fclose(fp);
    }
    auto before = fixture::whole_file(im.img);
    fixture::attach(im.img);
    Regs f{};
    f.ah = 0x36;
    f.dl = 3;
    // AX = FFFFh would mean an invalid drive, so this shows that the damaged disk was mounted all
    // the same.
    EXPECT_NE(call(0x21, f).ax, 0xFFFF);
    Bytes got;
    EXPECT_TRUE(get("C:\\B.BIN", got));   // ends: the circle is not followed round
    EXPECT_EQ(got, fixture::pattern(2048, 2));
    errno = 0;
    EXPECT_EQ(dos_fopen("C:\\NEW.BIN", "wb"), nullptr);
    EXPECT_EQ(errno, 13);
    EXPECT_EQ(dos_remove("C:\\A.BIN"), -1);
    EXPECT_EQ(dos_fopen("C:\\A.BIN", "r+b"), nullptr);
    pc::detach_disks();
    // None of the refused calls may have touched the image: not a FAT entry, a directory entry or
    // a repair of the damage.
    EXPECT_EQ(fixture::whole_file(im.img), before);
}

// The check at the first write-open, one damage at a time on a disk with
// A.BIN on clusters 2-5 and B.BIN on 6-9: every unclear allocation refuses
// writing, deletion and a change of attributes, leaves the image as it
// was, and the check names it; damage that cannot mislead an allocation
// (lost clusters, a bad cluster, a lost chain that runs into a free cluster,
// as an interrupted write of the FAT leaves it) does not, and the drive is
// sound after the write.
TEST(Damage, EveryUnclearAllocationRefusesWritesAndTheRestDoesNot) {
    struct Case {
        const char* what;
        std::function<void(const dfix::Fs&)> damage;
        bool refused;
        std::string says;   // what the check names
    } cases[] = {
        {"a cross-link", [](const dfix::Fs& fs) { fs.set_fat(5, 7); }, true,
         "clusters 5 and 6 both lead to cluster 7 (a cross-link)"},
        {"a circle through a file", [](const dfix::Fs& fs) { fs.set_fat(9, 6); }, true,
         "the chain through cluster 6 runs in a circle"},
        {"a lost circle", [](const dfix::Fs& fs) { fs.set_fat(20, 21), fs.set_fat(21, 20); }, true,
         "the chain through cluster 20 runs in a circle"},
        {"a cluster leading to itself", [](const dfix::Fs& fs) { fs.set_fat(5, 5); }, true, "cluster 5 leads to itself"},
        {"a chain into a free cluster", [](const dfix::Fs& fs) { fs.set_fat(5, 30); }, true,
         "cluster 5 leads into cluster 30, which is free"},
        {"a chain into a bad cluster", [](const dfix::Fs& fs) { fs.set_fat(30, 0xFFF7), fs.set_fat(5, 30); }, true,
         "the chain from cluster 2 runs into a bad cluster"},
        {"a link beyond the volume", [](const dfix::Fs& fs) { fs.set_fat(5, fs.clusters + 2); }, true,
         "cluster 5 leads to "},
        {"an entry in the middle of a chain", [](const dfix::Fs& fs) { fs.add_entry(0, "C.BIN", 0x20, 7, 512); }, true,
         "the entry \\C.BIN starts at cluster 7, inside the chain through cluster 6 (a cross-link)"},
        {"two entries on one chain", [](const dfix::Fs& fs) { fs.add_entry(0, "C.BIN", 0x20, 6, 2048); }, true,
         "the entry \\C.BIN starts at cluster 6, as \\B.BIN does (a cross-link)"},
        {"an entry on a free cluster", [](const dfix::Fs& fs) { fs.add_entry(0, "C.BIN", 0x20, 30, 512); }, true,
         "the entry \\C.BIN starts at cluster 30, which is free"},
        {"a lost chain", [](const dfix::Fs& fs) { fs.chain({20, 21, 22}); }, false, ""},
        {"a bad cluster", [](const dfix::Fs& fs) { fs.set_fat(30, 0xFFF7); }, false, ""},
        // Into the cluster where the new file begins: left as it was, the
        // new file's entry would start inside the lost chain.
        {"a lost chain into a free cluster", [](const dfix::Fs& fs) { fs.chain({20, 21}), fs.set_fat(21, 10); }, false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image im(hd(4096, 16, 1));
        ASSERT_TRUE(fixture::place_file(im.img, 63, "A.BIN", fixture::pattern(2048, 1), {{2, 4}}));
        ASSERT_TRUE(fixture::place_file(im.img, 63, "B.BIN", fixture::pattern(2048, 2), {{6, 4}}));
        c.damage(dfix::open_fs(im.img, 63));
        Bytes before = fixture::whole_file(im.img);
        fixture::attach(im.img);
        Bytes got;
        EXPECT_TRUE(get("C:\\B.BIN", got));
        std::string fault = pc::allocation_fault('C');
        if (c.refused) {
            EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
        } else {
            EXPECT_EQ(fault, "");
        }
        errno = 0;
        DosFile* f = dos_fopen("C:\\NEW.BIN", "wb");
        if (c.refused) {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(errno, 13);
            EXPECT_EQ(dos_remove("C:\\A.BIN"), -1);
            EXPECT_TRUE(dos_path(0x43, 0x01, "C:\\A.BIN", 0).cflag);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(dos_fwrite(got.data(), 1, got.size(), f), got.size());
            EXPECT_EQ(dos_fclose(f), 0);
        }
        pc::detach_disks();
        if (c.refused) {
            EXPECT_EQ(fixture::whole_file(im.img), before);
        } else {
            EXPECT_EQ(im.host_get("NEW.BIN"), fixture::pattern(2048, 2));
            EXPECT_NE(im.showfat("NEW.BIN").find("<10-13>"), std::string::npos);
            fixture::attach(im.img);
            EXPECT_EQ(pc::allocation_fault('C'), "");
            pc::detach_disks();
        }
    }
}

// ---------------------------------------------------------------------------
// What the DOS reads again: the verdict of the allocation check stays with
// the mount; the root is read for what it holds now, another program's
// writes included.

TEST(Rereads, TheCheckRunsOncePerMountAndTheRootIsReadForWhatItHoldsNow) {
    Image im(hd(4096, 16, 1));
    ASSERT_EQ(im.mt("mmd ::/SUB"), 0);
    im.host_put("SUB/IN.BIN", fixture::pattern(3000, 1));
    im.host_put("A.BIN", fixture::pattern(100, 2));
    dfix::Fs fs = dfix::open_fs(im.img, 63);
    std::uint32_t sub = 0;   // SUB's first cluster
    Bytes root = fs.read(fs.root_sector);
    // Directory entries are 32 bytes: an 11-byte name padded with spaces, and the first cluster as
    // a word at 1Ah. If SUB is not found, `sub` stays 0 and the assertion below stops the test,
    // since cluster numbers start at 2.
    for (std::size_t at = 0; at + 32 <= root.size(); at += 32)
        if (std::memcmp(root.data() + at, "SUB        ", 11) == 0) sub = root[at + 0x1A] | root[at + 0x1B] << 8;
    ASSERT_GE(sub, 2u);
    // Counts the logged reads by DOS that overlap the given sectors, touching ranges not included.
    // The 63 is added because `first` counts from the start of the partition while the log holds
    // sectors of the whole disk.
    auto reads_of = [&](std::uint64_t first, std::uint32_t count) {
        int n = 0;
        for (const pc::SectorRead& r : pc::read_log())
            if (r.dos && r.lba < 63 + first + count && 63 + first < r.lba + r.count) ++n;
        return n;
    };
    fixture::attach(im.img);
    pc::start_read_log();
    EXPECT_EQ(pc::allocation_fault('C'), "");
    // SUB's cluster shows whether the check ran: it has to look into the subdirectory, while the
    // open of a root file below has no need to. One read after the call and still one after the
    // write-open mean one check.
    EXPECT_EQ(reads_of(fs.cluster_sector(sub), fs.spc), 1);
    DosFile* f = dos_fopen("C:\\NEW.BIN", "wb");   // the first write-open: no second check
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reads_of(fs.cluster_sector(sub), fs.spc), 1);
    ASSERT_EQ(dos_fwrite("new", 1, 3, f), 3u);
    ASSERT_EQ(dos_fclose(f), 0);
    // After its own writes the DOS sees its own entry.
    Bytes got;
    EXPECT_TRUE(get("C:\\NEW.BIN", got));
    EXPECT_EQ(got, (Bytes{'n', 'e', 'w'}));
    // Another program writes to the root while the drive is mounted: the
    // DOS sees the new entry, and not the one deleted.
    EXPECT_TRUE(get("C:\\A.BIN", got));
    // DOS has just read A.BIN through the root, so a root remembered from then would still find
    // A.BIN below and would miss B.BIN.
    im.host_put("B.BIN", fixture::pattern(200, 3));
    ASSERT_EQ(im.mt("mdel ::/A.BIN"), 0);
    EXPECT_TRUE(get("C:\\B.BIN", got));
    EXPECT_EQ(got, fixture::pattern(200, 3));
    EXPECT_EQ(dos_fopen("C:\\A.BIN", "rb"), nullptr);
    pc::stop_read_log();
    pc::detach_disks();
    im.check_clean();
}

// ---------------------------------------------------------------------------
// Interrupted writes: every prefix of the sector writes of a sequence of file
// operations leaves an image that fsck.fat finds at worst with lost clusters
// or FAT copies that differ.

std::vector<std::string> unexpected_findings(const std::string& report) {
    // Each line must match as a whole. Allowed are the version line, the messages about FAT copies
    // that differ, reclaimed clusters, the closing summary and empty lines; whatever else fsck.fat
    // prints, such as a cross-link or a wrong file size, is returned as a finding.
    static const std::regex allowed(
        R"(^(fsck\.fat .*|FATs differ but appear to be intact\.|  Using first FAT\.|Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|Leaving filesystem unchanged\.|.*: \d+ files?, \d+/\d+ clusters|)$)");
    std::vector<std::string> bad;
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (!std::regex_match(line, allowed)) bad.push_back(line);
    return bad;
}

TEST(Interruption, EveryPrefixOfTheWritesLeavesAtMostLostClustersOrUnequalFats) {
    for (int fat : {12, 16}) {
        SCOPED_TRACE(fat);
        fixture::MkfsSpec spec = hd(fat == 12 ? 1024 : 8192, fat, 1);
        Image im(spec);
        ASSERT_EQ(im.mt("mmd ::/SUB"), 0);
        im.host_put("OLD.BIN", fixture::pattern(3000, 1));
        im.host_put("DEL.BIN", fixture::pattern(2000, 2));
        // The partition as it was, copied out for fsck.fat.
        std::string part = fixture::extract_partition(im.img, 63, std::uint64_t{spec.kb} * 2);
        fixture::attach(im.img);
        pc::start_write_log();
        ASSERT_TRUE(put("C:\\NEW.BIN", fixture::pattern(2500, 3), 1000));        // created
        ASSERT_TRUE(put("C:\\OLD.BIN", fixture::pattern(4100, 4), 1500));        // rewritten longer
        DosFile* g = dos_fopen("C:\\NEW.BIN", "r+b");                           // grown past its clusters
        ASSERT_NE(g, nullptr);
        Bytes skip(2500);
        ASSERT_EQ(dos_fread(skip.data(), 1, skip.size(), g), skip.size());
        Bytes more = fixture::pattern(1700, 5);
        ASSERT_EQ(dos_fwrite(more.data(), 1, more.size(), g), more.size());
        ASSERT_EQ(dos_fclose(g), 0);
        ASSERT_EQ(dos_remove("C:\\DEL.BIN"), 0);                                // deleted
        for (int i = 0; i < 18; ++i) {                                          // the subdirectory grows
            std::string n = "C:\\SUB\\F" + std::to_string(i);
            ASSERT_TRUE(put(n.c_str(), fixture::pattern(300, static_cast<unsigned>(i))));
        }
        ASSERT_EQ(dos_path(0x43, 0x01, "C:\\OLD.BIN", 0x01).cflag, 0);
        pc::stop_write_log();
        std::vector<pc::SectorWrite> log = pc::write_log();
        pc::detach_disks();
        ASSERT_GT(log.size(), 50u);
        // Prefix n is prefix n - 1 and one more sector.
        for (std::size_t n = 0; n <= log.size(); ++n) {
            if (n > 0) fixture::replay(log, n - 1, n, part, 63 * 512ull);
            std::string report;
            fixture::run({"fsck.fat", "-n", part}, &report);
            std::vector<std::string> bad = unexpected_findings(report);
            ASSERT_TRUE(bad.empty()) << "after " << n << " of " << log.size() << " writes:\n" << report;
        }
        std::string report;
        EXPECT_EQ(fixture::run({"fsck.fat", "-n", part}, &report), 0) << report;
        EXPECT_EQ(fixture::whole_file(part), fixture::file_bytes(im.img, 63 * 512ull, spec.kb * 1024));
    }
}

// ---------------------------------------------------------------------------
// Critical errors of DOS's own reads.

int g_int24_calls = 0;
// The handler is a plain function in the vector table, so the tests hand it its answer and read
// back what it saw through these globals. Answer 0 ignores the error, 1 retries and 3 fails the
// call.
std::uint8_t g_int24_answer = 3;
Regs g_int24_regs{};
void int24_handler(Regs& r) {
    ++g_int24_calls;
    g_int24_regs = r;
    r.al = g_int24_answer;
}

TEST(CriticalError, DosReadsThatFailRaiseInt24AndFollowItsAnswer) {
    Image im(hd(4096, 12, 4));
    im.host_put("A.TXT", fixture::pattern(100, 1));
    fixture::attach(im.img);
    Regs b{};
    // Function 32h returns a pointer to the drive's parameter block, whose word at 11h is the
    // first sector of the root directory, counted within the drive.
    b.ah = 0x32;
    b.dl = 3;
    b = call(0x21, b);
    auto p = static_cast<const std::uint8_t*>(b.ptr);
    std::uint32_t root = p[0x11] | p[0x12] << 8;
    machine().vectors[0x24] = int24_handler;
    std::uint8_t dta[128];
    Regs s{};
    // Sets the disk transfer area, where find-first puts its result. It must be in place before
    // the 4Eh calls below.
    s.ah = 0x1A;
    s.ptr = dta;
    call(0x21, s);
    // Fail and ignore each end the search after one call of the handler. With retry the read fails
    // twice, so the handler is called twice and the third attempt finds the file.
    struct {
        std::uint8_t answer;
        int times;
        bool found;
        int calls;
    } table[] = {{3, 1, false, 1}, {1, 2, true, 2}, {0, 1, false, 1}};
    for (auto& t : table) {
        SCOPED_TRACE(int(t.answer));
        // Drives count from 0 here, so C: is 2, while function 32h above took 3 for the same
        // drive. The last argument makes the fault hit DOS's own reads.
        pc::inject_read_fault(2, root, 0x02, t.times, true);
        g_int24_calls = 0;
        g_int24_answer = t.answer;
        Regs r = dos_path(0x4E, 0, "C:\\A.TXT", 0);
        EXPECT_EQ(r.cflag == 0, t.found);
        EXPECT_EQ(g_int24_calls, t.calls);
        // AH describes the error: bit 7 clear means a disk, and bits 1-2 give the area, where the
        // value 2 (04h in place) is the directory. AL is the drive counted from 0, and the low
        // byte of DI is the error code.
        EXPECT_EQ(g_int24_regs.ah & 0x80, 0);
        EXPECT_EQ(g_int24_regs.ah & 0x06, 0x04);   // the directory area
        EXPECT_EQ(g_int24_regs.al, 2);
        EXPECT_EQ(g_int24_regs.di & 0xFF, 0x02);
        pc::clear_faults();
    }
    // The default handler fails the call; absolute reads never raise INT 24h.
    machine().vectors[0x24] = pc::dos_critical;
    pc::inject_read_fault(2, root, 0x02, 1, true);
    EXPECT_EQ(dos_path(0x4E, 0, "C:\\A.TXT", 0).cflag, 1);
    machine().vectors[0x24] = int24_handler;
    g_int24_calls = 0;
    // Without the last argument the fault waits for an absolute read, such as the INT 25h below.
    pc::inject_read_fault(2, root, 0x04, 1);
    std::uint8_t buf[512];
    Regs a{};
    a.al = 2;
    a.cx = 1;
    a.dx = static_cast<std::uint16_t>(root);
    a.ptr = buf;
    // The low byte 04h is the injected DOS code, a CRC error; the high byte 10h is the BIOS status
    // for the same error.
    EXPECT_EQ(call(0x25, a).ax, 0x1004);
    EXPECT_EQ(g_int24_calls, 0);
    EXPECT_EQ(dos_path(0x4E, 0, "C:\\A.TXT", 0).cflag, 0);   // that fault was for absolute reads only
}

// Injected write faults: the Nth sector write fails with the BIOS status of
// its DOS code, after the sectors of the same transfer before it; DOS's own
// writes raise INT 24h with the code.
TEST(WriteFault, TheNthSectorWriteFailsAfterTheSectorsBeforeIt) {
    Image im(hd(4096, 12, 4));
    fixture::attach(im.img);
    // Pairs of DOS error code and BIOS status: write protected, sector not found, write fault and
    // general failure.
    struct {
        std::uint8_t code, bios;
    } table[] = {{0x00, 0x03}, {0x08, 0x04}, {0x0A, 0xCC}, {0x0C, 0x20}};
    // Sector 163 is 2 * 63 + 37, so head 2 and, as sectors count from 1, sector 38. It must lie
    // past the FATs and the root directory, or the pattern written there would ruin the file
    // system that the later puts need.
    std::uint64_t lba = 63 + 100;   // 16 heads, 63 sectors: cylinder 0, head 2, sector 38
    Bytes data = fixture::pattern(4 * 512, 7);
    for (auto& t : table) {
        SCOPED_TRACE(int(t.code));
        Bytes before = fixture::file_bytes(im.img, lba * 512, 4 * 512);
        // The third sector write from now on fails, and so does the one after it. Of the
        // four-sector transfer below, two sectors (1024 bytes) reach the image and the rest keeps
        // its old contents.
        pc::inject_write_fault(3, t.code, 2);
        Regs w{};
        w.ah = 0x03;
        w.al = 4;
        w.ch = 0;
        w.cl = 38;
        w.dh = 2;
        w.dl = 0x80;
        w.ptr = data.data();
        pc::bios_disk(w);
        EXPECT_EQ(w.cflag, 1);
        EXPECT_EQ(w.ah, t.bios);
        Bytes after = fixture::file_bytes(im.img, lba * 512, 4 * 512);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + 1024, data.begin()));
        EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), before.begin() + 1024));
        // AH now holds the status of the failed transfer, so the function number and the count
        // have to be loaded again; the address registers are used as they stand.
        w.ah = 0x03;
        w.al = 1;
        pc::bios_disk(w);   // the second of the two
        EXPECT_EQ(w.cflag, 1);
        w.ah = 0x03;
        w.al = 1;
        pc::bios_disk(w);
        EXPECT_EQ(w.cflag, 0);
        // DOS meets it as a critical error of a write.
        machine().vectors[0x24] = int24_handler;
        g_int24_calls = 0;
        g_int24_answer = 3;
        // One fault on DOS's next sector write. The handler answers 3, fail, so it is called once
        // and put returns false with errno 13.
        pc::inject_write_fault(1, t.code);
        errno = 0;
        EXPECT_FALSE(put("C:\\W.DAT", fixture::pattern(3000, 1)));
        EXPECT_EQ(g_int24_calls, 1);
        // Bit 7 clear is a disk error and bit 0 set is a write; in the read test the bits checked
        // were those of the area.
        EXPECT_EQ(g_int24_regs.ah & 0x81, 0x01);
        EXPECT_EQ(g_int24_regs.di & 0xFF, t.code);
        EXPECT_EQ(errno, 13);
        machine().vectors[0x24] = pc::dos_critical;
        // The fault is used up, so the same file can now be written, which also shows that the
        // failed attempt did not leave it open or locked.
        EXPECT_TRUE(put("C:\\W.DAT", fixture::pattern(3000, 1)));
    }
    pc::detach_disks();
    im.check_clean();
}

// A deletion whose FAT write fails (DOS fails the call, the file is gone
// already): the copies are not left to disagree, and the FAT is written
// before the disk is let go.
TEST(WriteFault, AFailedFatWriteIsWrittenBeforeTheDiskIsLetGo) {
    for (int failing : {2, 3}) {   // the deletion writes the entry, then FAT copy 1, then copy 2
        SCOPED_TRACE(failing == 2 ? "FAT copy 1" : "FAT copy 2");
        Image im(hd(4096, 12, 4));
        im.host_put("A.BIN", fixture::pattern(5000, 1));
        fixture::attach(im.img);
        pc::inject_write_fault(failing, 0x0C);
        // The deletion counts as done once the directory entry is written, so the call returns 0
        // even though a FAT write failed. The detach must then bring both FAT copies up to date,
        // or fsck.fat would find lost clusters or unequal copies.
        EXPECT_EQ(dos_remove("C:\\A.BIN"), 0);
        pc::detach_disks();
        im.check_clean();
        std::string dir;
        im.mt("mdir -a ::/", &dir);
        EXPECT_EQ(dir.find("A        BIN"), std::string::npos) << dir;
    }
}

// ---------------------------------------------------------------------------
// The host program: --new-disk and the bad images.

std::string setup_exe() { return ZEM_SETUP_EXE; }

TEST(NewDisk, MakesAPartitionedFormattedImageWithASensibleGeometry) {
    std::string dir = fixture::temp_dir();
    struct {
        const char* size;
        std::uint32_t heads;
        std::uint8_t type;
    } table[] = {{"1M", 16, 0x01}, {"32M", 16, 0x04}, {"600M", 32, 0x06}, {"2G", 128, 0x06}};
    for (auto& t : table) {
        SCOPED_TRACE(t.size);
        std::string img = dir + "/n" + t.size + ".img", out;
        ASSERT_EQ(fixture::shell(setup_exe() + " --new-disk " + quote(img) + " " + t.size, &out), 0) << out;
        std::uint64_t bytes = 0;
        ASSERT_TRUE(pc::parse_size(t.size, bytes));
        struct stat st{};
        ASSERT_EQ(::stat(img.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), bytes);
        auto mbr = fixture::file_bytes(img, 0, 512);
        EXPECT_EQ(mbr[0x1BE], 0x80);
        EXPECT_EQ(mbr[0x1C2], t.type);
        EXPECT_EQ(mbr[0x1C6], 63);   // from sector 63
        std::string info;
        ASSERT_EQ(fixture::mtools("minfo -i " + quote(fixture::mtools_image(img, 63)) + " ::", &info), 0) << info;
        EXPECT_NE(info.find("heads: " + std::to_string(t.heads) + "\n"), std::string::npos) << info;
        EXPECT_NE(info.find("sectors per track: 63\n"), std::string::npos);
        EXPECT_NE(info.find("hidden sectors: 63\n"), std::string::npos);
        EXPECT_NE(info.find("disk label=\"ZEMDISK    \""), std::string::npos);
        std::string report;
        EXPECT_EQ(fixture::fsck(img, 63, &report), 0) << report;
        fixture::attach(img);
        std::vector<pc::DiskInfo> d = pc::disks();
        EXPECT_EQ(d.back().geometry.heads, t.heads);
        EXPECT_EQ(d.back().geometry.cylinders, bytes / 512 / (t.heads * 63));
        ASSERT_TRUE(put("C:\\HELLO.TXT", fixture::pattern(4000, 1)));
        pc::detach_disks();
        EXPECT_EQ(fixture::fsck(img, 63, &report), 0) << report;
    }
    std::string out;
    std::string img = dir + "/n1M.img";
    auto before = fixture::whole_file(img);
    EXPECT_EQ(fixture::run({setup_exe(), "--new-disk", img, "1M"}, &out), 2);
    EXPECT_NE(out.find("exists"), std::string::npos) << out;
    EXPECT_EQ(fixture::whole_file(img), before);
    for (const char* size : {"0", "3G", "12Q", "512K"}) {
        EXPECT_EQ(fixture::shell(setup_exe() + " --new-disk " + quote(dir + "/bad.img") + " " + size, &out), 2) << size;
        EXPECT_NE(::access((dir + "/bad.img").c_str(), F_OK), 0) << size;
    }
}

TEST(BadImages, AreRefusedWithOneLineAndExitCode2AndLeftUntouched) {
    std::string dir = fixture::temp_dir();
    std::string good = dir + "/good.img", out;
    std::string error;
    ASSERT_TRUE(pc::create_disk_image(good, 8ull << 20, error)) << error;
    auto bytes = fixture::whole_file(good);
    fixture::write_file(dir + "/random.img", fixture::pattern(100000, 5));
    fixture::write_file(dir + "/empty.img", {});
    fixture::write_file(dir + "/zero.img", Bytes(1 << 20, 0));
    fixture::write_file(dir + "/truncated.img", Bytes(bytes.begin(), bytes.begin() + (4 << 20)));
    Bytes linux_part = bytes;
    linux_part[0x1C2] = 0x83;
    fixture::write_file(dir + "/nofat.img", linux_part);
    Bytes noformat = bytes;
    std::fill(noformat.begin() + 63 * 512, noformat.begin() + 64 * 512, 0);
    fixture::write_file(dir + "/unformatted.img", noformat);
    fixture::MkfsSpec part;   // a hard disk's partition alone: too large for a floppy
    part.bare = true;
    part.kb = 4096;
    part.fat = 12;
    ASSERT_TRUE(fixture::make_image(dir + "/part.img", part));
    std::uint64_t cyl = (8ull << 20) / 512 / (16 * 63);
    struct {
        std::string args, file, says;
    } table[] = {
        {"--disk '" + dir + "/random.img'", "random.img", "not a disk image (no boot sector or partition table); "
                                                          "DOS reads FAT12 and FAT16 only: make a FAT16 image with"},
        {"--disk '" + dir + "/zero.img'", "zero.img", "or a hard disk with --new-disk new.img 32M"},
        {"--disk '" + dir + "/empty.img'", "empty.img", "not a disk image"},
        {"--disk '" + dir + "/truncated.img'", "truncated.img", "truncated"},
        {"--disk '" + dir + "/nofat.img'", "nofat.img", "no FAT12 or FAT16 primary partition"},
        {"--disk '" + dir + "/unformatted.img'", "unformatted.img", "holds no FAT file system"},
        {"--disk '" + good + ",10/16/63'", "good.img", "too small for the image"},
        {"--disk '" + good + "," + std::to_string(cyl) + "/300/63'", "good.img", "impossible"},
        {"--disk '" + good + ",1/2'", "good.img", "bad value for --disk"},
        {"--disk '" + dir + "/missing.img'", "", "cannot open"},
        {"--disk '" + good + "' --ramdisk 9Q", "good.img", "bad value for --ramdisk"},
        {"--disk '" + good + "' --cwd 'C:\\NOWHERE'", "good.img", "no such directory"},
        {"--disk '" + good + "' --floppy '" + good + "'", "good.img", "attached twice"},
        {"--disk '" + dir + "'", "", "not a disk image"},
        {"--floppy '" + good + "'", "good.img", "not a floppy image: it is a hard disk with a partition table"},
        {"--floppy '" + dir + "/part.img'", "part.img", "KB, a floppy at most 2880 KB"},
    };
    for (auto& t : table) {
        SCOPED_TRACE(t.args);
        Bytes before = t.file.empty() ? Bytes{} : fixture::whole_file(dir + "/" + t.file);
        int rc = fixture::shell(setup_exe() + " " + t.args + " --keys Esc", &out);
        EXPECT_EQ(rc, 2) << out;
        EXPECT_NE(out.find(t.says), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        if (!t.file.empty()) {
            EXPECT_EQ(fixture::whole_file(dir + "/" + t.file), before);
        }
    }
    // Locked by another writer (flock, as mtools and others take it).
    int rc = fixture::run({"flock", "-x", good, setup_exe(), "--disk", good, "--keys", "Esc"}, &out);
    EXPECT_EQ(rc, 2) << out;
    EXPECT_NE(out.find("locked"), std::string::npos) << out;
    // The good image itself runs, and is left as it was.
    EXPECT_EQ(fixture::shell(setup_exe() + " --disk " + quote(good) + " --keys 'Esc Esc'", &out), 0) << out;
    EXPECT_EQ(fixture::whole_file(good), bytes);
}

}  // namespace

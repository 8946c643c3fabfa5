#include "tests/support/fat_disk.h"

#include "tests/support/fixture.h"

#include <gtest/gtest.h>

namespace fixture {

FatDisk make_fat_disk(const MkfsSpec& s) {
    FatDisk d;
    d.dir = temp_dir();
    d.img = d.dir + "/disk.img";
    d.heads = s.heads;
    d.spt = s.sectors;
    d.start = s.start;
    // A failure is recorded but d is still returned, so the test runs on against an image that may
    // not exist.
    EXPECT_TRUE(make_image(d.img, s));
    return d;
}

FatDisk make_fat_disk(std::uint32_t kb, int cluster, std::uint32_t heads, std::uint32_t spt, std::uint32_t start) {
    MkfsSpec s;
    s.kb = kb;
    s.cluster = cluster;
    s.heads = heads;
    s.sectors = spt;
    s.start = start;
    s.label = "ZEMTEST";
    return make_fat_disk(s);
}

void put_bytes(const FatDisk& d, const std::string& dos, const std::vector<std::uint8_t>& bytes) {
    std::string host = temp_dir() + "/f.bin";
    write_file(host, bytes);
    ASSERT_EQ(mtools("mcopy -o -i " + quote(d.m()) + " " + quote(host) + " " + quote("::" + dos)), 0) << dos;
}

void put_file(const FatDisk& d, const std::string& dos, std::size_t size, unsigned seed) {
    put_bytes(d, dos, pattern(size, seed));
}

bool has_file(const FatDisk& d, const std::string& dos) {
    return mtools("mdir -a -i " + quote(d.m()) + " " + quote("::" + dos)) == 0;
}

std::vector<std::uint8_t> get_file(const FatDisk& d, const std::string& dos) {
    std::string host = temp_dir() + "/out.bin";
    if (mtools("mcopy -n -i " + quote(d.m()) + " " + quote("::" + dos) + " " + quote(host)) != 0) return {};
    return whole_file(host);
}

std::vector<std::uint32_t> clusters(const FatDisk& d, const std::string& dos) {
    std::string out;
    EXPECT_EQ(mtools("mshowfat -i " + quote(d.m()) + " " + quote("::" + dos), &out), 0) << out;
    return mshowfat_clusters(out);
}

void move_image_file(const FatDisk& d) {
    std::string host = temp_dir() + "/zem1";
    ASSERT_EQ(mtools("mattrib -h -s -i " + quote(d.m()) + " ::/ZEM1.IMG"), 0);
    ASSERT_EQ(mtools("mcopy -n -i " + quote(d.m()) + " ::/ZEM1.IMG " + quote(host)), 0);
    put_file(d, "/FIRST.DAT", 100000, 3);
    ASSERT_EQ(mtools("mdel -i " + quote(d.m()) + " ::/ZEM1.IMG"), 0);
    put_file(d, "/SECOND.DAT", 5000, 4);
    ASSERT_EQ(mtools("mdel -i " + quote(d.m()) + " ::/FIRST.DAT"), 0);
    ASSERT_EQ(mtools("mcopy -i " + quote(d.m()) + " " + quote(host) + " ::/ZEM1.IMG"), 0);
}

}  // namespace fixture

// The qcow2 overlay of --prove qemu, made and read by the program itself:
// qemu-img finds the new overlay sound and reads it as its backing image;
// what QEMU's block layer (qemu-io) writes into it is read back as the
// clusters the overlay holds, each with what QEMU made of it (a partial
// write gets the rest of its cluster from the backing image, a zero write
// is a hole), and nothing else.
#include "host/checks/qcow2.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

using fixture::quote;

constexpr std::uint64_t kCluster = 65536;

TEST(Qcow2Overlay, QemuReadsTheBackingThroughItAndWhatItWritesIsReadBack) {
    std::string dir = fixture::temp_dir(), backing = dir + "/disk, one.img", overlay = dir + "/o.qcow2",
                raw = dir + "/after.img", error, out;
    // 5 MB and a half: the last cluster is cut by the disk's end.
    const std::uint64_t size = 5 * 1024 * 1024 + 512 * 1024 + 512;
    std::vector<std::uint8_t> image = fixture::pattern(size, 7);
    fixture::write_file(backing, image);
    ASSERT_TRUE(front::prove::make_qcow2_overlay(overlay, size, backing, "raw", error)) << error;

    ASSERT_EQ(fixture::run({"qemu-img", "check", overlay}, &out), 0) << out;
    ASSERT_EQ(fixture::run({"qemu-img", "info", "--output=json", overlay}, &out), 0) << out;
    EXPECT_NE(out.find("\"virtual-size\": " + std::to_string(size)), std::string::npos) << out;
    EXPECT_EQ(fixture::run({"qemu-img", "compare", "-f", "qcow2", "-F", "raw", overlay, backing}, &out), 0)
        << out;

    Ranges ranges;
    ASSERT_TRUE(front::prove::read_qcow2_overlay(overlay, raw, ranges, error)) << error;
    EXPECT_TRUE(ranges.empty());

    // A sector inside cluster 1, two whole clusters 3 and 4 (one range), the
    // cut last cluster, and cluster 40 written as zeros.
    const std::uint64_t last = size / kCluster * kCluster;
    std::string writes = "-c 'write -P 0xAB " + std::to_string(kCluster + 4096) + " 512' -c 'write -P 0xCD " +
                         std::to_string(3 * kCluster) + " " + std::to_string(2 * kCluster) + "' -c 'write -P 0xEF " +
                         std::to_string(last) + " 512' -c 'write -z " + std::to_string(40 * kCluster) + " " +
                         std::to_string(kCluster) + "'";
    ASSERT_EQ(fixture::shell("qemu-io -f qcow2 " + writes + " " + quote(overlay), &out), 0) << out;
    ASSERT_EQ(fixture::run({"qemu-img", "check", overlay}, &out), 0) << out;

    ASSERT_TRUE(front::prove::read_qcow2_overlay(overlay, raw, ranges, error)) << error;
    Ranges want = {{kCluster, kCluster}, {3 * kCluster, 2 * kCluster}, {40 * kCluster, kCluster}, {last, size - last}};
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, want);

    std::vector<std::uint8_t> after = fixture::whole_file(raw);
    ASSERT_EQ(after.size(), size);
    std::vector<std::uint8_t> expect(size, 0);
    for (auto [start, length] : want)
        std::memcpy(expect.data() + start, image.data() + start, static_cast<std::size_t>(length));
    std::memset(expect.data() + kCluster + 4096, 0xAB, 512);
    std::memset(expect.data() + 3 * kCluster, 0xCD, 2 * kCluster);
    std::memset(expect.data() + last, 0xEF, 512);
    std::memset(expect.data() + 40 * kCluster, 0, kCluster);
    EXPECT_TRUE(after == expect) << "the raw file differs from what was written over the backing image";
}

TEST(Qcow2Overlay, AFileThatIsNoOverlayItReadsIsRefusedWithItsName) {
    std::string dir = fixture::temp_dir(), raw = dir + "/after.img", error;
    Ranges ranges;
    EXPECT_FALSE(front::prove::read_qcow2_overlay(dir + "/missing.qcow2", raw, ranges, error));
    EXPECT_NE(error.find("missing.qcow2"), std::string::npos) << error;

    std::string text = dir + "/text.qcow2";
    fixture::write_file(text, fixture::pattern(4096, 1));
    EXPECT_FALSE(front::prove::read_qcow2_overlay(text, raw, ranges, error));
    EXPECT_NE(error.find("is no plain qcow2"), std::string::npos) << error;

    // A compressed cluster (qemu-img convert -c) is not what QEMU writes for
    // a guest: refused, not misread.
    std::string plain = dir + "/plain.img", packed = dir + "/packed.qcow2", out;
    fixture::write_file(plain, std::vector<std::uint8_t>(kCluster * 2, 0x41));   // compresses well
    ASSERT_EQ(fixture::run({"qemu-img", "convert", "-c", "-f", "raw", "-O", "qcow2", plain, packed}, &out), 0)
        << out;
    EXPECT_FALSE(front::prove::read_qcow2_overlay(packed, raw, ranges, error));
    EXPECT_NE(error.find("compressed"), std::string::npos) << error;
}

}  // namespace

// Images DOS cannot read, made by the real tools: refused with exit code 2 and
// one line that names what the image holds and what to do (a FAT16 of its own,
// or for another emulator's container, its conversion to raw), and left as
// they were.
#include "tests/support/disk_fixture.h"
#include "tests/support/fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using fixture::quote;

struct Format {
    const char* name;
    const char* make;     // makes fs.img in the current directory
    const char* type;     // MBR partition type for it (sfdisk's form), or null for no partitioned row
    const char* shown;    // ... as the message shows it
    const char* says;
    const char* remedy = "mkfs.fat -F 16";
};

const Format kFormats[] = {
    {"FAT32", "mkfs.fat -F 32 -C fs.img 40000", "c", "0Ch", "a FAT32 file system"},
    {"exFAT", "truncate -s 8M fs.img && mkfs.exfat fs.img", "7", "07h", "an exFAT file system"},
    {"NTFS", "truncate -s 8M fs.img && mkntfs -F -Q fs.img", "7", "07h", "an NTFS file system"},
    {"ext2", "truncate -s 4M fs.img && mkfs.ext2 -q -F fs.img", "83", "83h", "an ext2 file system"},
    {"ext4", "truncate -s 8M fs.img && mkfs.ext4 -q -F fs.img", nullptr, nullptr, "an ext4 file system"},
    {"ISO 9660", "mkdir -p cd && echo x >cd/a.txt && genisoimage -quiet -o fs.img cd", nullptr, nullptr,
     "an ISO 9660 file system"},
    // A FAT disk in another emulator's container.
    {"qcow2", "mkfs.fat -C raw.img 8192 && qemu-img convert -O qcow2 raw.img fs.img", nullptr, nullptr,
     "a QCOW2 (or QCOW) image", "qemu-img convert -O raw"},
    {"VMDK", "mkfs.fat -C raw.img 8192 && qemu-img convert -O vmdk raw.img fs.img", nullptr, nullptr, "a VMDK image",
     "qemu-img convert -O raw"},
    {"VDI", "mkfs.fat -C raw.img 8192 && qemu-img convert -O vdi raw.img fs.img", nullptr, nullptr, "a VDI image",
     "qemu-img convert -O raw"},
};

// zemsetup on `image` with `option`: its exit status and what it printed.
int run_on(const std::string& option, const std::string& image, std::string& out) {
    return fixture::run({ZEM_SETUP_EXE, option, image, "--keys", "Esc"}, &out);
}

}  // namespace

TEST(Formats, ImagesDosCannotReadAreNamedWithWhatToDo) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::string dir = fixture::temp_dir(), out;
        ASSERT_EQ(fixture::shell("cd " + quote(dir) + " && " + f.make + " >/dev/null", &out), 0) << out;
        std::string fs = dir + "/fs.img";
        std::vector<std::string> images = {fs};
        if (f.type) {
            // The same file system in partition 1 of an MBR, from sector 2048.
            std::string disk = dir + "/disk.img";
            std::string make = "cd '" + dir + "' && truncate -s $(( $(stat -c %s fs.img) + 1048576 )) disk.img && "
                               "echo 'start=2048, type=" + f.type + "' | sfdisk -q disk.img >/dev/null && "
                               "dd if=fs.img of=disk.img bs=512 seek=2048 conv=notrunc status=none";
            ASSERT_EQ(fixture::shell(make, &out), 0) << out;
            images.push_back(disk);
        }
        for (const std::string& img : images) {
            SCOPED_TRACE(img);
            auto before = fixture::whole_file(img);
            EXPECT_EQ(run_on("--disk", img, out), 2) << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
            EXPECT_NE(out.find(f.says), std::string::npos) << out;
            EXPECT_NE(out.find(f.remedy), std::string::npos) << out;
            if (img != fs) {
                EXPECT_NE(out.find("partition 1, type " + std::string(f.shown)), std::string::npos) << out;
            }
            EXPECT_TRUE(fixture::whole_file(img) == before);
        }
    }
}

// A GPT disk (what fdisk and sfdisk make by default for many): its
// protective MBR has one partition of type EEh, and the FAT file system
// inside it cannot be reached through an MBR.
TEST(Formats, AGptDiskIsNamedWithWhatToDo) {
    std::string dir = fixture::temp_dir(), out;
    std::string img = dir + "/gpt.img";
    ASSERT_EQ(fixture::shell("truncate -s 40M " + quote(img) + " && printf 'label: gpt\\nstart=2048, type=EBD0A0A2-B9E5-"
                             "4433-87C0-68B6B72699C7\\n' | sfdisk -q '" + img + "' >/dev/null && mkfs.fat -F 16 "
                             "--offset 2048 '" + img + "' >/dev/null",
                             &out),
              0)
        << out;
    auto before = fixture::whole_file(img);
    EXPECT_EQ(run_on("--disk", img, out), 2) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("partition 1, type EEh, marks a GUID partition table (GPT)"), std::string::npos) << out;
    EXPECT_NE(out.find("MBR partition table"), std::string::npos) << out;
    EXPECT_TRUE(fixture::whole_file(img) == before);
}

// The image formats this program does not attach, told by their signatures,
// with what to do instead.
#include "platform/disks/disk_internal.h"

#include <cstring>

namespace pc {

namespace {

struct Signature {
    std::size_t offset;
    const char* bytes;
    std::size_t length;
    const char* name;
};

// Container formats of other emulators and virtual machines.
constexpr Signature kContainers[] = {
    {0, "QFI\xfb", 4, "a QCOW2 (or QCOW) image"},
    {0, "KDMV", 4, "a VMDK image"},
    {0, "# Disk DescriptorFile", 21, "a VMDK descriptor"},
    {0x40, "\x7f\x10\xda\xbe", 4, "a VDI image"},
    {0, "vhdxfile", 8, "a VHDX image"},
    {0, "QED\0", 4, "a QED image"},
};

}  // namespace

std::string foreign_format_message(const std::string& path, const std::uint8_t* head, std::size_t n) {
    for (const Signature& s : kContainers) {
        if (s.offset + s.length > n || std::memcmp(head + s.offset, s.bytes, s.length) != 0) continue;
        return path + ": " + s.name + ", not a raw disk image or a VHD: convert it with qemu-img convert -O raw '" +
               path + "' NEW.img and give NEW.img";
    }
    return "";
}

}  // namespace pc

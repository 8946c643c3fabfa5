// Attaching an image from the input: the partition table, the boot sectors,
// the size of the file and a geometry given on the command line, as a hard
// disk or as a floppy; then the drives are examined as DOS and the program
// examine them (free space, the parameter block, a search, an open, an
// absolute read). Checks: a refusal is one line that names the file; an
// attached image has drives inside it and a geometry INT 13h can address;
// and nothing is ever written to the image.
//
// Input: byte 0 flags (bit 0 a floppy; bit 1 a geometry given as bytes 1-4:
// cylinders 16 bits, heads, sectors), bytes 5-7 sectors of the file beyond
// the input's bytes (a sparse tail), then the first sectors of the image
// (at most 64).
//
// Containers other than raw images (VHD) are recognised in the same attach
// path; their footers and block tables get a target of their own beside this
// one, vhd_harness.h, with its inputs in fuzz/regressions/vhd.
#pragma once

#include "fuzz/fuzz_common.h"

namespace attach_fuzz {

using fuzzing::Bytes;

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return "";
    bool floppy = data[0] & 1, given = data[0] & 2;
    pc::Geometry g{static_cast<std::uint32_t>(data[1] | data[2] << 8), data[3], data[4]};
    std::uint64_t tail = (data[5] | data[6] << 8 | data[7] << 16) % (1u << 21);
    Bytes content(data + 8, data + std::min<std::size_t>(size, 8 + 64 * 512));
    static const std::string path = fuzzing::scratch("attach") + ".img";
    std::uint64_t bytes = content.size() + tail * 512;
    if (!fuzzing::write_file(path, content, bytes)) return "cannot write " + path;

    fuzzing::reset_machine();
    fuzzing::EnterFront front;
    pc::machine().front = &front;
    std::uint64_t written = pc::sectors_written();
    std::string error, failed;
    auto fail = [&](const std::string& what) {
        if (failed.empty()) failed = what;
    };
    pc::AttachOptions how;
    how.as_floppy = floppy;
    how.given = given ? &g : nullptr;
    if (!pc::attach_image(path, how, error)) {
        if (error.rfind(path + ": ", 0) != 0 || error.find('\n') != std::string::npos)
            fail("a refusal that is not one line naming the file: " + error);
    } else {
        std::uint64_t sectors = bytes / 512;
        for (const pc::DiskInfo& d : pc::disks()) {
            const pc::Geometry& dg = d.geometry;
            if (dg.heads < 1 || dg.heads > 255 || dg.sectors < 1 || dg.sectors > 63 || dg.cylinders < 1)
                fail("a geometry INT 13h cannot address: " + std::to_string(dg.cylinders) + "/" +
                     std::to_string(dg.heads) + "/" + std::to_string(dg.sectors));
        }
        for (const pc::DriveInfo& d : pc::drives()) {
            if (d.ram) continue;
            if (std::uint64_t{d.start} + d.sectors > sectors) fail("a drive past the end of the image");
            std::uint8_t n = static_cast<std::uint8_t>(d.letter - 'A');
            Regs r{};
            r.ah = 0x36;
            r.dl = static_cast<std::uint8_t>(n + 1);
            int86(0x21, r);
            r = Regs{};
            r.ah = 0x32;
            r.dl = static_cast<std::uint8_t>(n + 1);
            int86(0x21, r);
            std::string pattern = std::string(1, d.letter) + ":\\*.*";
            r = Regs{};
            r.ah = 0x4E;
            r.cx = 0x37;
            r.ptr = const_cast<char*>(pattern.c_str());
            int86(0x21, r);
            std::string file = std::string(1, d.letter) + ":\\ZEM.CFG";
            if (DosFile* f = dos_fopen(file.c_str(), "rb")) {
                std::uint8_t buf[512];
                dos_fread(buf, 1, sizeof buf, f);
                dos_fclose(f);
            }
            std::uint8_t sector[4096];   // one logical sector of any size DOS knows
            r = Regs{};
            r.al = n;
            r.cx = 1;
            r.dx = 0;
            r.ptr = sector;
            int86(0x25, r);
        }
        pc::detach_disks();
    }
    pc::machine().front = nullptr;
    if (pc::sectors_written() != written) fail("the image was written");
    if (fuzzing::file_size(path) != bytes || fuzzing::read_part(path, 0, content.size()) != content)
        fail("the image changed");
    ::unlink(path.c_str());
    return failed;
}

inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    std::string error;
    std::string made = fuzzing::scratch("attach-seed") + ".img";
    // A disk made by the formatter (its MBR and first sectors), a floppy's
    // first sectors, and the same disk with a geometry given.
    ::unlink(made.c_str());
    if (pc::create_disk_image(made, 4u << 20, error)) {
        Bytes disk = fuzzing::read_file(made);
        Bytes in = {0, 0, 0, 0, 0, 0, 0, 0};
        std::uint64_t keep = 64 * 512;
        std::uint64_t tail = (disk.size() - keep) / 512;
        in[5] = static_cast<std::uint8_t>(tail);
        in[6] = static_cast<std::uint8_t>(tail >> 8);
        in[7] = static_cast<std::uint8_t>(tail >> 16);
        in.insert(in.end(), disk.begin(), disk.begin() + keep);
        out.push_back(in);
        Bytes with = in;
        with[0] = 2;
        std::uint32_t cyl = static_cast<std::uint32_t>(disk.size() / 512 / (16 * 63));
        with[1] = static_cast<std::uint8_t>(cyl);
        with[2] = static_cast<std::uint8_t>(cyl >> 8);
        with[3] = 16;
        with[4] = 63;
        out.push_back(with);
        // The partition alone, as a bare image.
        Bytes bare = {0, 0, 0, 0, 0, 0, 0, 0};
        std::uint64_t part = disk.size() / 512 - 63 - 64;
        bare[5] = static_cast<std::uint8_t>(part);
        bare[6] = static_cast<std::uint8_t>(part >> 8);
        bare[7] = static_cast<std::uint8_t>(part >> 16);
        bare.insert(bare.end(), disk.begin() + 63 * 512, disk.begin() + 63 * 512 + keep);
        out.push_back(bare);
    }
    ::unlink(made.c_str());
    return out;
}

}  // namespace attach_fuzz

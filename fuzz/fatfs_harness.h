// The emulated DOS's FAT engine on an arbitrary file system: a hard disk with
// one partition laid out from the input and patched byte for byte (the boot
// sector too), then a sequence of file operations from the input: create
// and write, append, delete, read, set attributes, search, and the same on
// entries the image already holds. Checks: the sectors outside the partition
// and the boot sector are never written; a file this run wrote whole reads
// back as written after every later operation; no far-heap or stream is
// left over.
//
// Input: byte 0 flags (bit 0 FAT16; bits 1-3 log2 sectors per cluster; bit 4
// two FATs), bytes 1-2 the cluster count, bytes 3-4 root entries (1-512, any
// count), byte 5 reserved sectors - 1, byte 6 the number of patches; the
// patches (region: 0 the FAT copies, 1 copy 2 alone, 2 the root, 3 the data
// area, 4 the boot sector; a 24-bit offset, a length, the bytes); then the
// operations, three bytes each (kind, two arguments).
#pragma once

#include "fuzz/fuzz_common.h"

#include <cctype>
#include <map>

namespace fatfs_fuzz {

using fuzzing::Bytes;
using fuzzing::put16;
using fuzzing::put32;

constexpr std::uint32_t kStart = 63, kGuard = 16;

inline Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) c = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    return b;
}

inline bool write_whole(const std::string& path, const char* mode, const Bytes& data, std::size_t piece) {
    DosFile* f = dos_fopen(path.c_str(), mode);
    if (!f) return false;
    bool ok = true;
    if (std::string(mode) == "r+b") {
        std::uint8_t buf[4096];
        while (dos_fread(buf, 1, sizeof buf, f) > 0) {
        }
    }
    for (std::size_t at = 0; at < data.size(); at += piece) {
        std::size_t n = std::min(piece, data.size() - at);
        ok = dos_fwrite(data.data() + at, 1, n, f) == n && ok;
    }
    return dos_fclose(f) == 0 && ok;
}

using fuzzing::read_whole;

// A path as DOS takes it, so that two names of one file are one key:
// upper case, without "." components.
inline std::string canonical(std::string p) {
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (std::size_t at; (at = p.find("\\.\\")) != std::string::npos;) p.erase(at, 2);
    return p;
}

inline Regs dos(std::uint8_t ah, std::uint8_t al, const char* path, std::uint16_t cx = 0) {
    Regs r{};
    r.ah = ah;
    r.al = al;
    r.cx = cx;
    r.ptr = const_cast<char*>(path);
    int86(0x21, r);
    return r;
}

// The names of the root's entries as find first and find next give them.
inline std::vector<std::string> root_names(std::uint16_t mask) {
    std::vector<std::string> out;
    std::uint8_t dta[128] = {};
    Regs s{};
    s.ah = 0x1A;
    s.ptr = dta;
    int86(0x21, s);
    for (Regs r = dos(0x4E, 0, "C:\\*.*", mask); r.cflag == 0 && out.size() < 600; r = dos(0x4F, 0, nullptr)) {
        char name[14] = {};
        std::memcpy(name, dta + 0x1E, 13);
        out.push_back(name);
    }
    s.ptr = nullptr;
    int86(0x21, s);
    return out;
}

inline std::string run_one(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return "";
    bool fat16 = data[0] & 1, two = data[0] & 0x10;
    std::uint32_t spc = 1u << ((data[0] >> 1) & 7), n = data[1] | data[2] << 8;
    std::uint32_t clusters = fat16 ? 4085 + n % 12000 : 1 + n % 4084;
    if (spc > 16) spc = 16;
    std::uint32_t root_entries = 1 + (data[3] | data[4] << 8) % 512, reserved = 1 + data[5] % 4;
    std::uint32_t nfats = two ? 2 : 1, entries = clusters + 2;
    std::uint32_t fat_sectors = ((fat16 ? entries * 2 : (entries * 3 + 1) / 2) + 511) / 512;
    std::uint32_t root_sectors = (root_entries * 32 + 511) / 512;
    std::uint32_t data_start = reserved + nfats * fat_sectors + root_sectors, total = data_start + clusters * spc;

    Bytes boot(512, 0), fat1(fat_sectors * 512, 0), root(root_sectors * 512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x3C;
    boot[2] = 0x90;
    std::memcpy(&boot[3], "FUZZFS  ", 8);
    put16(&boot[11], 512);
    boot[13] = static_cast<std::uint8_t>(spc);
    put16(&boot[14], reserved);
    boot[16] = static_cast<std::uint8_t>(nfats);
    put16(&boot[17], root_entries);
    if (total < 65536) put16(&boot[19], total); else put32(&boot[32], total);
    boot[21] = 0xF8;
    put16(&boot[22], fat_sectors);
    put16(&boot[24], 63);
    put16(&boot[26], 16);
    put32(&boot[28], kStart);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    fat1[0] = 0xF8;
    fat1[1] = fat1[2] = 0xFF;
    if (fat16) fat1[3] = 0xFF;

    std::size_t at = 7;
    struct Patch {
        std::uint32_t offset;
        Bytes bytes;
    };
    std::vector<Patch> copy2, area;
    for (int k = 0; k < data[6] && at + 5 <= size; ++k) {
        int region = data[at] % 5;
        std::uint32_t offset = data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16;
        std::size_t len = std::min<std::size_t>(data[at + 4], size - at - 5);
        Bytes bytes(data + at + 5, data + at + 5 + len);
        at += 5 + len;
        Bytes* into = region == 0 ? &fat1 : region == 2 ? &root : region == 4 ? &boot : nullptr;
        if (into) {
            for (std::size_t i = 0; i < len; ++i) (*into)[(offset + i) % into->size()] = bytes[i];
        } else {
            (region == 1 ? copy2 : area).push_back({offset, bytes});
        }
    }
    Bytes fat2 = fat1;
    for (const Patch& p : copy2)
        for (std::size_t i = 0; i < p.bytes.size(); ++i) fat2[(p.offset + i) % fat2.size()] = p.bytes[i];

    // The disk: an MBR, the partition from sector 63, guard sectors after it.
    std::uint64_t disk = kStart + std::uint64_t{total} + kGuard;
    Bytes mbr(512, 0);
    mbr[0x1BE] = 0x80;
    mbr[0x1BE + 4] = fat16 ? 0x06 : 0x01;
    put32(&mbr[0x1BE + 8], kStart);
    put32(&mbr[0x1BE + 12], total);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    Bytes gap = pattern((kStart - 1) * 512, 1), guard = pattern(kGuard * 512, 2);
    static const std::string path = fuzzing::scratch("fatfs") + ".img";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return "cannot create " + path;
    bool ok = ::ftruncate(fd, static_cast<off_t>(disk * 512)) == 0;
    auto put = [&](std::uint64_t sector, const std::uint8_t* p, std::size_t len) {
        ok = ok && ::pwrite(fd, p, len, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(len);
    };
    put(0, mbr.data(), mbr.size());
    put(1, gap.data(), gap.size());
    put(kStart, boot.data(), boot.size());
    put(kStart + reserved, fat1.data(), fat1.size());
    if (two) put(kStart + reserved + fat_sectors, fat2.data(), fat2.size());
    put(kStart + reserved + nfats * fat_sectors, root.data(), root.size());
    std::uint64_t area_bytes = std::uint64_t{clusters} * spc * 512;
    for (const Patch& p : area)
        for (std::size_t i = 0; i < p.bytes.size(); ++i) {
            std::uint64_t where = (kStart + data_start) * 512ull + (p.offset + i) % area_bytes;
            ok = ok && ::pwrite(fd, &p.bytes[i], 1, static_cast<off_t>(where)) == 1;
        }
    put(kStart + total, guard.data(), guard.size());
    ::close(fd);
    if (!ok) return "cannot write " + path;
    // What must stay: the sectors before the partition with its boot
    // sector, and the guard after it.
    Bytes head = fuzzing::read_part(path, 0, (kStart + 1) * 512), tail = fuzzing::read_part(path, (disk - kGuard) * 512, kGuard * 512);

    fuzzing::reset_machine();
    pc::Machine& m = pc::machine();
    std::string error, failed;
    auto fail = [&](const std::string& what) {
        if (failed.empty()) failed = what;
    };
    if (!pc::attach_image(path, {}, error)) {
        ::unlink(path.c_str());
        return error.find(path) == 0 && error.find('\n') == std::string::npos ? "" : "a refusal without its file: " + error;
    }

    std::map<std::string, Bytes> written;   // the files this run wrote whole
    auto verify = [&](const char* when) {
        for (const auto& [name, content] : written) {
            Bytes back;
            if (!read_whole(name, back) || back != content) fail(name + " does not read back after " + when);
        }
    };
    unsigned seed = 3;
    for (; at + 3 <= size && failed.empty(); at += 3) {
        int kind = data[at] % 8;
        std::string name = "C:\\F" + std::to_string(data[at + 1] % 6);
        std::size_t len = (data[at + 2] % 32) * 331u;
        switch (kind) {
        case 0: {   // create or rewrite
            Bytes content = pattern(len, ++seed);
            bool whole = write_whole(name, "wb", content, 97 + data[at + 2] % 7 * 700);
            if (whole) written[name] = content;
            else written.erase(name);
            verify("a write");
            break;
        }
        case 1: {   // append
            Bytes more = pattern(len, ++seed);
            bool whole = write_whole(name, "r+b", more, 1000);
            auto it = written.find(name);
            if (it != written.end()) {
                if (whole) it->second.insert(it->second.end(), more.begin(), more.end());
                else written.erase(it);
            }
            verify("an append");
            break;
        }
        case 2:
            if (dos_remove(name.c_str()) == 0) written.erase(name);
            verify("a deletion");
            break;
        case 3: {
            Bytes back;
            read_whole(name, back);
            break;
        }
        case 4: dos(0x43, 0x01, name.c_str(), data[at + 2] & 0x27); break;
        case 5: root_names(data[at + 2]); break;
        case 6: {   // an entry the image holds: read, grow, delete, or a file in it
            auto names = root_names(0x37);
            if (names.empty()) break;
            std::string other = canonical("C:\\" + names[data[at + 1] % names.size()]);
            if (written.count(other)) break;
            switch (data[at + 2] % 4) {
            case 0: {
                Bytes back;
                read_whole(other, back);
                break;
            }
            case 1: write_whole(other, "r+b", pattern(700, ++seed), 512); break;
            case 2: dos_remove(other.c_str()); break;
            default: {
                Bytes content = pattern(len, ++seed);
                std::string inside = canonical(other + "\\G" + std::to_string(data[at + 1] % 3));
                if (write_whole(inside, "wb", content, 999)) written[inside] = content;
                break;
            }
            }
            verify("work on an entry of the image");
            break;
        }
        default: {
            Regs r{};
            r.ah = 0x36;
            r.dl = 3;
            int86(0x21, r);
            r = Regs{};
            r.ah = 0x32;
            r.dl = 3;
            int86(0x21, r);
            break;
        }
        }
    }
    verify("the last operation");
    pc::detach_disks();
    if (m.heap_live != 0) fail("far-heap blocks left: " + std::to_string(m.heap_live));

    Bytes head_now = fuzzing::read_part(path, 0, (kStart + 1) * 512);
    if (fuzzing::file_size(path) != disk * 512) fail("the image changed its size");
    else if (!std::equal(head.begin(), head.begin() + kStart * 512, head_now.begin())) fail("a write before the partition");
    else if (!std::equal(head.begin() + kStart * 512, head.end(), head_now.begin() + kStart * 512))
        fail("the boot sector was written");
    else if (fuzzing::read_part(path, (disk - kGuard) * 512, kGuard * 512) != tail) fail("a write after the partition");
    ::unlink(path.c_str());
    return failed;
}

inline std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    // A small FAT12 and a FAT16: files made, grown, cut, deleted and read.
    for (std::uint8_t flags : {0x14, 0x13}) {
        Bytes in = {flags, 200, 0, 63, 0, 0, 0};
        for (std::uint8_t op : {0, 0, 1, 3, 0, 2, 5, 6, 7, 4, 1, 3})
            in.insert(in.end(), {op, static_cast<std::uint8_t>(in.size()), static_cast<std::uint8_t>(in.size() * 7)});
        out.push_back(in);
    }
    // A root of 3 entries holding a directory (cluster 2) and a file (3-4).
    Bytes in = {0x04, 100, 0, 2, 0, 0, 2};
    Bytes dir(32, 0), file(32, 0);
    std::memcpy(dir.data(), "SUB        ", 11);
    dir[11] = 0x10;
    dir[26] = 2;
    std::memcpy(file.data(), "OLD     TXT", 11);
    file[11] = 0x20;
    file[26] = 3;
    file[29] = 0x10;   // 4096 bytes
    Bytes root = dir;
    root.insert(root.end(), file.begin(), file.end());
    in.insert(in.end(), {2, 0, 0, 0, static_cast<std::uint8_t>(root.size())});
    in.insert(in.end(), root.begin(), root.end());
    Bytes fat = {0xF8, 0xFF, 0xFF, 0xFF, 0x4F, 0x00, 0xFF, 0x0F};   // 2 end, 3 -> 4, 4 end
    in.insert(in.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(fat.size())});
    in.insert(in.end(), fat.begin(), fat.end());
    for (std::uint8_t op : {6, 6, 6, 0, 0, 0, 6})
        in.insert(in.end(), {op, static_cast<std::uint8_t>(in.size()), static_cast<std::uint8_t>(in.size() * 3)});
    out.push_back(in);
    return out;
}

}  // namespace fatfs_fuzz

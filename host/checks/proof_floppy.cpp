// --proof-floppy FILE: a bootable 1.44 MB floppy that checks the maps of
// ZEM.CFG on the machine that boots it. The image files get a signature in
// every sector, written through the emulated DOS (so each lands where the
// file's chain says, whatever the maps say); the floppy carries the maps and
// the checker (proof_floppy.asm), which reads every fragment with INT 13h
// AH=02h at the stored CX/DX and compares what it finds with the signatures.
#include "host/checks/check.h"
#include "platform/disks/records.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

extern const unsigned char zem_proof_floppy_code[];
extern const std::size_t zem_proof_floppy_code_size;

namespace front {

namespace {

// The floppy's layout, as proof_floppy.asm's BPB gives it.
constexpr std::size_t kSector = 512;
constexpr std::size_t kFloppySectors = 2880;
constexpr std::size_t kCodeSectors = 16;        // the boot sector and the checker
constexpr std::size_t kTableSectors = 24;
constexpr std::size_t kReserved = kCodeSectors + kTableSectors;
constexpr std::size_t kFatSectors = 9, kFats = 2, kRootSectors = 14;
constexpr std::size_t kVolumeIdAt = 39;
constexpr std::size_t kFileRecords = 16, kFileRecordBytes = 64, kEntries = 144, kEntryBytes = 12;
constexpr const char kOem[] = "ZEMPROOF";

void put16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// A proof floppy this program wrote: the size, the OEM name, the table.
bool is_proof_floppy(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t boot[16] = {}, table[4] = {};
    struct stat st{};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::size_t>(st.st_size) == kFloppySectors * kSector &&
              ::pread(fd, boot, sizeof boot, 0) == sizeof boot &&
              ::pread(fd, table, sizeof table, kCodeSectors * kSector) == sizeof table &&
              std::memcmp(boot + 3, kOem, 8) == 0 && std::memcmp(table, "ZPT1", 4) == 0;
    ::close(fd);
    return ok;
}

bool same_file(const struct stat& a, const std::string& path) {
    struct stat b{};
    return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// FILE may be made, or replace an earlier proof floppy; nothing else of the
// user's is written over.
bool check_target(const std::string& file, std::string& error) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        error = file + ": " + std::strerror(errno) + "; name the floppy image to write with --proof-floppy FILE";
        return false;
    }
    for (const pc::DiskInfo& d : pc::disks())
        if (same_file(st, d.path)) {
            error = file + " is one of the disks of this run; name a new file for the floppy image";
            return false;
        }
    if (!S_ISREG(st.st_mode)) {
        error = file + " is not a regular file; write the floppy image to a file, then copy it to the drive "
                "(dd if=FILE of=/dev/fd0 bs=512)";
        return false;
    }
    if (!is_proof_floppy(file)) {
        error = file + " exists and is not a proof floppy this program wrote; name a new file, or remove it first";
        return false;
    }
    return true;
}

std::string dir_of(const std::string& path) {
    std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

bool flush_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes every sector of the image file through DOS, in place (its size and
// chain stay as they are).
bool write_signatures(std::uint32_t tag, const ImageCheck& im, std::string& error) {
    DosFile* f = dos_fopen(im.path.c_str(), "r+b");
    if (!f) {
        error = shown(im.path) + " cannot be opened for writing through DOS (DOS error " + std::to_string(errno) + ")";
        return false;
    }
    std::vector<std::uint8_t> chunk(64 * kSector);
    bool ok = true;
    for (std::uint32_t s = 0; ok && s < im.file_sectors;) {
        std::uint32_t n = std::min<std::uint32_t>(64, im.file_sectors - s);
        for (std::uint32_t k = 0; k < n; ++k) proof_signature(tag, im.number, s + k, chunk.data() + k * kSector);
        ok = dos_fwrite(chunk.data(), kSector, n, f) == n;
        s += n;
    }
    int err = errno;
    if (dos_fclose(f) != 0) ok = false;
    if (!ok)
        error = "the signatures could not be written into " + shown(im.path) + " (DOS error " + std::to_string(err) +
                "); the floppy was not written";
    return ok;
}

// A map's total against its file's sectors, as the floppy's checker says it.
std::string total_text(std::uint32_t map, std::uint32_t file) {
    std::string t = "the map covers " + std::to_string(map) + " of the file's " + std::to_string(file) + " sectors: ";
    return map < file ? t + "a gap, its sectors " + std::to_string(map) + "-" + std::to_string(file - 1) +
                            " are in no fragment"
                      : t + "an overlap, sectors " + std::to_string(file) + "-" + std::to_string(map - 1) +
                            " past the file's end";
}

// The heads and sectors per track the map fits, as --inspect found them.
pc::Geometry map_geometry(const Inspection& in, const ImageCheck& im) {
    if (im.other_geometry) return im.matching;
    if (!im.ok()) return {};
    for (const pc::DiskInfo& d : in.disks)
        if (d.bios == im.layout.bios) return d.geometry;
    return {};
}

}  // namespace

void proof_signature(std::uint32_t tag, int file, std::uint32_t index, std::uint8_t* out) {
    for (unsigned r = 0; r < 32; ++r) {
        std::uint8_t* p = out + r * 16;
        p[0] = 'Z';
        p[1] = 'P';
        p[2] = static_cast<std::uint8_t>('0' + file);
        p[3] = static_cast<std::uint8_t>(r);
        put32(p + 4, tag);
        put32(p + 8, index);
        put32(p + 12, ~index);
    }
}

bool proof_floppy_image(std::uint32_t tag, const std::vector<ProofFile>& files, std::vector<std::uint8_t>& out,
                        std::string& error) {
    std::size_t fragments = 0;
    for (const ProofFile& f : files) fragments += f.fragments.size();
    if (files.empty() || files.size() > 2 || kEntries + fragments * kEntryBytes > kTableSectors * kSector) {
        error = "the maps do not fit the floppy's table (" + std::to_string(fragments) + " fragments)";
        return false;
    }
    if (zem_proof_floppy_code_size > kCodeSectors * kSector) {
        error = "the checker does not fit its sectors";
        return false;
    }
    out.assign(kFloppySectors * kSector, 0);
    std::copy(zem_proof_floppy_code, zem_proof_floppy_code + zem_proof_floppy_code_size, out.begin());
    put32(&out[kVolumeIdAt], tag);

    std::uint8_t* t = &out[kCodeSectors * kSector];
    std::memcpy(t, "ZPT1", 4);
    put32(t + 4, tag);
    put16(t + 8, static_cast<unsigned>(files.size()));
    std::uint8_t* e = t + kEntries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ProofFile& f = files[i];
        std::uint8_t* r = t + kFileRecords + i * kFileRecordBytes;
        std::memcpy(r, f.path.data(), std::min<std::size_t>(f.path.size(), 39));
        put16(r + 40, static_cast<unsigned>(f.fragments.size()));
        put16(r + 42, f.heads);
        put16(r + 44, f.sectors);
        put16(r + 46, f.drive);
        put32(r + 48, f.file_sectors);
        for (const ProofFragment& p : f.fragments) {
            put16(e, p.cx);
            put16(e + 2, p.dx);
            put16(e + 4, p.count);
            put16(e + 6, static_cast<unsigned>(i + 1));
            put32(e + 8, p.first);
            e += kEntryBytes;
        }
    }
    // An empty FAT12 file system after the reserved sectors: media F0h in
    // both FATs, the volume label in the root directory.
    for (std::size_t c = 0; c < kFats; ++c) {
        std::uint8_t* fat = &out[(kReserved + c * kFatSectors) * kSector];
        fat[0] = 0xF0;
        fat[1] = fat[2] = 0xFF;
    }
    std::uint8_t* root = &out[(kReserved + kFats * kFatSectors) * kSector];
    std::memcpy(root, "ZEM PROOF  ", 11);
    pc::set_entry_attributes(root, pc::kLabel);
    static_assert(kReserved + kFats * kFatSectors + kRootSectors < kFloppySectors);
    return true;
}

// What the floppy's table holds of each image file; 0, or the exit status
// with the reason in `message` when an image file cannot be proven.
int proof_files(const Inspection& in, std::vector<ProofFile>& files, std::string& message) {
    auto fail = [&message](int code, const std::string& why) {
        message = why;
        return code;
    };
    for (const ImageCheck& im : in.images) {
        std::string name = "image file " + std::to_string(im.number) + " " + shown(im.path);
        if (!im.found)
            return fail(kExitMapWrong, name + ": " + im.lookup_error + "; run Install again");
        if (!im.chain.whole || im.chain.size % kSector != 0 || im.fragments.empty())
            return fail(kExitMapWrong,
                        name + " is not as Install leaves it (" +
                            (im.fragments.empty() ? std::string("its map is empty")
                             : !im.chain.whole    ? std::string("its cluster chain breaks")
                                                  : std::to_string(im.chain.size) + " bytes, not whole sectors") +
                            "); run Uninstall and Install again");
        // The checker fails a map that does not add up to its file, as here.
        if (im.map_sectors != im.file_sectors)
            return fail(kExitMapWrong, name + ": " + total_text(im.map_sectors, im.file_sectors) +
                                           "; the floppy's checker fails it: run Uninstall and Install again");
        // DOS opens a read-only file for reading only.
        if (im.chain.attributes & 0x01)
            return fail(kExitUnusable, name + " is read-only, so DOS will not write its signatures; clear the "
                                              "attribute (mattrib -r) or run Uninstall and Install again");
        for (const pc::DiskInfo& d : in.disks)
            if (d.bios == im.layout.bios && !d.read_only_why.empty())
                return fail(kExitUnusable, d.path + ": the image cannot be written (" + d.read_only_why +
                                               "), and the signatures go into its image files; make it writable");
        ProofFile pf;
        pf.path = im.path;
        pf.drive = static_cast<std::uint8_t>(im.fragments.front().dx & 0xFF);
        pc::Geometry g = map_geometry(in, im);
        pf.heads = static_cast<std::uint16_t>(g.heads);
        pf.sectors = static_cast<std::uint16_t>(g.sectors);
        pf.file_sectors = im.file_sectors;
        for (const FragmentCheck& f : im.fragments) pf.fragments.push_back({f.cx, f.dx, f.count, f.first});
        files.push_back(pf);
    }
    return 0;
}

// What --proof-floppy says when the floppy is written.
std::string proof_summary(const std::string& file, std::uint32_t tag, const Inspection& in) {
    std::string text = "Proof floppy " + file + ": 1.44 MB, bootable, tag " + hex(tag, 8) + ", for " + in.cfg_path + "\n";
    for (const pc::DiskInfo& d : in.disks) {
        if (d.bios < 0x80) continue;
        text += "Disk         " + pc::geometry_line(d) + "\n";
        for (const std::string& w : d.warnings) text += "  warning    " + w + "\n";
    }
    unsigned fragments = 0, sectors = 0;
    for (const ImageCheck& im : in.images) {
        text += "Image file " + std::to_string(im.number) + " " + shown(im.path) + ": its " +
                std::to_string(im.file_sectors) + " sectors now hold their signatures; its map: " +
                std::to_string(im.fragments.size()) + " fragments\n";
        fragments += static_cast<unsigned>(im.fragments.size());
        sectors += im.map_sectors;
    }
    std::string where;
    for (const pc::DiskInfo& d : in.disks)
        if (d.bios >= 0x80)
            where += (where.empty() ? "" : " and ") + d.path + (where.empty() ? " as hard disk " : " as ") + hex(d.bios, 2);
    text += "Boot the floppy with " + where + ": it reads the " +
            std::to_string(fragments) + " fragments (" + std::to_string(sectors) +
            " sectors)\nwith INT 13h AH=02h at their stored CX/DX, shows PASS or FAIL on the screen and on COM1,\n"
            "and halts; it writes to no disk.\n";
    return text;
}

int run_proof_floppy(const Options& opt) {
    auto refuse = [](int code, const std::string& message) {
        std::fprintf(stderr, "zemsetup: %s\n", message.c_str());
        return code;
    };
    const std::string& file = opt.proof_floppy;
    std::string error;
    // Without a disk option the disk is zem.img here; it is never made for this.
    bool named = false;
    for (const auto& d : opt.disks) named |= d.first == "--disk" || d.first == "--floppy";
    struct stat st{};
    if (!named && ::stat("zem.img", &st) != 0)
        return refuse(kExitUnusable, "zem.img not found here: name the disk with --disk");
    // The signatures are written into the image files: the disks are opened
    // for writing.
    if (!configure_disks(opt.disks, error, DiskWrites::ToImages)) return refuse(kExitUnusable, error);
    if (!check_target(file, error)) return refuse(kExitUnusable, error);
    Inspection in;
    if (!inspect(in, error)) return refuse(kExitUnusable, error);

    std::vector<ProofFile> files;
    if (int code = proof_files(in, files, error)) return refuse(code, error);
    std::random_device random;
    std::uint32_t tag = 0;
    while (tag == 0) tag = random();
    std::vector<std::uint8_t> floppy;
    if (!proof_floppy_image(tag, files, floppy, error)) return refuse(kExitUnusable, error);

    // From here to the end a signal that would stop the program waits: the
    // floppy is then either in place or not begun, and no temporary file is
    // left beside it.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &before);
    struct Unblock {
        sigset_t* mask;
        ~Unblock() { sigprocmask(SIG_SETMASK, mask, nullptr); }
    } unblock{&before};

    // The floppy goes to a new file beside FILE first: a directory that
    // cannot take it is found before the image files are written.
    std::string temp = dir_of(file) + "/.zem-proof-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return refuse(kExitUnusable, "cannot write the floppy image beside " + file + " (" + std::strerror(errno) +
                                         "); nothing was written");
    auto drop = [&](const std::string& message) {
        ::close(fd);
        ::unlink(temp.c_str());
        return refuse(kExitUnusable, message);
    };

    for (const ImageCheck& im : in.images) {
        if (im.ok()) continue;
        std::fprintf(stderr,
                     "zemsetup: warning: image file %d %s: %s: %s; the floppy checks the map as it is stored\n",
                     im.number, shown(im.path).c_str(), status_name(im.status), im.detail.c_str());
    }
    for (const ImageCheck& im : in.images)
        if (!write_signatures(tag, im, error)) return drop(error);
    std::vector<std::string> paths;
    for (const pc::DiskInfo& d : in.disks) paths.push_back(d.path);
    pc::detach_disks();
    for (const std::string& p : paths)
        if (!flush_file(p)) return drop(p + ": the signatures could not be flushed to the disk image");

    std::size_t done = 0;
    while (done < floppy.size()) {
        ssize_t n = ::write(fd, floppy.data() + done, floppy.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop("cannot write the floppy image " + file + " (" + std::strerror(errno) + ")");
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(temp.c_str());
        return refuse(kExitUnusable, "cannot write the floppy image " + file + " (" + std::strerror(errno) + ")");
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return refuse(kExitUnusable, "cannot write the floppy image " + file + " (" + std::strerror(err) + ")");
    }

    std::fputs(proof_summary(file, tag, in).c_str(), stdout);
    std::fflush(stdout);
    return kExitChecked;
}

}  // namespace front

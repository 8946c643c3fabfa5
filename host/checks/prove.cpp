// --prove TARGET: the maps proved on the BIOS of a real emulator installed
// on this machine. The proof program (bios/mapwrite.asm) asks the BIOS for
// the geometry of drive 80h (INT 13h AH=08h) and writes a pattern of this
// run's own (a random tag in every record, so that a sector a write did not
// reach is never taken for one it did) into every sector of every stored
// fragment with INT 13h AH=03h at exactly the stored CX and DX, as the
// resident ZEM does. It runs headless, bounded by a timeout, in an
// environment this program sets, over a copy of the disks that takes every
// write (QEMU: a qcow2 overlay backed by the image; Bochs and DOSBox: a sparse
// copy). The sectors the emulator changed are then brought into the disks'
// overlay in memory, and --verify's judge reads the image files back through
// the emulated DOS and names every sector written outside them. The user's
// image is opened read-only and never written.
#include "host/checks/check.h"
#include "host/checks/prove_emulators.h"
#include "platform/disks/targets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace front {

using namespace prove;

namespace {

using nlohmann::json;

constexpr unsigned kMaxHardDisks = 2;

// ---------------------------------------------------------------------------
// Judging

// The sectors the emulator changed, brought into the disks' overlay (and so
// into the write log). Where each written pattern sector was found is kept.
bool bring_in(std::uint32_t tag, const std::vector<ProveDisk>& disks,
              std::map<std::pair<int, std::uint32_t>, std::pair<int, std::uint64_t>>& found, std::string& error) {
    Bytes was(64 * 512), now(64 * 512);
    for (const ProveDisk& d : disks) {
        int fd = ::open(d.after.c_str(), O_RDONLY);
        if (fd < 0) {
            error = "cannot read the emulator's copy of " + d.info.path + ": " + std::strerror(errno);
            return false;
        }
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = d.ranges;
        std::sort(ranges.begin(), ranges.end());
        std::uint64_t done = 0, end = d.info.sectors;
        for (auto [start, length] : ranges) {
            std::uint64_t from = std::max(start / 512, done), to = std::min((start + length + 511) / 512, end);
            for (std::uint64_t lba = from; lba < to;) {
                auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, to - lba));
                if (pc::read_disk_sectors(d.info.bios, lba, n, was.data()) != 0) {
                    ::close(fd);
                    error = "cannot read " + d.info.path + " at sector " + std::to_string(lba);
                    return false;
                }
                // Past the copy's end (a short read) it holds zeros; a read
                // that fails proves nothing.
                std::fill(now.begin(), now.end(), 0);
                if (::pread(fd, now.data(), std::size_t{n} * 512, static_cast<off_t>(lba * 512)) < 0) {
                    int e = errno;
                    ::close(fd);
                    error = "cannot read the emulator's copy of " + d.info.path + " at sector " + std::to_string(lba) +
                            ": " + std::strerror(e);
                    return false;
                }
                for (std::uint32_t k = 0; k < n; ++k) {
                    const std::uint8_t* p = now.data() + std::size_t{k} * 512;
                    if (std::memcmp(p, was.data() + std::size_t{k} * 512, 512) == 0) continue;
                    int image;
                    std::uint32_t index;
                    if (mapwrite_sector(tag, p, image, index))
                        found.emplace(std::pair{image, index}, std::pair{d.info.bios, lba + k});
                    if (pc::write_disk_sectors(d.info.bios, lba + k, 1, p) != 0) {
                        ::close(fd);
                        error = "cannot take in the emulator's write of " + d.info.path + " sector " +
                                std::to_string(lba + k);
                        return false;
                    }
                }
                lba += n;
            }
            done = std::max(done, to);
        }
        ::close(fd);
    }
    return true;
}

// --prove-keep: the whole disk as the emulator saw it, raw: QEMU's overlay
// over its backing image (while the image is not attached: QEMU's lock
// check takes our lock for another user's), or the copy less a fixed VHD's
// footer.
bool keep_disk(const ProveRun& pr, const std::string& from, const std::string& to, std::uint64_t sectors,
               std::string& error) {
    std::string log = pr.dir + "/keep.log";
    // Made here, so that a file that came meanwhile is not written over.
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = "cannot keep the disk in " + to + ": " + std::strerror(errno) +
                (errno == EEXIST ? " (a kept disk is never written over a file): name a new file" : "");
        return false;
    }
    ::close(fd);
    bool qcow2 = from.size() > 6 && from.compare(from.size() - 6, 6, ".qcow2") == 0;
    std::vector<std::string> argv =
        qcow2 ? std::vector<std::string>{"qemu-img", "convert", "-f", "qcow2", "-O", "raw", from, to}
              : std::vector<std::string>{"cp", "--sparse=always", from, to};
    if (!run(pr, argv, log, kToolSeconds).ok() || ::truncate(to.c_str(), static_cast<off_t>(sectors * 512)) != 0) {
        error = "cannot keep the disk in " + to + ": " + tail_of(log);
        return false;
    }
    return true;
}

// Whether two paths name one file: the same inode where both exist (a
// hard link, a symbolic link), else the same path once resolved.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    std::filesystem::path pa = std::filesystem::weakly_canonical(a, ea), pb = std::filesystem::weakly_canonical(b, eb);
    return !ea && !eb && pa == pb;
}

const char* emulator_name(const std::string& target) {
    return target == "qemu" ? "QEMU (SeaBIOS)" : target == "bochs" ? "Bochs (its own BIOS)" : "DOSBox";
}

std::string bios_line(const Report& r) {
    if (!r.have_geometry)
        return "INT 13h AH=08h for drive 80h failed with status " + hex(r.geometry_error, 2) + " (" +
               bios_status_text(r.geometry_error) + ")";
    std::string t = "INT 13h AH=08h for drive 80h: " + pc::geometry_text(r.reported) +
                    " (cylinders/heads/sectors per track), " + std::to_string(r.hard_disks) + " hard disk" +
                    (r.hard_disks == 1 ? "" : "s");
    if (r.have_second)
        t += "; for drive 81h: " + pc::geometry_text(r.second);
    else if (r.second_error)
        t += "; for drive 81h it failed with status " + hex(r.second_error, 2);
    return t;
}

int refuse(const Options& opt, const std::string& message) {
    std::fprintf(stderr, "zemsetup: %s\n", message.c_str());
    if (opt.json)
        std::fputs((json{{"status", "unusable"}, {"error", message}, {"exit", kExitUnusable}}.dump(
                        2, ' ', false, json::error_handler_t::replace) +
                    "\n")
                       .c_str(),
                   stdout);
    return kExitUnusable;
}

int prove_disks(const Options& opt);

}   // namespace

int run_prove(const Options& opt) {
    clear_stop();
    auto old_int = std::signal(SIGINT, note_stop), old_term = std::signal(SIGTERM, note_stop),
         old_hup = std::signal(SIGHUP, note_stop);
    int code = prove_disks(opt);
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    std::signal(SIGHUP, old_hup);
    if (int sig = stop_signal()) {
        std::fprintf(stderr, "zemsetup: --prove stopped by signal %d; the emulator and its copies are gone\n", sig);
        std::raise(sig);
    }
    return code;
}

namespace {

// The hard disks of the run, for the emulator; false with why they cannot
// be proven.
bool disks_to_prove(const Options& opt, std::vector<ProveDisk>& disks, std::string& error) {
    auto refused = [&error](std::string why) {
        error = std::move(why);
        return false;
    };
    for (const pc::DiskInfo& d : pc::disks()) {
        if (d.bios < 0x80) continue;
        ProveDisk p;
        p.info = d;
        std::error_code ec;
        p.absolute = std::filesystem::absolute(d.path, ec).string();
        disks.push_back(p);
    }
    if (disks.empty())
        return refused("no hard disk to prove: give the disk that holds the image files with --disk");
    if (disks.size() > kMaxHardDisks)
        return refused("--prove gives the emulator at most " + std::to_string(kMaxHardDisks) + " hard disks");
    for (const ProveDisk& d : disks) {
        std::string why;
        if (!pc::target_reads(opt.prove, d.info.container, why)) return refused(d.info.path + ": " + why);
    }
    if (opt.prove_keep.size() > disks.size())
        return refused("--prove-keep is given " + std::to_string(opt.prove_keep.size()) + " times for " +
                       std::to_string(disks.size()) + " hard disk" + (disks.size() == 1 ? "" : "s") +
                       ": give it once for each hard disk, the first for 80h");
    // A kept disk is written whole: never over an image of this run, which
    // --prove must leave as it was, nor twice in one run.
    for (std::size_t i = 0; i < opt.prove_keep.size(); ++i) {
        const std::string& keep = opt.prove_keep[i];
        for (const pc::DiskInfo& d : pc::disks())
            if (same_file(keep, d.path))
                return refused("--prove-keep " + keep + " is the image " + d.path +
                               " itself, which --prove leaves as it was: keep the disk in another file");
        for (std::size_t j = 0; j < i; ++j)
            if (same_file(keep, opt.prove_keep[j]))
                return refused("--prove-keep names " + keep + " for two hard disks: give a file for each");
        struct stat st;
        if (::lstat(keep.c_str(), &st) == 0)
            return refused("--prove-keep " + keep +
                           ": the file exists (a kept disk is never written over a file): name a new file");
    }
    return true;
}

// The report of a --prove run, as text or as JSON.
void print_proof(const Options& opt, const Inspection& in, const Verification& v, const EmulatorRun& er,
                 const Report& report, const std::vector<ProveDisk>& disks, std::uint32_t tag, double seconds,
                 int code) {
    if (opt.json) {
        json j = inspection_object(in, &v);
        json p = {{"target", opt.prove},
                  {"emulator", er.command},
                  {"settings", opt.prove_with},
                  {"tag", tag},
                  {"seconds", seconds},
                  {"bios_line", bios_line(report)}};
        p["bios_geometry"] = report.have_geometry ? json{{"cylinders", report.reported.cylinders},
                                                         {"heads", report.reported.heads},
                                                         {"sectors", report.reported.sectors},
                                                         {"hard_disks", report.hard_disks}}
                                                  : json(nullptr);
        if (!report.have_geometry) p["bios_geometry_status"] = report.geometry_error;
        if (report.have_second)
            p["bios_geometry_81h"] = {{"cylinders", report.second.cylinders},
                                      {"heads", report.second.heads},
                                      {"sectors", report.second.sectors}};
        j["prove"] = p;
        j["status"] = code == kExitChecked ? "ok" : "failed";
        j["exit"] = code;
        std::fputs((j.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), stdout);
    } else {
        std::string t;
        auto line = [&t](const std::string& s) { t += s + "\n"; };
        line("Prove        " + in.cfg_path +
             ": every fragment written with INT 13h AH=03h by the proof program under " + emulator_name(opt.prove) +
             ",");
        line(std::string("             on ") + (opt.prove == "qemu" ? "a qcow2 overlay" : "a copy") +
             " of the disk; the image files read back through DOS; the image files on the host are not written");
        line("Emulator     " + er.command);
        line("Pattern      tag " + hex(tag, 8) + " in every sector written, this run's own");
        line("BIOS         " + bios_line(report));
        for (std::size_t i = 0; i < disks.size(); ++i)
            line("Disk         " + hex(static_cast<unsigned>(disks[i].info.bios), 2) + " " + disks[i].info.path + ", " +
                 std::to_string(disks[i].info.sectors) + " sectors, the emulator's " + (i == 0 ? "first" : "second") +
                 " hard disk");
        t += verification_body(in, v);
        std::fputs(t.c_str(), stdout);
    }
    std::fflush(stdout);
}

// The proof program run under the emulator over copies of the disks, its
// report read and every fragment marked written or failed, the sectors it
// changed brought into the disks' overlay, and the disks kept where
// --prove-keep asks. False with why not; after a stop (stop_signal) what
// `error` says is not shown.
bool prove_on_emulator(const Options& opt, const ProveRun& pr, const Inspection& in,
                       const std::vector<ListEntry>& list, std::uint32_t tag, std::vector<ProveDisk>& disks,
                       EmulatorRun& er, Report& report, Verification& v,
                       std::map<std::pair<int, std::uint32_t>, std::pair<int, std::uint64_t>>& found,
                       std::string& error) {
    Bytes lb = list_bytes(tag, list);
    if (opt.prove == "qemu") {
        // QEMU takes the image as the overlay's backing file, and our
        // lock on it reads to QEMU as a program that shares nothing: the
        // disks are let go for the run and attached again for the judge.
        pc::detach_disks();
        if (!run_qemu(pr, disks, lb, er, error)) return false;
        for (std::size_t i = 0; i < opt.prove_keep.size(); ++i)
            if (!keep_disk(pr, disks[i].copy, opt.prove_keep[i], disks[i].info.sectors, error)) return false;
        if (!configure_disks(opt.disks, error, DiskWrites::ToOverlay)) return false;
    } else if (!(opt.prove == "bochs" ? run_bochs(pr, disks, lb, er, error) : run_dosbox(pr, disks, lb, er, error))) {
        return false;
    }
    report = parse_report(er.output);
    if (report.list_error || !report.finished) {
        error = "the proof program did not finish under " + std::string(emulator_name(opt.prove)) +
                (er.output.empty() ? "" : ": " + trim(er.output));
        return false;
    }
    // Every fragment is written or named as failed.
    for (const ImageCheck& im : in.images) {
        VerifyImage vi;
        vi.number = im.number;
        for (const FragmentCheck& f : im.fragments) vi.fragments.push_back({f.index, WriteStatus::Ok, ""});
        v.images.push_back(vi);
    }
    for (auto [index, ah] : report.failed) {
        if (index >= list.size()) continue;
        const ListEntry& e = list[index];
        VerifyFragment& f = v.images[e.image].fragments[e.fragment];
        f.status = WriteStatus::WriteFailed;
        f.detail = ah == kNotWritten ? "holds " + std::to_string(e.sectors) + " sectors, not 1 to " +
                                           std::to_string(pc::kMaxTransfer) +
                                           " (one INT 13h transfer moves 64 KB at most): not written"
                                     : "INT 13h AH=03h with CX=" + hex(e.cx, 4) + " DX=" + hex(e.dx, 4) +
                                           " failed with status " + hex(ah, 2) + " (" + bios_status_text(ah) + ")";
    }
    v.sectors_written = report.sectors;
    pc::start_write_log(pc::WriteLog::PlacesOnly);
    bool brought = bring_in(tag, disks, found, error);
    pc::stop_write_log();
    if (!brought) return false;
    if (opt.prove != "qemu")
        for (std::size_t i = 0; i < opt.prove_keep.size(); ++i)
            if (!keep_disk(pr, disks[i].after, opt.prove_keep[i], disks[i].info.sectors, error)) return false;
    return true;
}

int prove_disks(const Options& opt) {
    std::string error;
    if (!configure_disks(opt.disks, error, DiskWrites::ToOverlay)) return refuse(opt, error);
    Inspection in;
    if (!inspect(in, error)) return refuse(opt, error);

    std::vector<ProveDisk> disks;
    if (!disks_to_prove(opt, disks, error)) return refuse(opt, error);

    std::vector<ListEntry> list = fragment_list(in);
    const std::uint32_t tag = new_tag();
    TempDir dir("zemprove");
    if (dir.path.empty()) return refuse(opt, std::string("cannot make a temporary directory: ") + std::strerror(errno));
    auto started = std::chrono::steady_clock::now();
    EmulatorRun er;
    Report report;
    Verification v;
    std::map<std::pair<int, std::uint32_t>, std::pair<int, std::uint64_t>> found;
    ProveRun pr{dir.path, opt.prove_timeout, opt.prove_with};
    if (!prove_on_emulator(opt, pr, in, list, tag, disks, er, report, v, found, error))
        return stop_signal() ? kExitUnusable : refuse(opt, error);
    auto which = [tag](const std::uint8_t* s, int& image, std::uint32_t& index) {
        return mapwrite_sector(tag, s, image, index);
    };
    judge_writes(in, v, which, [&found](int image, std::uint32_t index, int& bios, std::uint64_t& lba) {
        auto it = found.find({image, index});
        if (it == found.end()) return false;
        bios = it->second.first;
        lba = it->second.second;
        return true;
    });
    // A fragment past what the target's BIOS reaches (DOSBox 0.74's 4 GiB) is
    // named for it, beside where its writes went.
    if (std::uint64_t reach = pc::target_reach(opt.prove))
        for (std::size_t i = 0; i < in.images.size() && i < v.images.size(); ++i)
            for (std::size_t k = 0; k < in.images[i].fragments.size() && k < v.images[i].fragments.size(); ++k) {
                const FragmentCheck& f = in.images[i].fragments[k];
                VerifyFragment& vf = v.images[i].fragments[k];
                if (vf.status != WriteStatus::Ok && f.addressable && f.lba + f.count > reach)
                    vf.detail += "; it reaches past sector " + std::to_string(reach) +
                                 " (4 GiB), from where DOSBox 0.74 writes 4 GiB before";
            }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int code = v.ok() ? kExitChecked : kExitMapWrong;

    print_proof(opt, in, v, er, report, disks, tag, seconds, code);
    return code;
}

}   // namespace

}   // namespace front
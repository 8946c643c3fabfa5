#include "tests/support/proof_fixture.h"

#include "platform/disks/targets.h"
#include "tests/support/app_fixture.h"
#include "tests/support/disk_fixture.h"
#include "tests/support/dstruct_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace prooffix {

using fixture::quote;

const char* target_of(Emulator e) { return e == Emulator::Qemu ? "qemu" : e == Emulator::Bochs ? "bochs" : "dosbox"; }

std::string suffix_of(Emulator e) { return e == Emulator::Qemu ? "OnQemu" : e == Emulator::Bochs ? "OnBochs" : "OnDosbox"; }

void PrintTo(Emulator e, std::ostream* os) { *os << target_of(e); }

std::string raw_of(const Disk& d) {
    if (d.format == "raw") return d.file;
    std::string raw = fixture::temp_dir() + "/raw.img", out;
    EXPECT_EQ(fixture::run({"qemu-img", "convert", "-f", "vpc", "-O", "raw", d.file, raw}, &out), 0) << out;
    return raw;
}

std::string holder(const Disk& d) { return d.second.empty() ? raw_of(d) : d.second; }

std::vector<std::string> disk_args(const Disk& d, const std::string& target) {
    std::vector<std::string> args = {"--disk", target.empty() ? d.file : d.file + "," + target};
    if (!d.second.empty()) args.insert(args.end(), {"--disk", target.empty() ? d.second : d.second + "," + target});
    if (!d.cwd.empty()) args.insert(args.end(), {"--cwd", d.cwd});
    return args;
}

Bytes get_file(const std::string& m, const std::string& dos) {
    std::string host = fixture::temp_dir() + "/out.bin";
    if (fixture::mtools("mcopy -n -i " + quote(m) + " " + quote("::" + dos) + " " + quote(host)) != 0) return {};
    return fixture::whole_file(host);
}

void put_files(const std::string& m, const std::vector<NewFile>& files) {
    for (std::size_t i = 0; i < files.size();) {
        std::string dir = files[i].dos.substr(0, files[i].dos.rfind('/') + 1), host = fixture::temp_dir(), sources;
        for (; i < files.size() && files[i].dos.substr(0, files[i].dos.rfind('/') + 1) == dir; ++i) {
            std::string file = host + "/" + files[i].dos.substr(dir.size());
            fixture::write_file(file, fixture::pattern(files[i].size, files[i].seed));
            sources += " " + quote(file);
        }
        ASSERT_EQ(fixture::mtools("mcopy -o -i " + quote(m) + sources + " " + quote("::" + dir)), 0) << dir;
    }
}

void put_file(const std::string& m, const std::string& dos, std::size_t size, unsigned seed) {
    put_files(m, {{dos, size, seed}});
}

std::vector<std::string> numbered(int first, int end, int step) {
    std::vector<std::string> names;
    for (int i = first; i < end; i += step) names.push_back("/F" + std::to_string(i) + ".DAT");
    return names;
}

void scatter(const std::string& m, int count) {
    std::vector<NewFile> files;
    for (const std::string& name : numbered(0, count, 1))
        files.push_back({name, 40000, 10 + static_cast<unsigned>(files.size())});
    put_files(m, files);
    std::string targets;
    for (const std::string& name : numbered(0, count, 2)) targets += " " + quote("::" + name);
    EXPECT_EQ(fixture::mtools("mdel -i " + quote(m) + targets), 0);
}

std::string mtools_path(const std::string& dos) {
    std::string p = dos.size() > 1 && dos[1] == ':' ? dos.substr(2) : dos;
    std::replace(p.begin(), p.end(), '\\', '/');
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return p;
}

std::map<std::string, Bytes> all_files(const std::string& m) {
    std::string out;
    EXPECT_EQ(fixture::mtools("mdir -/ -a -b -i " + quote(m) + " ::", &out), 0) << out;
    std::vector<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("::", 0) == 0 && line.back() != '/') paths.push_back(line.substr(2));
    std::map<std::string, Bytes> files;
    std::set<std::string> names;
    std::string host = fixture::temp_dir(), sources;
    std::vector<std::string> batch;
    for (const std::string& p : paths)
        if (names.insert(p.substr(p.rfind('/') + 1)).second) {
            batch.push_back(p);
            sources += " " + quote("::" + p);
        } else {
            files[p] = get_file(m, p);
        }
    if (!batch.empty()) fixture::mtools("mcopy -n -i " + quote(m) + sources + " " + quote(host + "/"));
    for (const std::string& p : batch) {
        std::string file = host + "/" + p.substr(p.rfind('/') + 1);
        // A file mcopy could not copy reads as empty, as get_file gives it.
        files[p] = std::filesystem::exists(file) ? fixture::whole_file(file) : Bytes{};
    }
    return files;
}

std::map<std::string, Bytes> without(std::map<std::string, Bytes> files, const std::vector<std::string>& skip) {
    for (const std::string& s : skip) files.erase(s);
    return files;
}

std::string emulator_line(const std::string& err) {
    std::smatch m;
    if (std::regex_search(err, m, std::regex("(imgmount c .* -size 512,\\d+,\\d+,\\d+|ata0-master: [^\n]*)\n")))
        return m[1];
    return "";
}

pc::Geometry used_geometry(const std::string& err, const std::string& bios) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("disk " + bios + " \\(.*\\): BIOS geometry (\\d+)/(\\d+)/(\\d+)")))
        return {};
    return {static_cast<std::uint32_t>(std::stoul(m[1])), static_cast<std::uint32_t>(std::stoul(m[2])),
            static_cast<std::uint32_t>(std::stoul(m[3]))};
}

Installed install(const Disk& d, const std::string& target, const std::string& keys) {
    Installed in;
    in.disk = d;
    fixture::SetupRun r = fixture::run_setup(disk_args(d, target), keys);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    in.err = r.err;
    in.line = emulator_line(r.err);
    std::string raw = holder(d), m = fixture::mtools_image(raw, d.start);
    std::map<std::string, Bytes> files = all_files(m);
    in.cfg = files["/ZEM.CFG"];
    in.list = fixture::fragment_list(in.cfg);
    for (const std::string& p : fixture::image_paths(in.cfg)) in.images.push_back(mtools_path(p));
    in.others = without(files, in.images);
    EXPECT_TRUE(in.others.count("/ZEM.CFG"));
    in.before = fixture::temp_dir() + "/before.img";
    EXPECT_EQ(fixture::run({"cp", "--sparse=always", d.file, in.before}), 0);
    if (!d.second.empty()) {
        in.before2 = fixture::temp_dir() + "/before2.img";
        EXPECT_EQ(fixture::run({"cp", "--sparse=always", d.second, in.before2}), 0);
    }
    return in;
}

Disk new_disk(const std::string& size) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    std::string out;
    EXPECT_EQ(fixture::run({ZEM_SETUP_EXE, "--new-disk", d.file, size}, &out), 0) << out;
    std::string m = fixture::mtools_image(d.file, d.start);
    EXPECT_EQ(fixture::mtools("mmd -i " + quote(m) + " ::/DATA ::/SAVE"), 0);
    put_files(m, {{"/README.TXT", 3000, 1}, {"/DATA/TABLE.DAT", 200000, 2}, {"/SAVE/NOTES.TXT", 700, 3}});
    return d;
}

Disk sfdisk_disk(std::uint64_t mb, std::uint64_t kb, const std::string& mkfs_options, bool scattered) {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 2048;
    if (kb == 0) kb = (mb * 2048 - d.start) / 2;
    std::string out, f = quote(d.file);
    EXPECT_EQ(fixture::shell("truncate -s " + std::to_string(mb) + "M " + f + " && echo 'start=2048, size=" +
                                 std::to_string(kb * 2) + ", type=6' | sfdisk -q " + f + " && mkfs.fat -F 16 " +
                                 mkfs_options + " --offset 2048 " + f + " " + std::to_string(kb),
                             &out),
              0)
        << out;
    std::string m = fixture::mtools_image(d.file, d.start);
    if (scattered)
        scatter(m, 62);
    else
        put_files(m, {{"/README.TXT", 3000, 1}, {"/TABLE.DAT", 200000, 2}});
    return d;
}

Disk mkfs_8x32() {
    Disk d;
    d.file = fixture::temp_dir() + "/disk.img";
    d.start = 32;
    fixture::MkfsSpec spec;
    spec.kb = 20 * 1024;
    spec.start = 32;
    spec.heads = 8;
    spec.sectors = 32;
    EXPECT_TRUE(fixture::make_image(d.file, spec));
    put_file(fixture::mtools_image(d.file, d.start), "/README.TXT", 3000, 1);
    return d;
}

Disk sfdisk_scattered() { return sfdisk_disk(64, 0, "", true); }

Disk vhd_disk(const std::string& subformat) {
    Disk raw = new_disk("32M");
    Disk d;
    d.file = fixture::temp_dir() + "/disk.vhd";
    d.format = "vpc";
    std::string out;
    EXPECT_EQ(fixture::run({"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "subformat=" + subformat, raw.file, d.file},
                           &out),
              0)
        << out;
    return d;
}

Disk copy_of(const Disk& d) {
    Disk c = d;
    std::string dir = fixture::temp_dir(), out;
    for (std::string* f : {&c.file, &c.second}) {
        if (f->empty()) continue;
        std::string to = dir + "/" + (f == &c.file ? "" : "second-") + f->substr(f->rfind('/') + 1);
        EXPECT_EQ(fixture::run({"cp", "--sparse=always", *f, to}, &out), 0) << out;
        *f = to;
    }
    return c;
}

std::string snapshot(const std::string& img) {
    std::string to = fixture::temp_dir() + "/snapshot.img", out;
    EXPECT_EQ(fixture::run({"cp", "--sparse=always", img, to}, &out), 0) << out;
    return to;
}

std::set<std::uint64_t> sectors_of(const std::string& img, std::uint32_t start, const std::string& dos) {
    std::string out;
    EXPECT_EQ(fixture::mtools("mshowfat -i " + quote(fixture::mtools_image(img, start)) + " " + quote("::" + dos), &out),
              0)
        << out;
    dfix::Fs fs = dfix::open_fs(img, start);
    std::set<std::uint64_t> lbas;
    for (std::uint32_t c : fixture::mshowfat_clusters(out))
        for (std::uint32_t k = 0; k < fs.spc; ++k) lbas.insert(std::uint64_t{start} + fs.cluster_sector(c) + k);
    return lbas;
}

std::vector<std::uint64_t> changed_sectors(const std::string& a, const std::string& b) {
    std::vector<std::uint64_t> changed;
    int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
    EXPECT_TRUE(fa >= 0 && fb >= 0);
    off_t end = std::max(::lseek(fa, 0, SEEK_END), ::lseek(fb, 0, SEEK_END));
    // The extents that hold data in either file.
    std::vector<std::pair<off_t, off_t>> extents;
    for (int fd : {fa, fb})
        for (off_t at = 0; at < end;) {
            off_t data = ::lseek(fd, at, SEEK_DATA);
            if (data < 0) break;
            off_t hole = ::lseek(fd, data, SEEK_HOLE);
            extents.emplace_back(data / 512 * 512, (hole + 511) / 512 * 512);
            at = hole;
        }
    std::sort(extents.begin(), extents.end());
    Bytes x(1 << 20), y(1 << 20);
    off_t done = 0;
    for (auto [from, to] : extents) {
        for (off_t at = std::max(from, done); at < to;) {
            std::size_t n = static_cast<std::size_t>(std::min<off_t>(to - at, static_cast<off_t>(x.size())));
            ssize_t ga = ::pread(fa, x.data(), n, at), gb = ::pread(fb, y.data(), n, at);
            // A read that fails is no sector of zeros: the comparison is off.
            if (ga < 0 || gb < 0) {
                ADD_FAILURE() << "cannot read " << (ga < 0 ? a : b) << " at byte " << at << ": " << std::strerror(errno);
                ::close(fa);
                ::close(fb);
                return changed;
            }
            std::fill(x.begin() + ga, x.begin() + static_cast<std::ptrdiff_t>(n), 0);
            std::fill(y.begin() + gb, y.begin() + static_cast<std::ptrdiff_t>(n), 0);
            for (std::size_t s = 0; s < n; s += 512)
                if (std::memcmp(x.data() + s, y.data() + s, 512) != 0)
                    changed.push_back(static_cast<std::uint64_t>(at + static_cast<off_t>(s)) / 512);
            at += static_cast<off_t>(n);
        }
        done = std::max(done, to);
    }
    ::close(fa);
    ::close(fb);
    return changed;
}

std::vector<std::string> problems(const Installed& in, const std::string& raw, std::uint32_t tag) {
    std::vector<std::string> found;
    std::string m = fixture::mtools_image(raw, in.disk.start), listing;
    // A map that wrote over the directories leaves nothing more to read.
    if (fixture::mtools("mdir -/ -a -b -i " + quote(m) + " ::", &listing) != 0)
        return {"mtools cannot read the drive: " + listing.substr(0, 200)};
    std::map<int, std::uint32_t> sectors;
    for (const ListEntry& e : in.list) sectors[e.file] += e.sectors;
    std::map<std::string, Bytes> files = all_files(m);
    for (std::size_t f = 0; f < in.images.size(); ++f) {
        Bytes got = files[in.images[f]];
        std::uint32_t n = sectors[static_cast<int>(f + 1)], bad = 0, first_bad = 0;
        if (got.size() != std::size_t{n} * 512) {
            found.push_back(in.images[f] + " has " + std::to_string(got.size()) + " bytes, the map " +
                            std::to_string(n) + " sectors");
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            Bytes want = fixture::mapwrite_sector(tag, static_cast<int>(f + 1), i);
            if (std::memcmp(want.data(), got.data() + std::size_t{i} * 512, 512) != 0) {
                if (bad++ == 0) first_bad = i;
            }
        }
        if (bad)
            found.push_back(in.images[f] + ": " + std::to_string(bad) + " of " + std::to_string(n) +
                            " sectors do not hold their pattern, the first at sector " + std::to_string(first_bad));
    }
    // An image file that a wrong map wrote out of the directory has no
    // chain to count its sectors by.
    std::set<std::uint64_t> inside;
    for (const std::string& f : in.images)
        if (!files[f].empty()) inside.merge(sectors_of(raw, in.disk.start, f));
    std::vector<std::uint64_t> stray;
    for (std::uint64_t lba : changed_sectors(holder(in.disk), raw))
        if (!inside.count(lba)) stray.push_back(lba);
    if (!stray.empty())
        found.push_back(std::to_string(stray.size()) + " sectors outside the image files were written, the first " +
                        std::to_string(stray[0]));
    std::map<std::string, Bytes> now = without(files, in.images);
    for (const auto& [path, bytes] : in.others)
        if (!now.count(path) || now[path] != bytes) found.push_back(path + " was changed");
    std::string report;
    if (fixture::fsck(raw, in.disk.start, &report) != 0) found.push_back("fsck.fat: " + report);
    return found;
}

Proved prove(Emulator e, const Installed& in, const std::string& with, const std::string& env) {
    Proved p;
    std::string dir = fixture::temp_dir(), settings = with == "-" ? in.line : with;
    // `env` as the words of env(1): assignments and -u NAME.
    std::vector<std::string> argv;
    std::istringstream words(env);
    for (std::string w; words >> w;) argv.push_back(w);
    if (!argv.empty()) argv.insert(argv.begin(), "env");
    argv.push_back(ZEM_SETUP_EXE);
    for (const std::string& a : disk_args(in.disk, "")) argv.push_back(a);
    argv.insert(argv.end(), {"--prove", target_of(e), "--json"});
    p.kept = dir + "/kept.img";
    if (!in.disk.second.empty()) {
        p.kept80 = dir + "/kept80.img";
        argv.insert(argv.end(), {"--prove-keep", p.kept80});
    }
    argv.insert(argv.end(), {"--prove-keep", p.kept});
    if (!settings.empty()) argv.insert(argv.end(), {"--prove-with", settings});
    fixture::Ran ran = fixture::run_apart(argv);
    std::string out = ran.out;
    p.code = ran.code;
    p.err = ran.err;
    try {
        p.report = nlohmann::json::parse(out);
    } catch (const nlohmann::json::exception&) {
        ADD_FAILURE() << "--prove gave no JSON:\n" << out << p.err;
    }
    EXPECT_TRUE(changed_sectors(in.before, in.disk.file).empty()) << "--prove wrote to the image";
    EXPECT_EQ(std::filesystem::file_size(in.before), std::filesystem::file_size(in.disk.file));
    if (!in.disk.second.empty()) {
        EXPECT_TRUE(changed_sectors(in.before2, in.disk.second).empty()) << "--prove wrote to the second disk";
        // The map names 81h only: the emulator left 80h as it was.
        if (std::filesystem::exists(p.kept80)) {
            EXPECT_TRUE(changed_sectors(in.disk.file, p.kept80).empty()) << "the emulator wrote to disk 80h";
        }
    }
    return p;
}

std::vector<std::string> problems(const Installed& in, const Proved& p) {
    const nlohmann::json& tag = p.report["prove"]["tag"];
    if (!tag.is_number_unsigned()) return {"--prove reported no tag"};
    return problems(in, p.kept, tag.get<std::uint32_t>());
}

pc::Geometry reported(const Proved& p, bool second) {
    const nlohmann::json& g = p.report["prove"][second ? "bios_geometry_81h" : "bios_geometry"];
    if (!g.is_object()) return {};
    return {g["cylinders"].get<std::uint32_t>(), g["heads"].get<std::uint32_t>(), g["sectors"].get<std::uint32_t>()};
}

pc::Geometry target_of_raw(const std::string& raw, const char* target, const std::string& vhd) {
    Bytes s0 = fixture::file_bytes(raw, 0, 512);
    pc::TargetImage image;
    image.sector0 = s0.data();
    image.sectors = std::filesystem::file_size(raw) / 512;
    if (!vhd.empty()) {
        Bytes foot = fixture::file_bytes(vhd, std::filesystem::file_size(vhd) - 512, 512);
        image.container = "fixed VHD";
        image.footer = {static_cast<std::uint32_t>(foot[56] << 8 | foot[57]), foot[58], foot[59]};
    }
    pc::Geometry g;
    std::string note, error;
    EXPECT_TRUE(pc::target_geometry(target, image, g, note, error)) << error;
    return g;
}

pc::Geometry target_of_disk(const Disk& d, const char* target) {
    if (!d.second.empty()) return target_of_raw(d.second, target);
    return target_of_raw(raw_of(d), target, d.format == "vpc" ? d.file : "");
}

pc::Geometry expected_report(Emulator e, const Disk& d) {
    pc::Geometry g = target_of_disk(d, target_of(e));
    if (e == Emulator::Qemu) g.cylinders -= 1;
    return g;
}

std::uint32_t total_sectors(const std::vector<ListEntry>& list) {
    std::uint32_t n = 0;
    for (const ListEntry& f : list) n += f.sectors;
    return n;
}

std::vector<std::string> failed_fragments(const Proved& p) {
    std::vector<std::string> out;
    for (const auto& im : p.report["verify"]["images"])
        for (const auto& f : im["fragments"])
            if (f["status"] != "ok")
                out.push_back(std::to_string(im["number"].get<int>()) + "/" + std::to_string(f["index"].get<int>()) +
                              ": " + f["status"].get<std::string>());
    return out;
}

void expect_passes(Emulator e, const Installed& in) {
    ASSERT_FALSE(in.list.empty());
    Proved p = prove(e, in);
    ASSERT_EQ(p.code, 0) << p.describe();
    bool second = !in.disk.second.empty();
    EXPECT_EQ(reported(p, second), expected_report(e, in.disk)) << p.describe();
    EXPECT_EQ(p.report["verify"]["sectors_written"], total_sectors(in.list));
    std::vector<std::string> found = problems(in, p);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace prooffix

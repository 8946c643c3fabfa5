// --picture: the image files' partition as an SVG block map, the way
// defragmenters show a disk. Cells of equal runs of sectors, row after row;
// each image file's clusters in its own colour and the stored fragments
// numbered where their first sector lies; under the map, each image file's
// fragments in file order; a legend, the geometry, cylinder marks, and the
// line of cylinder 1024 where it falls inside the partition.
#include "host/checks/check.h"
#include "platform/disks/records.h"

#include <algorithm>
#include <cstdio>

namespace front {

namespace {

constexpr int kMaxRows = 48;
constexpr int kCell = 13, kPitch = 14;
constexpr int kLeft = 82;
constexpr const char* kFont = "DejaVu Sans, Helvetica, Arial, sans-serif";
constexpr const char* kInk = "#1f2937";
constexpr const char* kStale = "#facc15";

// How the map is cut: `cols` cells a row of `per_cell` sectors, from disk
// sector `first`. Aligned: a row is `tracks` whole tracks, rows start on
// track boundaries and cylinder boundaries fall on cell boundaries.
struct Plan {
    int cols = 64;
    std::uint32_t per_cell = 1;
    std::uint64_t first = 0;
    std::uint32_t rows = 0;
    bool aligned = false;
};

Plan plan_for(const pc::FatLayout& l, const pc::DiskInfo* disk) {
    std::uint64_t end = std::uint64_t{l.start} + l.sectors;
    if (disk && disk->geometry.heads && disk->geometry.sectors) {
        std::uint32_t hs = disk->geometry.heads, ss = disk->geometry.sectors;
        std::uint32_t m = std::max<std::uint32_t>(1, (48 + ss - 1) / ss);   // cells a track... at most: S x m columns
        std::uint64_t track0 = l.start / ss, track_end = (end + ss - 1) / ss;
        // Tracks a row: a divisor of the heads (several rows a cylinder), or
        // whole cylinders, as few as keep the map within its rows.
        std::vector<std::uint64_t> tracks;
        for (std::uint32_t t = 1; t <= hs; ++t)
            if (hs % t == 0) tracks.push_back(t);
        for (std::uint32_t k = 2; k <= ss * m; ++k)
            if ((ss * m) % k == 0) tracks.push_back(std::uint64_t{hs} * k);
        for (std::uint64_t t : tracks) {
            if (t % m) continue;
            std::uint64_t t0 = track0 / t * t;
            std::uint64_t rows = (track_end - t0 + t - 1) / t;
            if (rows > kMaxRows) continue;
            Plan p;
            p.cols = static_cast<int>(ss * m);
            p.per_cell = static_cast<std::uint32_t>(t / m);
            p.first = t0 * ss;
            p.rows = static_cast<std::uint32_t>(rows);
            p.aligned = true;
            return p;
        }
    }
    Plan p;
    p.per_cell = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((l.sectors + 64 * kMaxRows - 1) / (64 * kMaxRows)));
    p.first = l.start;
    p.rows = static_cast<std::uint32_t>((l.sectors + std::uint64_t{p.per_cell} * 64 - 1) / (std::uint64_t{p.per_cell} * 64));
    return p;
}

struct Style {
    Block block;
    const char* id;     // data-kind of its cells
    const char* fill;
    const char* name;
};
constexpr Style kStyles[] = {
    {Block::Image1, "image1", "#e11d48", "ZEM1.IMG"},
    {Block::Image2, "image2", "#059669", "ZEM2.IMG"},
    {Block::File, "file", "#93c5fd", "other files"},
    {Block::Directory, "directory", "#0891b2", "directories"},
    {Block::Reserved, "reserved", "#475569", "boot sector, reserved sectors"},
    {Block::Fat, "fat", "#f59e0b", "FAT copies"},
    {Block::Root, "root", "#7c3aed", "root directory"},
    {Block::Free, "free", "#eef2f6", "free space"},
    {Block::Lost, "lost", "#f472b6", "lost clusters"},
    {Block::Bad, "bad", "#0f172a", "bad clusters"},
    {Block::Tail, "tail", "#cbd5e1", "past the file system"},
    {Block::Outside, "outside", "url(#outside)", "outside the partition"},
};

const Style& style_of(Block b) {
    for (const Style& s : kStyles)
        if (s.block == b) return s;
    return kStyles[0];
}

std::string esc(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;   // no control characters in XML
        }
    }
    return out;
}

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    std::string s = b;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

std::string text(double x, double y, const std::string& body, int size, const std::string& extra = "") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + std::to_string(size) + "\"" +
           (extra.empty() ? "" : " " + extra) + ">" + esc(body) + "</text>\n";
}

std::string rect(double x, double y, double w, double h, const std::string& fill, const std::string& extra = "") {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" fill=\"" + fill + "\"" + (extra.empty() ? "" : " " + extra) + "/>\n";
}

std::string base_name(const std::string& path) {
    std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string megabytes(std::uint64_t sectors) { return num(sectors / 2048.0) + " MB"; }

std::string image_name(const ImageCheck& im) {
    std::size_t cut = im.path.rfind('\\');
    return shown(cut == std::string::npos ? im.path : im.path.substr(cut + 1));
}

// Sectors of each kind in the partition, counted exactly.
std::vector<std::uint64_t> area_sectors(const Inspection& in, const BlockMap& map) {
    std::vector<std::uint64_t> n(static_cast<std::size_t>(Block::Image2) + 1, 0);
    const pc::FatLayout& l = map.drive->survey.layout;
    n[static_cast<std::size_t>(Block::Reserved)] = l.fat_start;
    n[static_cast<std::size_t>(Block::Fat)] = std::uint64_t{l.fats} * l.fat_sectors;
    n[static_cast<std::size_t>(Block::Root)] = l.data_start - l.fat_start - std::uint64_t{l.fats} * l.fat_sectors;
    std::uint64_t data_end = l.data_start + std::uint64_t{l.clusters} * l.cluster_sectors;
    n[static_cast<std::size_t>(Block::Tail)] = l.sectors > data_end ? l.sectors - data_end : 0;
    std::vector<int> image_of(map.drive->survey.owner.size(), 0);
    for (const ImageCheck& im : in.images)
        if (im.found && im.layout.letter == l.letter)
            for (std::uint32_t c : im.chain.clusters)
                if (c < image_of.size()) image_of[c] = im.number;
    const pc::DriveSurvey& s = map.drive->survey;
    for (std::uint32_t c = 2; c < s.owner.size(); ++c) {
        Block b;
        std::uint32_t owner = s.owner[c];
        std::uint32_t e = s.fat[c];
        if (image_of[c]) b = image_of[c] == 1 ? Block::Image1 : Block::Image2;
        else if (owner != pc::DriveSurvey::kNone) b = s.is_directory(owner) ? Block::Directory : Block::File;
        else b = pc::fat_free(e) ? Block::Free : pc::fat_bad(e) ? Block::Bad : Block::Lost;
        n[static_cast<std::size_t>(b)] += l.cluster_sectors;
    }
    return n;
}

// The map being drawn: where its grid lies and which cell is where.
struct Canvas {
    const Inspection& in;
    const pc::FatLayout& l;
    const pc::DiskInfo* disk;
    Plan plan;
    BlockMap map;
    int cols = 0;
    double gx = kLeft, gy = 112, grid_w = 0, grid_h = 0;
    double row_pitch = kPitch;   // more when rows carry the numbers of cylinders inside them
    std::uint64_t per_cyl = 0;   // sectors a cylinder, 0 without a geometry
    double cell_x(std::size_t i) const { return gx + static_cast<double>(i % cols) * kPitch; }
    // Each row of cells below its band (none when row_pitch is kPitch).
    double cell_y(std::size_t i) const { return gy + row_pitch - kPitch + static_cast<double>(i / cols) * row_pitch; }
};

// Where a cylinder begins on the map: the cell, and whether that is inside a
// row (a mark there) or at a row's start (the row's label says it).
struct CylinderMark {
    std::uint64_t cylinder;
    std::size_t cell;
    bool in_row;
};

// The cylinders the map marks: with the rows on track boundaries, each one
// that begins a row, and those that begin inside a row at least eight cells
// apart (with whole cylinders a row, every d-th cylinder for a d that
// divides the row, so that the marks line up); otherwise every k-th
// cylinder, k a power of two that keeps them four cells apart.
std::vector<CylinderMark> cylinder_marks(const Canvas& c) {
    std::vector<CylinderMark> out;
    if (!c.per_cyl) return out;
    const Plan& plan = c.plan;
    const std::uint64_t per_cyl = c.per_cyl;
    const std::uint64_t row_sectors = std::uint64_t{plan.per_cell} * static_cast<unsigned>(c.cols);
    std::uint64_t step = 1;
    if (plan.aligned && row_sectors > per_cyl) {
        std::uint64_t per_row = row_sectors / per_cyl, cells = per_cyl / plan.per_cell;
        while (step < per_row && (per_row % step != 0 || step * cells < 8)) ++step;
    }
    while (!plan.aligned && step * per_cyl < 4ull * plan.per_cell) step *= 2;
    std::uint64_t end = plan.first + c.map.cells.size() * std::uint64_t{plan.per_cell};
    for (std::uint64_t cyl = (plan.first + per_cyl - 1) / per_cyl; cyl * per_cyl < end; ++cyl) {
        std::size_t i = static_cast<std::size_t>((cyl * per_cyl - plan.first) / plan.per_cell);
        bool in_row = i % c.cols != 0;
        if (in_row ? cyl % step != 0 : !plan.aligned) continue;
        out.push_back({cyl, i, in_row});
    }
    return out;
}

// The title, the partition, the geometry and the verdict.
std::string draw_heading(const Canvas& c) {
    const pc::FatLayout& l = c.l;
    std::string names, body;
    for (const ImageCheck& im : c.in.images) names += (names.empty() ? "" : " and ") + image_name(im);
    body += text(c.gx, 34, "Drive " + std::string(1, l.letter) + ": with " + names, 20, "font-weight=\"bold\"");
    body += text(c.gx, 56,
                 (l.image.empty() ? std::string() : base_name(l.image) + " \u00B7 ") + "partition at sector " +
                     std::to_string(l.start) + ", " + std::to_string(l.sectors) + " sectors (" + megabytes(l.sectors) +
                     ") \u00B7 FAT" + (l.fat12 ? "12" : "16") + ", " + std::to_string(l.cluster_sectors) +
                     " sectors a cluster",
                 12);
    if (c.disk)
        body += text(c.gx, 74,
                     "disk " + hex(static_cast<unsigned>(c.disk->bios), 2) + ": BIOS geometry " +
                         pc::geometry_text(c.disk->geometry) + " (cylinders/heads/sectors per track), from " +
                         c.disk->source_detail,
                     12);
    std::string verdict = c.in.ok() ? "every stored map matches its image file"
                                    : "a stored map is stale or wrong: marked fragments point elsewhere";
    body += text(c.gx, 92, c.in.cfg_path + ": " + verdict, 12,
                 c.in.ok() ? "fill=\"#047857\"" : "fill=\"#b91c1c\" font-weight=\"bold\"");
    return body;
}

// The cells, then the numbers of the stored fragments where they begin.
std::string draw_cells(const Canvas& c) {
    std::string body = "<g id=\"cells\" data-first=\"" + std::to_string(c.plan.first) + "\" data-per-cell=\"" +
                       std::to_string(c.plan.per_cell) + "\" data-cols=\"" + std::to_string(c.cols) + "\">\n";
    for (std::size_t i = 0; i < c.map.cells.size(); ++i) {
        const BlockCell& cell = c.map.cells[i];
        std::string extra = "data-kind=\"" + std::string(style_of(cell.block).id) + "\"";
        if (cell.block == Block::Free) extra += " stroke=\"#d5dce5\" stroke-width=\"0.6\"";
        body += rect(c.cell_x(i), c.cell_y(i), kCell, kCell, style_of(cell.block).fill, extra);
    }
    body += "</g>\n";
    body += "<g id=\"fragments\" text-anchor=\"middle\">\n";
    for (std::size_t i = 0; i < c.map.cells.size(); ++i) {
        const BlockCell& cell = c.map.cells[i];
        if (cell.starts.empty()) continue;
        std::string label = std::to_string(cell.starts.front().second);
        if (cell.starts.size() > 1) label += "+";
        int size = label.size() <= 2 ? 8 : label.size() == 3 ? 7 : 5;
        if (cell.stale)
            body += rect(c.cell_x(i) - 1, c.cell_y(i) - 1, kCell + 2, kCell + 2, kStale,
                         "stroke=\"" + std::string(kInk) + "\" stroke-width=\"1.5\" data-stale=\"1\"");
        body += text(c.cell_x(i) + kCell / 2.0, c.cell_y(i) + 9.5, label, size,
                     std::string("fill=\"") + (cell.stale ? kInk : "#ffffff") + "\" data-image=\"" +
                         std::to_string(cell.starts.front().first) + "\" data-fragment=\"" +
                         std::to_string(cell.starts.front().second) + "\"");
    }
    body += "</g>\n";
    return body;
}

// Cylinders: where each begins. With the rows on track boundaries a row that
// begins a cylinder is labelled with it (and ruled when the rows are finer
// than cylinders); otherwise each row has the cylinder of its first sector.
// A cylinder that begins inside a row is marked there, its number over the
// mark.
std::string draw_cylinders(const Canvas& c) {
    const Plan& plan = c.plan;
    std::string body = "<g id=\"cylinders\" fill=\"#64748b\">\n";
    body += text(c.gx - 8, c.gy - 6, "cylinder", 9, "text-anchor=\"end\"");
    if (!c.per_cyl) return body + "</g>\n";
    const std::uint64_t per_cyl = c.per_cyl;
    const std::uint64_t row_sectors = std::uint64_t{plan.per_cell} * static_cast<unsigned>(c.cols);
    double label_y = c.row_pitch - kPitch;   // the band over each row for the marks' numbers
    for (std::uint32_t r = 0; r < plan.rows; ++r) {
        std::uint64_t lba = plan.first + r * row_sectors;
        if (plan.aligned && lba % per_cyl != 0) continue;
        std::string id = plan.aligned ? " data-cylinder=\"" + std::to_string(lba / per_cyl) + "\"" : "";
        body += text(c.gx - 8, c.gy + label_y + r * c.row_pitch + 10, std::to_string(lba / per_cyl), 9,
                     "text-anchor=\"end\"" + id);
    }
    for (const CylinderMark& m : cylinder_marks(c)) {
        std::size_t i = m.cell;
        std::string id = " data-cylinder=\"" + std::to_string(m.cylinder) + "\"";
        if (!m.in_row) {
            if (per_cyl > row_sectors)
                body += "<line x1=\"" + num(c.gx - 4) + "\" y1=\"" + num(c.cell_y(i) - 0.5) + "\" x2=\"" +
                        num(c.gx + c.grid_w) + "\" y2=\"" + num(c.cell_y(i) - 0.5) +
                        "\" stroke=\"#94a3b8\" stroke-width=\"1\"" + id + "/>\n";
            continue;
        }
        body += "<line x1=\"" + num(c.cell_x(i) - 0.5) + "\" y1=\"" + num(c.cell_y(i) - 2) + "\" x2=\"" +
                num(c.cell_x(i) - 0.5) + "\" y2=\"" + num(c.cell_y(i) + kCell + 1) +
                "\" stroke=\"#64748b\" stroke-width=\"1\"" + id + "/>\n";
        body += text(c.cell_x(i) - 0.5, c.cell_y(i) - 2.5, std::to_string(m.cylinder), 7,
                     "text-anchor=\"middle\"" + id);
    }
    body += "</g>\n";
    return body;
}

// Cylinder 1024, where INT 13h addresses nothing further, when it falls
// inside the partition; "" otherwise.
std::string draw_limit(const Canvas& c) {
    if (!c.per_cyl) return "";
    std::uint64_t limit = 1024 * c.per_cyl;
    if (limit <= c.l.start || limit >= std::uint64_t{c.l.start} + c.l.sectors) return "";
    std::size_t i = static_cast<std::size_t>((limit - c.plan.first) / c.plan.per_cell);
    double x = c.cell_x(i) - 0.5, top = c.cell_y(i) - 0.5;
    return "<polyline id=\"cylinder-1024\" points=\"" + num(c.gx + c.grid_w) + "," + num(top) + " " + num(x) + "," +
           num(top) + " " + num(x) + "," + num(top + kCell + 1) + " " + num(c.gx - 0.5) + "," + num(top + kCell + 1) +
           "\" fill=\"none\" stroke=\"#111827\" stroke-width=\"3\"/>\n" +
           text(c.gx + c.grid_w + 4, top + 4, "1024", 9, "fill=\"#111827\" font-weight=\"bold\"");
}

// Each image file's stored fragments in file order, from `y` on.
std::string draw_strips(const Canvas& c, double& y) {
    std::string body;
    for (const ImageCheck& im : c.in.images) {
        const Style& st = style_of(im.number == 1 ? Block::Image1 : Block::Image2);
        std::string head =
            image_name(im) + " \u2014 " + std::to_string(im.fragments.size()) + " fragments, " +
            std::to_string(im.map_sectors) + " sectors: " +
            (im.ok() ? std::string("the map matches the file") : status_name(im.status) + (": " + im.detail));
        if (head.size() > 150) head = head.substr(0, 147) + "...";
        body += text(c.gx, y, head, 11, im.ok() ? "" : "fill=\"#b91c1c\"");
        y += 6;
        body += "<g id=\"strip-" + std::to_string(im.number) + "\">\n";
        std::uint32_t total = std::max<std::uint32_t>(1, im.map_sectors);
        double x = c.gx;
        for (const FragmentCheck& f : im.fragments) {
            double w = c.grid_w * f.count / total;
            bool ok = f.status == MapStatus::Ok;
            // Neighbours alternate in two shades of the file's colour.
            body += rect(x, y, std::max(w, 0.8), 16, ok ? st.fill : kStale,
                         "stroke=\"" + std::string(ok ? "#ffffff" : kInk) + "\" stroke-width=\"" + (ok ? "0.8" : "1.2") +
                             "\" data-fragment=\"" + std::to_string(f.index) + "\"" +
                             (ok && f.index % 2 ? " fill-opacity=\"0.72\"" : ""));
            std::string label = std::to_string(f.index);
            if (w >= 6.0 * static_cast<double>(label.size()) + 2)
                body += text(x + w / 2, y + 11.5, label, 9,
                             std::string("text-anchor=\"middle\" fill=\"") + (ok ? "#ffffff" : kInk) + "\"");
            x += w;
        }
        body += "</g>\n";
        body += text(c.gx, y + 28, "file sector 0", 9, "fill=\"#64748b\"");
        body += text(c.gx + c.grid_w, y + 28, std::to_string(im.map_sectors), 9, "fill=\"#64748b\" text-anchor=\"end\"");
        y += 46;
    }
    return body;
}

// The legend from `y` on: every kind a cell of the map shows, with its
// sectors in the partition, and the image files of the strips; in a line
// under it the kinds the partition holds that no cell shows (each cell shows
// the most telling of what it holds); then the marks the map uses.
std::string draw_legend(const Canvas& c, bool limit_shown, double& y) {
    std::vector<std::uint64_t> counts = area_sectors(c.in, c.map);
    std::vector<bool> on_map(counts.size(), false);
    for (const BlockCell& cell : c.map.cells) on_map[static_cast<std::size_t>(cell.block)] = true;
    std::string body = "<g id=\"legend\">\n";
    std::string unseen;
    int shown = 0;
    for (const Style& s : kStyles) {
        std::uint64_t n = counts[static_cast<std::size_t>(s.block)];
        bool image = s.block == Block::Image1 || s.block == Block::Image2;
        bool listed = on_map[static_cast<std::size_t>(s.block)];
        std::string name = s.name;
        for (const ImageCheck& im : c.in.images)
            if (image && (im.number == 1) == (s.block == Block::Image1)) {
                name = image_name(im);
                listed = true;   // its strip is drawn in this colour
            }
        std::string amount = std::to_string(n) + (n == 1 ? " sector" : " sectors");
        if (!listed) {
            if (n) unseen += (unseen.empty() ? "" : ", ") + name + " (" + amount + ")";
            continue;
        }
        bool outside = s.block == Block::Outside;
        double lx = c.gx + (shown % 3) * (c.grid_w / 3), ly = y + (shown / 3) * 20;
        body += rect(lx, ly - 10, 12, 12, s.fill,
                     std::string(s.block == Block::Free || outside ? "stroke=\"#cbd5e1\" " : "") + "data-kind=\"" +
                         s.id + "\"");
        body += text(lx + 18, ly, outside ? name : name + " \u2014 " + amount, 11);
        ++shown;
    }
    y += ((shown + 2) / 3) * 20 + 6;
    if (!unseen.empty()) {
        body += text(c.gx, y - 6, "Also in the partition, in cells that show something else: " + unseen + ".", 10,
                     "fill=\"#64748b\" data-unseen=\"1\"");
        y += 16;
    }
    bool stale = std::any_of(c.in.images.begin(), c.in.images.end(), [](const ImageCheck& im) { return !im.ok(); });
    if (stale) {
        body += rect(c.gx, y - 10, 12, 12, kStale, "stroke=\"" + std::string(kInk) + "\" stroke-width=\"1.5\"");
        body += text(c.gx + 18, y, "a stored fragment that misses its file (where its C/H/S points)", 11);
    }
    if (limit_shown) {
        double lx = stale ? c.gx + c.grid_w / 2 : c.gx;
        body += "<line x1=\"" + num(lx) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(lx + 14) + "\" y2=\"" + num(y - 4) +
                "\" stroke=\"#111827\" stroke-width=\"3\"/>\n";
        body += text(lx + 20, y, "cylinder 1024: INT 13h reaches no further", 11);
    }
    if (!stale && !limit_shown) y -= 20;
    body += "</g>\n";
    y += 22;
    body += text(c.gx, y,
                 "One cell: " + std::to_string(c.map.per_cell) + (c.map.per_cell == 1 ? " sector" : " sectors") + " (" +
                     num(c.map.per_cell / 2.0) + " KB), showing the most telling thing it holds. Numbers: the stored "
                     "fragments, from 0, where their first sector lies.",
                 10, "fill=\"#64748b\"");
    y += 18;
    return body;
}

}  // namespace

std::string picture_svg(const Inspection& in) {
    const Atlas::Drive* drive = mapped_drive(in);
    if (!drive) return "";
    const pc::FatLayout& l = drive->survey.layout;
    const pc::DiskInfo* disk = nullptr;
    for (const pc::DiskInfo& d : in.disks)
        if (d.bios == l.bios) disk = &d;
    Canvas c{in, l, disk, plan_for(l, disk), {}};
    c.cols = c.plan.cols;
    if (!block_map(in, c.plan.first, c.plan.per_cell, c.plan.rows * static_cast<std::uint32_t>(c.cols), c.map)) return "";
    c.grid_w = c.cols * kPitch;
    c.per_cyl = disk ? std::uint64_t{disk->geometry.heads} * disk->geometry.sectors : 0;
    // A band over each row for the numbers of the cylinders that begin inside it.
    std::vector<CylinderMark> marks = cylinder_marks(c);
    if (std::any_of(marks.begin(), marks.end(), [](const CylinderMark& m) { return m.in_row; })) c.row_pitch = kPitch + 9;
    c.grid_h = c.plan.rows * c.row_pitch;
    const int width = kLeft + c.cols * kPitch + 40;

    std::string body = draw_heading(c) + draw_cells(c) + draw_cylinders(c);
    std::string limit = draw_limit(c);
    body += limit;
    double y = c.gy + c.grid_h + 22;
    body += draw_strips(c, y);
    body += draw_legend(c, !limit.empty(), y);

    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" + num(y) +
           "\" viewBox=\"0 0 " + std::to_string(width) + " " + num(y) + "\" font-family=\"" + kFont + "\" fill=\"" +
           kInk + "\">\n";
    // Sectors outside the partition: hatched.
    svg += "<defs><pattern id=\"outside\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"4\" height=\"4\" fill=\"#ffffff\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#cbd5e1\" stroke-width=\"1.5\"/></pattern></defs>\n";
    svg += "<title>" + esc("Block map of drive " + std::string(1, l.letter) + ": and its image files") + "</title>\n";
    svg += rect(0, 0, width, y, "#ffffff");
    svg += body;
    svg += "</svg>\n";
    return svg;
}

}  // namespace front

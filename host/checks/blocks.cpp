// The block map of a partition, the way defragmenters show a disk: cells of
// equal runs of sectors, each coloured by the most telling thing it holds;
// and its compact form for a colour terminal.
#include "host/checks/check.h"
#include "platform/disks/records.h"

#include <algorithm>

namespace front {

namespace {

// Block's numeric order is the precedence between kinds: a cell only ever moves to a higher value,
// so the order of the mark calls doesn't affect the result, but renumbering the enum does.
void raise(BlockCell& c, Block b) {
    if (static_cast<int>(b) > static_cast<int>(c.block)) c.block = b;
}

}  // namespace

// The first found image with a nonzero letter decides; failing that, the first character of the
// configuration path. With neither, the lookup is made with letter 0, and callers test the result
// for null.
const Atlas::Drive* mapped_drive(const Inspection& in) {
    char letter = 0;
    for (const ImageCheck& im : in.images)
        if (im.found && !letter) letter = im.layout.letter;
    if (!letter && !in.cfg_path.empty()) letter = in.cfg_path[0];
    return in.atlas.drive_of_letter(letter);
}

bool block_map(const Inspection& in, std::uint64_t first, std::uint32_t per_cell, std::uint32_t count, BlockMap& out) {
    out = BlockMap{};
    out.drive = mapped_drive(in);
    if (!out.drive || per_cell == 0 || count == 0) return false;
    const pc::FatLayout& l = out.drive->survey.layout;
    out.first = first;
    out.per_cell = per_cell;
    out.cells.assign(count, BlockCell{});
    const std::uint64_t end = first + std::uint64_t{per_cell} * count;

    // Clusters of the image files on this drive.
    std::vector<std::uint8_t> image_of(out.drive->survey.owner.size(), 0);
    for (const ImageCheck& im : in.images)
        if (im.found && im.layout.letter == l.letter)
            for (std::uint32_t c : im.chain.clusters)
                if (c < image_of.size()) image_of[c] = static_cast<std::uint8_t>(im.number);

    // Marks the cells over sectors [a, b) of the partition.
    auto mark = [&](std::uint64_t a, std::uint64_t b, Block k) {
        a += l.start;
        b += l.start;
        a = std::max(a, first);
        b = std::min(b, end);
        if (a >= b) return;
        for (std::uint64_t cell = (a - first) / per_cell; cell <= (b - 1 - first) / per_cell; ++cell)
            raise(out.cells[cell], k);
    };
    std::uint64_t fats_end = std::uint64_t{l.fat_start} + std::uint64_t{l.fats} * l.fat_sectors;
    std::uint64_t data_end = l.data_start + std::uint64_t{l.clusters} * l.cluster_sectors;
    mark(0, l.fat_start, Block::Reserved);
    mark(l.fat_start, fats_end, Block::Fat);
    mark(fats_end, l.data_start, Block::Root);
    mark(data_end, l.sectors, Block::Tail);
    const pc::DriveSurvey& s = out.drive->survey;
    for (std::uint32_t c = 2; c < s.owner.size(); ++c) {
        Block k;
        if (image_of[c]) {
            k = image_of[c] == 1 ? Block::Image1 : Block::Image2;
        } else if (s.owner[c] != pc::DriveSurvey::kNone) {
            k = s.is_directory(s.owner[c]) ? Block::Directory : Block::File;
        } else {
            std::uint32_t e = out.drive->survey.fat[c];
            k = pc::fat_free(e) ? Block::Free : pc::fat_bad(e) ? Block::Bad : Block::Lost;
        }
        std::uint64_t a = l.cluster_sector(c);
        mark(a, a + l.cluster_sectors, k);
    }
    // Where the stored fragments begin, as their C/H/S say.
    for (const ImageCheck& im : in.images)
        for (const FragmentCheck& f : im.fragments) {
            if (!f.addressable || static_cast<int>(f.bios) != l.bios || f.lba < first || f.lba >= end) continue;
            BlockCell& cell = out.cells[(f.lba - first) / per_cell];
            cell.starts.emplace_back(im.number, f.index);
            if (f.status != MapStatus::Ok) cell.stale = true;
        }
    return true;
}

std::string terminal_block_map(const Inspection& in, int width) {
    BlockMap map;
    const Atlas::Drive* drive = mapped_drive(in);
    if (width <= 0 || !drive) return "";
    const pc::FatLayout& part = drive->survey.layout;
    std::uint32_t cells = static_cast<std::uint32_t>(width) * 16;
    // Both divisions round up, so the map covers the whole partition in at most 16 rows. At width
    // 64 there are 1024 cells; 100000 sectors give 98 a cell and 1021 cells.
    std::uint32_t per = std::max<std::uint32_t>(1, (part.sectors + cells - 1) / cells);
    if (!block_map(in, part.start, per, (part.sectors + per - 1) / per, map)) return "";
    struct Look {
        Block block;
        const char* sgr;
        const char* glyph;
        const char* name;
    };
    // Table order sets the order of the legend, not which kind wins a cell.
    static const Look looks[] = {
        {Block::Reserved, "90", "\u2588", "boot"},   {Block::Fat, "33", "\u2588", "FAT"},
        {Block::Root, "35", "\u2588", "root"},       {Block::Directory, "36", "\u2588", "directories"},
        {Block::File, "34", "\u2588", "files"},      {Block::Free, "37", "\u00B7", "free"},
        {Block::Image1, "91", "\u2588", "ZEM1.IMG"}, {Block::Image2, "92", "\u2588", "ZEM2.IMG"},
        {Block::Lost, "31", "\u2592", "lost"},       {Block::Bad, "30", "\u2592", "bad"},
        {Block::Tail, "90", "\u2591", "unused"},   {Block::Outside, "90", " ", "outside"},
    };
    auto look = [&](Block b) -> const Look& {
        for (const Look& l : looks)
            if (l.block == b) return l;
        return looks[0];
    };
    const pc::FatLayout& l = map.drive->survey.layout;
    std::string t = "Block map of " + std::string(1, l.letter) + ": (" + std::to_string(map.per_cell) +
                    (map.per_cell == 1 ? " sector" : " sectors") + " a cell)\n";
    for (std::size_t i = 0; i < map.cells.size(); ++i) {
        if (i % static_cast<std::size_t>(width) == 0) t += "  ";
        const BlockCell& c = map.cells[i];
        const Look& k = look(c.block);
        // A stale fragment's start shows as a red X on what it would overwrite.
        t += c.stale ? std::string("\x1b[1;31mX") : std::string("\x1b[") + k.sgr + "m" + k.glyph;
        t += "\x1b[0m";
        // The second test ends a last row that is shorter than the width.
        if ((i + 1) % static_cast<std::size_t>(width) == 0 || i + 1 == map.cells.size()) t += "\n";
    }
    // Indexed by Block value, so Image2 must remain the highest one a cell can hold.
    std::vector<bool> present(static_cast<std::size_t>(Block::Image2) + 1, false);
    for (const BlockCell& c : map.cells) present[static_cast<std::size_t>(c.block)] = true;
    t += " ";
    for (const Look& k : looks)
        if (present[static_cast<std::size_t>(k.block)]) t += std::string(" \x1b[") + k.sgr + "m" + k.glyph + "\x1b[0m " + k.name;
    if (std::any_of(map.cells.begin(), map.cells.end(), [](const BlockCell& c) { return c.stale; }))
        t += " \x1b[1;31mX\x1b[0m stale fragment";
    return t + "\n";
}

}  // namespace front

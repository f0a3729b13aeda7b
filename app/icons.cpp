/*
 * Turns ASCII pixel drawings into rectangles and SVG bytes, all at compile time. cover splits each
 * drawing's filled cells into rectangles. Writer then turns those rectangles into SVG text, once
 * only to count the size and once to fill an array of exactly that size. Baked ties both steps to
 * one drawing as static constexpr members, and kIcons holds spans into those members under their
 * asset paths. The logo is also packed by hand into a PNG: a single stored deflate block with its
 * Adler-32 and chunk CRCs.
 */
#include "app/icons.hpp"

#include <array>
#include <cstddef>

namespace velto::app::icons {
namespace {

// A drawing: one text row per grid row, '#' for a filled cell.
template <std::size_t G>
using Art = std::array<std::string_view, G>;

// Covers the filled cells with rectangles, greedily: each new rectangle takes
// the longest free run of its row and grows down while the rows below hold
// the same run. Writes them to `out` when it is not null; returns how many.
template <std::size_t G>
constexpr std::size_t cover(const Art<G>& art, Cell* out) {
  // Marks cells already taken by an earlier rectangle, so the scan below never covers a cell
  // twice.
  std::array<std::array<bool, G>, G> used{};
  std::size_t count = 0;
  auto free_cell = [&](std::size_t x, std::size_t y) { return art[y][x] == '#' && !used[y][x]; };
  for (std::size_t y = 0; y < G; ++y) {
    for (std::size_t x = 0; x < G; ++x) {
      // The row-major scan means each rectangle starts at its top-left cell. For kStop the first
      // free cell is (2,2): the run there is 8 wide, and rows 3 through 9 hold the same run, so a
      // single rectangle {2,2,8,8} covers the whole drawing.
      if (!free_cell(x, y)) continue;
      std::size_t w = 1;
      while (x + w < G && free_cell(x + w, y)) ++w;
      std::size_t h = 1;
      for (;;) {
        if (y + h >= G) break;
        bool same = true;
        for (std::size_t i = 0; i < w; ++i) same = same && free_cell(x + i, y + h);
        if (!same) break;
        ++h;
      }
      for (std::size_t j = 0; j < h; ++j) {
        for (std::size_t i = 0; i < w; ++i) used[y + j][x + i] = true;
      }
      // A null `out` makes this a counting pass. The count is the same in both passes, because the
      // same input gives the same rectangles.
      if (out != nullptr) {
        out[count] = Cell{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), static_cast<std::uint8_t>(w),
                          static_cast<std::uint8_t>(h)};
      }
      ++count;
    }
  }
  return count;
}

// Writes text into a buffer, or only counts it when the buffer is null.
struct Writer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;

  constexpr void put(std::string_view text) {
    for (char c : text) {
      if (data != nullptr) data[size] = static_cast<std::uint8_t>(c);
      ++size;
    }
  }
  constexpr void num(unsigned value) {
    // Ten digits hold any 32-bit unsigned value. The digits are made lowest first and written back
    // in reverse. The do-while makes 0 print as "0".
    char digits[10]{};
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
};

// An icon: one black path on a 24 × 24 view box, every edge horizontal or
// vertical.
constexpr void write_path_svg(Writer& w, std::span<const Cell> cells, unsigned scale) {
  w.put(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path fill="#000" d=")");
  // Each rectangle becomes its own closed subpath: move to its top-left corner, right by its
  // width, down by its height, back left, close. With scale 2 the stop cell {2,2,8,8} gives "M4
  // 4h16v16h-16z". The rectangles never overlap, so the union fills cleanly.
  for (const Cell& c : cells) {
    w.put("M");
    w.num(c.x * scale);
    w.put(" ");
    w.num(c.y * scale);
    w.put("h");
    w.num(c.w * scale);
    w.put("v");
    w.num(c.h * scale);
    w.put("h-");
    w.num(c.w * scale);
    w.put("z");
  }
  w.put("\"/></svg>\n");
}

// The logo: black rectangles on a 16 × 16 view box.
constexpr void write_rect_svg(Writer& w, std::span<const Cell> cells) {
  w.put(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)");
  // The logo's grid is 16 cells on a 16-unit view box, so the cell values are written without
  // scaling.
  for (const Cell& c : cells) {
    w.put(R"(<rect x=")");
    w.num(c.x);
    w.put(R"(" y=")");
    w.num(c.y);
    w.put(R"(" width=")");
    w.num(c.w);
    w.put(R"(" height=")");
    w.num(c.h);
    w.put(R"(" fill="#000"/>)");
  }
  w.put("</svg>\n");
}

enum class Form { Path, Rects };

template <std::size_t G>
constexpr void write_svg(Writer& w, std::span<const Cell> cells, Form form) {
  if (form == Form::Path) {
    // 24 / G is the view-box units per cell: 2 for the 12-cell icons. It is exact only for grids
    // that divide 24.
    write_path_svg(w, cells, 24 / G);
  } else {
    write_rect_svg(w, cells);
  }
}

// The rectangles and the SVG file of one drawing, computed while compiling.
template <const auto& A, Form F>
struct Baked {
  static constexpr std::size_t grid = A.size();
  // The counting pass fixes the array length that the filling pass below needs. Both passes run
  // while compiling.
  static constexpr std::size_t cell_count = cover(A, nullptr);
  static constexpr std::array<Cell, cell_count> cells = [] {
    std::array<Cell, cell_count> out{};
    cover(A, out.data());
    return out;
  }();
  // The same two-pass rule as for the rectangles: the first Writer has no buffer and only adds up
  // the size.
  static constexpr std::size_t file_size = [] {
    Writer w;
    write_svg<grid>(w, cells, F);
    return w.size;
  }();
  static constexpr std::array<std::uint8_t, file_size> file = [] {
    std::array<std::uint8_t, file_size> out{};
    Writer w{out.data()};
    write_svg<grid>(w, cells, F);
    return out;
  }();

  // The spans point into static constexpr members, so they stay valid for the whole program.
  static constexpr Icon icon(std::string_view path) { return Icon{path, static_cast<std::uint8_t>(grid), cells, file}; }
};

// The drawings. Icons use a 12-cell grid (two view-box units a cell), so they
// are sharp at 12 px; the logo uses 16 cells.
constexpr Art<16> kLogo = {
    "................",  //
    ".###........###.",  //
    ".###........###.",  //
    "..###......###..",  //
    "..###......###..",  //
    "...###....###...",  //
    "...###....###...",  //
    "....###..###....",  //
    "....###..###....",  //
    ".....######.....",  //
    ".....######.....",  //
    "......####......",  //
    "......####......",  //
    ".......##.......",  //
    "................",  //
    "................",  //
};

// Each arrow row is a left-aligned run, so cover merges the rows into a few tall rectangles.
// Column 4 alone becomes {4,2,1,8}.
constexpr Art<12> kBack = {
    "............",  //
    "............",  //
    "....#.......",  //
    "...##.......",  //
    "..###.......",  //
    ".##########.",  //
    ".##########.",  //
    "..###.......",  //
    "...##.......",  //
    "....#.......",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kBitrate = {
    "............",  //
    ".........##.",  //
    ".........##.",  //
    "......##.##.",  //
    "......##.##.",  //
    "...##.##.##.",  //
    "...##.##.##.",  //
    "##.##.##.##.",  //
    "##.##.##.##.",  //
    "##.##.##.##.",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kChevron = {
    "............",  //
    "............",  //
    "............",  //
    "............",  //
    ".##......##.",  //
    "..##....##..",  //
    "...##..##...",  //
    "....####....",  //
    ".....##.....",  //
    "............",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kCodec = {
    "............",  //
    "............",  //
    "...##..##...",  //
    "..##....##..",  //
    ".##......##.",  //
    "##........##",  //
    "##........##",  //
    ".##......##.",  //
    "..##....##..",  //
    "...##..##...",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kCopy = {
    "............",  //
    ".#######....",  //
    ".#.....#....",  //
    ".#..#######.",  //
    ".#..#.....#.",  //
    ".#..#.....#.",  //
    ".####.....#.",  //
    "....#.....#.",  //
    "....#.....#.",  //
    "....#######.",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kDiscord = {
    "............",  //
    "............",  //
    "..###..###..",  //
    ".##########.",  //
    ".##########.",  //
    ".##..##..##.",  //
    ".##..##..##.",  //
    ".##########.",  //
    ".###....###.",  //
    "..##....##..",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kEye = {
    "............",  //
    "............",  //
    "....####....",  //
    "..##....##..",  //
    ".#...##...#.",  //
    "#...####...#",  //
    "#...####...#",  //
    ".#...##...#.",  //
    "..##....##..",  //
    "....####....",  //
    "............",  //
    "............",  //
};

// The slash is drawn one cell per row, so the cover makes many one-cell rectangles for this icon.
constexpr Art<12> kEyeOff = {
    "..........#.",  //
    ".........#..",  //
    "....####.#..",  //
    "..##....#...",  //
    ".#...##.#.#.",  //
    "#...###....#",  //
    "#...##.#...#",  //
    ".#....#...#.",  //
    "..##..#.##..",  //
    "....##.#....",  //
    "....#.......",  //
    "...#........",  //
};

constexpr Art<12> kFps = {
    "....####....",  //
    ".....##.....",  //
    "...######...",  //
    "..#......#..",  //
    ".#...#....#.",  //
    ".#...#....#.",  //
    ".#...###..#.",  //
    ".#........#.",  //
    "..#......#..",  //
    "...######...",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kKick = {
    "............",  //
    ".##......##.",  //
    ".###....###.",  //
    "..###..###..",  //
    "...######...",  //
    "....####....",  //
    "....####....",  //
    "...######...",  //
    "..###..###..",  //
    ".###....###.",  //
    ".##......##.",  //
    "............",  //
};

constexpr Art<12> kLink = {
    "............",  //
    "............",  //
    "............",  //
    ".###....###.",  //
    "#...#..#...#",  //
    "#..######..#",  //
    "#..######..#",  //
    "#...#..#...#",  //
    ".###....###.",  //
    "............",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kLock = {
    "............",  //
    "....####....",  //
    "...#....#...",  //
    "...#....#...",  //
    "...#....#...",  //
    "..########..",  //
    "..########..",  //
    "..###..###..",  //
    "..###..###..",  //
    "..########..",  //
    "..########..",  //
    "............",  //
};

constexpr Art<12> kMonitor = {
    "............",  //
    "############",  //
    "#..........#",  //
    "#..........#",  //
    "#..........#",  //
    "#..........#",  //
    "#..........#",  //
    "############",  //
    ".....##.....",  //
    ".....##.....",  //
    "...######...",  //
    "............",  //
};

constexpr Art<12> kQuality = {
    "............",  //
    ".....##.....",  //
    "..#.####.#..",  //
    "...######...",  //
    "..###..###..",  //
    ".###....###.",  //
    ".###....###.",  //
    "..###..###..",  //
    "...######...",  //
    "..#.####.#..",  //
    ".....##.....",  //
    "............",  //
};

constexpr Art<12> kReload = {
    "............",  //
    "....####.#..",  //
    "...#....##..",  //
    "..#....###..",  //
    "..#.........",  //
    "..#.........",  //
    "..#......#..",  //
    "..#......#..",  //
    "...#....#...",  //
    "....####....",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kResolution = {
    "............",  //
    "####....####",  //
    "#..........#",  //
    "#..........#",  //
    "............",  //
    "............",  //
    "............",  //
    "............",  //
    "#..........#",  //
    "#..........#",  //
    "####....####",  //
    "............",  //
};

constexpr Art<12> kScreen = {
    "############",  //
    "#....##....#",  //
    "#...####...#",  //
    "#..######..#",  //
    "#....##....#",  //
    "#....##....#",  //
    "#..........#",  //
    "############",  //
    ".....##.....",  //
    ".....##.....",  //
    "...######...",  //
    "............",  //
};

constexpr Art<12> kStop = {
    "............",  //
    "............",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "..########..",  //
    "............",  //
    "............",  //
};

constexpr Art<12> kViewers = {
    "............",  //
    "....####....",  //
    "...######...",  //
    "...######...",  //
    "...######...",  //
    "....####....",  //
    "............",  //
    "..########..",  //
    ".##########.",  //
    ".##########.",  //
    ".##########.",  //
    "............",  //
};

using Logo = Baked<kLogo, Form::Rects>;

// The entries are the logo, nineteen icons and two aliases. Baked<kQuality, Form::Path> and
// Baked<kKick, Form::Path> appear twice as the same type, so each alias shares the cells and file
// bytes of its drawing. find returns the first entry whose path matches.
const std::array<Icon, 22> kIcons = {
    Logo::icon("icons/velto.svg"),
    Baked<kBack, Form::Path>::icon("icons/back.svg"),
    Baked<kBitrate, Form::Path>::icon("icons/bitrate.svg"),
    Baked<kChevron, Form::Path>::icon("icons/chevron.svg"),
    Baked<kCodec, Form::Path>::icon("icons/codec.svg"),
    Baked<kCopy, Form::Path>::icon("icons/copy.svg"),
    Baked<kDiscord, Form::Path>::icon("icons/discord.svg"),
    Baked<kEye, Form::Path>::icon("icons/eye.svg"),
    Baked<kEyeOff, Form::Path>::icon("icons/eye-off.svg"),
    Baked<kFps, Form::Path>::icon("icons/fps.svg"),
    Baked<kKick, Form::Path>::icon("icons/kick.svg"),
    Baked<kLink, Form::Path>::icon("icons/link.svg"),
    Baked<kLock, Form::Path>::icon("icons/lock.svg"),
    Baked<kMonitor, Form::Path>::icon("icons/monitor.svg"),
    Baked<kQuality, Form::Path>::icon("icons/quality.svg"),
    Baked<kReload, Form::Path>::icon("icons/reload.svg"),
    Baked<kResolution, Form::Path>::icon("icons/resolution.svg"),
    Baked<kScreen, Form::Path>::icon("icons/screen.svg"),
    Baked<kStop, Form::Path>::icon("icons/stop.svg"),
    Baked<kViewers, Form::Path>::icon("icons/viewers.svg"),
    // The kit asks for these two in its own controls; they show ours.
    Baked<kQuality, Form::Path>::icon("icons/settings.svg"),
    Baked<kKick, Form::Path>::icon("icons/close.svg"),
};

// --- the logo as PNG: 8-bit RGBA, one stored (uncompressed) deflate block ---

constexpr std::size_t kLogoSide = 16;
// Each row is one filter byte plus 16 pixels of 4 bytes: 16 × 65 = 1040 bytes.
constexpr std::size_t kRawSize = kLogoSide * (1 + kLogoSide * 4);  // a filter byte per row
// With the 2-byte zlib header, the 5-byte stored-block header and the 4-byte checksum, this is
// 1051. A single stored block holds at most 65535 bytes, so 1040 fits.
constexpr std::size_t kIdatSize = 2 + 5 + kRawSize + 4;            // zlib header, block header, data, Adler-32
// The signature, then IHDR, IDAT and IEND, each carrying 12 bytes of length, type and CRC: 8 + 25
// + 1063 + 12 = 1108. make_logo_png writes exactly this many bytes.
constexpr std::size_t kPngSize = 8 + (12 + 13) + (12 + kIdatSize) + 12;

constexpr std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // This is the reflected CRC-32 that PNG chunks use. 0u - (crc & 1u) is all ones when the low
    // bit is set and zero otherwise, which selects the polynomial without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// zlib's checksum over the uncompressed bytes, reduced modulo 65521 at each step.
constexpr std::uint32_t adler32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::size_t i = 0; i < size; ++i) {
    a = (a + data[i]) % 65521u;
    b = (b + a) % 65521u;
  }
  return (b << 16) | a;
}

constexpr std::array<std::uint8_t, kPngSize> make_logo_png() {
  std::array<std::uint8_t, kPngSize> out{};
  std::size_t n = 0;
  auto byte = [&](std::uint32_t v) { out[n++] = static_cast<std::uint8_t>(v); };
  auto be32 = [&](std::uint32_t v) {
    byte(v >> 24);
    byte(v >> 16);
    byte(v >> 8);
    byte(v);
  };
  // A chunk's CRC covers its type and data but not its length, so the sum starts at the type's
  // offset.
  auto chunk_end = [&](std::size_t type_at) { be32(crc32(out.data() + type_at, n - type_at)); };

  // The PNG signature.
  for (std::uint32_t b : {0x89u, 0x50u, 0x4Eu, 0x47u, 0x0Du, 0x0Au, 0x1Au, 0x0Au}) byte(b);

  // Length of the IHDR data: two 4-byte sides plus five single bytes.
  be32(13);
  std::size_t type_at = n;
  for (char c : std::string_view("IHDR")) byte(static_cast<std::uint8_t>(c));
  be32(kLogoSide);
  be32(kLogoSide);
  for (std::uint32_t b : {8u, 6u, 0u, 0u, 0u}) byte(b);  // depth 8, RGBA, deflate, no filter, no interlace
  chunk_end(type_at);

  be32(kIdatSize);
  type_at = n;
  for (char c : std::string_view("IDAT")) byte(static_cast<std::uint8_t>(c));
  byte(0x78);  // deflate, 32 KiB window
  byte(0x01);  // no dictionary, fastest; 0x7801 is a multiple of 31
  byte(0x01);  // the final block, stored
  // A stored block gives LEN little-endian and then its one's complement NLEN. 1040 is 0x0410, so
  // the bytes are 0x10 0x04 0xEF 0xFB.
  byte(kRawSize & 0xFF);
  byte(kRawSize >> 8);
  byte(~kRawSize & 0xFF);
  byte((~kRawSize >> 8) & 0xFF);
  const std::size_t raw_at = n;
  for (std::size_t y = 0; y < kLogoSide; ++y) {
    byte(0);  // filter: none
    for (std::size_t x = 0; x < kLogoSide; ++x) {
      const bool ink = kLogo[y][x] == '#';
      for (int c = 0; c < 3; ++c) byte(0);
      // Ink is opaque black and every other cell is fully transparent.
      byte(ink ? 0xFF : 0x00);
    }
  }
  // The Adler-32 covers only the raw rows and is written big-endian inside the IDAT data, ahead of
  // the chunk's CRC.
  be32(adler32(out.data() + raw_at, kRawSize));
  chunk_end(type_at);

  // IEND carries no data, only its type and CRC.
  be32(0);
  type_at = n;
  for (char c : std::string_view("IEND")) byte(static_cast<std::uint8_t>(c));
  chunk_end(type_at);
  return out;
}

constexpr std::array<std::uint8_t, kPngSize> kLogoPng = make_logo_png();

}  // namespace

// A linear scan over the 22 entries. The match must be exact, and a path not in the list gives
// null.
const Icon* find(std::string_view path) {
  for (const Icon& icon : kIcons) {
    if (icon.path == path) return &icon;
  }
  return nullptr;
}

std::span<const Icon> all() { return kIcons; }

std::span<const std::uint8_t> logo_png() { return kLogoPng; }

}  // namespace velto::app::icons

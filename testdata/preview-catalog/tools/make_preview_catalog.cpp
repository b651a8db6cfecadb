// Writes the repository's preview product catalog: catalog.json and its
// images in assets/, named by their SHA-256 digits. Run once and commit the
// output; the images are drawn here (a logo per product as PNG, a window
// view as JPEG) so that they are real, decodable pictures.
//
//   productcatalog_make_preview_catalog testdata/preview-catalog
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "productcatalog/testing/images.h"
#include "seam/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using productcatalog::testing::Pixels;
using RGB = std::array<std::uint8_t, 3>;

// Mix blends light into dark for gradients; accent marks the selected item, the title bar mark and
// the chart.
struct Palette {
  RGB light, dark, accent;
};

// A 5 by 7 glyph, one row per text, "#" set.
const std::map<char, std::vector<std::string>> kGlyphs = {
    {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'C', {" ####", "#    ", "#    ", "#    ", "#    ", "#    ", " ####"}},
};

// Clamping t keeps the result between a and b, so the cast back to a byte cannot overflow. The
// subtraction happens in int, so b may be smaller than a: Mix(200, 100, 0.25) is 175.
std::uint8_t Mix(std::uint8_t a, std::uint8_t b, double t) {
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * std::clamp(t, 0.0, 1.0)));
}
RGB Mix(RGB a, RGB b, double t) { return {Mix(a[0], b[0], t), Mix(a[1], b[1], t), Mix(a[2], b[2], t)}; }

// A rounded tile with a diagonal gradient and the product's letter.
Pixels Logo(char letter, const Palette& p) {
  constexpr std::uint32_t size = 256;
  // at throws for a letter that has no glyph, so a new product letter needs an entry in kGlyphs
  // first.
  const auto& glyph = kGlyphs.at(letter);
  return productcatalog::testing::Draw(size, size, [&](std::uint32_t x, std::uint32_t y) -> RGB {
    // Adding 0.5 measures from the pixel's centre, which makes the tile symmetric: x = 0 and x =
    // 255 both give 127.5.
    double cx = std::abs(x + 0.5 - size / 2.0), cy = std::abs(y + 0.5 - size / 2.0);
    // edge is 128 - 8 - 48 = 72, so the tile reaches 120 pixels from the centre and leaves a
    // margin of 8.
    double r = 48, edge = size / 2.0 - 8 - r;
    double dx = std::max(0.0, cx - edge), dy = std::max(0.0, cy - edge);
    // Distance to the tile's outline, negative inside. On a straight side at cx = 120, dx is 48
    // and dy is 0, giving exactly 0; in a corner hypot makes the rounding.
    double outside = std::hypot(dx, dy) - r;
    RGB background{246, 246, 248};
    if (outside > 1) return background;
    // Runs from light at the top left, where t is 0, to nearly dark at the bottom right, where t
    // is 510 / 512.
    RGB tile = Mix(p.light, p.dark, (x + y) / (2.0 * size));
    // The glyph occupies 5 by 7 cells of 24 pixels, centred.
    int gx = (static_cast<int>(x) - (size - 5 * 24) / 2) / 24;
    int gy = (static_cast<int>(y) - (size - 7 * 24) / 2) / 24;
    // The lower bounds are tested on x and y because integer division rounds towards zero: x = 50
    // gives (50 - 68) / 24 = 0, which would pass for the first column. The line below relies on
    // this test before it indexes the glyph.
    bool inside_grid = x >= (size - 5 * 24) / 2 && y >= (size - 7 * 24) / 2 && gx < 5 && gy < 7;
    if (inside_grid && glyph[gy][gx] == '#') tile = Mix(tile, RGB{255, 255, 255}, 0.92);
    // The one-pixel band outside the outline is blended into the background to smooth the edge: at
    // 0.25 a quarter is background.
    return outside > 0 ? Mix(tile, background, outside) : tile;
  });
}

// A window of the product: title bar, side bar, lines of content, a chart.
Pixels WindowView(const Palette& p, int variant) {
  constexpr std::uint32_t w = 640, h = 360;
  return productcatalog::testing::Draw(w, h, [&](std::uint32_t x, std::uint32_t y) -> RGB {
    RGB desk = Mix(p.light, RGB{250, 250, 252}, 0.6 + 0.4 * y / h);
    // Regions are tested from the outside in and the first match returns, so later tests may
    // assume the earlier areas are gone. Reordering them changes the picture.
    if (x < 24 || x >= w - 24 || y < 20 || y >= h - 20) return desk;
    if (y < 48) return (x > 40 && x < 52 && y > 30 && y < 38) ? p.accent : p.dark;
    if (x < 170) {
      // Six items of 22 pixels, one every 36. Between the title bar and y = 64 the unsigned y - 64
      // wraps around; the y > 64 test discards those pixels.
      bool item = (y - 64) % 36 < 22 && x > 40 && x < 150 && y > 64 && y < 64 + 36 * 6;
      // With variant 1 the second item, from y = 100 to 121, takes the accent colour.
      bool selected = item && (y - 64) / 36 == static_cast<std::uint32_t>(variant % 6);
      return selected ? p.accent : item ? Mix(p.light, p.dark, 0.25) : Mix(p.light, RGB{255, 255, 255}, 0.5);
    }
    if (y > 70 && y < 82 && x > 190 && x < 420) return Mix(p.dark, RGB{40, 40, 48}, 0.5);
    for (int line = 0; line < 4; ++line) {
      // Lines start at 100, 122, 144 and 166, each ending 60 pixels further left than the one
      // before.
      std::uint32_t top = 100 + line * 22;
      if (y > top && y < top + 8 && x > 190 && x < 580 - line * 60) return RGB{200, 202, 210};
    }
    if (y > 200 && y < 316 && x > 190 && x < 596) {
      // The chart is 406 pixels wide, which gives 14 bars of 20 pixels with gaps of 9.
      std::uint32_t bar = (x - 190) / 29;
      // The sine is scaled to between 0.3 and 0.9, so a bar is 33 to 99 pixels tall and stays
      // within the chart area.
      double height = 0.3 + 0.6 * (0.5 + 0.5 * std::sin(bar * 0.9 + variant));
      // y grows downwards, so a bar is filled from its base at 316 up.
      bool filled = (x - 190) % 29 < 20 && y > 316 - height * 110;
      return filled ? Mix(p.accent, p.dark, bar / 14.0) : RGB{255, 255, 255};
    }
    return RGB{255, 255, 255};
  });
}

struct Image {
  std::string digest, type, bytes;
};

// Hashes the bytes, writes them under their digest and hands back what the catalog needs to refer
// to them. Identical images would share one file.
Image Save(const fs::path& folder, std::string bytes, std::string type) {
  std::string digest = seam::crypto::DigestText(seam::crypto::SHA256Of(bytes));
  fs::create_directories(folder / "assets");
  // The first seven characters of the digest text are left out of the file name, while the catalog
  // keeps the whole text. Binary mode stops line-end translation from changing the bytes that were
  // hashed.
  std::ofstream(folder / "assets" / digest.substr(7), std::ios::binary) << bytes;
  return {digest, std::move(type), std::move(bytes)};
}

// "bytes" is the size of the image, not its content; a reader can find and check the file from
// this record.
Json AssetRecord(const Image& i) {
  return Json{{"sha256", i.digest}, {"content_type", i.type}, {"bytes", i.bytes.size()}};
}

// The ordered JSON type keeps insertion order, so "type" comes first and the fields follow as
// given.
Json Block(std::string type, std::initializer_list<std::pair<const char*, Json>> fields) {
  Json b{{"type", std::move(type)}};
  for (const auto& [k, v] : fields) b[k] = v;
  return b;
}

// A managed action names a capability, whereas an external one, below, carries a purpose and a
// destination link.
Json Managed(const char* id, const char* capability, const char* label) {
  return Json{{"id", id}, {"kind", "managed"}, {"capability", capability}, {"label", label}};
}

Json External(const char* id, const char* purpose, std::string destination, const char* label) {
  return Json{{"id", id}, {"kind", "external"}, {"purpose", purpose}, {"destination", destination}, {"label", label}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 1;
  }
  fs::path out = argv[1];
  // Names follow content, so a changed drawing gets a new file; clearing the folder first keeps
  // images of earlier runs from piling up.
  fs::remove_all(out / "assets");
  using productcatalog::testing::EncodeJPEG;
  using productcatalog::testing::EncodePNG;

  Palette zevko{{120, 196, 186}, {22, 92, 104}, {255, 176, 59}};
  Palette saxel{{176, 164, 232}, {62, 46, 140}, {90, 214, 160}};
  Palette corvinel{{240, 178, 150}, {150, 52, 44}, {70, 140, 220}};

  // Images are saved before the catalog is built, because its records need their digests and
  // sizes.
  Image zevko_logo = Save(out, EncodePNG(Logo('Z', zevko)), "image/png");
  Image zevko_view = Save(out, EncodeJPEG(WindowView(zevko, 1), 88), "image/jpeg");
  Image saxel_logo = Save(out, EncodePNG(Logo('S', saxel)), "image/png");
  Image saxel_view = Save(out, EncodeJPEG(WindowView(saxel, 3), 88), "image/jpeg");
  Image corvinel_logo = Save(out, EncodePNG(Logo('C', corvinel)), "image/png");

  const std::string site = "https://www.ostrevale.com/";
  Json products = Json::array();
  // References inside a product must agree: the image block's asset is the digest of a listed
  // asset, and the action block's action_id is the id of an entry in actions. Each managed
  // action's capability also appears in required_capabilities.
  products.push_back(Json{
      {"app", "zevko"},
      {"lifecycle", "available"},
      {"name", "Zevko"},
      {"summary", "Zevko runs quietly in the background as a service of your own account and keeps your "
                  "automations on schedule. Its desktop editor shows every run and lets you change what runs when."},
      {"platforms", {"windows"}},
      {"required_capabilities", {"install", "launch", "update"}},
      {"min_quorvantide_version", "0.1.0"},
      {"assets", {AssetRecord(zevko_logo), AssetRecord(zevko_view)}},
      {"details",
       {Block("image", {{"asset", zevko_view.digest}, {"alt", "The Zevko editor with the list of recent runs"}}),
        Block("heading", {{"text", "Your automations, always on"}}),
        Block("paragraph", {{"text", "Zevko starts with Windows and runs each automation at its time, even "
                                     "while the editor is closed. Quorvantide installs it, keeps it current and "
                                     "shows whether it is healthy."}}),
        Block("list", {{"items", {"Runs as a service of your account", "Schedules, triggers and retries",
                                  "A history of every run in the editor"}}}),
        Block("fact", {{"label", "Runs as"}, {"value", "A background service"}}),
        Block("fact", {{"label", "Updates"}, {"value", "Signed packages, checked before install"}}),
        Block("action", {{"action_id", "install"}})}},
      {"actions",
       {Managed("install", "install", "Install Zevko"), Managed("open", "launch", "Open the editor"),
        Managed("update", "update", "Update"), External("learn", "learn-more", site + "zevko", "Learn more"),
        External("help", "support", site + "support/zevko", "Get help")}},
  });
  // Unlike Zevko, this product can be removed, so "uninstall" appears both as a capability and
  // behind the "remove" action.
  products.push_back(Json{
      {"app", "saxel"},
      {"lifecycle", "available"},
      {"name", "Saxel"},
      {"summary", "Saxel is a desktop app for sketching diagrams: draw boxes and arrows, arrange them on a grid "
                  "and export a clean picture for your documents."},
      {"platforms", {"windows"}},
      {"required_capabilities", {"install", "launch", "update", "uninstall"}},
      {"min_quorvantide_version", "0.1.0"},
      {"assets", {AssetRecord(saxel_logo), AssetRecord(saxel_view)}},
      {"details",
       {Block("image", {{"asset", saxel_view.digest}, {"alt", "A diagram drawn in Saxel"}}),
        Block("heading", {{"text", "Diagrams in minutes"}}),
        Block("paragraph", {{"text", "Shapes snap to the grid, arrows follow their boxes and every diagram "
                                     "exports as PNG or SVG."}}),
        Block("fact", {{"label", "Exports"}, {"value", "PNG, SVG"}}),
        Block("action", {{"action_id", "install"}})}},
      {"actions",
       {Managed("install", "install", "Install Saxel"), Managed("open", "launch", "Open Saxel"),
        Managed("update", "update", "Update"), Managed("remove", "uninstall", "Remove"),
        External("download", "download", site + "saxel/download", "Download page")}},
  });
  // A product still to come: it has a logo but no view, and offers only an external link, so its
  // details hold no action block.
  products.push_back(Json{
      {"app", "corvinel"},
      {"lifecycle", "coming-soon"},
      {"name", "Corvinel"},
      {"summary", "Corvinel keeps notes and files in step across your folders, so the latest copy is where you "
                  "look for it."},
      {"platforms", {"windows"}},
      {"required_capabilities", {"install", "launch", "update", "uninstall"}},
      {"min_quorvantide_version", "0.1.0"},
      {"assets", {AssetRecord(corvinel_logo)}},
      {"details",
       {Block("heading", {{"text", "Coming soon"}}),
        Block("paragraph", {{"text", "Corvinel is in testing. Leave the page open: when it is ready, you can "
                                     "install it from here."}}),
        Block("list", {{"items", {"Two-way folder sync", "Conflicts kept side by side"}}})}},
      {"actions", {External("learn", "learn-more", site + "corvinel", "Learn more")}},
  });

  Json catalog{{"catalog_version", "1.0"}, {"revision", 1}, {"products", products}};
  // Written last, once the images it names have been saved. Binary mode keeps "\n" as a single
  // byte on Windows too.
  std::ofstream(out / "catalog.json", std::ios::binary) << catalog.dump(2) << "\n";
  return 0;
}

// PNG (libpng) and JPEG (libjpeg) decoding for the image checks.
//
// Both libraries report fatal errors by longjmp. The functions that call
// setjmp keep only trivially destructible state in their frames and in the
// C structures below, so a jump never skips a destructor.
#include "productcatalog/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace productcatalog::detail {
namespace {

constexpr unsigned char kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The size is tested first, so memcmp never reads past a short input.
bool IsPNG(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), kPNGSignature, 8) == 0; }
// The casts matter where char is signed: there the byte 0xff would compare as -1 and never match.
bool IsJPEG(std::string_view b) {
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xff && static_cast<unsigned char>(b[1]) == 0xd8;
}

// ---- PNG

struct PNGSource {
  // Borrowed from the caller's view and not freed here. offset starts at 0 and never passes size.
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
  char message[200];
  std::jmp_buf jump;
};

void PNGRead(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PNGSource*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding to offset, so a large length cannot wrap. With
  // size 100 and offset 96, a request for 8 bytes exceeds the remaining 4 and ends the read.
  if (length > src->size - src->offset) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

// libpng requires that an error handler does not return. The text is copied into src first,
// because it has to survive the jump back into ReadPNG.
void PNGError(png_structp png, png_const_charp message) {
  auto* src = static_cast<PNGSource*>(png_get_error_ptr(png));
  std::snprintf(src->message, sizeof src->message, "png: %s", message ? message : "error");
  std::longjmp(src->jump, 1);
}

// Warnings are dropped. Bad checksums still stop the read, because ReadPNG asks for them to be
// errors.
void PNGWarning(png_structp, png_const_charp) {}

// Lives in the frame of PNG(), not of ReadPNG. What was allocated before a jump can therefore
// still be found and released by the caller.
struct PNGState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_bytep row = nullptr;
};

// Gives 0 on success, else the message is in src.message. With whole set,
// every row and the chunks up to IEND are read as well.
int ReadPNG(PNGSource* src, PNGState* st, bool whole, std::uint32_t* width, std::uint32_t* height) {
  // src is passed as the error pointer here and as the read pointer below; both callbacks get the
  // same object back.
  st->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, PNGError, PNGWarning);
  if (st->png == nullptr) {
    std::snprintf(src->message, sizeof src->message, "png: out of memory");
    return 1;
  }
  st->info = png_create_info_struct(st->png);
  if (st->info == nullptr) {
    std::snprintf(src->message, sizeof src->message, "png: out of memory");
    return 1;
  }
  // A jump from PNGError arrives here with a value other than 0, with the message already written.
  if (setjmp(src->jump) != 0) return 1;
  png_set_read_fn(st->png, src, PNGRead);
  // A bad checksum is an error for every chunk, not only the critical ones.
  png_set_crc_action(st->png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  // Caps each side at 1,048,576 pixels inside libpng. The much lower limit for catalog images is
  // applied by verifyAsset.
  png_set_user_limits(st->png, 1u << 20, 1u << 20);
  png_read_info(st->png, st->info);
  *width = png_get_image_width(st->png, st->info);
  *height = png_get_image_height(st->png, st->info);
  if (!whole) return 0;
  // Gives 7 passes for an interlaced image and 1 otherwise.
  int passes = png_set_interlace_handling(st->png);
  // Must come before the row size is asked for, which depends on the updated info.
  png_read_update_info(st->png, st->info);
  png_size_t rowbytes = png_get_rowbytes(st->png, st->info);
  // Asks for at least one byte, as malloc(0) may return null and would look like a lack of memory.
  // PNG() frees the row, also after a jump.
  st->row = static_cast<png_bytep>(std::malloc(rowbytes ? rowbytes : 1));
  if (st->row == nullptr) png_error(st->png, "out of memory");
  for (int pass = 0; pass < passes; ++pass) {
    // Every row overwrites the one before. The pixels are not kept; what counts is that libpng can
    // decode them.
    for (png_uint_32 y = 0; y < *height; ++y) png_read_row(st->png, st->row, nullptr);
  }
  png_read_end(st->png, nullptr);
  return 0;
}

errors::Result<void> PNG(std::string_view bytes, bool whole, ImageHeader* header) {
  PNGSource src{};
  src.data = reinterpret_cast<const unsigned char*>(bytes.data());
  src.size = bytes.size();
  PNGState st;
  std::uint32_t width = 0, height = 0;
  int failed = ReadPNG(&src, &st, whole, &width, &height);
  std::free(st.row);
  // Runs after success and failure alike, and copes with a struct or info that was never created.
  png_destroy_read_struct(st.png ? &st.png : nullptr, st.info ? &st.info : nullptr, nullptr);
  if (failed) return errors::New(src.message);
  if (header) *header = ImageHeader{"png", width, height};
  return errors::Ok();
}

// ---- JPEG

struct JPEGError {
  // Must stay the first member: JPEGExit turns the pointer to mgr back into a pointer to the whole
  // JPEGError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // The 8 extra bytes leave room for the "jpeg: " prefix, so the longest libjpeg message still
  // fits.
  char message[JMSG_LENGTH_MAX + 8];
};

void JPEGExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JPEGError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  std::snprintf(err->message, sizeof err->message, "jpeg: %s", text);
  std::longjmp(err->jump, 1);
}

// Level -1 is a warning about corrupt data (a damaged scan would otherwise
// "decode" with filler); it fails the decode. Trace messages are ignored.
void JPEGMessage(j_common_ptr cinfo, int level) {
  if (level < 0) JPEGExit(cinfo);
}

struct JPEGState {
  jpeg_decompress_struct cinfo;
  // Tells the caller whether cinfo was set up. If creating it failed, jpeg_destroy_decompress is
  // not called.
  bool created = false;
};

int ReadJPEG(std::string_view bytes, JPEGState* st, JPEGError* err, bool whole, std::uint32_t* width,
             std::uint32_t* height) {
  // jpeg_std_error fills in the whole table, so the two handlers are replaced after it. All this
  // comes before the decompressor is created, since creating it can already report an error.
  st->cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = JPEGExit;
  err->mgr.emit_message = JPEGMessage;
  if (setjmp(err->jump) != 0) return 1;
  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&st->cinfo, TRUE);
  *width = st->cinfo.image_width;
  *height = st->cinfo.image_height;
  if (!whole) return 0;
  jpeg_start_decompress(&st->cinfo);
  // The row comes from libjpeg's image pool and goes with it, so it needs no cleanup of its own
  // after a jump.
  JSAMPARRAY row = (*st->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&st->cinfo), JPOOL_IMAGE,
                                                  st->cinfo.output_width * st->cinfo.output_components, 1);
  while (st->cinfo.output_scanline < st->cinfo.output_height) jpeg_read_scanlines(&st->cinfo, row, 1);
  jpeg_finish_decompress(&st->cinfo);
  return 0;
}

errors::Result<void> JPEG(std::string_view bytes, bool whole, ImageHeader* header) {
  JPEGState st{};
  JPEGError err{};
  std::uint32_t width = 0, height = 0;
  int failed = ReadJPEG(bytes, &st, &err, whole, &width, &height);
  if (st.created) jpeg_destroy_decompress(&st.cinfo);
  if (failed) return errors::New(err.message);
  if (header) *header = ImageHeader{"jpeg", width, height};
  return errors::Ok();
}

}  // namespace

// The format is taken from the first bytes alone. Comparing it with the declared content type is
// left to the caller.
errors::Result<ImageHeader> DecodeImageHeader(std::string_view bytes) {
  ImageHeader header;
  if (IsPNG(bytes)) {
    TRY(PNG(bytes, false, &header));
  } else if (IsJPEG(bytes)) {
    TRY(JPEG(bytes, false, &header));
  } else {
    return errors::New("image: unknown format");
  }
  return header;
}

// Starts again from the first byte with a new decoder. The header supplies only the format; its
// width and height are not used.
errors::Result<void> DecodeWholeImage(std::string_view bytes, const ImageHeader& header) {
  if (header.format == "png") return PNG(bytes, true, nullptr);
  if (header.format == "jpeg") return JPEG(bytes, true, nullptr);
  return errors::New("image: unknown format");
}

}  // namespace productcatalog::detail

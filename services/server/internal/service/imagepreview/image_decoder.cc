/*
 * Decodes images through libvips into Pixels and encodes Pixels as JPEG. An ImageSource supplies a
 * file or borrowed bytes; ReadHeader recognises the format from the first bytes, opens the
 * matching loader and checks the size before pixels are computed. DecodePreviewImage continues
 * from there at full size, while RenderOnWhite takes a header read earlier and scales. Both pass
 * through ToSRGB8 and ToPixels and end in OrientPixels. The operations in between only extend a
 * lazy pipeline, which ToPixels then runs, so a corrupt image may be reported as late as that.
 */
#include "services/server/internal/service/imagepreview/image_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "packages/base/format.h"
#include "packages/base/strings.h"
#include "packages/base/sys_error.h"
#include "services/server/internal/service/imagepreview/errors.h"
#include "services/server/internal/service/imagepreview/exif_orientation.h"
#include "services/server/internal/service/imagepreview/vips_library.h"

namespace pluvo::service::imagepreview::internal {
namespace {

// A BMP is read into memory for its loader; 64 million 32-bit pixels and their header.
constexpr size_t kMaxBmpBytes = 260 * 1024 * 1024;

// Drops one reference; the object lives on while a pipeline step still holds another.
struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

// Loaders are named by format, never found by libvips from the content, and everything
// else it could load is blocked for the process, so no other code path reaches them.
Error InitVips() {
  // The outcome is kept for the life of the process: a failed start is not tried again, and later
  // callers get the same error.
  static Error init_error;
  static std::once_flag once;
  std::call_once(once, [] {
    if (Error err = LoadVipsLibrary()) {
      init_error = Errorf("initialising image decoding failed: %w", err);
      return;
    }
    if (VIPS_INIT("pluvo-server") != 0) {
      init_error = Error("initialising image decoding failed");
      return;
    }
    // Cached operations would keep decoded images alive and could answer for a file that
    // changed under the same name.
    // Decoder complaints about bad files reach callers as errors, not as log lines.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {},
        nullptr);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_block_untrusted_set(TRUE);
    // A block covers a class and its descendants, so the general one has to come before the
    // exceptions; in the reverse order it would shut them out again.
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* allowed :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif",
          "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadMagickBuffer"}) {
      vips_operation_block_set(allowed, FALSE);
    }
  });
  return init_error;
}

// The text libvips left for this failure, cleared for the next one.
std::string VipsMessage() {
  // The string takes its own copy before the clear below empties the library's buffer.
  std::string text(strings::TrimSpace(vips_error_buffer()));
  vips_error_clear();
  return text.empty() ? "image library failure" : text;
}

// A head shorter than a signature cannot match, since substr then gives a shorter string. An empty
// result means that no loader may be tried.
std::string_view FormatOf(std::string_view head) {
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return "jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "png";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  // RIFF is a container for other formats too, such as WAV; bytes 8 to 11 name the kind.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "webp";
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    return "tiff";
  }
  if (starts("BM")) return "bmp";
  return "";
}

Error Unsupported(std::string_view cause) {
  return Errorf("%w: unsupported or corrupt image: %v", ErrInvalidImage, cause);
}

Error CheckDimensions(std::string_view format, int64_t width, int64_t height) {
  // Dividing the limit avoids an overflow in width * height and is still exact: if the limit were
  // 100, a height of 30 would allow a width of 3 (90 pixels) but not 4 (120). The height test
  // comes first, so there is no division by zero.
  if (width <= 0 || height <= 0 || width > kMaxImagePixels / height) {
    return Errorf("%w: %s dimensions %dx%d exceed the safe limit", ErrInvalidImage, format, width,
                  height);
  }
  return Error();
}

// The size a BMP declares, read before ImageMagick sees a byte of it.
pluvo::Result<std::pair<int64_t, int64_t>> BmpDimensions(std::string_view head) {
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(head[at]) | static_cast<uint8_t>(head[at + 1])
                                                                      << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // 26 bytes reach to the end of the 32-bit height at offset 22, the last field read here.
  if (head.size() < 26) return Unsupported("truncated BMP header");
  uint32_t dib = u32(14);
  // The 12-byte header holds unsigned 16-bit sizes, the longer ones signed 32-bit sizes.
  if (dib == 12) return std::pair<int64_t, int64_t>(u16(18), u16(20));
  if (dib < 40 || dib > 124) return Unsupported("unknown BMP header");
  auto width = static_cast<int32_t>(u32(18));
  auto height = static_cast<int32_t>(u32(22));
  // A negative height marks rows stored from top to bottom. It is widened before the negation
  // because the opposite of -2147483648 does not fit in 32 bits. A negative width is passed on for
  // CheckDimensions to refuse.
  int64_t rows = height < 0 ? -static_cast<int64_t>(height) : height;
  return std::pair<int64_t, int64_t>(width, rows);
}

// One decoded (or lazily decodable) image and the bytes it may still read from.
struct Loaded {
  // Declared before image so that it is destroyed after it. The shared_ptr keeps the characters at
  // one address when a Loaded is moved.
  std::shared_ptr<std::string> bytes;
  ImagePtr image;
};

struct LoadOptions {
  // 1, 2, 4 or 8, the factors the JPEG loader takes; Load ignores it for other formats.
  int jpeg_shrink = 1;
  VipsAccess access = VIPS_ACCESS_RANDOM;
};

pluvo::Result<SourcePtr> OpenVipsSource(const ImageSource& source) {
  VipsSource* vs = nullptr;
  if (source.is_file()) {
    // An earlier load may have moved the descriptor's offset. Head uses pread and leaves it where
    // it was.
    if (::lseek(source.fd(), 0, SEEK_SET) < 0) {
      return Errorf("rewinding image source: %w", SysError("lseek", "", errno));
    }
    vs = vips_source_new_from_descriptor(source.fd());
  } else {
    // The bytes are read in place, hence the lifetime rule in FromBytes.
    vs = vips_source_new_from_memory(source.bytes().data(), source.bytes().size());
  }
  if (vs == nullptr) return Unsupported(VipsMessage());
  return SourcePtr(vs);
}

// Calls the loader of format; the header is read, pixels are decoded only when used.
pluvo::Result<Loaded> Load(const ImageSource& source, std::string_view format,
                           const LoadOptions& opts) {
  Loaded loaded;
  VipsImage* out = nullptr;
  // Stays -1 for a format with no branch below, which then ends as unsupported.
  int rc = -1;
  if (format == "bmp") {
    if (source.is_file()) {
      PLUVO_ASSIGN_OR_RETURN(std::string all, source.ReadAll(kMaxBmpBytes));
      loaded.bytes = std::make_shared<std::string>(std::move(all));
    } else {
      // The buffer loader does not copy its input, so Loaded owns these bytes for as long as the
      // image may read them.
      loaded.bytes = std::make_shared<std::string>(source.bytes());
    }
    rc = vips_magickload_buffer(loaded.bytes->data(), loaded.bytes->size(), &out, "access",
                                opts.access, nullptr);
  } else {
    // The loaded image holds its own reference to the source, so vs may go at the end of this
    // block.
    PLUVO_ASSIGN_OR_RETURN(SourcePtr vs, OpenVipsSource(source));
    if (format == "jpeg") {
      rc = vips_jpegload_source(vs.get(), &out, "shrink", opts.jpeg_shrink, "access", opts.access,
                                nullptr);
    } else if (format == "png") {
      rc = vips_pngload_source(vs.get(), &out, "access", opts.access, nullptr);
    } else if (format == "gif") {
      rc = vips_gifload_source(vs.get(), &out, "access", opts.access, nullptr);
    } else if (format == "webp") {
      rc = vips_webpload_source(vs.get(), &out, "access", opts.access, nullptr);
    } else if (format == "tiff") {
      rc = vips_tiffload_source(vs.get(), &out, "access", opts.access, nullptr);
    }
  }
  if (rc != 0 || out == nullptr) return Unsupported(VipsMessage());
  loaded.image.reset(out);
  return loaded;
}

// Replaces image with the result of an operation, or gives the decoding error.
template <typename Op>
Error Apply(ImagePtr& image, std::string_view format, Op op) {
  VipsImage* out = nullptr;
  if (op(image.get(), &out) != 0 || out == nullptr) {
    return Errorf("%w: decoding %s: %v", ErrInvalidImage, format, VipsMessage());
  }
  // The new image references its input, so releasing ours does not break the pipeline. After a
  // failure above, image is still the previous one.
  image.reset(out);
  return Error();
}

// 8-bit sRGB with 3 bands, or 4 when the image has alpha.
Error ToSRGB8(ImagePtr& image, std::string_view format) {
  // The colour conversion comes first because it can change the band count: grey input has three
  // colour bands afterwards, and the checks below must see the final layout.
  if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
    PLUVO_TRY(Apply(image, format, [](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    }));
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    PLUVO_TRY(Apply(image, format, [](VipsImage* in, VipsImage** out) {
      return vips_cast_uchar(in, out, nullptr);
    }));
  }
  int want = vips_image_hasalpha(image.get()) ? 4 : 3;
  int bands = vips_image_get_bands(image.get());
  if (bands < want) {
    return Errorf("%w: decoding %s: %v", ErrInvalidImage, format, "unexpected band count");
  }
  // Surplus bands are cut from the end: with want at 4, an image of five bands loses the last.
  if (bands > want) {
    PLUVO_TRY(Apply(image, format, [want](VipsImage* in, VipsImage** out) {
      return vips_extract_band(in, out, 0, "n", want, nullptr);
    }));
  }
  return Error();
}

// Copies each strip the pipeline computes into its rows of the pixels.
int WriteRows(VipsRegion* region, VipsRect* area, void* a) {
  auto* px = static_cast<Pixels*>(a);
  const size_t line = static_cast<size_t>(px->width) * px->bands;
  const size_t width = static_cast<size_t>(area->width) * px->bands;
  // Rows are copied singly because lines in a region may lie further apart than their pixels need.
  // With a width of 100 and 3 bands a line is 300 bytes, so row 2 starts at byte 600. One byte per
  // sample is assumed, which ToPixels checks before it starts the sink.
  for (int y = area->top; y < area->top + area->height; ++y) {
    std::memcpy(px->data.data() + static_cast<size_t>(y) * line +
                    static_cast<size_t>(area->left) * px->bands,
                VIPS_REGION_ADDR(region, area->left, y), width);
  }
  // Zero lets the sink go on; another value would stop it with an error.
  return 0;
}

// The pipeline is computed straight into the pixels' own buffer: writing it to memory
// first would hold a second copy of the whole image while it is copied over.
pluvo::Result<Pixels> ToPixels(const ImagePtr& image, std::string_view format) {
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    return Errorf("%w: decoding %s: %v", ErrInvalidImage, format, "unexpected sample format");
  }
  Pixels px;
  px.width = vips_image_get_width(image.get());
  px.height = vips_image_get_height(image.get());
  px.bands = vips_image_get_bands(image.get());
  // Sized in full beforehand, because WriteRows copies to computed offsets and does not grow the
  // buffer. The leading cast makes the whole product size_t.
  px.data.resize(static_cast<size_t>(px.width) * px.height * px.bands);
  if (vips_sink_disc(image.get(), WriteRows, &px) != 0) {
    return Errorf("%w: decoding %s: %v", ErrInvalidImage, format, VipsMessage());
  }
  return px;
}

// The header, after the signature told which loader may read it.
pluvo::Result<std::pair<ImageHeader, Loaded>> ReadHeader(const ImageSource& source,
                                                         const LoadOptions& opts) {
  PLUVO_TRY(InitVips());
  PLUVO_ASSIGN_OR_RETURN(std::string head, source.Head(kOrientationScanBytes));
  ImageHeader header;
  header.format = std::string(FormatOf(head));
  if (header.format.empty()) return Unsupported("unknown image format");
  if (header.format == "jpeg") header.orientation = JpegOrientation(head);
  if (header.format == "bmp") {
    // A BMP is measured from its raw header before the loader is called; the other formats are
    // measured after Load, which has read no more than their header.
    PLUVO_ASSIGN_OR_RETURN(auto size, BmpDimensions(head));
    PLUVO_TRY(CheckDimensions("bmp", size.first, size.second));
  }
  PLUVO_ASSIGN_OR_RETURN(Loaded loaded, Load(source, header.format, opts));
  header.width = vips_image_get_width(loaded.image.get());
  header.height = vips_image_get_height(loaded.image.get());
  // Callers pass the default shrink of 1, so these are the stored dimensions and not reduced ones.
  PLUVO_TRY(CheckDimensions(header.format, header.width, header.height));
  return std::make_pair(std::move(header), std::move(loaded));
}

// Shrinking while decoding a JPEG is a block shrink; a factor of two or more is left for
// the resampler, which gives the final quality.
int JpegShrink(double shrink) {
  // A ratio of 10 gives 4 here and leaves 2.5 to the resampler; 3.9 is left to it entirely.
  if (shrink >= 16) return 8;
  if (shrink >= 8) return 4;
  if (shrink >= 4) return 2;
  return 1;
}

}  // namespace

pluvo::Result<ImageSource> ImageSource::OpenFile(const std::string& path) {
  // Non-blocking, so a FIFO swapped in after the caller's check cannot hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return SysError("open", path, errno);
  struct stat st {};
  // Asked of the descriptor and not of the path, so the answer is about the file that was really
  // opened.
  if (::fstat(fd.get(), &st) != 0) return SysError("fstat", path, errno);
  if (!S_ISREG(st.st_mode))
    return Errorf("%w: source is not a regular file", ErrInvalidImageSource);
  int flags = ::fcntl(fd.get(), F_GETFL);
  // The flag was needed for the open alone; reads go back to blocking mode.
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  ImageSource source;
  source.fd_ = std::move(fd);
  return source;
}

ImageSource ImageSource::FromBytes(std::string_view bytes) {
  ImageSource source;
  // Borrowed, not copied: the caller's bytes must outlive this source and images loaded from it.
  source.bytes_ = bytes;
  return source;
}

pluvo::Result<std::string> ImageSource::Head(size_t limit) const {
  if (!is_file()) return std::string(bytes_.substr(0, limit));
  std::string head(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    // A read may return less than asked, so the loop goes on until limit or the end of the file.
    ssize_t n = ::pread(fd_.get(), head.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("reading image source: %w", SysError("read", "", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file shorter than limit gives a shorter string, not an error.
  head.resize(got);
  return head;
}

pluvo::Result<std::string> ImageSource::ReadAll(size_t limit) const {
  if (!is_file()) return std::string(bytes_);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return SysError("fstat", "", errno);
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
    return Unsupported("image file is too large");
  }
  // The size from fstat bounds the read: a file that grows meanwhile is cut there, and one that
  // shrinks gives fewer bytes.
  PLUVO_ASSIGN_OR_RETURN(std::string all, Head(static_cast<size_t>(st.st_size)));
  return all;
}

// width and height stay as stored. A 4000x3000 image with orientation 6 gives 3000 here and 4000
// from OrientedHeight.
int ImageHeader::OrientedWidth() const { return SwapsAxes(orientation) ? height : width; }
int ImageHeader::OrientedHeight() const { return SwapsAxes(orientation) ? width : height; }

pluvo::Result<ImageHeader> DecodePreviewConfig(const ImageSource& source) {
  PLUVO_ASSIGN_OR_RETURN(auto header, ReadHeader(source, LoadOptions{}));
  // The loaded image is dropped with the rest of the pair, before its pixels are asked for.
  return std::move(header.first);
}

pluvo::Result<Pixels> DecodePreviewImage(const ImageSource& source) {
  PLUVO_ASSIGN_OR_RETURN(auto header, ReadHeader(source, LoadOptions{}));
  Loaded& loaded = header.second;
  // Alpha is kept on this route, so the result has 3 or 4 bands, unlike that of RenderOnWhite.
  PLUVO_TRY(ToSRGB8(loaded.image, header.first.format));
  PLUVO_ASSIGN_OR_RETURN(Pixels px, ToPixels(loaded.image, header.first.format));
  return OrientPixels(std::move(px), header.first.orientation);
}

// width and height are the size wanted after orientation and must be positive, since they are
// divisors below. header has to describe this same source, because its format picks the loader
// without another look at the bytes. A change to how the result looks needs a new kCacheRecipe, or
// thumbnails cached under the old keys stay in use.
pluvo::Result<Pixels> RenderOnWhite(const ImageSource& source, const ImageHeader& header, int width,
                                    int height) {
  PLUVO_TRY(InitVips());
  const std::string& format = header.format;
  // Scale in the stored orientation and turn the small result afterwards.
  bool swap = SwapsAxes(header.orientation);
  // With orientation 6 and 720x960 wanted, the stored image is scaled to 960x720.
  int stored_w = swap ? height : width;
  int stored_h = swap ? width : height;
  LoadOptions opts;
  // The sink pulls rows once from top to bottom, so libvips need not keep the whole decoded image.
  opts.access = VIPS_ACCESS_SEQUENTIAL;
  if (format == "jpeg") {
    // The smaller ratio decides, so that neither side falls below its target. 4000x3000 to 960x720
    // gives about 4.17, hence a loader shrink of 2, and the resampler starts from 2000x1500.
    double shrink = std::min(static_cast<double>(header.width) / stored_w,
                             static_cast<double>(header.height) / stored_h);
    opts.jpeg_shrink = JpegShrink(shrink);
  }
  PLUVO_ASSIGN_OR_RETURN(Loaded loaded, Load(source, format, opts));
  ImagePtr& image = loaded.image;
  PLUVO_TRY(ToSRGB8(image, format));
  // Flattened before the resize; otherwise the hidden colours of transparent pixels would blend
  // into visible edges.
  if (vips_image_hasalpha(image.get())) {
    PLUVO_TRY(Apply(image, format, [](VipsImage* in, VipsImage** out) {
      VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
      int rc = vips_flatten(in, out, "background", white, nullptr);
      // Releases our reference only; the operation has taken its own.
      vips_area_unref(VIPS_AREA(white));
      return rc;
    }));
  }
  int in_w = vips_image_get_width(image.get());
  int in_h = vips_image_get_height(image.get());
  if (in_w != stored_w || in_h != stored_h) {
    // Based on the loaded size and not on header, because the JPEG loader may already have shrunk
    // the image. Each axis gets its own factor so that both targets are met.
    double hscale = static_cast<double>(stored_w) / in_w;
    double vscale = static_cast<double>(stored_h) / in_h;
    PLUVO_TRY(Apply(image, format, [&](VipsImage* in, VipsImage** out) {
      return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
    }));
    // Rounding inside the resampler may miss the exact size by a pixel.
    if (vips_image_get_width(image.get()) != stored_w ||
        vips_image_get_height(image.get()) != stored_h) {
      // VIPS_EXTEND_COPY fills a missing last row or column from its neighbour instead of leaving
      // a black line.
      PLUVO_TRY(Apply(image, format, [&](VipsImage* in, VipsImage** out) {
        return vips_embed(in, out, 0, 0, stored_w, stored_h, "extend", VIPS_EXTEND_COPY, nullptr);
      }));
    }
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    PLUVO_TRY(Apply(image, format, [](VipsImage* in, VipsImage** out) {
      return vips_cast_uchar(in, out, nullptr);
    }));
  }
  PLUVO_ASSIGN_OR_RETURN(Pixels px, ToPixels(image, format));
  return OrientPixels(std::move(px), header.orientation);
}

pluvo::Result<std::string> EncodeJpeg(const Pixels& pixels, int quality) {
  PLUVO_TRY(InitVips());
  // Wraps the pixels without copying them; the caller's buffer outlives this local image.
  ImagePtr image(vips_image_new_from_memory(pixels.data.data(), pixels.data.size(), pixels.width,
                                            pixels.height, pixels.bands, VIPS_FORMAT_UCHAR));
  // Errors here do not wrap ErrInvalidImage: the input is already decoded pixels, not a source
  // image.
  if (!image) return Error(VipsMessage());
  // Bare memory carries no colour space, so it is stated here.
  image->Type = VIPS_INTERPRETATION_sRGB;
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", quality, "strip", TRUE, "interlace",
                           FALSE, nullptr) != 0) {
    return Error(VipsMessage());
  }
  std::string jpeg(static_cast<const char*>(buffer), length);
  // The encoder allocates the buffer with GLib, so g_free releases it once the string has its
  // copy.
  g_free(buffer);
  return jpeg;
}

// Copies each stored pixel (x, y) to its upright place (dx, dy). For 3x2 pixels and orientation 6
// the result is 2x3: (0, 0) goes to (1, 0) and (2, 1) to (0, 2). Orientation 1 and values outside
// 1 to 8 return the pixels unchanged.
Pixels OrientPixels(Pixels px, int o) {
  if (o < 2 || o > 8) return px;
  const int w = px.width;
  const int h = px.height;
  const int bands = px.bands;
  Pixels out;
  out.bands = bands;
  out.width = SwapsAxes(o) ? h : w;
  out.height = SwapsAxes(o) ? w : h;
  // Turning moves pixels without adding any, so the byte count stays the same even when the sides
  // trade places.
  out.data.resize(px.data.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int dx = x;
      int dy = y;
      switch (o) {
        case 2:
          dx = w - 1 - x;
          break;
        case 3:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        case 4:
          dy = h - 1 - y;
          break;
        // 5 mirrors along the main diagonal and 7 along the other one; 6 is a quarter turn
        // clockwise and 8 a quarter turn counter-clockwise.
        case 5:
          dx = y;
          dy = x;
          break;
        case 6:
          dx = h - 1 - y;
          dy = x;
          break;
        case 7:
          dx = h - 1 - y;
          dy = w - 1 - x;
          break;
        case 8:
          dx = y;
          dy = w - 1 - x;
          break;
      }
      // The row stride is the output's width, which for 5 to 8 is the input's height.
      std::memcpy(out.data.data() + (static_cast<size_t>(dy) * out.width + dx) * bands, px.At(x, y),
                  static_cast<size_t>(bands));
    }
  }
  return out;
}

}  // namespace pluvo::service::imagepreview::internal

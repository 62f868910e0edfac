// libvips, opened the first time an image is decoded rather than when the process starts
// (packages/base/shared_library.h). The library and what it depends on are most of the shared
// objects the executable would otherwise load, and the dynamic loader binding all of them made
// up a fifth of every start, while many runs never decode an image.
//
// Within this namespace the names of the libvips and GLib functions the decoder calls are
// pointers of the same type, bound when the library is opened; code here keeps calling them
// by their own names, and the libvips header macros that expand to such calls reach them too.
//
//   PLUVO_TRY(LoadVipsLibrary());   // before the first call
//   vips_image_get_width(image);    // through the bound pointer
#pragma once

#include <vips/vips.h>

#include "packages/base/error.h"
#include "packages/base/shared_library.h"

namespace pluvo::service::imagepreview::internal {

#define PLUVO_VIPS_FUNCTIONS(X)      \
  X(g_free)                          \
  X(g_log)                           \
  X(g_log_set_handler)               \
  X(g_object_unref)                  \
  X(vips_area_unref)                 \
  X(vips_array_double_newv)          \
  X(vips_block_untrusted_set)        \
  X(vips_cache_set_max)              \
  X(vips_cache_set_max_mem)          \
  X(vips_cast_uchar)                 \
  X(vips_colourspace)                \
  X(vips_embed)                      \
  X(vips_error)                      \
  X(vips_error_buffer)               \
  X(vips_error_clear)                \
  X(vips_extract_band)               \
  X(vips_flatten)                    \
  X(vips_format_sizeof_unsafe)       \
  X(vips_gifload_source)             \
  X(vips_image_get_bands)            \
  X(vips_image_get_format)           \
  X(vips_image_get_height)           \
  X(vips_image_get_width)            \
  X(vips_image_guess_interpretation) \
  X(vips_image_hasalpha)             \
  X(vips_image_new_from_memory)      \
  X(vips_image_write_to_memory)      \
  X(vips_init)                       \
  X(vips_jpegload_source)            \
  X(vips_jpegsave_buffer)            \
  X(vips_magickload_buffer)          \
  X(vips_operation_block_set)        \
  X(vips_pngload_source)             \
  X(vips_resize)                     \
  X(vips_sink_disc)                  \
  X(vips_source_new_from_descriptor) \
  X(vips_source_new_from_memory)     \
  X(vips_tiffload_source)            \
  X(vips_version)                    \
  X(vips_webpload_source)

// Set once, by the first LoadVipsLibrary that succeeds; null before.
PLUVO_VIPS_FUNCTIONS(PLUVO_SHARED_LIBRARY_POINTER)

// Opens the library by the soname of the ABI the headers describe (nothing from outside
// names the file) and binds every function above, once per process; every call gives the
// first call's answer ("loading the image library: %s" with the loader's reason).
[[nodiscard]] Error LoadVipsLibrary();

}  // namespace pluvo::service::imagepreview::internal

// The .qvpack container of a pack archive: "QVPK", a version byte (1 without resources, 3
// with) and the archive scrambled byte by byte, as base64 text in the program's own
// alphabet. The transform uses no key; it only keeps the archive from being opened as a
// plain ZIP.
//
//   std::string file = codec::EncodeWithResources(zip);
//   PLUVO_ASSIGN_OR_RETURN(std::string zip_again, codec::Decode(file));
//   if (pluvo::Is(err, codec::ErrUnsupportedVersion())) ...   // a newer container
#pragma once

#include <string>
#include <string_view>

#include "packages/base/error.h"
#include "packages/base/result.h"

namespace pluvo::service::promptpacks::codec {

// "invalid qvpack format": no header, or a payload that is not base64 of the alphabet.
const Error& ErrInvalidFormat();
// "unsupported qvpack version": a version byte other than 1 and 3.
const Error& ErrUnsupportedVersion();

// A container of version 1.
std::string Encode(std::string_view archive);
// A container of version 3, for archives that carry resources.
std::string EncodeWithResources(std::string_view archive);
// The archive inside a container of version 1 or 3. Line breaks inside the text are
// skipped.
Result<std::string> Decode(std::string_view container);
// The same for a container in the file in_fd (read from its start by position) into out_fd
// at its current offset, a block at a time: memory stays at two blocks, whatever the size.
Error DecodeFile(int in_fd, int out_fd);

}  // namespace pluvo::service::promptpacks::codec

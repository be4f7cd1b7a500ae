// The loopback server's ZIP writer, with its knobs for every header field, to build well-formed and hostile
// archives.
#pragma once

#include <string_view>

#include "../../devserver/zip_writer.hpp" // the loopback server's own writer

namespace nembra::testing {

using ZipBytes = devserver::Bytes;
using devserver::raw_deflate;
using devserver::Zip;
using devserver::ZipEntry;

inline ZipBytes to_bytes(std::string_view s) {
    return ZipBytes(s.begin(), s.end());
}

} // namespace nembra::testing

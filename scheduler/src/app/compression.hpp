#pragma once

// The compression layer: gzip or deflate (zlib format) at zlib's default
// level, chosen from the request's Accept-Encoding by quality (gzip before
// deflate at equal quality; identity is always acceptable). Bodies under 32
// bytes, gRPC answers, images other than SVG and event streams are left as
// they are, as are streamed bodies and bodies that already carry an encoding.

#include <optional>
#include <string>
#include <string_view>

#include "app/http.hpp"

namespace scheduler::app {

enum class ContentCoding { Identity, Gzip, Deflate };

ContentCoding preferred_coding(const Headers& request_headers);

// Whether the response's kind and size allow compressing it.
bool compressible(const Response& response);

// Compresses the response's body in place when both sides allow it, setting
// content-encoding and vary.
void compress_response(const Request& request, Response& response);

// The body in the given coding, or nothing if zlib fails.
std::optional<std::string> encode(ContentCoding coding, std::string_view data);

}  // namespace scheduler::app

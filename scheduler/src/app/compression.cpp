/*
 * Negotiates and applies HTTP response compression. compress_response first asks compressible
 * whether the body's size and headers allow it. preferred_coding then turns the request's
 * Accept-Encoding fields into a quality per coding, and encode runs zlib once over the whole body.
 * When identity is chosen or zlib fails, the body is left as it was.
 */
#include "app/compression.hpp"

#include <algorithm>

#include <zlib.h>

namespace scheduler::app {

namespace {

constexpr std::size_t min_compressed_size = 32;

// Compares header tokens case-insensitively in ASCII only: 'A' to 'Z' are lowered by adding 32,
// and every other byte must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quality value "q=0.5" in thousandths, or nothing when malformed.
std::optional<int> parse_quality(std::string_view param) {
  param = trim(param);
  if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') return std::nullopt;
  std::string_view v = param.substr(2);
  // Only a leading 0 or 1 with at most three decimals is accepted: q=0.5 gives 500, q=1 gives
  // 1000, and q=1.001 gives 1001, which is refused below.
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  v.remove_prefix(1);
  int fraction = 0;
  if (!v.empty()) {
    if (v[0] != '.') return std::nullopt;
    v.remove_prefix(1);
    if (v.size() > 3) return std::nullopt;
    int scale = 100;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      fraction += (c - '0') * scale;
      scale /= 10;
    }
  }
  int q = whole * 1000 + fraction;
  if (q > 1000) return std::nullopt;
  return q;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

ContentCoding preferred_coding(const Headers& request_headers) {
  // Quality of each coding as listed; -1 when not listed.
  int gzip = -1, deflate = -1, identity = -1, any = -1;
  // Every Accept-Encoding field is read in turn, so a coding listed again takes its later quality.
  for (const auto& field : request_headers.fields()) {
    if (!iequals(field.name, "accept-encoding")) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      // The rest is advanced before the item is parsed, so skipping a malformed item still moves
      // on.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto semi = item.find(';');
      std::string_view name = trim(item.substr(0, semi));
      int q = 1000;
      if (semi != std::string_view::npos) {
        auto parsed = parse_quality(item.substr(semi + 1));
        // An item with a malformed quality is dropped as though unlisted, so its coding keeps -1
        // or an earlier item's quality.
        if (!parsed) continue;
        q = *parsed;
      }
      if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
        gzip = q;
      } else if (iequals(name, "deflate")) {
        deflate = q;
      } else if (iequals(name, "identity")) {
        identity = q;
      } else if (name == "*") {
        any = q;
      }
    }
  }
  // "*" stands for every coding not listed by name.
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  // With neither coding acceptable the body stays as is, even when identity was given q=0.
  if (gzip <= 0 && deflate <= 0) return ContentCoding::Identity;
  // With identity;q=1, gzip;q=0.8 and no "*", best is 800 and deflate stays -1, so identity's 1000
  // wins.
  const int best = std::max(gzip, deflate);
  // Identity wins only when the client prefers it outright.
  if (identity > best) return ContentCoding::Identity;
  // Ties go to gzip. With gzip;q=0.5, deflate the qualities are 500 against 1000, so Deflate is
  // chosen.
  return gzip >= deflate ? ContentCoding::Gzip : ContentCoding::Deflate;
}

bool compressible(const Response& response) {
  if (response.stream) return false;
  if (response.body.size() < min_compressed_size) return false;
  if (response.headers.find("content-encoding") || response.headers.find("content-range")) return false;
  auto type = response.headers.find("content-type").value_or("");
  if (starts_with(type, "application/grpc")) return false;
  if (starts_with(type, "image/") && !starts_with(type, "image/svg+xml")) return false;
  if (starts_with(type, "text/event-stream")) return false;
  return true;
}

std::optional<std::string> encode(ContentCoding coding, std::string_view data) {
  if (coding == ContentCoding::Identity) return std::string(data);
  z_stream zs{};
  // windowBits 15 is the zlib format ("deflate" in HTTP); +16 writes gzip.
  const int window_bits = coding == ContentCoding::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // The buffer is sized from deflateBound plus slack so that one Z_FINISH call can write the whole
  // stream. Any result other than Z_STREAM_END yields nothing, not a partial body.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

void compress_response(const Request& request, Response& response) {
  if (!compressible(response)) return;
  // Vary is added before the coding is chosen, so an identity answer also tells caches that
  // Accept-Encoding decides the body's form.
  response.headers.add("vary", "accept-encoding");
  const ContentCoding coding = preferred_coding(request.headers);
  if (coding == ContentCoding::Identity) return;
  auto encoded = encode(coding, response.body);
  if (!encoded) return;
  response.body = std::move(*encoded);
  // The old length and range support describe the uncompressed body, so both are dropped.
  response.headers.remove("content-length");
  response.headers.remove("accept-ranges");
  response.headers.add("content-encoding", coding == ContentCoding::Gzip ? "gzip" : "deflate");
}

}  // namespace scheduler::app

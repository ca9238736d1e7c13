/*
 * Tests how HTTP responses are compressed. preferred_coding picks a content coding from the
 * Accept-Encoding fields by quality value. compressible decides whether a response qualifies by
 * body size, content type, a stream callback and any existing Content-Encoding. compress_response
 * rewrites the body and headers in place. inflate_all decodes the output with zlib so the round
 * trip can be checked.
 */
#include "app/compression.hpp"

#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using scheduler::app::ContentCoding;
using scheduler::app::Headers;
using scheduler::app::Request;
using scheduler::app::Response;

std::string inflate_all(const std::string& data, ContentCoding coding) {
  z_stream zs{};
  // With window size 15, zlib expects the zlib wrapper used by the deflate coding; adding 16 makes
  // it expect a gzip header and trailer instead.
  EXPECT_EQ(inflateInit2(&zs, coding == ContentCoding::Gzip ? 15 + 16 : 15), Z_OK);
  // A single Z_FINISH call must end the stream, so the decoded body has to fit in this 1 MiB
  // buffer, which is then trimmed to total_out.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Compression, ChoosesCodingByQuality) {
  struct Case {
    std::vector<std::string> accept;
    ContentCoding expected;
  };
  // Missing quality counts as 1. In "gzip;q=0.5, deflate", deflate wins 1 to 0.5. In "*;q=0.1,
  // gzip;q=0", gzip is refused, and the wildcard gives deflate 0.1. A bare "identity" at 1 beats
  // gzip at 0.2.
  const Case cases[] = {
      {{}, ContentCoding::Identity},
      {{"gzip"}, ContentCoding::Gzip},
      {{"deflate"}, ContentCoding::Deflate},
      {{"gzip, deflate, br"}, ContentCoding::Gzip},
      {{"deflate, gzip"}, ContentCoding::Gzip},  // equal quality: gzip
      {{"gzip;q=0.5, deflate"}, ContentCoding::Deflate},
      {{"GZIP;Q=0.8"}, ContentCoding::Gzip},
      {{"x-gzip"}, ContentCoding::Gzip},
      {{"gzip;q=0"}, ContentCoding::Identity},
      {{"gzip;q=0.2, identity"}, ContentCoding::Identity},
      {{"br, zstd"}, ContentCoding::Identity},
      {{"*"}, ContentCoding::Gzip},
      {{"*;q=0.1, gzip;q=0"}, ContentCoding::Deflate},
      {{"gzip;q=2"}, ContentCoding::Identity},  // malformed quality: item ignored
      {{"gzip;q=0.1234"}, ContentCoding::Identity},
      {{"br", "deflate;q=0.5"}, ContentCoding::Deflate},  // several header fields
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& v : c.accept) h.add("Accept-Encoding", v);
    // Only the first field is printed, which is enough to tell the cases apart.
    EXPECT_EQ(scheduler::app::preferred_coding(h), c.expected) << (c.accept.empty() ? "" : c.accept[0]);
  }
}

TEST(Compression, LeavesSmallStreamedAndExcludedBodiesAlone) {
  struct Case {
    std::string content_type;
    std::size_t size;
    bool compressible;
  };
  // The cases put the size threshold at 32 bytes: 31 fails and 32 passes. A response with no
  // content type counts as compressible.
  const Case cases[] = {
      {"application/json", 31, false},
      {"application/json", 32, true},
      {"text/markdown; charset=utf-8", 4000, true},
      {"image/png", 4000, false},
      {"image/jpeg", 4000, false},
      {"image/svg+xml", 4000, true},
      {"application/grpc+proto", 4000, false},
      {"text/event-stream", 4000, false},
      {"", 4000, true},
  };
  for (const auto& c : cases) {
    Response r = Response::empty(200);
    if (!c.content_type.empty()) r.headers.add("content-type", c.content_type);
    r.body.assign(c.size, 'a');
    EXPECT_EQ(scheduler::app::compressible(r), c.compressible) << c.content_type << " " << c.size;
  }
  Response streamed = Response::json(200, std::string(100, 'a'));
  // Setting a stream callback excludes the response even though its body is large and its type is
  // JSON.
  streamed.stream = [](scheduler::app::StreamWriter&) -> boost::asio::awaitable<void> { co_return; };
  EXPECT_FALSE(scheduler::app::compressible(streamed));
  Response encoded = Response::json(200, std::string(100, 'a'));
  encoded.headers.add("content-encoding", "br");
  EXPECT_FALSE(scheduler::app::compressible(encoded));
}

TEST(Compression, CompressesInPlaceAndRoundTrips) {
  const std::string body = R"({"items":[)" + std::string(500, 'x') + "]}";
  for (auto [accept, coding, name] : {std::tuple{"gzip", ContentCoding::Gzip, "gzip"},
                                      std::tuple{"deflate", ContentCoding::Deflate, "deflate"}}) {
    Request req;
    req.headers.add("accept-encoding", accept);
    Response r = Response::json(200, body);
    scheduler::app::compress_response(req, r);
    EXPECT_EQ(r.headers.find("content-encoding"), name);
    EXPECT_EQ(r.headers.find("vary"), "accept-encoding");
    // The 500 repeated bytes must make the encoded body smaller than the original.
    EXPECT_LT(r.body.size(), body.size());
    EXPECT_EQ(inflate_all(r.body, coding), body);
  }

  // Compressible but not accepted: unchanged, yet marked as varying.
  Request plain;
  Response r = Response::json(200, body);
  // Vary is added because another client with a different Accept-Encoding would get a different
  // body.
  scheduler::app::compress_response(plain, r);
  EXPECT_EQ(r.body, body);
  EXPECT_FALSE(r.headers.find("content-encoding"));
  EXPECT_EQ(r.headers.find("vary"), "accept-encoding");

  // Not compressible: no vary either.
  Request gzip;
  gzip.headers.add("accept-encoding", "gzip");
  // This body is 20 bytes, below the 32-byte threshold, so it is not compressible.
  Response small = Response::json(200, R"({"status":"healthy"})");
  scheduler::app::compress_response(gzip, small);
  EXPECT_EQ(small.body, R"({"status":"healthy"})");
  EXPECT_FALSE(small.headers.find("vary"));
}

}  // namespace

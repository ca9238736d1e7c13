#pragma once

// The command line of `loomwright`, with its environment fallbacks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace CLI {
class App;
}

namespace scheduler::main {

inline constexpr const char* kVersion = "0.8.0";

struct Cli {
  std::uint16_t port = 9456;
  std::optional<std::string> db_url;
  std::optional<std::string> wiki_index_dir;
  std::size_t workers = 0;
  // The most client connections held at once; nothing (or 0): derived from
  // the open-file limit.
  std::optional<std::size_t> max_connections;
  // Handed unchanged to every worker; the server never parses it.
  std::optional<std::string> worker_poll_interval;
  bool setup = false;
  bool status = false;
  // The interface the HTTP server listens on: loopback unless widened, since
  // the API has no operator login.
  boost::asio::ip::address bind = boost::asio::ip::make_address_v4("127.0.0.1");

  // The grammar, writing what it parses into `into` (which must outlive it).
  // A value from an environment variable is parsed and validated exactly like
  // one from the command line, and is read only when the option is absent.
  static std::unique_ptr<CLI::App> command(Cli& into);
};

// Why parsing did not produce a Cli: the parser has already written its help,
// version or error, and the process ends with `status` (0 for help and
// version, 2 for a usage error).
struct CliExit {
  int status;
};

// Parses the process arguments (argv[0] is the program). Help and version go
// to `out`, usage errors to `err`.
std::expected<Cli, CliExit> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err);

}  // namespace scheduler::main

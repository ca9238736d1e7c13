/*
 * Builds the options for running the real server under a directory of the caller's, and reads the
 * port the server reports once it is ready.
 */
#include "kit/real_server.hpp"

#include <charconv>

namespace lwtest {

ProcessOptions real_server_options(const std::string& db_url, const std::filesystem::path& dir, int workers) {
  ProcessOptions options;
  options.args = {"--port", "0", "--workers", std::to_string(workers), "--worker-poll-interval", "100ms", "--db-url",
                  db_url, "--wiki-index-dir", (dir / "index").string()};
  options.cwd = dir;
  // Each of these is removed, so no setting of the caller's environment overrides the arguments or
  // changes how the server runs.
  for (const char* name : {"DATABASE_URL", "LOOMWRIGHT_PORT", "LOOMWRIGHT_WIKI_INDEX_DIR", "LOOMWRIGHT_BIND",
                           "LOOMWRIGHT_LOG", "DEV_MODE", "PUBLIC_URL", "LOOMWRIGHT_ALLOWED_HOSTS",
                           "LOOMWRIGHT_RECOVERY_GRACE_SECS", "LOOMWRIGHT_LIVENESS_INTERVAL_SECS",
                           "LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS"}) {
    options.env[name] = std::nullopt;
  }
  options.env["LOOMWRIGHT_PROJECTS_DIR"] = (dir / "projects").string();
  return options;
}

std::optional<std::uint16_t> wait_until_ready(Process& server, std::chrono::milliseconds limit) {
  auto ready = server.wait_for_stdout(log_message_starts_with(std::string(kReadyPrefix)), limit);
  if (!ready) return std::nullopt;
  const std::string message = log_message(*ready);
  // The port is the last space-separated word of the message. A last word of 41234 gives 41234;
  // trailing non-digits, an out-of-range number or 0 give nothing.
  const std::string_view digits = std::string_view(message).substr(message.rfind(' ') + 1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace lwtest
